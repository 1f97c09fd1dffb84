#pragma once

#include "core/chat/chat_list_filter.h"
#include "screens/chat_list/chat_list_services.h"
#include "screens/chat_list/chat_list_summaries.h"
#include "screens/chat_list/list_time_labels.h"

#include <QAbstractListModel>
#include <QHash>
#include <QMap>
#include <QSet>

struct MessageKey;

// The chat list's rows: one per chat the filter shows, pinned chats first,
// each with every text, mark and state its row shows. It follows the stores
// chat by chat: a chat inserted, changed or removed, a message of a chat and
// a chat's unread count touch that chat's row only (changed, inserted,
// removed or moved); a change of contacts, categories, drafts or identity
// is compared row by row, and only the store's reset rebuilds the list.
// Beside the rows it keeps the summary of the view the list pane shows
// around them (category tabs and their counts, the archive entry, the empty
// state), brought up to date by the same per-chat changes.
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

    // What the list pane shows around the rows, for the current filter.
    struct Summary
    {
        // "All", the chat categories, the contact categories, then those the
        // view's chats carry, as ChatListFilter::derive lists them.
        QStringList options;
        QString effectiveCategory;
        // Unread messages of the view's chats per option.
        QMap<QString, qint64> unreadCounts;
        // Chats in the view (active or archived), whatever the search.
        qint64 viewChats = 0;
        qint64 archivedChats = 0;
        // Archived chats with unread messages.
        qint64 archivedUnread = 0;

        bool operator==(const Summary &) const = default;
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
    const Summary &summary() const { return m_summary; }
    // The chat store's chat with this id, found through the model's index.
    ChatThreadPtr chat(const QString &chatId) const;
    ListTimeLabels &timeLabels() { return m_timeLabels; }

    static QString accessibleName(const ChatListSummaries::ConversationRowInputs &inputs);
    // What a row with these inputs holds in `role`.
    static QVariant roleData(const ChatListSummaries::ConversationRowInputs &inputs, int role);

signals:
    // The whole view was compared again (its category options and counts
    // may have changed).
    void viewChanged();
    // The summary changed (emitted after the rows were brought up to date).
    void summaryChanged();

private:
    struct Row
    {
        ChatThreadPtr chat;
        ChatListSummaries::ConversationRowInputs inputs;
    };

    // One chat's part in the summary.
    struct Tally
    {
        bool archived = false;
        QString category;
        qint64 unread = 0;

        bool operator==(const Tally &) const = default;
    };
    // The chats of one view (active or archived), by category.
    struct ViewTally
    {
        QHash<QString, QSet<QString>> members;
        QHash<QString, qint64> unread;
        qint64 chats = 0;
        qint64 unreadTotal = 0;
    };

    ChatListSummaries::ConversationRowInputs inputsFor(const ChatThread &chat);
    void count(const QString &chatId, const Tally &tally, int sign);
    // One chat's tally taken again; true when it changed.
    bool retally(const QString &chatId, const ChatThreadPtr &chat);
    // Every chat's tally and the categories the stores list, taken afresh.
    void retallyAll();
    // The summary from the tallies.
    void summarize();
    // summaryChanged when the summary differs from the one last announced.
    void announce();
    bool listed(const ChatThreadPtr &chat, const ChatListFilter::Snapshot &snapshot) const;
    bool before(const Row &a, const Row &b) const;
    // Brings one chat's row and its part in the summary up to date.
    void refreshChat(const QString &chatId);
    // The row of a chat changed in place, moved, inserted or removed.
    void placeRow(const QString &id, const ChatThreadPtr &chat);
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
    QHash<QString, Tally> m_tallies;   // chat id -> its part in the summary
    ViewTally m_views[2];              // active, archived
    qint64 m_archivedUnread = 0;
    QStringList m_listedCategories;    // "All" and the stores' categories
    Summary m_summary;
    Summary m_announced;
};
