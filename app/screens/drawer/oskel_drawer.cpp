/*
 * Builds the navigation panel once in the constructor, from the theme colours, identity and route
 * at that moment, and lays it over the host with a scrim around it. A click on a destination row
 * or the header first closes the drawer and then starts the navigation as a task kept by the host,
 * because the drawer is about to be deleted. For that reason the handlers copy what they need out
 * of the members before close(), and the deferred work never touches the drawer. An event filter
 * on the host keeps the geometry in step with it.
 */
#include "screens/drawer/oskel_drawer.h"

#include "core/app_version.h"
#include "core/async/task_scope.h"
#include "core/navigation/navigator.h"
#include "widgets/kit/desktop_overlay_card.h"
#include "widgets/kit/oskel_avatar.h"
#include "widgets/kit/oskel_theme_scope.h"
#include "widgets/kit/view_frame.h"
#include "features/identity/identity_store.h"
#include "screens/drawer/wipe_all_data_flow.h"
#include "state/stand_ins/oskel_theme_store.h"
#include "widgets/elided_label.h"
#include "widgets/oskel_icon_view.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include "widgets/kit/motion.h"

#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// The work of the destinations the drawer opens: it starts after the drawer
// has gone, so it belongs to the host and ends with it.
class HostTasks : public QObject
{
public:
    // Returns the host's one task scope, creating it on first use, so that drawers opened one
    // after another on the same host share it. The children are searched with dynamic_cast because
    // this class has no Q_OBJECT macro, which qobject_cast and findChild would need to tell it
    // apart.
    static TaskScope &of(QWidget *host)
    {
        for (QObject *child : host->children()) {
            if (auto *tasks = dynamic_cast<HostTasks *>(child))
                return tasks->m_scope;
        }
        return (new HostTasks(host))->m_scope;
    }

private:
    // Being a child of the host, the object and its scope are destroyed with it.
    explicit HostTasks(QObject *host) : QObject(host) { setObjectName(QStringLiteral("drawer-host-tasks")); }
    TaskScope m_scope{QStringLiteral("drawer")};
};

// Turns a task with a result into the Task<void> that the scope is given here. The task is taken
// by value, so the coroutine frame owns it while it is suspended.
QCoro::Task<void> ignoreResult(QCoro::Task<QVariant> task)
{
    co_await std::move(task);
}

// The #AARRGGBB form keeps the alpha in style sheets: the hover tile's alpha of 30 becomes a
// leading 1e.
QString css(const QColor &c)
{
    return c.name(QColor::HexArgb);
}

// A destination row: icon, title and an optional subtitle on a tile tinted
// when selected.
class DrawerItem : public QPushButton
{
public:
    DrawerItem(const QString &icon, const QString &title, const QString &subtitle, bool selected,
               const OskelThemeColors &colors, std::optional<QColor> tint)
    {
        // OskelDrawer::item() finds the row by this name, so titles must be unique among the rows,
        // and changing one changes its lookup key.
        setObjectName(QStringLiteral("drawer-item-") + title);
        setAccessibleName(title);
        if (!subtitle.isEmpty())
            setAccessibleDescription(subtitle);
        // Read back by OskelDrawer::itemSelected().
        setProperty("selected", selected);
        setCursor(Qt::PointingHandCursor);
        setFlat(true);
        // An explicit tint wins over the selection colour.
        const QColor fore = tint ? *tint : (selected ? colors.accent : colors.text);
        QColor tile = colors.accent;
        tile.setAlphaF(selected ? 0.14 : 0.0);
        setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; border-radius: 12px; text-align: left; }"
                                     "QPushButton:hover { background: %2; }")
                          .arg(css(tile), css(QColor(colors.accent.red(), colors.accent.green(), colors.accent.blue(), 30))));
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(12, 8, 12, 8);
        row->setSpacing(12);
        auto *iconView = new OskelIconView(icon, fore, 20);
        // The icon and labels lie on top of the button, so they let the mouse through; otherwise
        // they could take the hover and clicks meant for the row.
        iconView->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(iconView);
        auto *lines = new QVBoxLayout;
        lines->setSpacing(0);
        auto *titleLabel = new QLabel(title);
        titleLabel->setObjectName(QStringLiteral("drawer-item-title"));
        titleLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
        titleLabel->setStyleSheet(QStringLiteral("color: %1; font-size: 14px; font-weight: 500; background: transparent;").arg(css(fore)));
        lines->addWidget(titleLabel);
        if (!subtitle.isEmpty()) {
            auto *sub = new QLabel(subtitle);
            sub->setObjectName(QStringLiteral("drawer-item-subtitle"));
            sub->setAttribute(Qt::WA_TransparentForMouseEvents);
            sub->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; background: transparent;").arg(css(colors.textSoft)));
            lines->addWidget(sub);
        }
        row->addLayout(lines, 1);
        // QPushButton computes its size hint from its own text and icon, not from a layout inside
        // it, so the room for one or two lines has to be set here.
        setMinimumHeight(subtitle.isEmpty() ? 44 : 54);
    }
};

QLabel *sectionLabel(const QString &text, const QColor &color)
{
    auto *label = new QLabel(text);
    label->setObjectName(QStringLiteral("drawer-section-") + text);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; font-weight: 600; padding: 10px 12px 4px 12px;").arg(css(color)));
    return label;
}

QFrame *divider(const QColor &color)
{
    auto *line = new QFrame;
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(css(color)));
    return line;
}

} // namespace

// A blank route counts as the root route. The members are initialised in declaration order, and
// the body relies on m_colors and m_panel being ready.
OskelDrawer::OskelDrawer(OskelDrawerServices services, QWidget *host, QString currentRoute)
    : QWidget(host)
    , m_services(services)
    , m_host(host)
    , m_currentRoute(currentRoute.trimmed().isEmpty() ? QStringLiteral("/") : currentRoute.trimmed())
    , m_colors(OskelThemeScope::colorsFor(host))
    , m_panel(new QWidget(this))
{
    setObjectName(QStringLiteral("oskel-drawer-scrim"));
    m_panel->setObjectName(QStringLiteral("oskel-drawer"));
    // A plain child widget does not fill its background by default; without this the scrim would
    // show through the panel.
    m_panel->setAutoFillBackground(true);
    QPalette pal = m_panel->palette();
    pal.setColor(QPalette::Window, m_colors.surface);
    m_panel->setPalette(pal);

    auto *column = new QVBoxLayout(m_panel);
    column->setContentsMargins(10, 14, 10, 10);
    column->setSpacing(2);

    // Header: the local identity, tapping opens the own profile.
    const IdentityStore &identity = m_services.identity;
    QString name = identity.identity().displayName.trimmed();
    // A name made only of spaces is empty after trimming and gets the default too, so neither the
    // label nor the avatar's initial is built from empty text.
    if (name.isEmpty())
        name = QStringLiteral("Ardented");
    auto *header = new QPushButton;
    header->setObjectName(QStringLiteral("drawer-header"));
    header->setFlat(true);
    header->setCursor(Qt::PointingHandCursor);
    header->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    // The same size hint rule as for the rows: the button does not grow with its inner layout.
    header->setMinimumHeight(64);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(8, 6, 8, 6);
    headerRow->setSpacing(12);
    auto *avatar = new OskelAvatar(OskelAvatar::initialOf(name, QStringLiteral("A")), identity.avatarPath(), 22, 1.5);
    avatar->setObjectName(QStringLiteral("drawer-avatar"));
    avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    headerRow->addWidget(avatar);
    auto *lines = new QVBoxLayout;
    auto *nameLabel = new ElidedLabel(name);
    nameLabel->setObjectName(QStringLiteral("drawer-name"));
    nameLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    nameLabel->setStyleSheet(QStringLiteral("color: %1; font-size: 16px; font-weight: 600;").arg(css(m_colors.text)));
    lines->addWidget(nameLabel);
    // The hint follows usernameCustom(), not the name shown above, so the default name alone does
    // not decide it.
    auto *hint = new QLabel(identity.usernameCustom() ? QStringLiteral("Tap to open profile") : QStringLiteral("Tap to set up profile"));
    hint->setObjectName(QStringLiteral("drawer-header-hint"));
    hint->setAttribute(Qt::WA_TransparentForMouseEvents);
    hint->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(css(m_colors.textSoft)));
    lines->addWidget(hint);
    headerRow->addLayout(lines, 1);
    header->setAccessibleName(name);
    header->setAccessibleDescription(hint->text());
    connect(header, &QPushButton::clicked, this, [this] { openScreen(RootRoutes::Screen::Profile, QStringLiteral("/profile"), 520); });
    column->addWidget(header);
    column->addWidget(divider(m_colors.border));

    auto *list = new QWidget;
    auto *items = new QVBoxLayout(list);
    items->setContentsMargins(0, 0, 0, 0);
    items->setSpacing(2);
    // Captures locals by reference, which is fine because it is called only inside this
    // constructor. The action outlives it, so it is moved into the connected lambda.
    const auto add = [&](const QString &icon, const QString &title, const QString &subtitle, bool selected,
                         std::function<void()> action, std::optional<QColor> tint = std::nullopt) {
        auto *item = new DrawerItem(icon, title, subtitle, selected, m_colors, tint);
        connect(item, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
        items->addWidget(item);
    };
    // Makes the click action for a screen. Target, route and width are captured by value because
    // the click comes long after this call has returned.
    const auto screen = [this](RootRoutes::Screen target, QString route, int width) {
        return [this, target, route, width] { openScreen(target, route, width); };
    };
    const auto selected = [this](const QString &route) { return isSelected(m_currentRoute, route); };
    items->addWidget(sectionLabel(QStringLiteral("Chats"), m_colors.textSoft));
    add(QStringLiteral("chat"), QStringLiteral("Chats"), QString(), selected(QStringLiteral("/")), [this] { openPrimaryRoute(); });
    add(QStringLiteral("people"), QStringLiteral("Contacts"), QString(), selected(QStringLiteral("/contacts")),
        screen(RootRoutes::Screen::Contacts, QStringLiteral("/contacts"), 620));
    add(QStringLiteral("add_comment"), QStringLiteral("New Group"), QString(), selected(QStringLiteral("/start")),
        screen(RootRoutes::Screen::StartChat, QStringLiteral("/start"), 640));
    add(QStringLiteral("group"), QStringLiteral("Join Group"), QString(), selected(QStringLiteral("/join")),
        screen(RootRoutes::Screen::JoinChat, QStringLiteral("/join"), 640));
    items->addSpacing(6);
    items->addWidget(sectionLabel(QStringLiteral("Settings"), m_colors.textSoft));
    add(QStringLiteral("shield"), QStringLiteral("Privacy & Security"), QString(), selected(QStringLiteral("/privacy")),
        screen(RootRoutes::Screen::PrivacySettings, QStringLiteral("/privacy"), 620));
    // Two routes mark this row as selected, but a click leads to the first one.
    add(QStringLiteral("bell"), QStringLiteral("Notifications"), QString(),
        selected(QStringLiteral("/notifications")) || selected(QStringLiteral("/notification-privacy")),
        screen(RootRoutes::Screen::Notifications, QStringLiteral("/notifications"), 620));
    // The palette name is read once; a theme change while the drawer is open does not update this
    // subtitle.
    add(QStringLiteral("palette"), QStringLiteral("Themes"), m_services.theme.activePalette().name,
        selected(QStringLiteral("/themes")), screen(RootRoutes::Screen::ThemeSettings, QStringLiteral("/themes"), 720));
    add(QStringLiteral("archive"), QStringLiteral("Data & Storage"), QString(), selected(QStringLiteral("/data-storage")),
        screen(RootRoutes::Screen::DataStorage, QStringLiteral("/data-storage"), 620));
    add(QStringLiteral("info"), QStringLiteral("Help"), QString(), selected(QStringLiteral("/help")),
        screen(RootRoutes::Screen::HelpSupport, QStringLiteral("/help"), 760));
    items->addSpacing(6);
    items->addWidget(sectionLabel(QStringLiteral("Danger Zone"), m_colors.danger));
    // This row stands for no route, so it is never marked as selected.
    add(QStringLiteral("close"), QStringLiteral("Wipe All Data"), QString(), false, [this] { wipe(); }, m_colors.danger);
    items->addStretch(1);
    auto *scroll = new QScrollArea;
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(list);
    makeTransparent(scroll);
    list->setAutoFillBackground(false);
    // The stretch gives the list the spare height; when space is short the list scrolls while
    // header and footer stay in place.
    column->addWidget(scroll, 1);
    column->addWidget(divider(m_colors.border));

    auto *footer = new QWidget;
    footer->setObjectName(QStringLiteral("drawer-footer"));
    auto *footerLines = new QVBoxLayout(footer);
    footerLines->setContentsMargins(12, 8, 12, 4);
    footerLines->setSpacing(2);
    const QStringList texts{QStringLiteral("The Oskel"), QStringLiteral("End-to-End Encrypted"), QStringLiteral("Version ") + versionText()};
    // The first line is the emphasised one, at 14 px and weight 600; the others use the soft
    // colour at 12 px.
    for (qsizetype i = 0; i < texts.size(); ++i) {
        auto *label = new QLabel(texts[i]);
        label->setObjectName(QStringLiteral("drawer-footer-%1").arg(i));
        label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: %3;")
                                 .arg(css(i == 0 ? m_colors.text : m_colors.textSoft))
                                 .arg(i == 0 ? 14 : 12)
                                 .arg(i == 0 ? 600 : 400));
        footerLines->addWidget(label);
    }
    column->addWidget(footer);

    // A child outside a layout does not follow its parent's size, so the filter watches for
    // resizes. relayout() is called once by hand because no resize may come before the first show.
    host->installEventFilter(this);
    relayout();
}

// A child created under a visible parent stays hidden until shown, and raise() puts it above its
// siblings. The drawer deletes itself after close(), so a caller that keeps the pointer must allow
// for that.
OskelDrawer *OskelDrawer::open(OskelDrawerServices services, QWidget *host, QString currentRoute)
{
    auto *drawer = new OskelDrawer(services, host, std::move(currentRoute));
    drawer->show();
    drawer->raise();
    return drawer;
}

int OskelDrawer::panelWidth(int windowWidth)
{
    // 34 % of the window within fixed limits: 800 gives 272, 600 gives 204 and is raised to 248,
    // 1000 gives 340 and is cut to 286.
    return std::clamp(int(windowWidth * 0.34), 248, 286);
}

// "/" and "/chats" are the same destination. Other names must match exactly, so "/themes" is
// selected for " /themes " (the current route is trimmed) but not for "/themes/dark".
bool OskelDrawer::isSelected(const QString &currentRoute, const QString &routeName)
{
    const QString current = currentRoute.trimmed().isEmpty() ? QStringLiteral("/") : currentRoute.trimmed();
    const auto primary = [](const QString &name) { return name == QStringLiteral("/") || name == QStringLiteral("/chats"); };
    if (primary(routeName))
        return primary(current);
    return current == routeName;
}

QString OskelDrawer::versionText()
{
    // Compiled in: the lookup cannot fail and needs no cache.
    const QString version = displayAppVersion(compiledAppVersion());
    return version.isEmpty() ? QStringLiteral("Unknown") : version;
}

QAbstractButton *OskelDrawer::item(const QString &title) const
{
    // Null when no row has this title; itemSelected() then answers false.
    return m_panel->findChild<QAbstractButton *>(QStringLiteral("drawer-item-") + title);
}

bool OskelDrawer::itemSelected(const QString &title) const
{
    QAbstractButton *button = item(title);
    return button && button->property("selected").toBool();
}

void OskelDrawer::close()
{
    if (m_closing)
        return;
    // Set before the signal, so that a handler of closed() calling close() again returns at once
    // and the signal is sent a single time.
    m_closing = true;
    hide();
    emit closed();
    // Deletion waits for the event loop: this often runs inside the click of one of the drawer's
    // own buttons, which must survive until its signal has returned.
    deleteLater();
}

void OskelDrawer::openScreen(RootRoutes::Screen screen, const QString &routeName, int maxWidth)
{
    QPointer<QWidget> host = m_host;
    // The builder is fetched while the drawer is still intact. The lambda below captures copies
    // and not `this`, since the drawer may be deleted before it runs.
    const std::function<QWidget *()> builder = m_services.screens.builder(screen);
    close();
    // A zero timer runs from the event loop, after the click has been handled. With the host as
    // context it is dropped if the host is destroyed first.
    QTimer::singleShot(0, host, [host, builder, routeName, maxWidth] {
        if (!host)
            return;
        TaskScope &scope = HostTasks::of(host);
        scope.start(ignoreResult(scope.interruptible(pushOrPresentDesktopCard(host, builder, maxWidth, RouteSettings{routeName, {}}))),
                    QStringLiteral("open"));
    });
}

void OskelDrawer::openPrimaryRoute()
{
    QPointer<QWidget> host = m_host;
    const bool here = isSelected(m_currentRoute, QStringLiteral("/"));
    close();
    // Already on the chats, so closing the drawer is enough and the navigation stack stays as it
    // is.
    if (here)
        return;
    QTimer::singleShot(0, host, [host] {
        // The navigator is looked up when the timer fires, not at the click; without one nothing
        // happens.
        if (Navigator *navigator = host ? ViewFrame::nearestNavigator(host) : nullptr) {
            TaskScope &scope = HostTasks::of(host);
            scope.start(ignoreResult(scope.interruptible(navigator->pushNamedAndRemoveAll(QStringLiteral("/")))), QStringLiteral("chats"));
        }
    });
}

void OskelDrawer::wipe()
{
    QPointer<QWidget> host = m_host;
    // Binds to the object behind the service, not to a member of the drawer, so the flow does not
    // depend on the drawer's lifetime.
    StandInCalls &calls = m_services.calls;
    close();
    // Checked after close() because a handler of closed() may have destroyed the host. Unlike the
    // other destinations, this one starts at once, without a timer.
    if (host)
        HostTasks::of(host).start(showWipeAllDataFlow(host, calls), QStringLiteral("wipe"));
}

bool OskelDrawer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_host && event->type() == QEvent::Resize)
        relayout();
    // The resize is observed and not consumed, so the host still handles it.
    return QWidget::eventFilter(watched, event);
}

void OskelDrawer::relayout()
{
    if (!m_host)
        return;
    setGeometry(m_host->rect());
    const QWidget *window = m_host->window();
    // The panel is sized from the whole window, which can be wider than the host, while its height
    // follows the drawer.
    m_panel->setGeometry(0, 0, panelWidth(window ? window->width() : m_host->width()), height());
}

void OskelDrawer::mousePressEvent(QMouseEvent *event)
{
    // A press that no child of the panel handles travels up to the drawer, so the position decides
    // whether it hit the scrim. The base handler is not called, as it would ignore the event and
    // pass it on to the host.
    if (!m_panel->geometry().contains(event->pos()))
        close();
}

void OskelDrawer::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Black at 110 of 255, about 43 %. The panel is a child and is painted afterwards, so it is
    // not dimmed.
    painter.fillRect(rect(), QColor(0, 0, 0, 110));
}
