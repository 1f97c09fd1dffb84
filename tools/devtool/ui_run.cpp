/*
 * Hosts one registered view in a window and reports as JSON what it shows and does. Registration
 * objects fill name-keyed maps; show() builds the window from a descriptor, resolve() turns a
 * step's target into a widget and a point, and tree() dumps the widgets, tabs, item rows and menu
 * entries that resolve() can match. Time moves by advance(), which wakes sleepers in due order and
 * settles the event loop after each. Shell calls, capture switches and orientation changes share
 * one platform list, so their relative order is kept. show() has to come first: resolve() and
 * writePng() throw without a window.
 */
#include "ui_run.h"

#include "core/channels/binary_messenger.h"
#include "core/channels/method_codec.h"
#include "core/errors.h"
#include "core/navigation/navigator.h"
#include "widgets/kit/desktop_overlay_card.h"
#include "widgets/kit/focus_ring.h"
#include "core/ui/item_entries.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/orientation_lock.h"
#include "widgets/kit/oskel_theme_scope.h"
#include "widgets/kit/view_frame.h"
#include "main/app_context.h"
#include "main/ardentors_marsk_app.h"
#include "platform/recording_screen_capture_protection.h"
#include "state/stand_ins/oskel_theme_store.h"
#include "state/stand_ins/text_scale_store.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCborArray>
#include <QCborMap>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTextEdit>
#include <QVBoxLayout>

namespace DevtoolUi {

namespace {

// The map is a function-local static, built on the first call. Registration objects in other
// source files run during static initialization in no fixed order, and each of them finds the map
// ready this way.
std::map<QString, ViewDescriptor> &viewRegistry()
{
    static std::map<QString, ViewDescriptor> registry;
    return registry;
}

std::map<QString, StepHandler> &stepRegistry()
{
    static std::map<QString, StepHandler> registry;
    return registry;
}

// Recurses through maps and arrays. Kinds with no branch here, such as byte strings, null and
// undefined, end as JSON null.
Json cborToJson(const QCborValue &value)
{
    if (value.isMap()) {
        Json out = Json::object();
        const QCborMap map = value.toMap();
        // JSON keys are text, so a key is read with toString(), which gives an empty string for a
        // key that is not a string.
        for (auto it = map.begin(); it != map.end(); ++it)
            out[it.key().toString().toStdString()] = cborToJson(it.value());
        return out;
    }
    if (value.isArray()) {
        Json out = Json::array();
        for (const QCborValue &item : value.toArray())
            out.push_back(cborToJson(item));
        return out;
    }
    if (value.isString())
        return JsonCodec::str(value.toString());
    if (value.isInteger())
        return value.toInteger();
    if (value.isDouble())
        return value.toDouble();
    if (value.isBool())
        return value.toBool();
    return nullptr;
}

// A frame like the root's without its services: navigator with the route
// table and gate, modal layer, theme and text scale.
class UiFrame : public QWidget
{
public:
    explicit UiFrame(AppContext &context)
    {
        setObjectName(QStringLiteral("UiFrame"));
        setAutoFillBackground(true);
        // The route gate keeps a reference to the context and runs on later navigation too, so the
        // context must outlive this frame.
        m_navigator = new Navigator([&context](const QString &name) { return ArdentorsMarskApp::gatedRoute(context, name); }, this);
        // Created after the navigator, the layer is the later sibling and so is stacked above it.
        // It stays out of the column layout, because it has to cover the pages and not share the
        // space with them.
        m_layer = new ModalLayer(this);
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(m_navigator);
        // UiRun::navigator() and modalLayer() find these two through ViewFrame::nearest(), not by
        // casting to UiFrame, which lets them serve a root window that is no UiFrame as well.
        ViewFrame::install(this, m_navigator, m_layer, new DesktopOverlayCardPresenter(this));
        new FocusRing(this);
        OskelThemeStore &theme = context.oskelThemeStore();
        // The palette goes in twice: its colors as they are now, and a function that reads the
        // active palette again whenever it is called.
        OskelThemeScope::install(this, theme.activePalette().colors(), [&theme] { return theme.activePalette(); });
        setPalette(theme.themeData());
        QFont scaled = font();
        // The scale multiplies the inherited point size: 10 points at a scale of 1.5 become 15. It
        // is read once, so a scale that is to show must be in the store before the frame is built.
        scaled.setPointSizeF(scaled.pointSizeF() * context.textScaleStore().scaleNotifier().value());
        setFont(scaled);
    }
    Navigator *navigator() const { return m_navigator; }
    ModalLayer *layer() const { return m_layer; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        // No layout manages the layer, so its size follows the frame here. Without this it would
        // keep its old geometry when the window is resized.
        m_layer->setGeometry(rect());
    }

private:
    Navigator *m_navigator;
    ModalLayer *m_layer;
};

// Tries the Qt classes that hold text in turn; the first cast that fits decides, even when its
// text is empty.
QString widgetText(const QWidget *w)
{
    if (auto *label = qobject_cast<const QLabel *>(w))
        return label->text();
    if (auto *button = qobject_cast<const QAbstractButton *>(w))
        return button->text();
    if (auto *edit = qobject_cast<const QLineEdit *>(w))
        return edit->text();
    if (auto *edit = qobject_cast<const QTextEdit *>(w))
        return edit->toPlainText();
    if (auto *edit = qobject_cast<const QPlainTextEdit *>(w))
        return edit->toPlainText();
    if (auto *combo = qobject_cast<const QComboBox *>(w))
        return combo->currentText();
    // Other widgets can offer their text through this dynamic property. When it is not set, the
    // invalid variant reads as an empty string.
    return w->property("oskelText").toString();
}

QString placeholderOf(const QWidget *w)
{
    if (auto *edit = qobject_cast<const QLineEdit *>(w))
        return edit->placeholderText();
    if (auto *edit = qobject_cast<const QTextEdit *>(w))
        return edit->placeholderText();
    if (auto *edit = qobject_cast<const QPlainTextEdit *>(w))
        return edit->placeholderText();
    return QString();
}

// Makes an absent text and an empty one look the same in the dump: both are null.
Json textOrNull(const QString &text)
{
    return text.isEmpty() ? Json(nullptr) : JsonCodec::str(text);
}

// Buttons count even when they take no focus, since they can still be clicked. A disabled widget
// never counts, so resolve() climbs past it to an enabled parent.
bool isInteractive(const QWidget *w)
{
    return w->isEnabled() && (w->focusPolicy() != Qt::NoFocus || qobject_cast<const QAbstractButton *>(w));
}

Json rectJson(const QRect &r)
{
    return Json::array({r.x(), r.y(), r.width(), r.height()});
}

// Every visible widget under `w` in paint order (a parent before its
// children, later siblings over earlier ones).
void collect(QWidget *w, QList<QWidget *> &out)
{
    // Stopping here drops the whole subtree, which loses nothing: a child of a hidden widget is
    // not visible either.
    if (!w->isVisible())
        return;
    out.append(w);
    // Qt keeps child widgets in stacking order in this list, and raise() and lower() move them
    // within it, so walking it gives the paint order. Children that are windows of their own are
    // left out; menus are picked up by openMenus().
    for (QObject *child : w->children()) {
        if (auto *cw = qobject_cast<QWidget *>(child); cw && !cw->isWindow())
            collect(cw, out);
    }
}

// The pop-up menus open now (the driver opens a button's menu as a pop-up).
QList<QMenu *> openMenus()
{
    QList<QMenu *> menus;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *menu = qobject_cast<QMenu *>(w); menu && menu->isVisible())
            menus.append(menu);
    }
    return menus;
}

} // namespace

ViewRegistration::ViewRegistration(ViewDescriptor descriptor)
{
    QString name = descriptor.name;
    // Assigning through operator[] means that a second registration under the same name replaces
    // the first.
    viewRegistry()[name] = std::move(descriptor);
}

StepRegistration::StepRegistration(const char *name, StepHandler handler)
{
    stepRegistry()[QString::fromLatin1(name)] = std::move(handler);
}

const std::map<QString, ViewDescriptor> &views()
{
    return viewRegistry();
}

const std::map<QString, StepHandler> &steps()
{
    return stepRegistry();
}

// The fallback is for an absent member only. A member that is present with another type, null
// included, throws, so {"title": null} is an error and not the default title.
QString inputText(const Json &input, const char *member, const QString &fallback)
{
    if (!input.contains(member))
        return fallback;
    if (!input.at(member).is_string())
        throw FormatError(QStringLiteral("input member %1 is not text.").arg(QString::fromLatin1(member)));
    return JsonCodec::toQString(input.at(member));
}

qint64 inputInt(const Json &input, const char *member, qint64 fallback)
{
    if (!input.contains(member))
        return fallback;
    // A number written with a fraction is refused even when it is whole: 560 passes, 560.0 throws.
    if (!input.at(member).is_number_integer())
        throw FormatError(QStringLiteral("input member %1 is not an integer.").arg(QString::fromLatin1(member)));
    return input.at(member).get<qint64>();
}

Json variantToJson(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return nullptr;
    // Numbers, booleans and lists are matched by exact type before the general conversions below.
    // An int also converts to QString, so without this switch 4 would come out as the text "4".
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toLongLong();
    case QMetaType::Double:
        return value.toDouble();
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        Json list = Json::array();
        for (const QVariant &item : value.toList())
            list.push_back(variantToJson(item));
        return list;
    }
    default:
        break;
    }
    // Text is tried before a map, so a value that converts to both is written as text. What
    // converts to neither becomes null.
    if (value.canConvert<QString>())
        return JsonCodec::str(value.toString());
    // A map, or a value with a converter to one (a screen's result record).
    if (value.canConvert<QVariantMap>()) {
        const QVariantMap map = value.toMap();
        Json object = Json::object();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            object[it.key().toStdString()] = variantToJson(it.value());
        return object;
    }
    return nullptr;
}

// ---- RunClock

RunClock::RunClock(Timestamp start) : m_now(start)
{
    // Makes this the clock that Clock hands out for as long as the object lives.
    Clock::setInstance(this);
}

RunClock::~RunClock()
{
    // Clears the instance without restoring an earlier one, so the lifetimes of two run clocks
    // must not overlap.
    Clock::setInstance(nullptr);
}

QCoro::Task<void> RunClock::sleep(qint64 milliseconds)
{
    Completer<void> completer;
    // The key is the due time, then a running number, so sleeps due at the same millisecond wake
    // in the order they began. With 100 ms elapsed, sleep(50) is due at 150. A negative time
    // counts as 0, and even a sleep of 0 waits for the next advance().
    m_sleepers.emplace(std::make_pair(m_elapsed + std::max<qint64>(0, milliseconds), ++m_order), completer);
    co_await completer.future();
}

void RunClock::advance(qint64 milliseconds, const std::function<void()> &settle)
{
    // With sleepers due at 100 and 250, advance(200) from 0 stops at 100, wakes the first, settles
    // and ends at 200. If the woken code sleeps 50 more, that is due at 150 and wakes in the same
    // call, because the loop looks at the map afresh each time.
    const qint64 target = m_elapsed + std::max<qint64>(0, milliseconds);
    while (!m_sleepers.empty() && m_sleepers.begin()->first.first <= target) {
        // Taken out of the map before it completes: the resumed code may call sleep() and change
        // the map, and this entry must not be found again.
        auto node = m_sleepers.extract(m_sleepers.begin());
        const qint64 due = node.key().first;
        // Time moves to the due moment before the sleeper resumes, so code that reads the clock
        // sees the time it waited for. A second sleeper due at the same moment, or a sleep of 0,
        // needs no move.
        if (due > m_elapsed) {
            m_now = m_now.addMillis(due - m_elapsed);
            m_elapsed = due;
        }
        node.mapped().complete();
        // What the timer starts (new timers among it) happens before the next one.
        settle();
    }
    // Covers the rest of the way after the last timer, or the whole way when none was due.
    m_now = m_now.addMillis(target - m_elapsed);
    m_elapsed = target;
    settle();
}

// ---- UiRun

UiRun::UiRun(AppContext &context, RunClock &clock, QSize size) : m_context(context), m_clock(clock), m_size(size)
{
    // The host's shell channel: every call is recorded and answered.
    m_context.binaryMessenger().setMessageHandler(QStringLiteral("the_oskel/windows_shell"), [this](const QByteArray &message) {
        // A message that does not decode gets an empty reply and leaves no entry in the record.
        const auto call = StandardMethodCodec::decodeMethodCall(message);
        if (!call)
            return QByteArray();
        Json entry = Json::object();
        entry["shell"] = JsonCodec::str(call->method);
        entry["args"] = cborToJson(call->arguments);
        recordPlatform(std::move(entry));
        // isPackaged is answered with false; each other method succeeds with null.
        const QCborValue reply = call->method == QStringLiteral("isPackaged") ? QCborValue(false) : QCborValue(QCborValue::Null);
        return StandardMethodCodec::encodeResult(MethodResult::success(reply));
    });
    // Screen-capture protection: each switch is recorded (capture allowed or
    // refused) and succeeds.
    m_captureProtection = std::make_shared<RecordingScreenCaptureProtection>();
    m_captureProtection->onRequest = [this](QWidget *, bool excluded) {
        Json entry = Json::object();
        // The flag is turned round: a request to exclude the window from capture is recorded as
        // screenCapture false.
        entry["screenCapture"] = !excluded;
        recordPlatform(std::move(entry));
    };
    m_context.setScreenCaptureProtection(m_captureProtection);
}

UiRun::~UiRun()
{
    // This handler and onRequest capture `this`, while the context belongs to the caller and the
    // protection is shared with it, so both can outlast the run and must let go of it here. The
    // window has no parent and is owned by the run. Deleting it in the body means it goes while
    // the members its callbacks use still exist; if it is gone already, the QPointer is null and
    // the delete does nothing.
    m_context.binaryMessenger().setMessageHandler(QStringLiteral("the_oskel/windows_shell"), {});
    m_captureProtection->onRequest = {};
    delete m_window.data();
}

Navigator *UiRun::navigator() const
{
    if (auto *info = ViewFrame::nearest(m_window))
        return info->navigator();
    return nullptr;
}

ModalLayer *UiRun::modalLayer() const
{
    if (auto *info = ViewFrame::nearest(m_window))
        return info->modalLayer();
    return nullptr;
}

QWidget *UiRun::buildPage(const ViewDescriptor &descriptor, const Json &input)
{
    // Views that have only an opener or a root cannot be embedded as a page, so they fail here
    // before the missing function is called.
    if (!descriptor.page)
        throw ArgumentError(QStringLiteral("%1 is not a page.").arg(descriptor.name));
    return descriptor.page(*this, input);
}

void UiRun::show(const ViewDescriptor &descriptor, const Json &input)
{
    // A root view supplies the whole window. Any other view gets a UiFrame, with its page as the
    // first route or an empty one, and its opener, if it has one, then starts on top of that.
    if (descriptor.root) {
        m_window = descriptor.root(*this);
    } else {
        auto *frame = new UiFrame(m_context);
        m_window = frame;
        if (descriptor.page) {
            QWidget *page = buildPage(descriptor, input);
            // The page is already built, and the route's builder just hands over that one widget.
            // `result` stays unset until the route finishes, which tells a view that is still open
            // from one that closed with an empty value.
            QCoro::connect(frame->navigator()->push(Route{std::nullopt, [page] { return page; }}), frame,
                           [this](QVariant value) { result = value; });
        } else {
            // A view that only opens a sheet, dialog or snack bar still needs a route beneath it.
            frame->navigator()->push(Route{std::nullopt, [] { return new QWidget; }});
        }
    }
    m_window->resize(m_size);
    m_window->show();
    if (ModalLayer *layer = modalLayer()) {
        QObject::connect(layer, &ModalLayer::snackBarShown, layer, [this](const QString &text) { m_snackTexts << text; });
    }
    settle();
    // Runs after the first settle, so the opener finds the window shown and laid out. The snack
    // bar connection above is also in place by then, so a bar that the opener shows is noted.
    if (descriptor.open && !descriptor.root) {
        QCoro::connect(descriptor.open(*this, input), m_window.data(), [this](QVariant value) { result = value; });
        settle();
    }
    notePlatformChanges();
}

void UiRun::recordCallback(const QString &name, Json arguments)
{
    // An entry is a flat array, name first: ("onChanged", [true]) gives ["onChanged", true], and
    // no arguments give ["onTap"]. An argument that is not an array is appended as a single value.
    Json entry = Json::array({JsonCodec::str(name)});
    if (arguments.is_array()) {
        for (auto &argument : arguments)
            entry.push_back(argument);
    } else {
        entry.push_back(std::move(arguments));
    }
    callbacks.push_back(std::move(entry));
}

void UiRun::recordPlatform(Json entry)
{
    m_platform.push_back(std::move(entry));
}

void UiRun::notePlatformChanges()
{
    OrientationLock &lock = m_context.orientationLock();
    QStringList now;
    for (const DeviceOrientation orientation : lock.current())
        now << deviceOrientationName(orientation);
    if (lock.depth() != m_orientationDepth || !m_orientations || *m_orientations != now) {
        // The first look has nothing to compare with and counts as a change only when a lock is
        // held, so a run that never locks records nothing. Later only the list matters: a second
        // lock with the same orientations raises the depth from 1 to 2 and is remembered, but adds
        // no entry.
        const bool changed = !m_orientations ? lock.depth() > 0 : *m_orientations != now;
        m_orientationDepth = lock.depth();
        m_orientations = now;
        if (changed) {
            Json list = Json::array();
            for (const QString &o : now)
                list.push_back(JsonCodec::str(o));
            Json entry = Json::object();
            entry["orientations"] = std::move(list);
            recordPlatform(std::move(entry));
        }
    }
}

void UiRun::settle()
{
    // Handling one event often posts others, for example a layout request or a resumed coroutine,
    // hence several rounds. The number is fixed, so events that keep posting new ones cannot hang
    // the run; what is left after 12 rounds waits for the next call.
    for (int round = 0; round < 12; ++round) {
        QCoreApplication::sendPostedEvents();
        // Objects given to deleteLater() need a pass of their own, since a plain
        // sendPostedEvents() can hold them back until control returns to an event loop. Without
        // it, closed pages and layers could linger in the dump.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    notePlatformChanges();
}

UiRun::Target UiRun::resolve(const Json &target)
{
    if (!m_window)
        throw StateError(QStringLiteral("No window is shown."));
    if (target.is_array() && target.size() == 2 && target.at(0).is_number() && target.at(1).is_number()) {
        // The coordinates are relative to the window, and fractions are cut off: 10.9 becomes 10.
        const QPoint at(int(target.at(0).get<double>()), int(target.at(1).get<double>()));
        // childAt() gives the deepest visible child at the point, or null where there is only the
        // window's own background; the press then goes to the window itself.
        QWidget *w = m_window->childAt(at);
        if (!w)
            w = m_window;
        return Target{w, w->mapFrom(m_window, at)};
    }
    if (!target.is_string())
        throw ArgumentError(QStringLiteral("A target is a key, a text or [x, y]."));
    const QString wanted = JsonCodec::toQString(target);
    // An entry of an open menu, by key or text: the menu is on top.
    for (QMenu *menu : openMenus()) {
        for (QAction *action : menu->actions()) {
            if (action->isSeparator() || !action->isVisible())
                continue;
            // Texts are compared exactly as set on the action, so a mnemonic "&" is part of the
            // text to match.
            if (action->objectName() == wanted || action->text() == wanted)
                return Target{menu, menu->actionGeometry(action).center()};
        }
    }
    QList<QWidget *> all;
    collect(m_window, all);
    // Topmost first.
    std::reverse(all.begin(), all.end());
    // Keys get a full pass before any text is tried, so a key match deep down beats a text match
    // on top. In the reversed list a child precedes its parent, so of two nested widgets with the
    // same key the inner one is taken.
    for (QWidget *w : all) {
        if (w->objectName() == wanted)
            return Target{w, w->rect().center()};
    }
    // A tab of a tab bar, by its key or its text.
    for (QWidget *w : all) {
        if (auto *bar = qobject_cast<QTabBar *>(w)) {
            for (int i = 0; i < bar->count(); ++i) {
                // A tab is no widget of its own, so the target is the bar with a point inside the
                // tab.
                if (bar->isTabVisible(i) && (bar->tabData(i).toString() == wanted || bar->tabText(i) == wanted))
                    return Target{bar, bar->tabRect(i).center()};
            }
        }
    }
    // A row of an item view or a part its delegate paints, pressed where it
    // shows in the view's viewport.
    QList<std::pair<QAbstractItemView *, ItemEntries::Entry>> entries;
    // Collected once for the three passes below, with the entries of the topmost view first.
    for (QWidget *w : all) {
        if (auto *view = qobject_cast<QAbstractItemView *>(w)) {
            for (const ItemEntries::Entry &entry : ItemEntries::of(view))
                entries.append({view, entry});
        }
    }
    const auto pressAt = [](QAbstractItemView *view, const ItemEntries::Entry &entry) {
        // Only the visible part can be pressed. A row 40 pixels high at y 190 in a viewport 200
        // high shows 190 to 199 and is pressed at 194; its full center, 209, would lie outside the
        // viewport.
        const QRect shown = entry.rect.intersected(view->viewport()->rect());
        return Target{view->viewport(), shown.center()};
    };
    for (const auto &[view, entry] : std::as_const(entries)) {
        if (entry.key == wanted)
            return pressAt(view, entry);
    }
    for (const auto &[view, entry] : std::as_const(entries)) {
        // Entries that only show something are passed over for now, because a widget with the same
        // text should win over them.
        if (entry.interactive && (entry.text == wanted || entry.a11yName == wanted || entry.toolTip == wanted))
            return pressAt(view, entry);
    }
    QWidget *passive = nullptr;
    for (QWidget *w : all) {
        const bool matches = widgetText(w) == wanted || w->accessibleName() == wanted || w->toolTip() == wanted
            || (!placeholderOf(w).isEmpty() && placeholderOf(w) == wanted);
        if (!matches)
            continue;
        // An interactive widget, or the nearest interactive one holding it.
        for (QWidget *up = w; up && up != m_window; up = up->parentWidget()) {
            // The point stays over the matched widget while the target becomes the interactive
            // parent: the label inside a clickable tile presses the tile at the label's center.
            if (isInteractive(up))
                return Target{up, w->mapTo(up, w->rect().center())};
            // The climb ends at the box of a modal layer, so plain text in a dialog is not taken
            // as a press on something that holds the dialog.
            if (ModalLayer::isLayerBox(up))
                break;
        }
        // Keeps the topmost passive match but goes on searching, since an interactive match
        // further down takes precedence.
        if (!passive)
            passive = w;
    }
    if (passive)
        return Target{passive, passive->rect().center()};
    // A part that only shows: pressed as the row it is in.
    for (const auto &[view, entry] : std::as_const(entries)) {
        if (entry.text == wanted || entry.a11yName == wanted || entry.toolTip == wanted)
            return pressAt(view, entry);
    }
    throw ArgumentError(QStringLiteral("No widget matches the target \"%1\".").arg(wanted));
}

Json UiRun::tree()
{
    // All rectangles in the list are in window coordinates, whichever widget, viewport or menu
    // they come from, so their points can be passed back to resolve() as [x, y]. Without a window
    // the widget list is empty and the other members are still filled.
    Json out = Json::object();
    Json widgets = Json::array();
    if (m_window) {
        QList<QWidget *> all;
        collect(m_window, all);
        for (QWidget *w : all) {
            Json item = Json::object();
            item["key"] = textOrNull(w->objectName());
            item["class"] = w->metaObject()->className();
            item["text"] = textOrNull(widgetText(w));
            item["placeholder"] = textOrNull(placeholderOf(w));
            item["toolTip"] = textOrNull(w->toolTip());
            // The name assistive technology reads: the one given, else the
            // one Qt derives (a button's or label's text, a field's label).
            QString name = w->accessibleName();
            QString value;
            // A widget with a value interface, such as a slider, reports its current value; others
            // report their value text, which for a line edit is what was typed.
            if (QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(w)) {
                if (name.isEmpty())
                    name = iface->text(QAccessible::Name);
                if (QAccessibleValueInterface *v = iface->valueInterface())
                    value = v->currentValue().toString();
                else
                    value = iface->text(QAccessible::Value);
            }
            item["a11yName"] = textOrNull(name);
            item["a11yValue"] = textOrNull(value);
            item["enabled"] = w->isEnabled();
            auto *button = qobject_cast<QAbstractButton *>(w);
            // Null marks a widget that cannot be checked, as distinct from false for one that is
            // unchecked.
            item["checked"] = button && button->isCheckable() ? Json(button->isChecked()) : Json(nullptr);
            item["rect"] = rectJson(QRect(w->mapTo(m_window, QPoint(0, 0)), w->size()));
            widgets.push_back(std::move(item));
            // The tabs of a tab bar, each keyed by its data when that is a text.
            if (auto *bar = qobject_cast<QTabBar *>(w)) {
                for (int i = 0; i < bar->count(); ++i) {
                    if (!bar->isTabVisible(i))
                        continue;
                    Json tab = Json::object();
                    tab["key"] = textOrNull(bar->tabData(i).toString());
                    tab["class"] = "tab";
                    tab["text"] = textOrNull(bar->tabText(i));
                    tab["placeholder"] = nullptr;
                    tab["toolTip"] = textOrNull(bar->tabToolTip(i));
                    // A tab without an accessible name of its own is read out by its text.
                    tab["a11yName"] = textOrNull(bar->accessibleTabName(i).isEmpty() ? bar->tabText(i) : bar->accessibleTabName(i));
                    tab["a11yValue"] = nullptr;
                    tab["enabled"] = bar->isTabEnabled(i);
                    tab["checked"] = bar->currentIndex() == i;
                    const QRect r = bar->tabRect(i);
                    tab["rect"] = rectJson(QRect(bar->mapTo(m_window, r.topLeft()), r.size()));
                    widgets.push_back(std::move(tab));
                }
            }
            // Rows and the parts their delegate paints.
            if (auto *view = qobject_cast<QAbstractItemView *>(w)) {
                for (const ItemEntries::Entry &entry : ItemEntries::of(view)) {
                    Json part = Json::object();
                    part["key"] = textOrNull(entry.key);
                    part["class"] = entry.kind.toStdString();
                    part["text"] = textOrNull(entry.text);
                    part["placeholder"] = nullptr;
                    part["toolTip"] = textOrNull(entry.toolTip);
                    part["a11yName"] = textOrNull(entry.a11yName);
                    part["a11yValue"] = nullptr;
                    part["enabled"] = entry.enabled;
                    part["checked"] = entry.checked ? Json(*entry.checked) : Json(nullptr);
                    // Clipped like the press point in resolve(), so a row that is half scrolled
                    // out reports just the part that shows.
                    const QRect shown = entry.rect.intersected(view->viewport()->rect());
                    part["rect"] = rectJson(QRect(view->viewport()->mapTo(m_window, shown.topLeft()), shown.size()));
                    widgets.push_back(std::move(part));
                }
            }
        }
    }
    // The entries of open menus, as parts of the window.
    for (QMenu *menu : openMenus()) {
        if (!m_window)
            break;
        for (QAction *action : menu->actions()) {
            if (action->isSeparator() || !action->isVisible())
                continue;
            const QRect r = menu->actionGeometry(action);
            Json part = Json::object();
            part["key"] = textOrNull(action->objectName());
            part["class"] = "menuItem";
            part["text"] = textOrNull(action->text());
            part["placeholder"] = nullptr;
            part["toolTip"] = nullptr;
            part["a11yName"] = textOrNull(action->text());
            part["a11yValue"] = nullptr;
            part["enabled"] = action->isEnabled();
            part["checked"] = action->isCheckable() ? Json(action->isChecked()) : Json(nullptr);
            // A menu is a top-level window, so its coordinates reach the run's window only by way
            // of the screen. They can be negative or exceed the window's size where the menu hangs
            // over the edge.
            part["rect"] = rectJson(QRect(m_window->mapFromGlobal(menu->mapToGlobal(r.topLeft())), r.size()));
            widgets.push_back(std::move(part));
        }
    }
    out["widgets"] = std::move(widgets);
    // The widget that has the keyboard focus, named as in the list.
    Json focus = nullptr;
    // Focus in another window, such as an open menu, is reported as null.
    if (QWidget *focused = QApplication::focusWidget(); focused && m_window && m_window->isAncestorOf(focused)) {
        focus = Json::object();
        focus["key"] = textOrNull(focused->objectName());
        focus["class"] = focused->metaObject()->className();
        focus["a11yName"] = textOrNull(focused->accessibleName());
    }
    out["focus"] = std::move(focus);
    Json routes = Json::array();
    // Page routes come first, then the names from the modal layer, all in one list.
    if (Navigator *nav = navigator()) {
        for (const QString &name : nav->routeNames())
            routes.push_back(JsonCodec::str(name));
    }
    ModalLayer *layer = modalLayer();
    if (layer) {
        for (const QString &name : layer->layerNames())
            routes.push_back(JsonCodec::str(name));
    }
    out["routes"] = std::move(routes);
    const std::optional<QString> card = layer ? layer->cardRouteName() : std::nullopt;
    out["card"] = card ? JsonCodec::str(*card) : Json(nullptr);
    Json snacks = Json::array();
    for (const QString &text : m_snackTexts)
        snacks.push_back(JsonCodec::str(text));
    out["snackBars"] = std::move(snacks);
    // The platform and snack bar lists cover the run from its start. A dump does not clear them,
    // so a later dump repeats the earlier entries.
    out["platform"] = m_platform;
    // What a paste would give now ("" when the clipboard holds no text).
    const QClipboard *clipboard = QGuiApplication::clipboard();
    out["clipboard"] = JsonCodec::str(clipboard ? clipboard->text() : QString());
    return out;
}

void UiRun::writePng(const QString &file)
{
    if (!m_window)
        throw StateError(QStringLiteral("No window is shown."));
    // Lets pending layout, style and deletion events finish first, so the picture shows the state
    // after the last step.
    settle();
    // The format is fixed as PNG, whatever extension the file name has. save() reports a path that
    // cannot be written by returning false.
    if (!m_window->grab().save(file, "PNG"))
        throw StateError(QStringLiteral("Could not write the picture."));
}

} // namespace DevtoolUi
