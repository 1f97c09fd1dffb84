#pragma once

#include "core/chat/chat_list_filter.h"
#include "screens/chat_list/chat_list_services.h"
#include "screens/chat_list/chat_list_summaries.h"
#include "screens/chat_list/list_time_labels.h"

#include <QAbstractListModel>
#include <QHash>
#include <QMap>

struct MessageKey;

// The chat list's rows: one per chat the filter shows, pinned chats first,
// each with every text, mark and state its row shows. It follows the stores
// chat by chat: a chat inserted, changed or removed, a message of a chat and
// a chat's unread count touch that chat's row only (changed, inserted,
// removed or moved); a change of contacts, categories, drafts or identity
// is compared row by row, and only the store's reset rebuilds the list.
class ChatListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        ChatIdRole = Qt::UserRole + 1,
        TitleRole,
        PreviewRole,
        TimeLabelRole,
        UnreadCountRole,
        // "3", "99+", or empty without unread messages.
        BadgeTextRole,
        SelectedRole,
        GroupRole,
        PinnedRole,
        // The contact id of a direct chat, else null.
        ContactIdRole,
        // "title, N unread message(s), preview, time".
        AccessibleNameRole,
        // "desktop-chat-<chat id>" is kept in ItemEntries::KeyRole.
    };

    explicit ChatListModel(ChatListServices services, QObject *parent = nullptr);
    ~ChatListModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    const ChatListFilterState &filterState() const { return m_state; }
    // A new filter: the rows follow it, kept rows moving into place.
    void setFilterState(const ChatListFilterState &state);
    void setSelectedChatId(const QString &chatId);

    // The row of a chat, or -1.
    int rowOf(const QString &chatId) const { return m_index.value(chatId, -1); }
    QStringList chatIds() const;
    const ChatListSummaries::ConversationRowInputs &inputsAt(int row) const { return m_rows.at(row).inputs; }
    // The category options, the effective category and the counts of the
    // whole view, as the last full comparison found them.
    const ChatListFilter::Result &lastResult() const { return m_result; }
    // The filter's inputs as the stores hold them now.
    ChatListFilter::Snapshot snapshot() const;
    ListTimeLabels &timeLabels() { return m_timeLabels; }

    static QString accessibleName(const ChatListSummaries::ConversationRowInputs &inputs);
    // What a row with these inputs holds in `role`.
    static QVariant roleData(const ChatListSummaries::ConversationRowInputs &inputs, int role);

signals:
    // The whole view was compared again (its category options and counts
    // may have changed).
    void viewChanged();

private:
    struct Row
    {
        ChatThreadPtr chat;
        ChatListSummaries::ConversationRowInputs inputs;
    };

    ChatListSummaries::ConversationRowInputs inputsFor(const ChatThread &chat);
    bool listed(const ChatThreadPtr &chat, const ChatListFilter::Snapshot &snapshot) const;
    bool before(const Row &a, const Row &b) const;
    // Brings one chat's row up to date: changed in place, moved, inserted or removed.
    void refreshChat(const QString &chatId);
    // Compares every row with the stores and applies the difference.
    void refreshAll();
    void reset();
    void reindex(int from, int to);
    void reindexStore();
    void onChatStoreChange(const QString &chatId);
    void onMessage(const MessageKey &key);
    void onDraftPreviews();

    const ChatListServices m_services;
    ChatListFilter m_filter;
    ChatListFilterState m_state;
    ChatListFilter::Snapshot m_snap;   // contacts and identity as last compared
    ChatListFilter::Result m_result;
    QString m_selected;
    QList<Row> m_rows;
    QHash<QString, int> m_index;        // chat id -> row
    QHash<QString, int> m_storeOrder;   // chat id -> place in the chat store's list
    QMap<QString, QString> m_drafts;    // the draft previews last seen
    ListTimeLabels m_timeLabels;
};
