/*
 * Serves one chat's history to a list view as rows whose texts are worked out ahead of painting,
 * starting from the newer end of the chat. A store announcement for the current chat patches the
 * message list and the row cache, or just the offset between them when the message lies before the
 * window. Changes of identity, contacts, date format or text scale go through refreshAll(), which
 * recomputes the rows and announces those that differ. The rule behind it all is that rows[i]
 * shows messages[first + i], so these three fields have to change together.
 */
#include "screens/conversation/message_history_model.h"

#include "core/chat/thread_titles.h"
#include "core/messages/attachment_caption.h"
#include "core/messages/message_history_search.h"
#include "core/messages/message_status_line.h"
#include "core/messages/reaction_groups.h"
#include "core/ui/emoji_only_text.h"
#include "core/ui/item_entries.h"
#include "features/identity/identity_store.h"
#include "state/contacts_store.h"
#include "state/date_time_format_store.h"
#include "state/message_store.h"
#include "state/stand_ins/text_scale_store.h"

#include <algorithm>

namespace {

constexpr qreal kBodySize = 15;

// What a row shows, worked out when the message enters the window or
// changes (never while painting).
struct RowTexts
{
    bool outgoing = false;
    QString kind;
    QString shownBody;
    qreal bodySize = kBodySize;
    QString quoteSender;
    QString quoteText;
    // Stays a null variant when the message quotes nothing, which the view tests before it looks
    // for a tap on the quote.
    QVariant quoteTarget;
    bool removedMedia = false;
    QString placeholderName;
    QString timeText;
    MessageStatusLine statusLine;
    QList<ReactionGroup> reactions;

    // The defaulted comparison covers each field, so a field added here takes part in renew()'s
    // check by itself. What a row shows from outside this struct, such as the divider, has to move
    // the revision on its own.
    bool operator==(const RowTexts &) const = default;
};

QString kindOf(const ChatMessage &m)
{
    // The first match wins: a message that passes more than one of these tests is drawn as the
    // earliest of sticker, attachment and voice note.
    if (m.isSticker())
        return QStringLiteral("sticker");
    if (m.isAttachment())
        return QStringLiteral("attachment");
    if (m.isVoiceNote())
        return QStringLiteral("voice");
    return QStringLiteral("text");
}

} // namespace

// The window in numbers: with 200 messages and first = 140 there are 60 rows, and row 0 shows
// messages[140]. The message at index 150 is row 10, while the one at index 100 has no row until
// the window grows.
struct MessageHistoryModel::Private
{
    explicit Private(ThreadScreenServices s) : services(s) { }

    struct Row
    {
        ChatMessagePtr message;
        RowTexts texts;
        quint64 revision = 0;
    };

    ThreadScreenServices services;
    QString chatId;
    // The chat's messages, display order, kept in step with the store's
    // announcements; the window is messages[first, end).
    QList<ChatMessagePtr> messages;
    qsizetype first = 0;
    QList<Row> rows;
    // Kept for the whole chat, so it may name messages that are older than the window and have no
    // row.
    QSet<QString> removed;
    // Held as an id and compared in data(), as is the highlight, so a message that enters the
    // window later shows its mark without further notice.
    std::optional<QString> unreadAnchor;
    std::optional<QString> highlighted;
    std::function<QString(const QString &)> senderLabel;
    // Whose reactions are this user's: the trimmed identity id, or "local".
    QString ownSenderId;
    // One counter serves all the rows, and setChat() does not reset it. Each number is handed out
    // once, so a layout cached under one revision cannot be taken for that of a later row.
    quint64 revisions = 0;

    void noteOwnSenderId() { ownSenderId = ThreadTitles::currentSenderId(services.identityStore().publicId()); }

    // Looks at the message handed in and then at the store's copy under the same id, so a removal
    // recorded in either one counts.
    bool mediaRemoved(const ChatMessage &m) const
    {
        if (m.localMediaRemoved())
            return true;
        const ChatMessagePtr stored = services.messageStore().getMessage(chatId, m.id());
        return stored && stored->localMediaRemoved();
    }

    QString labelFor(const QString &senderId) const
    {
        if (senderLabel)
            return senderLabel(senderId);
        const QString trimmed = senderId.trimmed();
        return trimmed.isEmpty() ? QStringLiteral("Unknown") : trimmed;
    }

    RowTexts textsOf(const ChatMessage &m) const
    {
        RowTexts t;
        t.outgoing = services.identityStore().isSelfSender(m.senderId());
        t.kind = kindOf(m);
        if (t.kind == QLatin1String("text")) {
            // A count of 0 leaves the body untrimmed and at the normal size. Otherwise the body is
            // trimmed and its size follows from the count and the text scale, with 15 as the
            // fallback when no size comes back.
            const int count = EmojiOnlyText::clusterCount(m.body());
            if (count != 0) {
                t.shownBody = m.body().trimmed();
                t.bodySize = EmojiOnlyText::fontSizeForCount(count, services.textScaleStore().scaleNotifier().value())
                                 .value_or(kBodySize);
            } else {
                t.shownBody = m.body();
            }
        } else if (t.kind == QLatin1String("attachment")) {
            t.shownBody = attachmentCaption(m);
        }
        if (const std::optional<MessageReplyPreview> &reply = m.replyTo()) {
            t.quoteSender = labelFor(reply->senderId());
            // A preview of nothing but spaces counts as blank and reads "Message"; other text is
            // kept with its spaces.
            t.quoteText = reply->previewText().trimmed().isEmpty() ? QStringLiteral("Message") : reply->previewText();
            t.quoteTarget = reply->messageId();
        }
        t.removedMedia = mediaRemoved(m);
        if (m.isVoiceNote()) {
            t.placeholderName = QStringLiteral("Voice note");
        } else {
            const QString name = m.attachmentName().value_or(QString()).trimmed();
            t.placeholderName = name.isEmpty() ? QStringLiteral("Attachment") : name;
        }
        t.timeText = services.dateTimeFormatStore().formatMessageTimestamp(m.createdAt());
        // Takes outgoing, removedMedia and timeText as input, so it has to come after the lines
        // that fill them.
        t.statusLine = MessageStatusLine::build(m, t.outgoing, t.removedMedia, t.timeText);
        t.reactions = ReactionGroups::group(m, ownSenderId);
        return t;
    }

    Row rowOf(const ChatMessagePtr &message)
    {
        return Row{message, textsOf(*message), ++revisions};
    }

    // The row again for `message`; its revision moves only when what it
    // shows changed. True when it did.
    bool renew(Row &row, const ChatMessagePtr &message)
    {
        RowTexts texts = textsOf(*message);
        // The message is replaced even when the texts turn out equal, since MessageRole hands it
        // out. The revision then stays, and a layout cached under it remains usable.
        row.message = message;
        if (texts == row.texts)
            return false;
        row.texts = std::move(texts);
        row.revision = ++revisions;
        return true;
    }

    QList<Row> rowsOf(qsizetype from, qsizetype to)
    {
        QList<Row> out;
        out.reserve(to - from);
        for (qsizetype i = from; i < to; ++i)
            out.append(rowOf(messages.at(i)));
        return out;
    }

    // The chat's set of messages whose local media was removed; true when
    // it changed.
    bool recountRemoved()
    {
        // Built from scratch after the whole list was replaced; for single messages noteRemoved()
        // keeps the set in step at less cost.
        QSet<QString> now;
        for (const ChatMessagePtr &m : std::as_const(messages)) {
            if (m->localMediaRemoved())
                now.insert(m->id());
        }
        if (now == removed)
            return false;
        removed = std::move(now);
        return true;
    }

    // One message's part in that set; true when the set changed.
    bool noteRemoved(const QString &id, bool isRemoved)
    {
        if (isRemoved == removed.contains(id))
            return false;
        if (isRemoved)
            removed.insert(id);
        else
            removed.remove(id);
        return true;
    }

    // setChat() has already trimmed chatId, so just the incoming id is trimmed. While no chat is
    // set nothing matches, not even an announcement with a blank id.
    bool ours(const QString &chat) const { return !chatId.isEmpty() && chat.trimmed() == chatId; }

    // The stored message for an announcement: through the store's index,
    // else its place in the chat's list.
    ChatMessagePtr storedFor(const MessageKey &key, int row) const
    {
        MessageStore &store = services.messageStore();
        ChatMessagePtr m = store.getMessage(key.chatId, key.messageId);
        // A hit under another id is not taken at once: the place in the chat's list is tried
        // first, and the hit is returned only when row lies outside that list. The result may be
        // null, which the callers answer by loading the chat again.
        if (m && m->id() == key.messageId)
            return m;
        const QList<ChatMessagePtr> all = store.getMessagesForChat(chatId);
        return row >= 0 && row < all.size() ? all.at(row) : m;
    }
};

MessageHistoryModel::MessageHistoryModel(ThreadScreenServices services, QObject *parent)
    : QAbstractListModel(parent), d(std::make_unique<Private>(services))
{
    // Has to be known before rows are built, because textsOf() groups the reactions by this id.
    d->noteOwnSenderId();
    MessageStore &store = services.messageStore();
    connect(&store, &MessageStore::messageInserted, this, [this](const MessageKey &key, int row) {
        if (!d->ours(key.chatId))
            return;
        const ChatMessagePtr m = d->storedFor(key, row);
        // A row equal to the size is an append and is fine. Anything beyond it, or no message at
        // all, means this list and the store's no longer agree, so the chat is loaded afresh with
        // its newest rows.
        if (!m || row < 0 || row > d->messages.size()) {
            setChat(d->chatId);
            return;
        }
        // An insert before the window moves no row: with first = 40, a message put in at 10 pushes
        // first to 41 and row 0 still shows the same message. An insert at exactly 40 becomes the
        // new row 0.
        if (row < d->first) {
            d->messages.insert(row, m);
            ++d->first;
        } else {
            const int at = int(row - d->first);
            // Both lists change between the begin and end calls, so that rowCount() and data()
            // match what views were told once the end call notifies them.
            beginInsertRows(QModelIndex(), at, at);
            d->messages.insert(row, m);
            d->rows.insert(at, d->rowOf(m));
            endInsertRows();
        }
        if (d->noteRemoved(m->id(), m->localMediaRemoved()))
            emit removedMediaChanged();
        emit chatChanged(d->messages.size(), d->messages.last()->id().trimmed());
    });
    connect(&store, &MessageStore::messageChanged, this, [this](const MessageKey &key, int row) {
        if (!d->ours(key.chatId))
            return;
        const ChatMessagePtr m = d->storedFor(key, row);
        // Here a row equal to the size is out of range, unlike for an insert: there has to be a
        // message to replace.
        if (!m || row < 0 || row >= d->messages.size()) {
            setChat(d->chatId);
            return;
        }
        d->messages[row] = m;
        if (row >= d->first) {
            const int at = int(row - d->first);
            d->renew(d->rows[at], m);
            // Sent even if renew() found equal texts, because the message behind MessageRole was
            // swapped. Leaving out the roles tells views that any of them may have changed.
            emit dataChanged(index(at), index(at));
        }
        if (d->noteRemoved(m->id(), m->localMediaRemoved()))
            emit removedMediaChanged();
        emit chatChanged(d->messages.size(), d->messages.last()->id().trimmed());
    });
    connect(&store, &MessageStore::messageRemoved, this, [this](const MessageKey &key, int row) {
        if (!d->ours(key.chatId))
            return;
        if (row < 0 || row >= d->messages.size()) {
            setChat(d->chatId);
            return;
        }
        // A copy, since the list entry it is read from goes away below and the id is still needed
        // afterwards.
        const QString id = d->messages.at(row)->id();
        if (row < d->first) {
            d->messages.removeAt(row);
            --d->first;
        } else {
            const int at = int(row - d->first);
            beginRemoveRows(QModelIndex(), at, at);
            d->messages.removeAt(row);
            d->rows.removeAt(at);
            endRemoveRows();
        }
        // Another message of the chat may carry the same id.
        const bool stillRemoved = std::any_of(d->messages.cbegin(), d->messages.cend(), [&id](const ChatMessagePtr &m) {
            return m->id() == id && m->localMediaRemoved();
        });
        // Checks membership first: a removal can take an id out of the set but must not bring one
        // in.
        if (d->removed.contains(id) && d->noteRemoved(id, stillRemoved))
            emit removedMediaChanged();
        emit chatChanged(d->messages.size(), d->messages.isEmpty() ? QString() : d->messages.last()->id().trimmed());
    });
    connect(&store, &MessageStore::chatMessagesReset, this, [this](const QString &chatId) {
        if (!d->ours(chatId))
            return;
        // The rows shown so far stay in the window.
        const qsizetype shown = d->rows.size();
        const QList<ChatMessagePtr> all = d->services.messageStore().getMessagesForChat(d->chatId);
        beginResetModel();
        d->messages = all;
        // Keeps as many rows as were shown, and at least 60 where the chat has them. With 200
        // messages, 120 shown rows give first = 80, while 30 shown rows give 140.
        d->first = std::max<qsizetype>(0, all.size() - std::max<qsizetype>(shown, kInitialRows));
        d->rows = d->rowsOf(d->first, all.size());
        endResetModel();
        if (d->recountRemoved())
            emit removedMediaChanged();
        emit chatChanged(d->messages.size(), d->messages.isEmpty() ? QString() : d->messages.last()->id().trimmed());
    });

    // What the rows' texts depend on besides the messages.
    const auto refresh = [this] { refreshAll(); };
    services.identityStore().identityNotifier().addListener(this, [this] {
        // Comes before refreshAll(), which regroups the reactions by this id; the other way round
        // the rows would keep the former identity's marks.
        d->noteOwnSenderId();
        refreshAll();
    });
    services.contactsStore().contactsNotifier().addListener(this, refresh);
    services.dateTimeFormatStore().formatNotifier().addListener(this, refresh);
    services.textScaleStore().scaleNotifier().addListener(this, refresh);
}

// Defined here, where Private is a complete type, because the unique_ptr needs that to delete it.
MessageHistoryModel::~MessageHistoryModel() = default;

const ThreadScreenServices &MessageHistoryModel::services() const
{
    return d->services;
}

int MessageHistoryModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(d->rows.size());
}

QVariant MessageHistoryModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Private::Row &row = d->rows.at(index.row());
    const RowTexts &t = row.texts;
    const ChatMessage &m = *row.message;
    switch (role) {
    case Qt::DisplayRole:
        if (t.kind == QLatin1String("sticker"))
            return QStringLiteral("Sticker");
        // An attachment without a caption, or a voice note, reads as its placeholder name. A text
        // message keeps its own body even when that is empty.
        if (t.kind != QLatin1String("text") && t.shownBody.isEmpty())
            return t.placeholderName;
        return t.shownBody;
    case ItemEntries::KeyRole:
        return QString(QStringLiteral("message-row-") + m.id().trimmed());
    case MessageRole:
        return QVariant::fromValue(row.message);
    case MessageIdRole:
        return m.id();
    case OutgoingRole:
        return t.outgoing;
    case KindRole:
        return t.kind;
    case ShownBodyRole:
        return t.shownBody;
    case BodyFontSizeRole:
        return t.bodySize;
    case QuoteSenderRole:
        return t.quoteSender;
    case QuoteTextRole:
        return t.quoteText;
    case QuoteTargetRole:
        return t.quoteTarget;
    case RemovedMediaRole:
        return t.removedMedia;
    case PlaceholderNameRole:
        return t.placeholderName;
    case TimeTextRole:
        return t.timeText;
    case StatusTextRole:
        return t.statusLine.label;
    case StatusLineRole:
        return QVariant::fromValue(t.statusLine);
    case ReactionsRole:
        return QVariant::fromValue(t.reactions);
    case DividerRole:
        return d->unreadAnchor && m.id() == *d->unreadAnchor ? QStringLiteral("New messages") : QString();
    case HighlightedRole:
        return d->highlighted && m.id() == *d->highlighted;
    case RevisionRole:
        return row.revision;
    default:
        return {};
    }
}

QHash<int, QByteArray> MessageHistoryModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert({{MessageRole, "message"},
                  {MessageIdRole, "messageId"},
                  {OutgoingRole, "outgoing"},
                  {KindRole, "kind"},
                  {ShownBodyRole, "shownBody"},
                  {BodyFontSizeRole, "bodyFontSize"},
                  {QuoteSenderRole, "quoteSender"},
                  {QuoteTextRole, "quoteText"},
                  {QuoteTargetRole, "quoteTarget"},
                  {RemovedMediaRole, "removedMedia"},
                  {PlaceholderNameRole, "placeholderName"},
                  {TimeTextRole, "timeText"},
                  {StatusTextRole, "statusText"},
                  {StatusLineRole, "statusLine"},
                  {ReactionsRole, "reactions"},
                  {DividerRole, "divider"},
                  {HighlightedRole, "highlighted"},
                  {RevisionRole, "revision"},
                  {ItemEntries::KeyRole, "key"}});
    return names;
}

bool MessageHistoryModel::canFetchMore(const QModelIndex &parent) const
{
    Q_UNUSED(parent);
    return false;
}

void MessageHistoryModel::fetchMore(const QModelIndex &parent)
{
    Q_UNUSED(parent);
}

void MessageHistoryModel::setChat(const QString &chatId, const std::optional<QString> &centreOn)
{
    // A copy, taken before d->chatId is assigned: the store handlers pass d->chatId itself as the
    // argument.
    const QString id = chatId.trimmed();
    const QList<ChatMessagePtr> all = id.isEmpty() ? QList<ChatMessagePtr>() : d->services.messageStore().getMessagesForChat(id);
    const qsizetype target = centreOn ? MessageHistorySearch::targetIndex(all, *centreOn) : -1;
    beginResetModel();
    d->chatId = id;
    d->messages = all;
    // Starts 20 rows before the target, yet early enough to hold 60 rows where the chat has them.
    // Of 300 messages, a target at 100 gives first = 80, one at 290 gives 240 and one at 5 gives
    // 0. A target that is not found falls back to the newest 60.
    d->first = target >= 0 ? std::max<qsizetype>(0, std::min(target - kRowsBeforeTarget, all.size() - kInitialRows))
                           : std::max<qsizetype>(0, all.size() - kInitialRows);
    d->rows = d->rowsOf(d->first, all.size());
    endResetModel();
    if (d->recountRemoved())
        emit removedMediaChanged();
    emit chatChanged(all.size(), all.isEmpty() ? QString() : all.last()->id().trimmed());
}

QString MessageHistoryModel::chatId() const
{
    return d->chatId;
}

bool MessageHistoryModel::canFetchOlder() const
{
    return d->first > 0;
}

void MessageHistoryModel::fetchOlder(int rows)
{
    // A negative request becomes 0, and with 30 older messages a request for 60 brings in 30. Zero
    // rows return early, since beginInsertRows() needs a range that is not empty.
    const qsizetype n = std::min<qsizetype>(std::max(rows, 0), d->first);
    if (n <= 0)
        return;
    beginInsertRows(QModelIndex(), 0, int(n) - 1);
    // Reads its range from the old value of first, so first moves afterwards. Rows already in the
    // window are kept as they are, revisions included.
    d->rows = d->rowsOf(d->first - n, d->first) + d->rows;
    d->first -= n;
    endInsertRows();
}

int MessageHistoryModel::rowOf(const QString &idOrProtocolId)
{
    // Searches the whole chat, not just the window. With first = 100 and the message at 30, 90
    // rows are fetched, first becomes 10 and the answer is row 20. Since this can insert rows, row
    // numbers taken before the call may no longer fit.
    const qsizetype at = MessageHistorySearch::targetIndex(d->messages, idOrProtocolId);
    if (at < 0)
        return -1;
    if (at < d->first)
        fetchOlder(int(d->first - at + kRowsBeforeTarget));
    return int(at - d->first);
}

int MessageHistoryModel::loadedRowOf(const QString &messageId) const
{
    // Goes from the newest row back, so of two rows with the same id the later one is found. Ids
    // are compared untrimmed.
    for (qsizetype row = d->rows.size() - 1; row >= 0; --row) {
        if (d->rows.at(row).message->id() == messageId)
            return int(row);
    }
    return -1;
}

const QList<ChatMessagePtr> &MessageHistoryModel::chatMessages() const
{
    return d->messages;
}

ChatMessagePtr MessageHistoryModel::messageAt(int row) const
{
    return row >= 0 && row < d->rows.size() ? d->rows.at(row).message : nullptr;
}

void MessageHistoryModel::setUnreadAnchor(const std::optional<QString> &messageId)
{
    if (d->unreadAnchor == messageId)
        return;
    // The row that loses the divider needs an update as much as the one that gains it. Either may
    // be absent or outside the window, and is then skipped.
    const std::optional<QString> before = std::exchange(d->unreadAnchor, messageId);
    for (const std::optional<QString> &id : {before, messageId}) {
        const int row = id ? loadedRowOf(*id) : -1;
        if (row < 0)
            continue;
        // The divider changes the row's height: its layout is new.
        d->rows[row].revision = ++d->revisions;
        emit dataChanged(index(row), index(row), {DividerRole, RevisionRole});
    }
}

void MessageHistoryModel::setHighlighted(const std::optional<QString> &messageId)
{
    if (d->highlighted == messageId)
        return;
    // The revision stays, unlike for the divider. The view sees HighlightedRole alone, so it skips
    // its height check and just fades the row.
    const std::optional<QString> before = std::exchange(d->highlighted, messageId);
    for (const std::optional<QString> &id : {before, messageId}) {
        const int row = id ? loadedRowOf(*id) : -1;
        if (row >= 0)
            emit dataChanged(index(row), index(row), {HighlightedRole});
    }
}

void MessageHistoryModel::setSenderLabel(std::function<QString(const QString &)> label)
{
    d->senderLabel = std::move(label);
    refreshAll();
}

void MessageHistoryModel::refreshAll()
{
    // Only the rows whose texts changed are announced, a run at a time.
    int runStart = -1;
    // Runs one step past the last row, so that a run reaching the end is closed as well. If rows
    // 2, 3 and 5 changed, the ranges sent are 2 to 3 and 5 to 5.
    for (int row = 0; row <= d->rows.size(); ++row) {
        const bool changed = row < d->rows.size() && d->renew(d->rows[row], d->rows.at(row).message);
        if (changed && runStart < 0)
            runStart = row;
        if (!changed && runStart >= 0) {
            emit dataChanged(index(runStart), index(row - 1));
            runStart = -1;
        }
    }
}

const QSet<QString> &MessageHistoryModel::removedMediaIds() const
{
    return d->removed;
}
