#include "screens/chat_list/chat_list_model.h"

#include "core/async/clock.h"
#include "core/ui/item_entries.h"
#include "features/identity/identity_store.h"
#include "screens/chat_list/chat_list_services.h"
#include "state/chat_category_store.h"
#include "state/chat_draft_store.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/contacts_store.h"
#include "state/date_time_format_store.h"
#include "state/message_store.h"
#include "widgets/unread_badge.h"

#include <QSet>

ChatListModel::ChatListModel(ChatListServices services, QObject *parent)
    : QAbstractListModel(parent)
    , m_services(services)
    , m_filter(services.chatStore(), services.chatCategoryStore(), services.contactsStore(), services.chatUnreadStore(),
               services.messageStore(), services.identityStore())
    , m_timeLabels(services.dateTimeFormatStore())
{
    ChatStore &chats = services.chatStore();
    connect(&chats, &ChatStore::chatInserted, this, [this](const QString &id) { onChatStoreChange(id); });
    connect(&chats, &ChatStore::chatChanged, this, [this](const QString &id) { onChatStoreChange(id); });
    connect(&chats, &ChatStore::chatRemoved, this, [this](const QString &id) { onChatStoreChange(id); });
    connect(&chats, &ChatStore::chatsReset, this, [this] { reset(); });
    MessageStore &messages = services.messageStore();
    connect(&messages, &MessageStore::messageInserted, this, [this](const MessageKey &key) { onMessage(key); });
    connect(&messages, &MessageStore::messageChanged, this, [this](const MessageKey &key) { onMessage(key); });
    connect(&messages, &MessageStore::messageRemoved, this, [this](const MessageKey &key) { onMessage(key); });
    connect(&messages, &MessageStore::chatMessagesReset, this, [this](const QString &chatId) { refreshChat(chatId); });
    connect(&services.chatUnreadStore(), &ChatUnreadStore::unreadChanged, this,
            [this](const QString &chatId) { refreshChat(chatId); });

    // These stores publish their whole value only: the rows are compared.
    const auto compare = [this](auto &notifier) { notifier.addListener(this, [this] { refreshAll(); }); };
    compare(services.contactsStore().contactsNotifier());
    compare(services.contactsStore().categoriesNotifier());
    compare(services.chatCategoryStore().categoriesNotifier());
    compare(services.identityStore().identityNotifier());
    services.dateTimeFormatStore().formatNotifier().addListener(this, [this] {
        m_timeLabels.clear();
        refreshAll();
    });
    m_drafts = services.chatDraftStore().previewsNotifier().value();
    services.chatDraftStore().previewsNotifier().addListener(this, [this] { onDraftPreviews(); });

    reindexStore();
    m_snap = snapshot();
    m_result = ChatListFilter::derive(m_snap, m_state);
    for (const ChatThreadPtr &chat : std::as_const(m_result.visible))
        m_rows.append(Row{chat, inputsFor(*chat)});
    reindex(0, int(m_rows.size()) - 1);
}

ChatListModel::~ChatListModel() = default;

int ChatListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QString ChatListModel::accessibleName(const ChatListSummaries::ConversationRowInputs &inputs)
{
    QStringList parts{inputs.title};
    if (inputs.unreadCount > 0)
        parts << QString::number(inputs.unreadCount)
                + (inputs.unreadCount == 1 ? QStringLiteral(" unread message") : QStringLiteral(" unread messages"));
    if (!inputs.preview.isEmpty())
        parts << inputs.preview;
    if (!inputs.timeLabel.isEmpty())
        parts << inputs.timeLabel;
    return parts.join(QStringLiteral(", "));
}

QVariant ChatListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    return roleData(m_rows.at(index.row()).inputs, role);
}

QVariant ChatListModel::roleData(const ChatListSummaries::ConversationRowInputs &row, int role)
{
    switch (role) {
    case Qt::DisplayRole:
    case TitleRole:
        return row.title;
    case Qt::AccessibleTextRole:
    case AccessibleNameRole:
        return accessibleName(row);
    case ChatIdRole:
        return row.chatId;
    case ItemEntries::KeyRole:
        return QString(QStringLiteral("desktop-chat-") + row.chatId);
    case PreviewRole:
        return row.preview;
    case TimeLabelRole:
        return row.timeLabel;
    case UnreadCountRole:
        return row.unreadCount;
    case BadgeTextRole:
        return row.unreadCount > 0 ? UnreadBadge::countText(row.unreadCount) : QString();
    case SelectedRole:
        return row.selected;
    case GroupRole:
        return row.group;
    case PinnedRole:
        return row.pinned;
    case ContactIdRole:
        return row.contactId ? QVariant(*row.contactId) : QVariant();
    default:
        return {};
    }
}

QHash<int, QByteArray> ChatListModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert({{ChatIdRole, "chatId"},
                  {TitleRole, "title"},
                  {PreviewRole, "preview"},
                  {TimeLabelRole, "timeLabel"},
                  {UnreadCountRole, "unreadCount"},
                  {BadgeTextRole, "badgeText"},
                  {SelectedRole, "selected"},
                  {GroupRole, "group"},
                  {PinnedRole, "pinned"},
                  {ContactIdRole, "contactId"},
                  {AccessibleNameRole, "accessibleName"},
                  {ItemEntries::KeyRole, "key"}});
    return names;
}

QStringList ChatListModel::chatIds() const
{
    QStringList ids;
    ids.reserve(m_rows.size());
    for (const Row &row : m_rows)
        ids.append(row.inputs.chatId);
    return ids;
}

ChatListFilter::Snapshot ChatListModel::snapshot() const
{
    ChatListFilter::Snapshot snap = m_filter.snapshot();
    const ChatListServices &services = m_services;
    const QString localUserId = services.identityStore().publicId();
    snap.displayTitle = [&services](const ChatThread &chat) {
        return ChatListSummaries::displayTitle(services.contactsStore(), chat);
    };
    snap.previewLine = [&services, localUserId](const ChatThread &chat) {
        return ChatListSummaries::previewForChat(services.chatDraftStore(), services.messageStore(), localUserId, chat);
    };
    return snap;
}

void ChatListModel::setFilterState(const ChatListFilterState &state)
{
    m_state = state;
    refreshAll();
}

void ChatListModel::setSelectedChatId(const QString &chatId)
{
    if (chatId == m_selected)
        return;
    const QString before = m_selected;
    m_selected = chatId;
    for (const QString &id : {before, chatId}) {
        const int row = rowOf(id);
        if (row < 0)
            continue;
        m_rows[row].inputs.selected = id == m_selected && !id.isEmpty();
        emit dataChanged(index(row), index(row), {SelectedRole});
    }
}

ChatListSummaries::ConversationRowInputs ChatListModel::inputsFor(const ChatThread &chat)
{
    return ChatListSummaries::rowInputs(m_services, chat, m_selected, Clock::instance().now(), &m_timeLabels);
}

bool ChatListModel::listed(const ChatThreadPtr &chat, const ChatListFilter::Snapshot &snapshot) const
{
    if (chat->archived() != m_state.showingArchived)
        return false;
    const QString all = ChatListFilterState::allCategory();
    if (m_result.effectiveCategory != all
        && ChatListFilter::categoryForChat(snapshot, *chat) != m_result.effectiveCategory)
        return false;
    return ChatListFilter::matchesQuery(snapshot, *chat, m_state);
}

// Pinned chats first, each part in the chat store's order.
bool ChatListModel::before(const Row &a, const Row &b) const
{
    if (a.inputs.pinned != b.inputs.pinned)
        return a.inputs.pinned;
    return m_storeOrder.value(a.inputs.chatId) < m_storeOrder.value(b.inputs.chatId);
}

void ChatListModel::reindex(int from, int to)
{
    for (int i = std::max(from, 0); i <= to && i < m_rows.size(); ++i)
        m_index.insert(m_rows.at(i).inputs.chatId, i);
}

void ChatListModel::reindexStore()
{
    m_storeOrder.clear();
    const QList<ChatThreadPtr> chats = m_services.chatStore().chats();
    m_storeOrder.reserve(chats.size());
    for (int i = 0; i < chats.size(); ++i)
        m_storeOrder.insert(chats.at(i)->id(), i);
}

void ChatListModel::onChatStoreChange(const QString &chatId)
{
    reindexStore();
    // A chat's category can add or take away a category option, and with it
    // change which category is in effect: then the whole view is compared.
    if (m_state.selectedCategory != ChatListFilterState::allCategory()) {
        refreshAll();
        return;
    }
    refreshChat(chatId);
}

void ChatListModel::onMessage(const MessageKey &key)
{
    refreshChat(key.chatId);
}

void ChatListModel::onDraftPreviews()
{
    const QMap<QString, QString> now = m_services.chatDraftStore().previewsNotifier().value();
    QSet<QString> changed;
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        if (m_drafts.value(it.key()) != it.value())
            changed.insert(it.key());
    }
    for (auto it = m_drafts.cbegin(); it != m_drafts.cend(); ++it) {
        if (!now.contains(it.key()))
            changed.insert(it.key());
    }
    m_drafts = now;
    for (const QString &chatId : std::as_const(changed))
        refreshChat(chatId);
}

void ChatListModel::refreshChat(const QString &chatId)
{
    const ChatThreadPtr chat = m_services.chatStore().getChat(chatId);
    const QString id = chat ? chat->id() : chatId;
    const int old = rowOf(id);
    if (!chat || !listed(chat, m_snap)) {
        if (old < 0)
            return;
        beginRemoveRows(QModelIndex(), old, old);
        m_rows.removeAt(old);
        m_index.remove(id);
        reindex(old, int(m_rows.size()) - 1);
        endRemoveRows();
        return;
    }
    Row row{chat, inputsFor(*chat)};
    const int count = int(m_rows.size());
    if (old >= 0) {
        const bool fits = (old == 0 || before(m_rows.at(old - 1), row)) && (old == count - 1 || before(row, m_rows.at(old + 1)));
        if (fits) {
            const bool changed = !(m_rows.at(old).inputs == row.inputs);
            m_rows[old] = std::move(row);
            if (changed)
                emit dataChanged(index(old), index(old));
            return;
        }
    }
    // Its place among the other rows (kept in order), by halving.
    int lo = 0;
    int hi = old >= 0 ? count - 1 : count;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        const int at = old >= 0 && mid >= old ? mid + 1 : mid;
        if (before(m_rows.at(at), row))
            lo = mid + 1;
        else
            hi = mid;
    }
    const int place = lo;
    if (old < 0) {
        beginInsertRows(QModelIndex(), place, place);
        m_rows.insert(place, std::move(row));
        reindex(place, count);
        endInsertRows();
        return;
    }
    beginMoveRows(QModelIndex(), old, old, QModelIndex(), place > old ? place + 1 : place);
    m_rows.move(old, place);
    m_rows[place] = std::move(row);
    reindex(std::min(old, place), std::max(old, place));
    endMoveRows();
    emit dataChanged(index(place), index(place));
}

void ChatListModel::refreshAll()
{
    reindexStore();
    m_snap = snapshot();
    m_result = ChatListFilter::derive(m_snap, m_state);
    QList<Row> target;
    target.reserve(m_result.visible.size());
    QSet<QString> wanted;
    for (const ChatThreadPtr &chat : std::as_const(m_result.visible)) {
        target.append(Row{chat, inputsFor(*chat)});
        wanted.insert(chat->id());
    }
    // Out go the rows of chats no longer listed, last first.
    for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
        if (wanted.contains(m_rows.at(i).inputs.chatId))
            continue;
        beginRemoveRows(QModelIndex(), i, i);
        m_index.remove(m_rows.at(i).inputs.chatId);
        m_rows.removeAt(i);
        endRemoveRows();
    }
    // Then each wanted row to its place: kept, moved up or inserted.
    for (int i = 0; i < target.size(); ++i) {
        const QString &id = target.at(i).inputs.chatId;
        if (i < m_rows.size() && m_rows.at(i).inputs.chatId == id) {
            if (!(m_rows.at(i).inputs == target.at(i).inputs)) {
                m_rows[i] = target.at(i);
                emit dataChanged(index(i), index(i));
            } else {
                m_rows[i].chat = target.at(i).chat;
            }
            continue;
        }
        int from = -1;
        for (int j = i + 1; j < m_rows.size(); ++j) {
            if (m_rows.at(j).inputs.chatId == id) {
                from = j;
                break;
            }
        }
        if (from < 0) {
            beginInsertRows(QModelIndex(), i, i);
            m_rows.insert(i, target.at(i));
            endInsertRows();
            continue;
        }
        beginMoveRows(QModelIndex(), from, from, QModelIndex(), i);
        const bool changed = !(m_rows.at(from).inputs == target.at(i).inputs);
        m_rows.move(from, i);
        m_rows[i] = target.at(i);
        endMoveRows();
        if (changed)
            emit dataChanged(index(i), index(i));
    }
    m_index.clear();
    reindex(0, int(m_rows.size()) - 1);
    emit viewChanged();
}

void ChatListModel::reset()
{
    beginResetModel();
    reindexStore();
    m_snap = snapshot();
    m_result = ChatListFilter::derive(m_snap, m_state);
    m_rows.clear();
    m_index.clear();
    for (const ChatThreadPtr &chat : std::as_const(m_result.visible))
        m_rows.append(Row{chat, inputsFor(*chat)});
    reindex(0, int(m_rows.size()) - 1);
    endResetModel();
    emit viewChanged();
}
