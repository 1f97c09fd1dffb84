/*
 * Gives assistive technology a tree for a list that is painted rather than built from widgets. A
 * factory registered with Qt wraps the history view in HistoryAccessible, which makes row
 * interfaces on demand and remembers their ids by message id. A row holds no message data: it
 * reads the model through a persistent index at each query, so its answers follow the model. Its
 * actions change nothing themselves but emit the view's signals, leaving the work to whoever is
 * connected.
 */
#include "screens/conversation/message_history_accessible.h"

#include "core/messages/message_status_line.h"
#include "core/messages/reaction_groups.h"
#include "screens/conversation/message_history_model.h"
#include "screens/conversation/message_history_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>

namespace {

// One shared string, so that the name listed by actionNames() and the name compared in doAction()
// cannot drift apart.
const QString &replyAction()
{
    static const QString name = QStringLiteral("Reply");
    return name;
}

// A painted message row as assistive technology sees it: a list item with
// its text, offering "Reply", the message's actions, each reaction pill
// (named as painted, "<emoji> <count>") and a status label a tap retries.
class MessageRowAccessible : public QAccessibleInterface, public QAccessibleActionInterface
{
public:
    MessageRowAccessible(MessageHistoryView *view, const QModelIndex &index) : m_view(view), m_index(index) { }

    // A row is usable while the view exists and the message's row is still in the model. The
    // queries below test this before they touch either.
    bool isValid() const override { return m_view && m_index.isValid(); }
    // No QObject stands behind a row, so Qt cannot tie the interface's lifetime to one;
    // HistoryAccessible registers and deletes it by id.
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override { return m_view ? QAccessible::queryAccessibleInterface(m_view) : nullptr; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!isValid())
            state.invalid = true;
        return state;
    }
    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect r = m_view->visualRect(m_index);
        // visualRect() is in viewport coordinates, while accessibility clients expect screen
        // coordinates.
        return QRect(m_view->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        if (t == QAccessible::Name)
            return m_index.data(Qt::DisplayRole).toString();
        if (t == QAccessible::Description) {
            const QString status = m_index.data(MessageHistoryModel::StatusTextRole).toString();
            const QString time = m_index.data(MessageHistoryModel::TimeTextRole).toString();
            // With the time "10:42" and the status "Read" this gives "10:42, Read"; without a
            // status the time stands alone.
            return status.isEmpty() ? time : time + QStringLiteral(", ") + status;
        }
        return {};
    }
    void setText(QAccessible::Text, const QString &) override { }
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast matters: the action interface is the second base class, so its address differs
        // from `this`, and a void pointer can no longer be adjusted by the receiver.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface *>(this) : nullptr;
    }

    // The two fixed names are listed even for a row that has gone; doAction() then does nothing.
    QStringList actionNames() const override
    {
        QStringList names{replyAction(), showMenuAction()};
        if (!isValid())
            return names;
        for (const ReactionGroup &group : reactions())
            names.append(pillName(group));
        if (const MessageStatusLine line = statusLine(); line.tappable)
            names.append(line.label);
        return names;
    }
    // Compares in the order of actionNames(), and the first match wins. A pill's name contains its
    // count, so a name obtained at a count of 2 matches nothing once the count is 3; callers
    // should ask for the names anew after a change.
    void doAction(const QString &name) override
    {
        if (!isValid())
            return;
        const QString id = m_view->messageIdAt(m_index);
        if (name == replyAction()) {
            emit m_view->replyRequested(id);
            return;
        }
        if (name == showMenuAction()) {
            emit m_view->actionsRequested(id);
            return;
        }
        for (const ReactionGroup &group : reactions()) {
            if (name == pillName(group)) {
                emit m_view->reactionTapped(id, group.emoji);
                return;
            }
        }
        if (const MessageStatusLine line = statusLine(); line.tappable && name == line.label)
            emit m_view->statusTapped(id);
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    QList<ReactionGroup> reactions() const { return m_index.data(MessageHistoryModel::ReactionsRole).value<QList<ReactionGroup>>(); }
    MessageStatusLine statusLine() const { return m_index.data(MessageHistoryModel::StatusLineRole).value<MessageStatusLine>(); }
    static QString pillName(const ReactionGroup &group) { return group.emoji + QLatin1Char(' ') + QString::number(group.count); }

    // Qt's registry holds the row interfaces, so one may be queried after the view is gone; the
    // guarded pointer is then null.
    QPointer<MessageHistoryView> m_view;
    // Follows the message's row when others are inserted or removed above it, and turns invalid
    // when the row itself goes.
    QPersistentModelIndex m_index;
};

// The history as a list whose items are its rows.
class HistoryAccessible : public QAccessibleWidget
{
public:
    explicit HistoryAccessible(MessageHistoryView *view) : QAccessibleWidget(view, QAccessible::List) { }
    ~HistoryAccessible() override
    {
        // Registered interfaces belong to Qt's registry. Deleting them by id both unregisters and
        // frees them, so none outlives the list it belongs to.
        for (QAccessible::Id id : std::as_const(m_rows))
            QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return view()->model()->rowCount(); }
    QAccessibleInterface *child(int index) const override
    {
        const QModelIndex row = view()->model()->index(index, 0);
        if (!row.isValid())
            return nullptr;
        // One interface per message, made when first asked for.
        const QString id = view()->messageIdAt(row);
        const auto known = m_rows.constFind(id);
        if (known != m_rows.constEnd()) {
            QAccessibleInterface *iface = QAccessible::accessibleInterface(*known);
            if (iface && iface->isValid())
                return iface;
            // The remembered row is no longer valid, for instance after a model reset. It is freed
            // before the new interface takes its place under the same message id; otherwise its id
            // would be lost.
            QAccessible::deleteAccessibleInterface(*known);
        }
        auto *iface = new MessageRowAccessible(view(), row);
        // Registration hands ownership to Qt; only the id is kept here.
        m_rows.insert(id, QAccessible::registerAccessibleInterface(iface));
        return iface;
    }
    // Looks just at rows that child() has already made and creates none, since an interface never
    // handed out cannot be the one asked for. Anything unknown gives -1.
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        for (int i = 0; i < childCount(); ++i) {
            const auto known = m_rows.constFind(view()->messageIdAt(view()->model()->index(i, 0)));
            if (known != m_rows.constEnd() && QAccessible::accessibleInterface(*known) == child)
                return i;
        }
        return -1;
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        // The point comes in screen coordinates, whereas indexAt() wants the viewport's.
        const QPoint at = view()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = view()->indexAt(at);
        return index.isValid() ? child(index.row()) : nullptr;
    }

private:
    MessageHistoryView *view() const { return static_cast<MessageHistoryView *>(widget()); }
    // From message id to registered interface id. Mutable because child() is const in Qt's
    // interface yet has to fill it.
    mutable QHash<QString, QAccessible::Id> m_rows;
};

// Qt offers each factory the class names of an object in turn; null leaves the object to the other
// factories. The static cast relies on the name test before it.
QAccessibleInterface *messageHistoryAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("MessageHistoryView") && object && object->isWidgetType())
        return new HistoryAccessible(static_cast<MessageHistoryView *>(object));
    return nullptr;
}

} // namespace

namespace MessageHistoryAccessible {

void install()
{
    // Qt keeps the factories for the process; this one answers only for
    // the history view.
    static const bool installed = [] {
        QAccessible::installFactory(messageHistoryAccessible);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace MessageHistoryAccessible

