#pragma once

#include "core/ui/oskel_theme_palette.h"
#include "screens/chat_list/chat_list_summaries.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <functional>

class DesktopConversationRow;
class QScrollArea;
class QVBoxLayout;
class QWidget;

// The chat list's scroll area ("chat-list-scroll") and its rows, kept by chat
// id from one derivation to the next: a row whose chat stays in the list is
// updated in place and moved to its new place, only chats new to the list get
// a row, and rows of chats that left it are deleted. The archive reveal row
// sits above the rows; an empty state, when given, takes their place.
class ChatListRows
{
public:
    // Makes the row of a chat new to the list.
    using RowFactory = std::function<DesktopConversationRow *(const ChatListSummaries::ConversationRowInputs &)>;

    explicit ChatListRows(RowFactory factory);
    ~ChatListRows();
    ChatListRows(const ChatListRows &) = delete;
    ChatListRows &operator=(const ChatListRows &) = delete;

    // The scroll area, made when there is none (its owner, once it is placed,
    // is its parent; when that deletes it the rows go with it).
    QScrollArea *scrollArea();
    // Shows these rows in this order.
    void showRows(const QList<ChatListSummaries::ConversationRowInputs> &rows);
    // Shows `emptyState` (owned from here on) in place of the rows; the rows go.
    void showEmptyState(QWidget *emptyState);
    // The reveal row at the top (null for none); a row replaced is only taken
    // out of the list, its maker deletes it.
    void setRevealRow(QWidget *row);

    DesktopConversationRow *row(const QString &chatId) const;
    // The row Tab stops at: the one that had the focus last, else the first
    // (null without rows).
    DesktopConversationRow *tabStop() const;
    // The empty state shown in place of the rows, or null.
    QWidget *emptyState() const { return m_showingEmpty ? m_empty.data() : nullptr; }
    int rowCount() const { return int(m_rows.size()); }

private:
    void ensureArea();
    void dropRows(const QHash<QString, bool> &keep);
    void arrange(const QList<QWidget *> &widgets, bool empty);

    RowFactory m_factory;
    QPointer<QScrollArea> m_area;
    QPointer<QWidget> m_content;
    QVBoxLayout *m_layout = nullptr;
    QHash<QString, QPointer<DesktopConversationRow>> m_rows;
    QList<QWidget *> m_order; // the rows or the empty state, as shown now
    QPointer<QWidget> m_reveal;
    QPointer<QWidget> m_empty;
    bool m_showingEmpty = false;
};
