/*
 * Registers the script steps that drive a run's view: mouse, keys, wheel, accessibility actions,
 * time, window size, app lifecycle, navigation and output. Each step is a coroutine that gets the
 * run and its JSON argument; those that act on a widget have the run resolve a target to a widget
 * and a point, then send synthetic events to it. Arguments of the wrong form throw ArgumentError,
 * while a run that is not in the needed state throws StateError. Two kinds of time are kept apart:
 * longPress and advanceMs move the run's clock, waitMs and waitFor let real time pass. An event
 * may destroy its own receiver, so steps that send several check a guarded pointer in between.
 */
#include "ui_run.h"

#include "core/errors.h"
#include "core/navigation/navigator.h"
#include "widgets/kit/desktop_overlay_card.h"
#include "main/app_context.h"
#include "platform/app_lifecycle.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeySequence>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

// The script steps every view can use. A later screen adds its own steps with
// a StepRegistration of its own.
namespace {

using DevtoolUi::StepRegistration;
using DevtoolUi::UiRun;

// Callers use it for its throw and then read at(0) and at(1), which must exist once the size is
// exactly 2. The types of the two members are still theirs to check.
const Json &pair(const Json &argument, const char *step)
{
    if (!argument.is_array() || argument.size() != 2)
        throw ArgumentError(QStringLiteral("%1 takes [target, value].").arg(QString::fromLatin1(step)));
    return argument;
}

// Zero is allowed; a fraction such as 1.5 is refused, not rounded.
qint64 millis(const Json &argument, const char *step)
{
    if (!argument.is_number_integer() || argument.get<qint64>() < 0)
        throw ArgumentError(QStringLiteral("%1 takes a number of milliseconds.").arg(QString::fromLatin1(step)));
    return argument.get<qint64>();
}

QString text(const Json &value, const char *step)
{
    if (!value.is_string())
        throw ArgumentError(QStringLiteral("%1 takes a text here.").arg(QString::fromLatin1(step)));
    return JsonCodec::toQString(value);
}

// The button of a move is NoButton, as in Qt's own move events; the held ones go in buttons, which
// is how a receiver tells a drag from hovering. sendEvent returns only after the widget has
// handled the move.
void sendMove(QWidget *widget, QPoint at, Qt::MouseButtons buttons)
{
    QMouseEvent move(QEvent::MouseMove, at, widget->mapToGlobal(at), Qt::NoButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
}

// A button whose press opens its menu: the menu runs its own event loop
// until it closes, which would hold the whole run. The driver opens the menu
// as a pop-up instead, at the place the button puts it; its entries are then
// targets like any other.
QMenu *pressOpensMenu(QWidget *widget)
{
    // Delayed pop-ups are left out, since a short click on such a button triggers its action and
    // does not open the menu. A disabled button yields null as well, so the caller sends it an
    // ordinary click.
    if (auto *tool = qobject_cast<QToolButton *>(widget); tool && tool->menu() && tool->isEnabled()
        && (tool->popupMode() == QToolButton::InstantPopup || tool->popupMode() == QToolButton::MenuButtonPopup))
        return tool->menu();
    if (auto *push = qobject_cast<QPushButton *>(widget); push && push->menu() && push->isEnabled())
        return push->menu();
    return nullptr;
}

const StepRegistration click("click", [](UiRun &run, Json argument) -> QCoro::Task<void> {
    const UiRun::Target target = run.resolve(argument);
    if (QMenu *menu = pressOpensMenu(target.widget)) {
        QWidget *button = target.widget;
        // The menu starts below the button's left edge. If it would pass the window's right edge,
        // the right edges of menu and button are lined up instead: with a button at x 700, 80
        // wide, a menu 150 wide and the window ending at 800, 850 is too far, so x becomes 780 -
        // 150 = 630.
        QPoint at = button->mapToGlobal(QPoint(0, button->height()));
        const QSize size = menu->sizeHint();
        if (button->layoutDirection() == Qt::LeftToRight && at.x() + size.width() > button->window()->mapToGlobal(QPoint(button->window()->width(), 0)).x())
            at.setX(button->mapToGlobal(QPoint(button->width(), 0)).x() - size.width());
        // popup returns at once and leaves the menu open for the next steps. The step must end
        // here, because the mouse click below would run the menu's blocking loop.
        menu->popup(at);
        co_return;
    }
    QTest::mouseClick(target.widget, Qt::LeftButton, {}, target.point);
    co_return;
});

const StepRegistration longPress("longPress", [](UiRun &run, Json argument) -> QCoro::Task<void> {
    const UiRun::Target target = run.resolve(argument);
    QTest::mousePress(target.widget, Qt::LeftButton, {}, target.point);
    run.settle();
    // The button stays down while 800 ms pass on the run's clock, so a hold timer on that clock
    // can fire. What it triggers may remove the widget, hence the check before the release.
    run.clock().advance(800, [&run] { run.settle(); });
    if (target.widget)
        QTest::mouseRelease(target.widget, Qt::LeftButton, {}, target.point);
    co_return;
});

const StepRegistration secondaryClick("secondaryClick", [](UiRun &run, Json argument) -> QCoro::Task<void> {
    const UiRun::Target target = run.resolve(argument);
    QTest::mouseClick(target.widget, Qt::RightButton, {}, target.point);
    if (target.widget) {
        // A right click made by QTest brings no context menu event with it, as one from the window
        // system would, so the event is sent by hand. The click may already have destroyed the
        // widget.
        QContextMenuEvent menu(QContextMenuEvent::Mouse, target.point, target.widget->mapToGlobal(target.point));
        QApplication::sendEvent(target.widget, &menu);
    }
    co_return;
});

const StepRegistration type("type", [](UiRun &run, Json argument) -> QCoro::Task<void> {
    pair(argument, "type");
    const UiRun::Target target = run.resolve(argument.at(0));
    const QString typed = text(argument.at(1), "type");
    QPointer<QWidget> widget = target.widget;
    widget->setFocus(Qt::OtherFocusReason);
    // Select all, so that the first typed key replaces what the field holds: typing "new" over
    // "old" leaves "new". An empty text sends no further key and leaves the old content selected.
    QTest::keyClick(widget, Qt::Key_A, Qt::ControlModifier);
    // One key at a time: a line break is Return, and a key that closes the
    // field (Return in a dialog) ends the typing there.
    for (const QChar c : typed) {
        if (!widget)
            break;
        // Each character is its own key, so "\r\n" sends Return twice. A character beyond ASCII
        // has no key code here and travels as text only; one outside the basic plane, such as an
        // emoji, arrives as its two surrogate halves in two events.
        if (c == u'\n' || c == u'\r')
            QTest::keyClick(widget.data(), Qt::Key_Return);
        else if (c == u'\t')
            QTest::keyClick(widget.data(), Qt::Key_Tab);
        else if (c.unicode() < 0x80 && c.isPrint())
            QTest::sendKeyEvent(QTest::Click, widget.data(), QTest::asciiToKey(char(c.unicode())), QString(c), Qt::NoModifier);
        else
            QTest::sendKeyEvent(QTest::Click, widget.data(), Qt::Key_unknown, QString(c), Qt::NoModifier);
        // Lets the page react before the next key, so that the check at the top of the loop sees a
        // field which this key has closed.
        run.settle();
    }
    co_return;
});

const StepRegistration key("key", [](UiRun &run, Json argument) -> QCoro::Task<void> {
    pair(argument, "key");
    // A null target means the widget that has the focus; without one the keys go to the run's
    // window.
    QWidget *widget = argument.at(0).is_null() ? QApplication::focusWidget() : run.resolve(argument.at(0)).widget.data();
    if (!widget)
        widget = run.window();
    const QKeySequence sequence(text(argument.at(1), "key"));
    if (sequence.isEmpty())
        throw ArgumentError(QStringLiteral("key: not a key sequence."));
    // A sequence can hold several chords: "Ctrl+K, Ctrl+S" is sent as two key clicks, one after
    // the other.
    for (int i = 0; i < sequence.count(); ++i) {
        const QKeyCombination combination = sequence[i];
        QTest::keyClick(widget, combination.key(), combination.keyboardModifiers());
    }
    co_return;
});

const StepRegistration drag("drag", [](UiRun &run, Json argument) -> QCoro::Task<void> {
    if (!argument.is_array() || argument.size() != 3 || !argument.at(1).is_number() || !argument.at(2).is_number())
        throw ArgumentError(QStringLiteral("drag takes [target, dx, dy]."));
    const UiRun::Target target = run.resolve(argument.at(0));
    // To the deepest widget under the point, as a real press goes (a scroll
    // area's list through its viewport).
    QPointer<QWidget> widget = target.widget;
    QPoint start = target.point;
    if (QWidget *child = widget->childAt(start)) {
        // The point must be mapped while widget still names the outer one; after the next line the
        // old coordinates would have no reference.
        start = child->mapFrom(widget, start);
        widget = child;
    } else if (auto *area = qobject_cast<QAbstractScrollArea *>(widget.data())) {
        start = area->viewport()->mapFrom(area, start);
        widget = area->viewport();
    }
    const double dx = argument.at(1).get<double>();
    const double dy = argument.at(2).get<double>();
    // The pointer's path is fixed on the screen: a widget that moves with the
    // pointer gets each position in its own coordinates of the moment.
    const QPoint globalStart = widget->mapToGlobal(start);
    QTest::mousePress(widget, Qt::LeftButton, {}, start);
    // About one move for every 10 pixels, and at least one, so a drag by 0, 0 still sends a move.
    // For dx 30 and dy 40 the distance is 50, which gives 5 moves.
    const int steps = std::max(1, int(std::ceil(std::hypot(dx, dy) / 10)));
    // When a move destroys the widget, the path ends there and no release is sent.
    for (int i = 1; i <= steps && widget; ++i) {
        // Taken from the full distance each time, so cutting to whole pixels does not add up. With
        // dx 25 and 3 steps the offsets are 8, 16 and 25, and the last one is where the button is
        // released.
        const QPoint global = globalStart + QPoint(int(dx * i / steps), int(dy * i / steps));
        sendMove(widget, widget->mapFromGlobal(global), Qt::LeftButton);
        run.settle();
    }
    if (widget)
        QTest::mouseRelease(widget, Qt::LeftButton, {}, widget->mapFromGlobal(globalStart + QPoint(int(dx), int(dy))));
    co_return;
});

const StepRegistration wheel("wheel", [](UiRun &run, Json argument) -> QCoro::Task<void> {
    pair(argument, "wheel");
    if (!argument.at(1).is_number())
        throw ArgumentError(QStringLiteral("wheel takes [target, dy]."));
    const UiRun::Target target = run.resolve(argument.at(0));
    const int dy = int(argument.at(1).get<double>());
    // To the deepest widget at the point; an unhandled wheel goes up to its
    // parents (a scroll area takes it through its viewport).
    QWidget *receiver = target.widget;
    QPoint at = target.point;
    if (QWidget *child = receiver->childAt(at)) {
        at = child->mapFrom(receiver, at);
        receiver = child;
    } else if (auto *area = qobject_cast<QAbstractScrollArea *>(receiver)) {
        // A scroll area scrolls through its viewport.
        receiver = area->viewport();
        // The target point was in the area's coordinates, not the viewport's; the viewport's
        // centre takes its place.
        at = receiver->rect().center();
    }
    // A synthesized wheel event does not travel up by itself: offer it to
    // each parent in turn until one takes it.
    for (QWidget *w = receiver; w; w = w->parentWidget()) {
        // Carries the point from the receiver through the window into w. A receiver at (20, 30)
        // with the point (5, 5) gives (25, 35) in the window, and a parent at (10, 10) gets (15,
        // 25). This relies on both having the same window, which holds because the loop stops at
        // the first window it meets.
        const QPoint local = w->mapFrom(w->window(), receiver->mapTo(receiver->window(), at));
        // A new event for each parent, so that the accepted flag left by one does not carry over
        // to the next. dy is both the pixel and the angle delta; by Qt's sign a positive value
        // turns the wheel away from the user.
        QWheelEvent event(local, w->mapToGlobal(local), QPoint(0, dy), QPoint(0, dy), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(w, &event);
        // Stopping at a window keeps a wheel over a dialog from scrolling the window behind it.
        if (event.isAccepted() || w->isWindow())
            break;
    }
    co_return;
});

const StepRegistration a11yAction("a11yAction", [](UiRun &run, Json argument) -> QCoro::Task<void> {
    pair(argument, "a11yAction");
    const UiRun::Target target = run.resolve(argument.at(0));
    const QString name = text(argument.at(1), "a11yAction");
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(target.widget);
    QAccessibleActionInterface *actions = iface ? iface->actionInterface() : nullptr;
    // doAction returns nothing, so a name the widget lacks has to be caught here. A widget without
    // an accessible interface, or one without actions, ends in the same error.
    if (!actions || !actions->actionNames().contains(name))
        throw ArgumentError(QStringLiteral("The target offers no action \"%1\".").arg(name));
    actions->doAction(name);
    co_return;
});

const StepRegistration advanceMs("advanceMs", [](UiRun &run, Json argument) -> QCoro::Task<void> {
    run.clock().advance(millis(argument, "advanceMs"), [&run] { run.settle(); });
    co_return;
});

const StepRegistration waitMs("waitMs", [](UiRun &run, Json argument) -> QCoro::Task<void> {
    QEventLoop loop;
    // The nested loop keeps timers, sockets and painting going while the step waits. The loop is
    // also the timer's context, so the timer cannot fire into a loop that is gone.
    QTimer::singleShot(std::chrono::milliseconds(millis(argument, "waitMs")), &loop, &QEventLoop::quit);
    loop.exec();
    run.settle();
    co_return;
});

// waitFor [T, ms]: runs the event loop in real time (the run's clock still)
// until T is on screen, for work that waits on something outside the
// process (the relay, the helper); fails when it has not come after ms.
const StepRegistration waitFor("waitFor", [](UiRun &run, Json argument) -> QCoro::Task<void> {
    pair(argument, "waitFor");
    const qint64 limit = millis(argument.at(1), "waitFor");
    QElapsedTimer elapsed;
    elapsed.start();
    // The target is tried before the limit is checked, so [T, 0] still makes one attempt, and a
    // target that arrives during the last pause is still found.
    for (;;) {
        run.settle();
        try {
            // The resolved target is dropped, as only the absence of an error counts. An
            // ArgumentError is read as "not there yet" whatever its cause; any other exception
            // ends the step at once.
            run.resolve(argument.at(0));
            co_return;
        } catch (const ArgumentError &) {
            if (elapsed.elapsed() >= limit)
                throw StateError(QStringLiteral("%1 did not appear within %2 ms.")
                                     .arg(JsonCodec::encodeToString(argument.at(0)))
                                     .arg(limit));
        }
        QEventLoop loop;
        QTimer::singleShot(std::chrono::milliseconds(20), &loop, &QEventLoop::quit);
        loop.exec();
    }
});

const StepRegistration resize("resize", [](UiRun &run, Json argument) -> QCoro::Task<void> {
    // The order matters: the size and type tests come first, so at() and get<int>() are reached
    // only for members that exist and are integers.
    if (!argument.is_array() || argument.size() != 2 || !argument.at(0).is_number_integer() || !argument.at(1).is_number_integer()
        || argument.at(0).get<int>() <= 0 || argument.at(1).get<int>() <= 0)
        throw ArgumentError(QStringLiteral("resize takes [w, h]."));
    run.window()->resize(argument.at(0).get<int>(), argument.at(1).get<int>());
    co_return;
});

const StepRegistration lifecycle("lifecycle", [](UiRun &run, Json argument) -> QCoro::Task<void> {
    static const std::map<QString, AppLifecycleState> states = {
        {QStringLiteral("resumed"), AppLifecycleState::Resumed}, {QStringLiteral("inactive"), AppLifecycleState::Inactive},
        {QStringLiteral("hidden"), AppLifecycleState::Hidden},   {QStringLiteral("paused"), AppLifecycleState::Paused},
        {QStringLiteral("detached"), AppLifecycleState::Detached}};
    const auto it = states.find(text(argument, "lifecycle"));
    if (it == states.end())
        throw ArgumentError(QStringLiteral("lifecycle takes resumed, inactive, hidden, paused or detached."));
    run.context().appLifecycle().report(it->second);
    co_return;
});

const StepRegistration route("route", [](UiRun &run, Json argument) -> QCoro::Task<void> {
    // A missing navigator depends on the view and not on the argument, hence a StateError.
    Navigator *navigator = run.navigator();
    if (!navigator)
        throw StateError(QStringLiteral("The view has no navigator."));
    // An incoming link: through the route table and its gate.
    navigator->pushNamed(text(argument, "route"));
    co_return;
});

// Opens another registered view above the current one, as a page or as a desktop card. The whole
// argument is checked before anything is pushed, so a mistake in the script leaves the navigation
// as it was.
const StepRegistration present("present", [](UiRun &run, Json argument) -> QCoro::Task<void> {
    if (!argument.is_object())
        throw ArgumentError(QStringLiteral("present takes {view, input, route, maxWidth, heightFactor}."));
    for (auto it = argument.begin(); it != argument.end(); ++it) {
        static const QStringList known = {"view", "input", "route", "maxWidth", "heightFactor"};
        if (!known.contains(QString::fromStdString(it.key())))
            throw ArgumentError(QStringLiteral("present: unknown member \"%1\".").arg(QString::fromStdString(it.key())));
    }
    const QString viewName = DevtoolUi::inputText(argument, "view", QStringLiteral("SettingsSample"));
    const auto found = DevtoolUi::views().find(viewName);
    if (found == DevtoolUi::views().end())
        throw ArgumentError(QStringLiteral("Unknown view \"%1\".").arg(viewName));
    // An absent input becomes an empty object, but an explicit null is refused below. A null
    // route, in contrast, counts as no route.
    const Json input = argument.contains("input") ? argument.at("input") : Json::object();
    if (!input.is_object())
        throw ArgumentError(QStringLiteral("present: input is an object."));
    for (auto it = input.begin(); it != input.end(); ++it) {
        // Checked against the list the view registered, so a misspelt member fails here and is not
        // silently ignored by the page.
        if (!found->second.inputs.contains(QString::fromStdString(it.key())))
            throw ArgumentError(QStringLiteral("Unknown input member \"%1\".").arg(QString::fromStdString(it.key())));
    }
    std::optional<QString> name;
    if (argument.contains("route") && !argument.at("route").is_null())
        name = text(argument.at("route"), "present");
    const int maxWidth = int(DevtoolUi::inputInt(argument, "maxWidth", 560));
    double factor = kDesktopOverlayCardHeightFactor;
    if (argument.contains("heightFactor")) {
        if (!argument.at("heightFactor").is_number())
            throw ArgumentError(QStringLiteral("present: heightFactor is a number."));
        factor = argument.at("heightFactor").get<double>();
    }
    Navigator *navigator = run.navigator();
    QWidget *context = navigator && navigator->currentPage() ? navigator->currentPage() : run.window();
    // The page builder may be called after this step has ended, so it takes copies of the
    // descriptor and the input. The run is held by pointer and has to outlive the builder.
    const DevtoolUi::ViewDescriptor descriptor = found->second;
    UiRun *runPtr = &run;
    pushOrPresentDesktopCard(
        context, [runPtr, descriptor, input] { return runPtr->buildPage(descriptor, input); }, maxWidth, RouteSettings{name, {}}, factor);
    co_return;
});

const StepRegistration dump("dump", [](UiRun &run, Json argument) -> QCoro::Task<void> {
    // A second dump under the same name replaces the first.
    run.dumps[text(argument, "dump").toStdString()] = run.tree();
    co_return;
});

const StepRegistration png("png", [](UiRun &run, Json argument) -> QCoro::Task<void> {
    run.writePng(text(argument, "png"));
    co_return;
});

} // namespace
