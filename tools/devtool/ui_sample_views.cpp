/*
 * Builds sample views out of the interface kit's widgets and registers them by name, together with
 * the root application, when the program's static objects are set up. The settings sample is a
 * page; the sheet, dialog and snack bar are coroutines that hand their content to the run's modal
 * layer and finish with the value it closes with, which the run keeps as its result. Taps and
 * switches that close nothing are reported through recordCallback(). Members left out of the JSON
 * input fall back to defaults, so each view can be shown with an empty object.
 */
#include "widgets/oskel_switch.h"
#include "ui_run.h"

#include "main/app_context.h"
#include "main/ardentors_marsk_app.h"
#include "widgets/settings_sections.h"

#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

// The views of the interface kit: a sample settings screen built from every
// block, and the root application.
namespace {

using DevtoolUi::UiRun;

QLabel *sampleText(const QString &text, double pixels, int weight, const QColor &color)
{
    auto *label = new QLabel(text);
    label->setWordWrap(true);
    label->setFont(settingsFont(label, pixels, weight));
    QPalette palette = label->palette();
    // QLabel paints its text with the WindowText role, so that is the one to change. The rest of
    // the label's palette is kept.
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

QPushButton *sampleButton(const QString &text, const QString &key, bool primary)
{
    // The colors come from one fixed palette and not from the theme store, so the button looks the
    // same under any active theme.
    const OskelThemeColors colors = OskelThemePalette::obsidianRose().colors();
    auto *button = new QPushButton(text);
    button->setObjectName(key);
    button->setCursor(Qt::PointingHandCursor);
    // name() gives "#rrggbb" without the alpha value, so a translucent theme color is drawn opaque
    // here.
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 12px;"
                                         " padding: 8px 16px; font-weight: 700; }")
                              .arg(primary ? colors.accent.name() : colors.surfaceAlt.name(),
                                   primary ? colors.buttonText.name() : colors.text.name(), colors.border.name()));
    return button;
}

QWidget *settingsSample(UiRun &run, const Json &input)
{
    const QString title = DevtoolUi::inputText(input, "title", QStringLiteral("Settings sample"));
    // Limits the width of the page body; a value that is not an integer throws in inputInt().
    const int maxWidth = int(DevtoolUi::inputInt(input, "maxWidth", 560));
    const OskelThemeColors colors = OskelThemePalette::obsidianRose().colors();
    QList<QWidget *> pills{new SettingsPill(QStringLiteral("Encrypted"), QStringLiteral("lock"), colors.accent),
                           new SettingsPill(QStringLiteral("Local only"), QStringLiteral("shield"), colors.accent2),
                           new SettingsPill(QStringLiteral("Beta"), QStringLiteral("star"), QColor(0xFF, 0xF5, 0x9D))};
    auto *toggle = new OskelSwitch;
    toggle->setObjectName(QStringLiteral("sample-switch"));
    toggle->setAccessibleName(QStringLiteral("Show previews"));
    // Switching on records ["onChanged", true]. The lambda keeps a reference to the run, which
    // holds because the run deletes its window, and this switch with it, in its destructor.
    QObject::connect(toggle, &OskelSwitch::toggled, toggle, [&run](bool on) { run.recordCallback(QStringLiteral("onChanged"), Json::array({on})); });
    // The two tiles show both uses: the first has a tap handler and no trailing widget, the other
    // an empty handler and the switch as its trailing widget.
    QList<QWidget *> tiles{new SettingsTile(QStringLiteral("bell"), QStringLiteral("Notifications"),
                                            QStringLiteral("Sounds, banners and quiet hours"),
                                            [&run] { run.recordCallback(QStringLiteral("onTap")); }, nullptr,
                                            QStringLiteral("sample-tile")),
                           new SettingsDivider,
                           new SettingsTile(QStringLiteral("eye"), QStringLiteral("Show previews"),
                                            QStringLiteral("Message text in notifications"), {}, toggle,
                                            QStringLiteral("sample-switch-tile"))};
    auto *body = new SettingsPageBody(
        {new SettingsHeroCard(title, QStringLiteral("Every block of the settings kit"), pills),
         new SettingsSectionLabel(QStringLiteral("General")), new SettingsCard(tiles),
         new SettingsEmptyState(QStringLiteral("inbox"), QStringLiteral("Nothing here yet"),
                                QStringLiteral("Items you add show up in this list.")),
         new SettingsFooter(QStringLiteral("The Oskel"), QStringLiteral("The Ardentor's Marsk"))},
        maxWidth);
    return new SettingsScreenScaffold(title, body);
}

// Fills the page slot only, so show() pushes the widget as a route. The listed names are the input
// members that settingsSample() reads.
const DevtoolUi::ViewRegistration sample(DevtoolUi::ViewDescriptor{
    QStringLiteral("SettingsSample"), {QStringLiteral("title"), QStringLiteral("maxWidth")}, settingsSample, {}, {}});

// A bottom sheet of a few rows; a tap on a row closes it with the row's text.
QCoro::Task<QVariant> sampleSheet(UiRun &run, const Json &input)
{
    const int rows = int(DevtoolUi::inputInt(input, "rows", 4));
    // Dismissible unless the input says otherwise. A value that is not a boolean makes get<bool>()
    // throw.
    const bool dismissible = !input.contains("dismissible") || input.at("dismissible").get<bool>();
    // An integer is accepted as well, so 1 means 1.0.
    const double factor = input.contains("heightFactor") ? input.at("heightFactor").get<double>() : 0.9;
    const OskelThemeColors colors = OskelThemePalette::obsidianRose().colors();
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("sample-sheet"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(18, 18, 18, 18);
    column->addWidget(sampleText(DevtoolUi::inputText(input, "title", QStringLiteral("Sample sheet")), 16, 600, colors.header));
    QList<QWidget *> tiles;
    // Counting starts at 1, so the default of 4 rows gives "Option 1" to "Option 4" with the keys
    // sheet-option-1 to sheet-option-4. With 0 rows or fewer the card is empty.
    for (int i = 1; i <= rows; ++i) {
        const QString text = QStringLiteral("Option %1").arg(i);
        // The handler runs long after the loop, so it holds its own copy of the text. Popping with
        // that text is what completes the wait on showSheet() below.
        tiles << new SettingsTile(QStringLiteral("check"), text, QStringLiteral("Closes the sheet with this option"),
                                  [content, text] { ViewFrame::maybePop(content, text); }, nullptr,
                                  QStringLiteral("sheet-option-%1").arg(i));
    }
    column->addWidget(new SettingsCard(tiles));
    ModalLayer *layer = run.modalLayer();
    // `run` and `input` are references, and neither is used after this point, where the coroutine
    // can first suspend. Reads of the input belong above it.
    co_return co_await layer->showSheet(content, dismissible, factor);
}

// A dialog with a title, a message, a reason field and two buttons: "ok" ("ok:<reason>") or "cancel".
QCoro::Task<QVariant> sampleDialog(UiRun &run, const Json &input)
{
    const OskelThemeColors colors = OskelThemePalette::obsidianRose().colors();
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("sample-dialog"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(22, 22, 22, 18);
    column->setSpacing(10);
    column->addWidget(sampleText(DevtoolUi::inputText(input, "title", QStringLiteral("Delete this chat?")), 18, 600, colors.header));
    column->addWidget(sampleText(DevtoolUi::inputText(input, "message", QStringLiteral("Its messages are removed from this device.")),
                                 13, 400, colors.textSoft));
    auto *reason = new QLineEdit;
    reason->setObjectName(QStringLiteral("dialog-reason"));
    reason->setPlaceholderText(QStringLiteral("Reason (optional)"));
    column->addWidget(reason);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = sampleButton(QStringLiteral("Cancel"), QStringLiteral("dialog-cancel"), false);
    auto *ok = sampleButton(QStringLiteral("Delete"), QStringLiteral("dialog-ok"), true);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    column->addLayout(buttons);
    // With `content` as the context object, the connection ends when the dialog's content is
    // destroyed, so the captured pointer is not used after that.
    QObject::connect(cancel, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content, QStringLiteral("cancel")); });
    // Shared by the button and the Return key in the field. The reason is read at that moment:
    // "spam" closes with "ok:spam", an empty field with plain "ok". Blanks are not trimmed, so a
    // single space counts as a reason.
    auto confirm = [content, reason] {
        ViewFrame::maybePop(content, reason->text().isEmpty() ? QStringLiteral("ok") : QStringLiteral("ok:") + reason->text());
    };
    QObject::connect(ok, &QPushButton::clicked, content, confirm);
    QObject::connect(reason, &QLineEdit::returnPressed, content, confirm);
    const bool dismissible = !input.contains("dismissible") || input.at("dismissible").get<bool>();
    co_return co_await run.modalLayer()->showDialog(content, dismissible);
}

// A snack bar with an optional action; closes with how it went.
QCoro::Task<QVariant> sampleSnackBar(UiRun &run, const Json &input)
{
    const QString text = DevtoolUi::inputText(input, "text", QStringLiteral("Chat deleted."));
    const QString action = DevtoolUi::inputText(input, "action", QString());
    // The action can fire while the coroutine is suspended, so the lambda holds the run's address;
    // the run must still exist when the bar's action is pressed.
    UiRun *runPtr = &run;
    const ModalLayer::SnackBarClosedReason reason = co_await run.modalLayer()->showSnackBar(
        text, action, [runPtr] { runPtr->recordCallback(QStringLiteral("onAction")); });
    switch (reason) {
    case ModalLayer::SnackBarClosedReason::Action:
        co_return QStringLiteral("action");
    case ModalLayer::SnackBarClosedReason::Timeout:
        co_return QStringLiteral("timeout");
    case ModalLayer::SnackBarClosedReason::Replaced:
        co_return QStringLiteral("replaced");
    // Leaves the switch for the final return, which also gives every path through the coroutine a
    // value.
    case ModalLayer::SnackBarClosedReason::Hidden:
        break;
    }
    co_return QStringLiteral("hidden");
}

// This one and the next two fill the opener slot and have no page, so show() starts them over an
// empty route, and buildPage() refuses them.
const DevtoolUi::ViewRegistration sheet(DevtoolUi::ViewDescriptor{
    QStringLiteral("SampleSheet"),
    {QStringLiteral("title"), QStringLiteral("rows"), QStringLiteral("dismissible"), QStringLiteral("heightFactor")}, {}, sampleSheet, {}});
const DevtoolUi::ViewRegistration dialog(DevtoolUi::ViewDescriptor{
    QStringLiteral("SampleDialog"), {QStringLiteral("title"), QStringLiteral("message"), QStringLiteral("dismissible")}, {},
    sampleDialog, {}});
const DevtoolUi::ViewRegistration snackBar(DevtoolUi::ViewDescriptor{
    QStringLiteral("SampleSnackBar"), {QStringLiteral("text"), QStringLiteral("action")}, {}, sampleSnackBar, {}});

// Fills the root slot: show() takes the returned widget as the window itself and puts no UiFrame
// around it. The run passes in its own navigator key, so code that holds the run can reach that
// key through navigatorKey().
const DevtoolUi::ViewRegistration root(DevtoolUi::ViewDescriptor{
    QStringLiteral("ArdentorsMarskApp"), {}, {}, {},
    [](UiRun &run) -> QWidget * { return new ArdentorsMarskApp(run.context(), &run.navigatorKey()); }});

} // namespace
