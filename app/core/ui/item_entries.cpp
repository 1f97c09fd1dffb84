/*
 * Turns what an item view shows into a flat list of entries, so that a row or a painted part can
 * be found by key. The rows come from the model and the parts from the view's delegate if it also
 * implements ItemParts. The search rebuilds these lists on each call and returns the first match.
 */
#include "core/ui/item_entries.h"

#include <QAbstractItemView>
#include <QStyleOptionViewItem>

namespace ItemEntries {

Entry part(QString key, QRect rect, QString text, QString a11yName, bool interactive)
{
    Entry entry;
    entry.key = std::move(key);
    entry.kind = QStringLiteral("itemPart");
    entry.rect = rect;
    entry.text = std::move(text);
    entry.a11yName = std::move(a11yName);
    entry.interactive = interactive;
    return entry;
}

QList<Entry> of(const QAbstractItemView *view)
{
    QList<Entry> out;
    QAbstractItemModel *model = view ? view->model() : nullptr;
    if (!model)
        return out;
    // ItemParts is no QObject, so qobject_cast cannot reach it. A delegate without it gives null,
    // and the rows are then listed alone.
    const auto *parts = dynamic_cast<const ItemParts *>(view->itemDelegate());
    const QRect shown = view->viewport()->rect();
    const QModelIndex root = view->rootIndex();
    for (int row = 0; row < model->rowCount(root); ++row) {
        const QModelIndex index = model->index(row, 0, root);
        const QRect r = view->visualRect(index);
        if (!r.isValid() || !shown.intersects(r))
            continue;
        Entry entry;
        entry.key = index.data(KeyRole).toString();
        entry.kind = QStringLiteral("item");
        entry.text = index.data(Qt::DisplayRole).toString();
        entry.toolTip = index.data(Qt::ToolTipRole).toString();
        entry.a11yName = index.data(Qt::AccessibleTextRole).toString();
        entry.rect = r;
        entry.enabled = model->flags(index) & Qt::ItemIsEnabled;
        const QVariant check = index.data(Qt::CheckStateRole);
        // A model without a check state leaves `checked` unset, which differs from false; a
        // partially checked row reads as false.
        if (check.isValid())
            entry.checked = check.toInt() == Qt::Checked;
        entry.interactive = entry.enabled;
        entry.index = index;
        out.append(entry);
        if (!parts)
            continue;
        QStyleOptionViewItem option;
        option.initFrom(view->viewport());
        option.font = view->font();
        option.rect = r;
        for (Entry part : parts->parts(option, index)) {
            // A part scrolled out of the view is not shown.
            if (!shown.intersects(part.rect))
                continue;
            // Kind and index are set here whatever the delegate filled in, so a part can be traced
            // to its row.
            part.kind = QStringLiteral("itemPart");
            part.index = index;
            out.append(part);
        }
    }
    return out;
}

std::optional<Found> find(QWidget *root, const QString &key)
{
    if (!root || key.isEmpty())
        return std::nullopt;
    // findChildren leaves out `root` itself, so a root that is an item view is put in front.
    QList<QAbstractItemView *> views = root->findChildren<QAbstractItemView *>();
    if (auto *self = qobject_cast<QAbstractItemView *>(root))
        views.prepend(self);
    for (QAbstractItemView *view : std::as_const(views)) {
        if (!view->isVisible())
            continue;
        for (const Entry &entry : of(view)) {
            if (entry.key == key)
                return Found{view, entry};
        }
    }
    return std::nullopt;
}

} // namespace ItemEntries
