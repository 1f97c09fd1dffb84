/*
 * Builds the profile's dialogs as plain widgets, shows each on the modal layer nearest the given
 * view and waits for its answer. The small helpers make labels, fields and buttons; each button's
 * click closes the dialog through ViewFrame::maybePop(), and the value passed there is what the
 * waiting coroutine gets back. Four dialogs answer with an optional string through textResult(),
 * the device confirmation with a bool. The view is used only before the wait, for its layer, font
 * and colours, so it may go away while a dialog is open. Storing the answer is left to the caller.
 */
#include "screens/contacts/contact_profile_dialogs.h"

#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "widgets/oskel_icons.h"
#include "widgets/settings_sections.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// A dialog option: a click anywhere in its row chooses it.
class RowRadioButton : public QRadioButton
{
public:
    using QRadioButton::QRadioButton;

protected:
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};

// Null for a null view or when no layer is found; the dialogs then return the same answer as when
// dismissed.
ModalLayer *layerOf(QWidget *view)
{
    return view ? ViewFrame::nearestModalLayer(view) : nullptr;
}

// The parent also supplies the font's base, so it must not be null. Wrapping lets long names and
// texts grow downwards instead of widening the dialog.
QLabel *text(const QString &value, QWidget *parent, double pixels, int weight, const QString &key = QString())
{
    auto *label = new QLabel(value, parent);
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setFont(settingsFont(parent, pixels, weight));
    return label;
}

// The button is made without a parent and gets one when its layout joins the dialog's; view serves
// only to look up the theme.
QPushButton *button(QWidget *view, const QString &label, const QString &key, bool filled)
{
    auto *result = new QPushButton(label);
    result->setObjectName(key);
    result->setCursor(Qt::PointingHandCursor);
    // Keeps Enter in a text field from pressing the button in a dialog that has auto-default
    // buttons.
    result->setAutoDefault(false);
    const OskelThemeColors colors = settingsTheme(view);
    result->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 12px;"
                                         " padding: 8px 16px; font-weight: 700; }")
                              .arg(filled ? colors.accent.name() : colors.surfaceAlt.name(),
                                   filled ? colors.buttonText.name() : colors.text.name(), colors.border.name()));
    return result;
}

// Returns the dialog's root widget and hands its layout back through column, to which the caller
// adds the rest below the title. The root has no parent until it is given to the layer.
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
    // The stretch comes first and takes the spare width, so the buttons sit together at the row's
    // end in the order of the list.
    row->addStretch(1);
    for (QPushButton *b : buttons)
        row->addWidget(b);
    column->addLayout(row);
}

// A labelled field, focused once the dialog shows.
QLineEdit *field(QWidget *content, QVBoxLayout *column, const QString &label, const QString &key, const QString &initial)
{
    column->addWidget(text(label, content, 12, 600));
    auto *edit = new QLineEdit(initial, content);
    edit->setObjectName(key);
    edit->setPlaceholderText(label);
    edit->setAccessibleName(label);
    column->addWidget(edit);
    // Focus asked for now would come before the widget is on screen, so it waits for the event
    // loop. With edit as the context the call is dropped if the field is gone by then. Selecting
    // the text lets the first key typed replace the initial value.
    QTimer::singleShot(0, edit, [edit] {
        edit->setFocus(Qt::OtherFocusReason);
        edit->selectAll();
    });
    return edit;
}

QCoro::Task<std::optional<QString>> textResult(ModalLayer *layer, QWidget *content)
{
    const QVariant result = co_await layer->showDialog(content, true);
    // An invalid value means there was no answer. An empty string is a valid one: "Save" on an
    // empty field gives "", "Cancel" gives nullopt, and callers must keep the two apart.
    if (!result.isValid())
        co_return std::nullopt;
    co_return result.toString();
}

} // namespace

namespace ContactProfileDialogs {

// contact is taken by value so that the coroutine owns its pointer for as long as it runs.
QCoro::Task<std::optional<QString>> askLocalName(QWidget *view, ContactPtr contact)
{
    ModalLayer *layer = layerOf(view);
    if (!layer || !contact)
        co_return std::nullopt;
    QVBoxLayout *column = nullptr;
    QWidget *content = dialogContent(QStringLiteral("contact-profile-name-dialog"), QStringLiteral("Edit Display Name"), column);
    // The alias if there is one, else the contact's own name. For a contact named "Ana Silva" with
    // the alias "Ana work", the field starts with "Ana work" and the line below reads "Original:
    // Ana Silva".
    const QString initial = contact->localDisplayName().value_or(contact->displayName());
    QLineEdit *edit = field(content, column, QStringLiteral("Local display name"), QStringLiteral("contact-profile-name-field"), initial);
    if (!contact->displayName().trimmed().isEmpty())
        column->addWidget(text(QStringLiteral("Original: ") + contact->displayName(), content, 12, 400,
                               QStringLiteral("contact-profile-name-original")));
    QList<QPushButton *> buttons;
    // Without an alias there is nothing to clear, so the row then holds only "Cancel" and "Save".
    if (contact->hasLocalDisplayName()) {
        QPushButton *clear = button(view, QStringLiteral("Clear Alias"), QStringLiteral("contact-profile-name-clear"), false);
        // The marker travels the same way as typed text, so the caller has to compare with
        // clearAliasResult() before taking the answer as a name.
        QObject::connect(clear, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content, clearAliasResult()); });
        buttons.append(clear);
    }
    QPushButton *cancel = button(view, QStringLiteral("Cancel"), QStringLiteral("contact-profile-name-cancel"), false);
    QPushButton *save = button(view, QStringLiteral("Save"), QStringLiteral("contact-profile-name-save"), true);
    buttons << cancel << save;
    buttonRow(column, buttons);
    QObject::connect(cancel, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content); });
    // The field is read at the click and passed on untrimmed, even when empty.
    QObject::connect(save, &QPushButton::clicked, content, [content, edit] { ViewFrame::maybePop(content, edit->text()); });
    co_return co_await textResult(layer, content);
}

QCoro::Task<std::optional<QString>> askCategory(QWidget *view, ContactPtr contact, QStringList options)
{
    ModalLayer *layer = layerOf(view);
    if (!layer || !contact)
        co_return std::nullopt;
    // Brought to the form of the options, so that one of them is found checked: " Work " becomes
    // "Work", and a blank category becomes "Uncategorized".
    QString current = contact->category().trimmed();
    if (current.isEmpty())
        current = QStringLiteral("Uncategorized");
    QVBoxLayout *column = nullptr;
    QWidget *content = dialogContent(QStringLiteral("contact-profile-category-dialog"), QStringLiteral("Contact Category"), column);
    const OskelThemeColors colors = settingsTheme(view);
    const QString radioStyle(QStringLiteral("QRadioButton { color: %1; padding: 4px 0; }"
                                          "QRadioButton::indicator { width: 12px; height: 12px; border-radius: 8px; border: 2px solid %2; }"
                                          "QRadioButton::indicator:checked { background: %3; border-color: %3; }")
                                 .arg(colors.text.name(), colors.textSoft.name(), colors.accent.name()));
    // The options after "All": "Uncategorized", then the categories.
    for (qsizetype i = 1; i < options.size(); ++i) {
        // Copied because the click handler runs long after this pass of the loop. With "All",
        // "Uncategorized" and "Work" two radios are made; with fewer than two entries, none.
        const QString option = options[i];
        auto *radio = new RowRadioButton(option, content);
        radio->setStyleSheet(radioStyle);
        radio->setObjectName(QStringLiteral("contact-profile-category-") + option);
        radio->setChecked(option == current);
        // The click itself is the answer, so there is no "Save". setChecked() above does not emit
        // clicked(), so marking the current category cannot close the dialog, while clicking the
        // one already checked closes it with the same category.
        QObject::connect(radio, &QRadioButton::clicked, content, [content, option] { ViewFrame::maybePop(content, option); });
        column->addWidget(radio);
    }
    QPushButton *create = button(view, QStringLiteral("Create Category"), QStringLiteral("contact-profile-category-create"), false);
    create->setIcon(OskelIcons::icon(QStringLiteral("add"), colors.text));
    // Only tells the caller that a new category is wanted; the name is asked for by
    // askNewCategory() after this dialog has closed.
    QObject::connect(create, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content, newCategoryResult()); });
    column->addWidget(create);
    co_return co_await textResult(layer, content);
}

QCoro::Task<std::optional<QString>> askNewCategory(QWidget *view)
{
    ModalLayer *layer = layerOf(view);
    if (!layer)
        co_return std::nullopt;
    QVBoxLayout *column = nullptr;
    QWidget *content = dialogContent(QStringLiteral("contact-profile-new-category-dialog"), QStringLiteral("New Category"), column);
    QLineEdit *edit = field(content, column, QStringLiteral("Category name"), QStringLiteral("contact-profile-new-category-field"), QString());
    QPushButton *cancel = button(view, QStringLiteral("Cancel"), QStringLiteral("contact-profile-new-category-cancel"), false);
    QPushButton *save = button(view, QStringLiteral("Save"), QStringLiteral("contact-profile-new-category-save"), true);
    buttonRow(column, {cancel, save});
    QObject::connect(cancel, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content); });
    // A blank name is passed on as typed, so it is for the caller to decide what that means.
    QObject::connect(save, &QPushButton::clicked, content, [content, edit] { ViewFrame::maybePop(content, edit->text()); });
    co_return co_await textResult(layer, content);
}

// Lists one button per group and completes with the id of the one clicked. It does not say whether
// to allow or remove: the caller must take that from the allowed flag it put in the entry.
QCoro::Task<std::optional<QString>> chooseGroup(QWidget *view, QList<GroupEntry> groups)
{
    ModalLayer *layer = layerOf(view);
    if (!layer)
        co_return std::nullopt;
    QVBoxLayout *column = nullptr;
    QWidget *content = dialogContent(QStringLiteral("contact-profile-groups-dialog"), QStringLiteral("Group access on this device"), column);
    column->addWidget(text(QStringLiteral("Select a group to allow or remove this contact. Only their verified devices can exchange "
                                          "messages with you."),
                           content, 13, 400, QStringLiteral("contact-profile-groups-text")));
    // With no groups only this hint is shown, and dismissing the dialog is the one way out.
    if (groups.isEmpty())
        column->addWidget(text(QStringLiteral("Create or join a group first."), content, 13, 500, QStringLiteral("contact-profile-groups-none")));
    const OskelThemeColors colors = settingsTheme(view);
    for (const GroupEntry &group : groups) {
        // The wording names what a click will do, not the present state: an allowed group "Hiking"
        // with id g1 reads "Remove from Hiking · g1". The id tells groups of the same title apart.
        const QString label = (group.allowed ? QStringLiteral("Remove from") : QStringLiteral("Allow in")) + QLatin1Char(' ') + group.title
            + QStringLiteral(" \u00B7 ") + group.id;
        auto *entry = new QPushButton(label, content);
        entry->setObjectName(QStringLiteral("contact-profile-group-") + group.id);
        entry->setFlat(true);
        entry->setAutoDefault(false);
        entry->setCursor(Qt::PointingHandCursor);
        entry->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 8px 4px; color: %1; }").arg(colors.text.name()));
        const QString id = group.id;
        QObject::connect(entry, &QPushButton::clicked, content, [content, id] { ViewFrame::maybePop(content, id); });
        column->addWidget(entry);
    }
    co_return co_await textResult(layer, content);
}

QCoro::Task<bool> confirmDevice(QWidget *view, QString groupedSafetyNumber)
{
    ModalLayer *layer = layerOf(view);
    if (!layer)
        co_return false;
    QVBoxLayout *column = nullptr;
    QWidget *content = dialogContent(QStringLiteral("contact-device-confirm-dialog"), QStringLiteral("Confirm this device"), column);
    QLabel *body = text(QStringLiteral("Compare this safety number with your contact in person or over another trusted channel.\n\n")
                            + groupedSafetyNumber,
                        content, 13, 400, QStringLiteral("contact-device-confirm-text"));
    // Lets the number be marked and copied, for comparing it elsewhere.
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(body);
    QPushButton *cancel = button(view, QStringLiteral("Cancel"), QStringLiteral("contact-device-confirm-cancel"), false);
    QPushButton *match = button(view, QStringLiteral("Numbers match"), QStringLiteral("contact-device-confirm-match"), true);
    buttonRow(column, {cancel, match});
    QObject::connect(cancel, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content, false); });
    QObject::connect(match, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content, true); });
    // Awaited directly instead of through textResult(), because the answer is a bool and not a
    // string.
    const QVariant result = co_await layer->showDialog(content, true);
    // Dismissing gives an invalid value and counts as "Cancel"; true comes only from "Numbers
    // match".
    co_return result.isValid() && result.toBool();
}

} // namespace ContactProfileDialogs
