/*
 * Builds the contact dialogs and the category sheet, and turns the way each one closes into a
 * value for the awaiting caller. Each function finds the modal layer, builds its content, connects
 * the buttons to ViewFrame::maybePop() with a result, and then waits for the layer to return that
 * result. Closing without a value gives an invalid QVariant, which becomes an empty optional or
 * false. Deleting a category is the exception: it runs a callback while the sheet stays open, and
 * the rows then follow the store's category list.
 */
#include "screens/contacts/contact_dialogs.h"

#include "state/contacts_store.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "widgets/oskel_icons.h"
#include "widgets/settings_sections.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// A dialog option: a click anywhere in its row chooses it.
class RowRadioButton : public QRadioButton
{
public:
    using QRadioButton::QRadioButton;

protected:
    // The stock radio button reacts only to its indicator and label. Accepting the whole rectangle
    // makes the blank space to the right of a short name clickable too.
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};

// Gives null for a null view as well, so callers need just one test before they build anything.
ModalLayer *layerOf(QWidget *view)
{
    return view ? ViewFrame::nearestModalLayer(view) : nullptr;
}

QLabel *text(const QString &value, QWidget *parent, double pixels, int weight, const QString &key = QString())
{
    auto *label = new QLabel(value, parent);
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setFont(settingsFont(parent, pixels, weight));
    return label;
}

// `view` supplies the theme only; the button has no parent until a layout takes it. `filled` picks
// the accent colours that mark the main action of a dialog.
QPushButton *button(QWidget *view, const QString &label, const QString &key, bool filled)
{
    auto *result = new QPushButton(label);
    result->setObjectName(key);
    result->setCursor(Qt::PointingHandCursor);
    const OskelThemeColors colors = settingsTheme(view);
    result->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 12px;"
                                         " padding: 8px 16px; font-weight: 700; }")
                              .arg(filled ? colors.accent.name() : colors.surfaceAlt.name(),
                                   filled ? colors.buttonText.name() : colors.text.name(), colors.border.name()));
    return result;
}

// The content has no parent yet, so callers check for a modal layer first and then pass it on to
// that layer. `column` is set to the content's own layout, which lives as long as the content
// does.
QWidget *dialogContent(const QString &key, const QString &title, QVBoxLayout *&column)
{
    auto *content = new QWidget;
    content->setObjectName(key);
    column = new QVBoxLayout(content);
    column->setContentsMargins(22, 22, 22, 18);
    column->setSpacing(10);
    column->addWidget(text(title, content, 18, 600, key + QStringLiteral("-title")));
    return content;
}

void buttonRow(QVBoxLayout *column, const QList<QPushButton *> &buttons)
{
    auto *row = new QHBoxLayout;
    // The stretch comes first and takes the spare width, so the buttons sit at the right in the
    // order of the list.
    row->addStretch(1);
    for (QPushButton *b : buttons)
        row->addWidget(b);
    column->addLayout(row);
}

QLineEdit *field(QWidget *content, QVBoxLayout *column, const QString &label, const QString &key, const QString &initial)
{
    column->addWidget(text(label, content, 12, 600));
    auto *edit = new QLineEdit(initial, content);
    edit->setObjectName(key);
    edit->setPlaceholderText(label);
    edit->setAccessibleName(label);
    column->addWidget(edit);
    // The content is not on screen while it is being built, so focus is requested from the event
    // loop instead. With `edit` as the context, the call is dropped if the field is deleted first.
    // Selecting everything lets typing replace the initial value.
    QTimer::singleShot(0, edit, [edit] {
        edit->setFocus(Qt::OtherFocusReason);
        edit->selectAll();
    });
    return edit;
}

// Fills the manage sheet's category rows from the store's list.
void fillCategoryRows(QWidget *content, QVBoxLayout *rows, const QStringList &categories,
                      const std::function<void(QString)> &onDelete)
{
    // Rows go later: a row's own menu may be what asked for this redraw.
    while (QLayoutItem *item = rows->takeAt(0)) {
        if (QWidget *old = item->widget()) {
            // Deletion waits for the event loop, so hiding is what keeps the old rows from showing
            // beside the new ones until then.
            old->hide();
            old->deleteLater();
        }
        // takeAt() gives up the layout item, and deleting it leaves the row widget alone.
        delete item;
    }
    const OskelThemeColors colors = settingsTheme(content);
    if (categories.isEmpty()) {
        rows->addWidget(text(QStringLiteral("No custom categories yet."), content, 13, 400, QStringLiteral("contact-category-none")));
        return;
    }
    for (const QString &name : categories) {
        auto *row = new QWidget;
        row->setObjectName(QStringLiteral("contact-category-row-") + name);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(4, 2, 0, 2);
        auto *icon = new QLabel;
        icon->setPixmap(OskelIcons::icon(QStringLiteral("tune"), colors.accent).pixmap(20, 20));
        line->addWidget(icon);
        // The stretch factor gives the name all the spare width, which lines the menu buttons up
        // at the right edge.
        line->addWidget(text(name, row, 14, 500), 1);
        auto *more = new QToolButton;
        more->setObjectName(QStringLiteral("contact-category-row-menu-") + name);
        more->setIcon(OskelIcons::icon(QStringLiteral("more_vert"), colors.textSoft));
        more->setToolTip(QStringLiteral("Category options"));
        more->setAutoRaise(true);
        // The menu opens on the press itself, and no handler for a click on the button is needed.
        more->setPopupMode(QToolButton::InstantPopup);
        more->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
        // setMenu() does not take ownership, so the button is made the parent here; the menu and
        // its actions then go when the row is deleted.
        auto *menu = new QMenu(more);
        QAction *rename = menu->addAction(QStringLiteral("Rename"));
        rename->setObjectName(QStringLiteral("contact-category-rename-") + name);
        QAction *remove = menu->addAction(QStringLiteral("Delete"));
        remove->setObjectName(QStringLiteral("contact-category-delete-") + name);
        // Renaming closes the sheet with a two-part list, for example {"rename", "Work"}, which
        // manageCategories() decodes. The new name has to be asked for by the caller, after the
        // sheet has closed.
        QObject::connect(rename, &QAction::triggered, content, [content, name] {
            ViewFrame::maybePop(content, QVariant::fromValue(QStringList{QStringLiteral("rename"), name}));
        });
        // Deleting leaves the sheet open. The row is not removed here; it goes when the store's
        // list changes and the listener refills the rows. The callback is tested because calling
        // an empty std::function throws.
        QObject::connect(remove, &QAction::triggered, content, [onDelete, name] {
            if (onDelete)
                onDelete(name);
        });
        more->setMenu(menu);
        line->addWidget(more);
        rows->addWidget(row);
    }
}

} // namespace

namespace ContactDialogs {

// The answer is the text exactly as typed, neither trimmed nor checked. An empty string therefore
// means that Save was chosen with an empty field, while an empty optional means no answer; callers
// must tell the two apart.
QCoro::Task<std::optional<QString>> promptCategoryName(QWidget *view, QString title, QString initialValue)
{
    ModalLayer *layer = layerOf(view);
    if (!layer)
        co_return std::nullopt;
    QVBoxLayout *column = nullptr;
    QWidget *content = dialogContent(QStringLiteral("contact-category-name-dialog"), title, column);
    QLineEdit *edit = field(content, column, QStringLiteral("Category name"), QStringLiteral("contact-category-name-field"), initialValue);
    QPushButton *cancel = button(view, QStringLiteral("Cancel"), QStringLiteral("contact-category-name-cancel"), false);
    QPushButton *save = button(view, QStringLiteral("Save"), QStringLiteral("contact-category-name-save"), true);
    buttonRow(column, {cancel, save});
    // Shared by Save and the Return key. The field is read when the lambda runs, so the result
    // holds the final text.
    const auto answer = [content, edit] { ViewFrame::maybePop(content, edit->text()); };
    // Popping without a value is what makes the result invalid below, the same as having no
    // answer.
    QObject::connect(cancel, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content); });
    QObject::connect(save, &QPushButton::clicked, content, answer);
    QObject::connect(edit, &QLineEdit::returnPressed, content, answer);
    const QVariant result = co_await layer->showDialog(content, true);
    // Tests validity and not emptiness, because a QVariant holding an empty string is still valid.
    if (!result.isValid())
        co_return std::nullopt;
    co_return result.toString();
}

QCoro::Task<std::optional<QString>> askLocalName(QWidget *view, ContactPtr contact)
{
    ModalLayer *layer = layerOf(view);
    if (!layer || !contact)
        co_return std::nullopt;
    QVBoxLayout *column = nullptr;
    QWidget *content = dialogContent(QStringLiteral("contact-name-dialog"), QStringLiteral("Edit Display Name"), column);
    // Starts from the alias if there is one, otherwise from the contact's own name, so saving
    // without typing returns that starting text.
    const QString initial = contact->localDisplayName().value_or(contact->displayName());
    QLineEdit *edit = field(content, column, QStringLiteral("Local name"), QStringLiteral("contact-name-field"), initial);
    if (!contact->displayName().trimmed().isEmpty())
        column->addWidget(text(QStringLiteral("Original: ") + contact->displayName(), content, 12, 400, QStringLiteral("contact-name-original")));
    QList<QPushButton *> buttons;
    // Offered only when there is an alias to clear. The marker travels back as an ordinary string,
    // so the caller has to compare the answer with clearAliasResult() before using it as a name.
    if (contact->hasLocalDisplayName()) {
        QPushButton *clear = button(view, QStringLiteral("Clear Alias"), QStringLiteral("contact-name-clear-alias"), false);
        QObject::connect(clear, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content, clearAliasResult()); });
        buttons.append(clear);
    }
    QPushButton *cancel = button(view, QStringLiteral("Cancel"), QStringLiteral("contact-name-cancel"), false);
    QPushButton *save = button(view, QStringLiteral("Save"), QStringLiteral("contact-name-save"), true);
    // Appended after the optional button, which gives Clear Alias, Cancel, Save, or just the last
    // two.
    buttons << cancel << save;
    buttonRow(column, buttons);
    QObject::connect(cancel, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content); });
    const auto answer = [content, edit] { ViewFrame::maybePop(content, edit->text()); };
    QObject::connect(save, &QPushButton::clicked, content, answer);
    QObject::connect(edit, &QLineEdit::returnPressed, content, answer);
    const QVariant result = co_await layer->showDialog(content, true);
    if (!result.isValid())
        co_return std::nullopt;
    co_return result.toString();
}

QCoro::Task<std::optional<QString>> askCategory(QWidget *view, ContactPtr contact, QStringList options)
{
    ModalLayer *layer = layerOf(view);
    if (!layer || !contact)
        co_return std::nullopt;
    // A blank category is shown as "Uncategorized", so the matching option is checked if the list
    // has one. The comparison below is exact and case-sensitive.
    QString current = contact->category().trimmed();
    if (current.isEmpty())
        current = QStringLiteral("Uncategorized");
    QVBoxLayout *column = nullptr;
    QWidget *content = dialogContent(QStringLiteral("contact-category-dialog"),
                                     QStringLiteral("Category for ") + contact->effectiveDisplayName(), column);
    const OskelThemeColors colors = settingsTheme(view);
    const QString radioStyle(QStringLiteral("QRadioButton { color: %1; padding: 4px 0; }"
                                          "QRadioButton::indicator { width: 12px; height: 12px; border-radius: 8px; border: 2px solid %2; }"
                                          "QRadioButton::indicator:checked { background: %3; border-color: %3; }")
                                 .arg(colors.text.name(), colors.textSoft.name(), colors.accent.name()));
    // Starts at 1, so the first entry is never offered and the caller must not put a real choice
    // there: from {A, B, C} the dialog shows B and C. With one entry or none, only the create
    // button appears.
    for (qsizetype i = 1; i < options.size(); ++i) {
        const QString option = options[i];
        auto *radio = new RowRadioButton(option, content);
        radio->setStyleSheet(radioStyle);
        radio->setObjectName(QStringLiteral("contact-category-option-") + option);
        radio->setChecked(option == current);
        // One click chooses and closes; there is no Save button. setChecked() does not emit
        // clicked(), so preselecting the current option closes nothing, while clicking that same
        // option returns it unchanged.
        QObject::connect(radio, &QRadioButton::clicked, content, [content, option] { ViewFrame::maybePop(content, option); });
        column->addWidget(radio);
    }
    QPushButton *create = button(view, QStringLiteral("Create Category"), QStringLiteral("contact-category-option-create"), false);
    create->setIcon(OskelIcons::icon(QStringLiteral("add"), settingsTheme(view).text));
    // Returns a marker through the same string as a category name, so the caller must test for
    // createCategoryResult() first and then ask for the new name.
    QObject::connect(create, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content, createCategoryResult()); });
    column->addWidget(create);
    const QVariant result = co_await layer->showDialog(content, true);
    if (!result.isValid())
        co_return std::nullopt;
    co_return result.toString();
}

QCoro::Task<bool> confirmRemove(QWidget *view, ContactPtr contact)
{
    ModalLayer *layer = layerOf(view);
    if (!layer || !contact)
        co_return false;
    QVBoxLayout *column = nullptr;
    QWidget *content = dialogContent(QStringLiteral("contact-delete-dialog"), QStringLiteral("Delete Contact"), column);
    column->addWidget(text(QStringLiteral("Remove ") + contact->effectiveDisplayName() + QStringLiteral(" from local contacts?"),
                           content, 13, 400, QStringLiteral("contact-delete-text")));
    QPushButton *cancel = button(view, QStringLiteral("Cancel"), QStringLiteral("contact-delete-cancel"), false);
    QPushButton *remove = button(view, QStringLiteral("Delete"), QStringLiteral("contact-delete-confirm"), true);
    buttonRow(column, {cancel, remove});
    QObject::connect(cancel, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content, false); });
    QObject::connect(remove, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content, true); });
    const QVariant result = co_await layer->showDialog(content, true);
    // Only the Delete button gives true. Cancel sends false and a dismissal gives an invalid
    // value, and both end as false.
    co_return result.isValid() && result.toBool();
}

// Waits until the sheet closes, and `contacts` must stay alive for that whole time, because the
// rows are refilled from it. The result says what to do next: nothing, create a category or rename
// one.
QCoro::Task<std::optional<ManageChoice>> manageCategories(QWidget *view, ContactsStore &contacts,
                                                          std::function<void(QString)> onDelete)
{
    ModalLayer *layer = layerOf(view);
    if (!layer)
        co_return std::nullopt;
    const OskelThemeColors colors = settingsTheme(view);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("contact-category-sheet"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(18, 10, 18, 18);
    column->setSpacing(8);
    auto *handle = new QWidget(content);
    handle->setFixedSize(36, 4);
    handle->setStyleSheet(QStringLiteral("background: %1; border-radius: 2px;").arg(colors.border.name()));
    column->addWidget(handle, 0, Qt::AlignHCenter);
    column->addWidget(text(QStringLiteral("Manage Categories"), content, 17, 600, QStringLiteral("contact-category-sheet-title")));
    auto *create = new QPushButton(QStringLiteral("Create Category"));
    create->setObjectName(QStringLiteral("contact-category-create-action"));
    create->setIcon(OskelIcons::icon(QStringLiteral("add"), colors.accent));
    create->setFlat(true);
    create->setCursor(Qt::PointingHandCursor);
    create->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 8px 4px; color: %1; }").arg(colors.text.name()));
    // A list with one part, in the same form as the rename answer, so that a single decoding step
    // below handles both.
    QObject::connect(create, &QPushButton::clicked, content, [content] {
        ViewFrame::maybePop(content, QVariant::fromValue(QStringList{QStringLiteral("create")}));
    });
    column->addWidget(create);
    auto *rows = new QVBoxLayout;
    rows->setSpacing(2);
    column->addLayout(rows);
    // The first fill, from the current list; later ones come from the listener below.
    fillCategoryRows(content, rows, contacts.categories(), onDelete);
    // The rows follow the store while the sheet is open; the listener goes with it.
    ValueNotifier<QStringList> &notifier = contacts.categoriesNotifier();
    // Each change rebuilds all the rows from the store and ignores which entry changed. `rows`
    // belongs to the content's layout, so the pointer is good for as long as the content is.
    const int listener = notifier.addListener(content, [content, rows, &contacts, onDelete] {
        fillCategoryRows(content, rows, contacts.categories(), onDelete);
    });
    const QVariant result = co_await layer->showSheet(content, true, 0.9);
    // Stops the refills once the sheet has its answer. The content may be gone after the wait, so
    // from here on only the notifier and the result are used.
    notifier.removeListener(listener);
    // A dismissed sheet gives an invalid value, which converts to an empty list and so to no
    // choice.
    const QStringList chosen = result.toStringList();
    if (chosen.isEmpty())
        co_return std::nullopt;
    // The size is tested before the second part is read. {"rename", "Work"} becomes a Rename
    // carrying "Work", and {"create"} falls through to Create with no name.
    if (chosen.first() == QLatin1String("rename") && chosen.size() == 2)
        co_return ManageChoice{ManageChoice::Kind::Rename, chosen[1]};
    co_return ManageChoice{ManageChoice::Kind::Create, QString()};
}

} // namespace ContactDialogs
