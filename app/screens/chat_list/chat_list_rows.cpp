#include "screens/chat_list/chat_list_rows.h"

#include "widgets/desktop_conversation_row.h"

#include "widgets/kit/motion.h"

#include <QScrollArea>
#include <QSet>
#include <QVBoxLayout>

ChatListRows::ChatListRows(RowFactory factory)
    : m_factory(std::move(factory))
{
}

ChatListRows::~ChatListRows() = default;

QScrollArea *ChatListRows::scrollArea()
{
    ensureArea();
    return m_area;
}

void ChatListRows::ensureArea()
{
    if (m_area && m_content)
        return;
    // A new area: whatever was shown went with the old one.
    m_rows.clear();
    m_order.clear();
    m_reveal = nullptr;
    m_empty = nullptr;
    m_showingEmpty = false;
    delete m_area;
    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("chat-list-scroll"));
    // Tab stops at a row, not at the area around them.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // No style sheet here: one on the area would reach every row below it.
    makeTransparent(scroll);
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    m_layout = new QVBoxLayout(content);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(2);
    scroll->setWidget(content);
    content->setAutoFillBackground(false); // setWidget turns it on
    m_area = scroll;
    m_content = content;
}

DesktopConversationRow *ChatListRows::row(const QString &chatId) const
{
    return m_rows.value(chatId).data();
}

void ChatListRows::dropRows(const QHash<QString, bool> &keep)
{
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (!it.value() || !keep.contains(it.key())) {
            delete it.value().data();
            it = m_rows.erase(it);
        } else {
            ++it;
        }
    }
}

void ChatListRows::showRows(const QList<ChatListSummaries::ConversationRowInputs> &rows)
{
    ensureArea();
    if (m_empty)
        delete m_empty.data();
    m_showingEmpty = false;
    QHash<QString, bool> keep;
    keep.reserve(rows.size());
    for (const ChatListSummaries::ConversationRowInputs &inputs : rows)
        keep.insert(inputs.chatId, true);
    dropRows(keep);
    QList<QWidget *> widgets;
    widgets.reserve(rows.size());
    for (const ChatListSummaries::ConversationRowInputs &inputs : rows) {
        DesktopConversationRow *row = m_rows.value(inputs.chatId).data();
        if (row) {
            row->setInputs(inputs);
        } else {
            row = m_factory(inputs);
            m_rows.insert(inputs.chatId, row);
        }
        widgets.append(row);
    }
    arrange(widgets, false);
    // One stop of Tab for the whole list.
    DesktopConversationRow *stop = tabStop();
    for (QWidget *w : std::as_const(widgets))
        w->setFocusPolicy(w == stop ? Qt::StrongFocus : Qt::ClickFocus);
}

DesktopConversationRow *ChatListRows::tabStop() const
{
    DesktopConversationRow *first = nullptr;
    for (QWidget *w : m_order) {
        auto *row = qobject_cast<DesktopConversationRow *>(w);
        if (!row)
            continue;
        if (!first)
            first = row;
        if (row->focusPolicy() == Qt::StrongFocus)
            return row;
    }
    return first;
}

void ChatListRows::showEmptyState(QWidget *emptyState)
{
    ensureArea();
    dropRows({});
    if (m_empty && m_empty != emptyState)
        delete m_empty.data();
    m_empty = emptyState;
    m_showingEmpty = true;
    arrange(emptyState ? QList<QWidget *>{emptyState} : QList<QWidget *>{}, true);
}

void ChatListRows::setRevealRow(QWidget *row)
{
    ensureArea();
    if (m_reveal == row)
        return;
    if (m_reveal) {
        m_layout->removeWidget(m_reveal);
        m_reveal->hide();
    }
    m_reveal = row;
    arrange(m_order, m_showingEmpty);
}

// Lays the content out as [reveal row] rows stretch, or [reveal row] stretch
// empty-state stretch, moving only what is out of place, and keeps the paint
// order (the order of the children) the same as the layout's.
void ChatListRows::arrange(const QList<QWidget *> &widgets, bool empty)
{
    m_order = widgets;
    QList<QWidget *> wanted;
    wanted.reserve(widgets.size() + 1);
    if (m_reveal)
        wanted.append(m_reveal);
    wanted.append(widgets);
    const QSet<QWidget *> wantedSet(wanted.cbegin(), wanted.cend());

    // Out go the stretches and whatever is not wanted any more.
    for (int i = m_layout->count() - 1; i >= 0; --i) {
        QLayoutItem *item = m_layout->itemAt(i);
        if (item->widget() && wantedSet.contains(item->widget()))
            continue;
        delete m_layout->takeAt(i);
    }
    // Each wanted widget to its place; a kept row that did not change place
    // is not touched.
    for (int i = 0; i < wanted.size(); ++i) {
        QWidget *w = wanted.at(i);
        QLayoutItem *at = i < m_layout->count() ? m_layout->itemAt(i) : nullptr;
        if (at && at->widget() == w)
            continue;
        const int from = m_layout->indexOf(w);
        if (from >= 0)
            delete m_layout->takeAt(from);
        m_layout->insertWidget(i, w);
    }
    const int offset = m_reveal ? 1 : 0;
    if (empty) {
        m_layout->insertStretch(offset, 1);
        m_layout->addStretch(1);
    } else if (!widgets.isEmpty()) {
        m_layout->addStretch(1);
    }

    // Paint order follows the list's order, as for rows made in that order.
    int next = 0;
    bool inOrder = true;
    for (QObject *child : m_content->children()) {
        auto *w = qobject_cast<QWidget *>(child);
        if (!w || !wantedSet.contains(w))
            continue;
        if (wanted.at(next) != w) {
            inOrder = false;
            break;
        }
        ++next;
    }
    if (!inOrder) {
        for (QWidget *w : std::as_const(wanted))
            w->raise();
    }
}
