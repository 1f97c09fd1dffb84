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

#include <algorithm>
#include <limits>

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
    retallyAll();
    summarize();
    m_announced = m_summary;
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

ChatThreadPtr ChatListModel::chat(const QString &chatId) const
{
    const QString id = chatId.trimmed();
    const int place = m_storeOrder.value(id, -1);
    if (place >= 0) {
        const QList<ChatThreadPtr> chats = m_services.chatStore().chats();
        if (place < chats.size() && chats.at(place)->id() == id)
            return chats.at(place);
    }
    return m_services.chatStore().getChat(NormalizedId(id));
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
    if (m_summary.effectiveCategory != all
        && ChatListFilter::categoryForChat(snapshot, *chat) != m_summary.effectiveCategory)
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
    const ChatThreadPtr chat = this->chat(chatId);
    const QString id = chat ? chat->id() : chatId.trimmed();
    if (retally(id, chat)) {
        // A chat's category or archive flag can add or take away a category
        // option, and with it change which category is in effect: then the
        // whole view is compared.
        const QString effective = m_summary.effectiveCategory;
        summarize();
        if (m_summary.effectiveCategory != effective) {
            refreshAll();
            return;
        }
    }
    placeRow(id, chat);
    announce();
}

void ChatListModel::placeRow(const QString &id, const ChatThreadPtr &chat)
{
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
    retallyAll();
    summarize();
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
    announce();
}

void ChatListModel::reset()
{
    beginResetModel();
    reindexStore();
    m_snap = snapshot();
    m_result = ChatListFilter::derive(m_snap, m_state);
    retallyAll();
    summarize();
    m_rows.clear();
    m_index.clear();
    for (const ChatThreadPtr &chat : std::as_const(m_result.visible))
        m_rows.append(Row{chat, inputsFor(*chat)});
    reindex(0, int(m_rows.size()) - 1);
    endResetModel();
    emit viewChanged();
    announce();
}

bool ChatListModel::retally(const QString &chatId, const ChatThreadPtr &chat)
{
    std::optional<Tally> now;
    if (chat) {
        Tally tally;
        tally.archived = chat->archived();
        tally.category = ChatListFilter::categoryForChat(m_snap.contactFor(*chat), *chat);
        tally.unread = std::max<qint64>(m_services.chatUnreadStore().unreadForChat(NormalizedId(chat->id())), 0);
        now = std::move(tally);
    }
    const auto old = m_tallies.find(chatId);
    if (old == m_tallies.end()) {
        if (!now)
            return false;
    } else {
        if (now && *old == *now)
            return false;
        count(chatId, *old, -1);
        m_tallies.erase(old);
    }
    if (now) {
        count(chatId, *now, 1);
        m_tallies.insert(chatId, *now);
    }
    return true;
}

void ChatListModel::count(const QString &chatId, const Tally &tally, int sign)
{
    ViewTally &view = m_views[tally.archived ? 1 : 0];
    view.chats += sign;
    if (sign > 0) {
        view.members[tally.category].insert(chatId);
    } else if (const auto members = view.members.find(tally.category); members != view.members.end()) {
        members->remove(chatId);
        if (members->isEmpty())
            view.members.erase(members);
    }
    if (tally.unread <= 0)
        return;
    view.unreadTotal += sign * tally.unread;
    qint64 &inCategory = view.unread[tally.category];
    inCategory += sign * tally.unread;
    if (inCategory == 0)
        view.unread.remove(tally.category);
    if (tally.archived)
        m_archivedUnread += sign;
}

void ChatListModel::retallyAll()
{
    m_tallies.clear();
    m_views[0] = ViewTally();
    m_views[1] = ViewTally();
    m_archivedUnread = 0;
    m_listedCategories.clear();
    const auto list = [this](const QString &name) {
        const QString normalized = ChatThread::normalize(name);
        if (!normalized.isEmpty() && !m_listedCategories.contains(normalized))
            m_listedCategories.append(normalized);
    };
    list(ChatListFilterState::allCategory());
    for (const QString &name : std::as_const(m_snap.chatCategories))
        list(name);
    for (const QString &name : std::as_const(m_snap.contactCategories))
        list(name);
    for (const ChatThreadPtr &chat : std::as_const(m_snap.chats))
        retally(chat->id(), chat);
}

void ChatListModel::summarize()
{
    const QString all = ChatListFilterState::allCategory();
    const ViewTally &view = m_views[m_state.showingArchived ? 1 : 0];
    Summary summary;
    summary.options = m_listedCategories;
    QSet<QString> seen(m_listedCategories.cbegin(), m_listedCategories.cend());
    // The categories only the view's chats carry follow, in the order of
    // the chat store's first chat that carries each.
    QList<QPair<int, QString>> carried;
    for (auto it = view.members.cbegin(); it != view.members.cend(); ++it) {
        const QString normalized = ChatThread::normalize(it.key());
        if (normalized.isEmpty() || seen.contains(normalized))
            continue;
        int first = std::numeric_limits<int>::max();
        for (const QString &chatId : it.value())
            first = std::min(first, m_storeOrder.value(chatId, std::numeric_limits<int>::max()));
        carried.append({first, normalized});
    }
    std::sort(carried.begin(), carried.end());
    for (const auto &[first, name] : std::as_const(carried)) {
        if (!seen.contains(name)) {
            seen.insert(name);
            summary.options.append(name);
        }
    }
    summary.effectiveCategory = seen.contains(m_state.selectedCategory) ? m_state.selectedCategory : all;
    for (const QString &option : std::as_const(summary.options))
        summary.unreadCounts.insert(option, option == all ? view.unreadTotal : view.unread.value(option));
    summary.viewChats = view.chats;
    summary.archivedChats = m_views[1].chats;
    summary.archivedUnread = m_archivedUnread;
    m_summary = std::move(summary);
}

void ChatListModel::announce()
{
    if (m_summary == m_announced)
        return;
    m_announced = m_summary;
    emit summaryChanged();
}
