#pragma once

#include "models/chat_message.h"
#include "screens/conversation/thread_screen_services.h"

#include <QAbstractListModel>
#include <QList>
#include <QHash>
#include <QSet>
#include <functional>
#include <optional>

struct MessageKey;

// The rows of one chat's history: a window [first, end) of the chat's
// messages in display order, always reaching the newest one. It follows
// the message store's changes of this chat only (a message inserted,
// changed or removed touches its row; the chat's reset rebuilds the
// window). Each row holds every text and mark its bubble shows, worked out
// once per message revision, never per paint.
class MessageHistoryModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        MessageRole = Qt::UserRole + 1,   // ChatMessagePtr
        MessageIdRole,
        OutgoingRole,
        // "text", "sticker", "attachment", "voice", as the bubble draws it.
        KindRole,
        // The body as shown: trimmed when it is emoji only.
        ShownBodyRole,
        // 15, or the emoji-only size.
        BodyFontSizeRole,
        QuoteSenderRole,
        QuoteTextRole,
        // The id of the quoted message, or null.
        QuoteTargetRole,
        RemovedMediaRole,
        // "Voice note", the attachment's name, or "Attachment".
        PlaceholderNameRole,
        TimeTextRole,
        // Own messages only: the status label as shown ("Failed · Tap to
        // retry" when a tap retries).
        StatusTextRole,
        // The line under the bubble (MessageStatusLine): edited marker,
        // time, receipt icon, label and whether the label is tappable.
        StatusLineRole,
        // The reaction tray (QList<ReactionGroup>), empty without reactions.
        ReactionsRole,
        // "New messages" above the unread anchor, else empty.
        DividerRole,
        HighlightedRole,
        // Changes whenever anything the row shows changes (layout caches
        // key on it).
        RevisionRole,
        // "message-row-<id>" is kept in ItemEntries::KeyRole.
    };

    explicit MessageHistoryModel(ThreadScreenServices services, QObject *parent = nullptr);
    ~MessageHistoryModel() override;

    const ThreadScreenServices &services() const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;
    // Qt's item views fetch more when their last row shows, and the last
    // row here is the newest message: older rows come in through
    // fetchOlder, which the history view calls near the top. These two
    // therefore offer nothing to a view's own fetching.
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;

    // Rows in a new window: around a message, or the newest ones.
    static constexpr int kInitialRows = 60;
    static constexpr int kRowsBeforeTarget = 20;
    // Rows a page of older messages brings in.
    static constexpr int kPageRows = 60;

    // Shows `chatId`'s history: a window from a little before `centreOn`
    // (or the newest messages) to the end.
    void setChat(const QString &chatId, const std::optional<QString> &centreOn = std::nullopt);
    QString chatId() const;
    // Older rows exist before the window.
    bool canFetchOlder() const;
    // Prepends up to `rows` older rows.
    void fetchOlder(int rows);
    // The row of a message (by id or protocol id), or -1; the window grows
    // to reach a message of the chat that is older than it.
    int rowOf(const QString &idOrProtocolId);
    // The row of a message already in the window (by id), or -1.
    int loadedRowOf(const QString &messageId) const;
    // The chat's messages (all of them, display order).
    const QList<ChatMessagePtr> &chatMessages() const;
    ChatMessagePtr messageAt(int row) const;

    void setUnreadAnchor(const std::optional<QString> &messageId);
    void setHighlighted(const std::optional<QString> &messageId);
    // Names the senders of quotes.
    void setSenderLabel(std::function<QString(const QString &senderId)> label);
    // Every row's texts again (theme, format, contacts, readability).
    void refreshAll();
    // Messages of the chat whose local media copy was removed.
    const QSet<QString> &removedMediaIds() const;

Q_SIGNALS:
    // The chat's messages changed: how many there are, the newest one's id.
    void chatChanged(qsizetype count, const QString &lastId);
    // The set of messages whose local media was removed changed.
    void removedMediaChanged();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
