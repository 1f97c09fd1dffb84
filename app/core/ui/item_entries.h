#pragma once

#include <QList>
#include <QModelIndex>
#include <QRect>
#include <QString>
#include <optional>

class QAbstractItemView;
class QStyleOptionViewItem;
class QWidget;

// What an item view shows of its rows, told as entries the way widgets are
// told: a key, a kind, the texts and a place. A delegate that paints a row
// in several parts (a title, a badge, a button) names each of them through
// ItemParts, so that tests and the `ui` driver can find and press them like
// the widgets they stand for.
namespace ItemEntries {

// The role a model keeps a row's key in ("desktop-chat-<id>").
inline constexpr int KeyRole = Qt::UserRole + 100;

struct Entry
{
    QString key;
    // "item" for a row, "itemPart" for a part its delegate paints.
    QString kind;
    QString text;
    QString toolTip;
    QString a11yName;
    // In the view's viewport.
    QRect rect;
    bool enabled = true;
    std::optional<bool> checked;
    // Pressing it does something (a row or a button), not only shows.
    bool interactive = false;
    QPersistentModelIndex index;
};

// The rows of `view` on screen, each followed by the parts its delegate
// paints when the delegate tells them.
QList<Entry> of(const QAbstractItemView *view);

// A part a delegate paints, as its ItemParts tells it.
Entry part(QString key, QRect rect, QString text, QString a11yName = {}, bool interactive = false);

// The view and entry keyed `key` among the item views under `root` (shown
// ones only), or nothing.
struct Found
{
    QAbstractItemView *view = nullptr;
    Entry entry;
};
std::optional<Found> find(QWidget *root, const QString &key);

} // namespace ItemEntries

// Mixed into a painting delegate: the parts it paints for a row, with their
// places for the row's option (the row entry itself is made from the model).
class ItemParts
{
public:
    virtual ~ItemParts() = default;
    virtual QList<ItemEntries::Entry> parts(const QStyleOptionViewItem &option, const QModelIndex &index) const = 0;
};
