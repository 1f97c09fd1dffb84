/*
 * Shows one of five pages, picked from the lock, storage and identity state that the controller
 * holds. A controller change queues a rebuild; this compares the wanted view with the one on show,
 * and either refreshes the PIN screen in place or swaps the page. Navigation passes through the
 * controller as well: it is given open() as its route opener, which turns a route into a pushed
 * page or a card. PIN recovery is a chain of coroutines in which each dialog's result decides
 * whether the next one opens, ending with the new PIN in the security store.
 */
#include "screens/home/home_screen.h"

#include "widgets/windows_update_notice.h"
#include "core/async/clock.h"

#include "core/log.h"
#include "core/navigation/navigator.h"
#include "widgets/kit/desktop_overlay_card.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/orientation_lock.h"
#include "widgets/kit/view_frame.h"
#include "features/identity/identity_store.h"
#include "screens/home/home_welcome_page.h"
#include "screens/lock/lock_palette.h"
#include "screens/lock/lock_widgets.h"
#include "screens/lock/pin_entry_screen.h"
#include "screens/lock/pin_recovery_dialogs.h"
#include "state/pending_deep_link_store.h"
#include "state/security_store.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString kTag = QStringLiteral("AppLock");

// Drops a task's result so that tasks of different types can be started in the same way. The task
// is taken by value and so lives in this coroutine's frame for as long as it is awaited.
template<typename T>
QCoro::Task<void> ignoreResult(QCoro::Task<T> task)
{
    co_await std::move(task);
}

// Waits in `scope` for a page, card or snack bar the screen opened: the wait
// ends with the screen, what it opened stays.
template<typename T>
void followOpened(TaskScope &scope, QCoro::Task<T> opened, QString event)
{
    scope.start(ignoreResult(scope.interruptible(std::move(opened))), std::move(event));
}

// Equal stretches above and below keep the content at mid-height, with `extra` directly under it
// when given. The page is returned without a parent; rebuild() puts it into the body layout, which
// gives it one.
QWidget *centred(QWidget *content, QWidget *extra = nullptr)
{
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    column->addStretch(1);
    column->addWidget(content, 0, Qt::AlignHCenter);
    if (extra)
        column->addWidget(extra, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return page;
}

} // namespace

// The controller is built from m_services and not from the parameter, which has been moved from by
// then. This relies on m_services being declared before m_controller in the class.
HomeScreen::HomeScreen(HomeScreenServices services, QWidget *parent)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_controller(new HomeController(m_services.security, m_services.identity, m_services.deepLinks, this))
{
    setObjectName(QStringLiteral("HomeScreen"));
    m_body = new QWidget;
    m_body->setObjectName(QStringLiteral("home-body"));
    m_body->setAutoFillBackground(true);
    {
        QPalette pal = m_body->palette();
        pal.setColor(QPalette::Window, LockPalette::of(this).background);
        m_body->setPalette(pal);
    }
    m_bodyLayout = new QVBoxLayout(m_body);
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    m_scope = new OrientationLockScope(m_services.orientationLock, {DeviceOrientation::PortraitUp}, m_body, this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_scope);

    // The opener and the signal are hooked up before start(), so nothing the controller reports
    // while starting is missed. The direct rebuild() then gives the screen its first page without
    // waiting for the event loop.
    m_controller->setRouteOpener([this](const HomeRoute &route) { open(route); });
    connect(m_controller, &HomeController::changed, this, &HomeScreen::scheduleRebuild);
    m_controller->start();
    rebuild();
}

HomeScreen::~HomeScreen() = default;

// Null while another page is on show, and also once the page has been deleted, because m_current
// is a QPointer. Callers have to test the result.
PinEntryScreen *HomeScreen::pinEntryScreen() const
{
    return m_view == View::PinEntry ? qobject_cast<PinEntryScreen *>(m_current.data()) : nullptr;
}

void HomeScreen::scheduleRebuild()
{
    // Like a frame: the view changes after the current work, so a PIN screen
    // that just unlocked still exists when it calls back.
    if (m_rebuildPending)
        return;
    m_rebuildPending = true;
    // Several changes in one turn of the event loop cost a single rebuild. With `this` as the
    // timer's context, nothing runs after the screen has been deleted.
    QTimer::singleShot(0, this, [this] {
        // Cleared before rebuild() runs, so that a change raised during the rebuild queues another
        // pass instead of being swallowed.
        m_rebuildPending = false;
        rebuild();
    });
}

// The lock is asked first: loading and storage errors count only while locked, and loading wins
// over an error. Locked with a storage error and no loading gives StorageError; unlocked without a
// chosen name gives Welcome, whatever the other two say.
HomeScreen::View HomeScreen::wantedView() const
{
    if (m_controller->locked()) {
        if (m_controller->loading())
            return View::Loading;
        if (m_controller->storageError())
            return View::StorageError;
        return View::PinEntry;
    }
    return m_controller->usernameCustom() ? View::Chats : View::Welcome;
}

// m_built matters for the first call. m_view starts as Loading, so without the flag a start in the
// loading state would look unchanged and leave the body empty.
void HomeScreen::rebuild()
{
    const View wanted = wantedView();
    if (m_built && wanted == m_view) {
        // The view is the same, but the facts behind the PIN screen may differ, such as the PIN
        // length or whether a PIN exists. The widget is kept and given a full new set of options;
        // buildView() fills the same set, so a new option belongs in both places.
        if (PinEntryScreen *pin = pinEntryScreen()) {
            PinEntryOptions options;
            options.isSetup = !m_controller->hasPin();
            options.pinLength = m_controller->pinDigits();
            options.biometricEnabled = m_controller->biometricEnabled();
            if (m_controller->hasPin())
                options.onForgotPin = [this] { m_tasks.start(showRecoveryOptions(), QStringLiteral("recovery")); };
            options.onUnlocked = [this] { m_controller->handlePostUnlock(); };
            pin->setOptions(std::move(options));
        }
        return;
    }
    // Deletion waits for the event loop, so code of the old page that is still running can finish.
    // Hiding it and taking it out of the layout first keeps it from showing beside the new page
    // until then.
    if (m_current) {
        m_current->hide();
        m_bodyLayout->removeWidget(m_current);
        m_current->deleteLater();
    }
    m_view = wanted;
    m_built = true;
    m_current = buildView(wanted);
    m_bodyLayout->addWidget(m_current);
    m_current->show();
}

// Returns a new page without a parent and leaves placing it to rebuild(), which uses the result
// without a null check.
QWidget *HomeScreen::buildView(View view)
{
    switch (view) {
    case View::Loading: {
        auto *ring = new ProgressRing(40);
        ring->setObjectName(QStringLiteral("home-progress"));
        QWidget *page = centred(ring);
        page->setObjectName(QStringLiteral("home-loading"));
        return page;
    }
    case View::StorageError: {
        const LockPalette p = LockPalette::of(this);
        auto *text = new QLabel(QStringLiteral("Your PIN storage could not be read."));
        text->setObjectName(QStringLiteral("home-storage-error"));
        text->setStyleSheet(QStringLiteral("color: %1; font-size: 15px;").arg(LockPalette::css(p.text)));
        auto *retry = new QPushButton(QStringLiteral("Try again"));
        retry->setObjectName(QStringLiteral("home-try-again"));
        retry->setCursor(Qt::PointingHandCursor);
        retry->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; padding: 8px 12px;"
                                            " font-size: 14px; font-weight: 500; }")
                                 .arg(LockPalette::css(p.accent)));
        // The button only asks the controller. This page goes when a later change signal leads to
        // a rebuild that wants another view.
        connect(retry, &QPushButton::clicked, this, [this] { m_controller->retry(); });
        QWidget *page = centred(text, retry);
        page->setObjectName(QStringLiteral("home-error"));
        return page;
    }
    case View::PinEntry: {
        PinEntryOptions options;
        options.isSetup = !m_controller->hasPin();
        options.pinLength = m_controller->pinDigits();
        options.biometricEnabled = m_controller->biometricEnabled();
        // Without a PIN the callback stays empty: there is nothing to recover, and
        // showRecoveryOptions() would return at once.
        if (m_controller->hasPin())
            options.onForgotPin = [this] { m_tasks.start(showRecoveryOptions(), QStringLiteral("recovery")); };
        options.onUnlocked = [this] { m_controller->handlePostUnlock(); };
        return new PinEntryScreen(m_services.security, m_services.deviceAuthentication(), std::move(options));
    }
    case View::Welcome:
        return new HomeWelcomePage([this] { openRoute(QStringLiteral("/profile")); },
                                   [this] { openRoute(QStringLiteral("/help")); });
    case View::Chats:
        // The chat list comes from the factory and is handed to the notice as its content. The
        // callback ignores the status it receives, since the route is opened by name alone.
        return new WindowsUpdateNotice(
            m_services.screens.build(RootRoutes::Screen::MyChats),
            [this](const AppUpdateStatus &) { openRoute(QStringLiteral("/updates")); },
            m_services.updates, m_services.lifecycle, Clock::instance());
    }
    return new QWidget;
}

void HomeScreen::openRoute(const QString &route)
{
    m_controller->openPendingRoute(route);
}

// A push goes to a navigator and a card goes over the screen; a route of any other kind is dropped
// silently.
void HomeScreen::open(const HomeRoute &route)
{
    if (route.kind == HomeRoute::Kind::Push) {
        // The walk up the parents is the fallback for a screen that sits in a navigator without
        // the frame finding one. If that fails too, the route is not opened.
        Navigator *navigator = ViewFrame::nearestNavigator(this);
        for (QWidget *w = parentWidget(); w && !navigator; w = w->parentWidget())
            navigator = qobject_cast<Navigator *>(w);
        if (navigator)
            followOpened(m_tasks, navigator->pushNamed(route.routeName), QStringLiteral("route"));
        return;
    }
    if (route.kind != HomeRoute::Kind::Card)
        return;
    // Nothing is built yet. The framed path passes the function on, while the path without a frame
    // calls it itself when it opens the layer.
    const std::function<QWidget *()> builder = m_services.screens.builder(route.screen);
    if (ViewFrame::root(this)) {
        followOpened(m_tasks, pushOrPresentDesktopCard(this, builder, route.maxWidth, RouteSettings{route.routeName, {}}),
                     QStringLiteral("card"));
        return;
    }
    // Outside an application frame (a screen shown by itself): a card on its own layer.
    ModalLayer::Options options;
    options.kind = ModalLayer::Kind::Card;
    options.maxWidth = route.maxWidth;
    options.routeName = route.routeName;
    options.framed = true;
    followOpened(m_tasks, modalLayer()->open(builder(), std::move(options)), QStringLiteral("card"));
}

// Looks in the frame first, then among the ancestors from the nearest outwards, and last creates a
// layer of its own, which is reused on later calls and goes with the screen. The result is never
// null, and the callers rely on that.
ModalLayer *HomeScreen::modalLayer()
{
    if (ModalLayer *layer = ViewFrame::nearestModalLayer(this))
        return layer;
    for (QWidget *w = parentWidget(); w; w = w->parentWidget()) {
        // Direct children only: a deep search from a high ancestor could pick a layer that belongs
        // to a different branch of the widget tree.
        if (auto *layer = w->findChild<ModalLayer *>(QString(), Qt::FindDirectChildrenOnly))
            return layer;
    }
    if (!m_ownLayer)
        m_ownLayer = new ModalLayer(this);
    return m_ownLayer;
}

QCoro::Task<void> HomeScreen::showRecoveryOptions()
{
    if (!m_controller->hasPin())
        co_return;
    // The layer can be deleted while a sheet or dialog is awaited. The QPointer becomes null then,
    // which is why it is tested again after the waits.
    QPointer<ModalLayer> layer = modalLayer();
    const QVariant choice = co_await m_tasks.guard(layer->showSheet(new RecoveryOptionsSheet(layer), true, 0.9, 560));
    if (!layer)
        co_return;
    // Stays false unless one of the two proofs succeeds. A choice that equals neither value, as
    // when nothing was picked, therefore ends the flow with the PIN unchanged.
    bool proven = false;
    if (choice == RecoveryOptionsSheet::phraseChoice())
        proven = co_await m_tasks.guard(recoverWithPhrase(layer));
    else if (choice == RecoveryOptionsSheet::authenticatorChoice())
        proven = co_await m_tasks.guard(recoverWithAuthenticator(layer));
    if (!layer || !proven)
        co_return;
    // Touches nothing of the screen: a new PIN chosen is stored also when
    // the screen goes meanwhile.
    co_await resetPin(layer);
}

// The check passes `true` as the dialog's value when the phrase matches, and toBool() reads it
// back at the end. An invalid QVariant reads as false, so a dialog that closes without a value
// proves nothing.
QCoro::Task<bool> HomeScreen::recoverWithPhrase(QPointer<ModalLayer> layer)
{
    // The check captures the store itself and not `this`, so it does not depend on the screen
    // while it waits.
    SecurityStore &security = m_services.security;
    auto *dialog = new LockDialog(layer, QStringLiteral("recovery-phrase-dialog"), QStringLiteral("Recovery Phrase"),
                                  QStringLiteral("Enter your recovery phrase to reset your PIN."), QStringLiteral("Continue"));
    QPlainTextEdit *field = dialog->addMultiLineField(QStringLiteral("recovery-phrase-field"), QStringLiteral("Recovery phrase"));
    dialog->setCheck([&security, field]() -> QCoro::Task<LockDialog::Outcome> {
        const QString entry = field->toPlainText();
        try {
            if (co_await security.verifyRecoveryPhrase(entry))
                co_return LockDialog::Outcome{true, true, QString()};
            co_return LockDialog::Outcome{false, QVariant(), QStringLiteral("Recovery phrase does not match")};
        } catch (const std::exception &) {
            // An unreadable stored phrase is not shown; the dialog stays open.
            OskelLog::debug(OskelLog::Area::Security, kTag, QStringLiteral("recovery_phrase_check_failed"), QStringLiteral("storage"));
        }
        co_return LockDialog::Outcome{};
    });
    const QVariant result = co_await layer->showDialog(dialog, true, 440);
    co_return result.toBool();
}

QCoro::Task<bool> HomeScreen::recoverWithAuthenticator(QPointer<ModalLayer> layer)
{
    SecurityStore &security = m_services.security;
    if (!m_controller->authSealEnabled()) {
        // The snack bar is followed in the background, so the method can return false at once
        // instead of waiting for it to go.
        followOpened(m_tasks, layer->showSnackBar(QStringLiteral("Authenticator seal not bound"), 4000), QStringLiteral("snack_bar"));
        co_return false;
    }
    auto *dialog = new LockDialog(layer, QStringLiteral("authenticator-dialog"), QStringLiteral("Authenticator Code"),
                                  QStringLiteral("Enter the 6-digit code from your authenticator app."), QStringLiteral("Continue"));
    QLineEdit *field = dialog->addLineField(QStringLiteral("authenticator-field"), QStringLiteral("6-digit code"), 6, false, true);
    // Works like the phrase check: a wrong code gets a message in the dialog, while an exception
    // is only logged and yields a default outcome without text.
    dialog->setCheck([&security, field]() -> QCoro::Task<LockDialog::Outcome> {
        const QString entry = field->text();
        try {
            if (co_await security.verifyAuthenticatorCode(entry))
                co_return LockDialog::Outcome{true, true, QString()};
            co_return LockDialog::Outcome{false, QVariant(), QStringLiteral("Invalid code")};
        } catch (const std::exception &) {
            OskelLog::debug(OskelLog::Area::Security, kTag, QStringLiteral("authenticator_check_failed"), QStringLiteral("storage"));
        }
        co_return LockDialog::Outcome{};
    });
    const QVariant result = co_await layer->showDialog(dialog, true, 440);
    co_return result.toBool();
}

// Does not ask for any proof itself, so it must be called only after one has succeeded, as
// showRecoveryOptions() does.
QCoro::Task<void> HomeScreen::resetPin(QPointer<ModalLayer> layer)
{
    SecurityStore &security = m_services.security;
    auto *dialog = new LockDialog(layer, QStringLiteral("new-pin-dialog"), QStringLiteral("Set New PIN"), QString(),
                                  QStringLiteral("Save PIN"));
    QLineEdit *pin = dialog->addLineField(QStringLiteral("new-pin-field"), QStringLiteral("New PIN"), 6, true, true);
    QLineEdit *again = dialog->addLineField(QStringLiteral("confirm-pin-field"), QStringLiteral("Confirm PIN"), 6, true, true);
    // Both entries have to pass newPinError() before the dialog yields a value. The value is
    // trimmed, so spaces around an accepted PIN are not stored.
    dialog->setCheck([pin, again]() -> QCoro::Task<LockDialog::Outcome> {
        if (const std::optional<QString> error = newPinError(pin->text(), again->text()))
            co_return LockDialog::Outcome{false, QVariant(), *error};
        co_return LockDialog::Outcome{true, pin->text().trimmed(), QString()};
    });
    const QVariant result = co_await layer->showDialog(dialog, true, 440);
    QString newPin = result.toString();
    // No PIN came back from the dialog, so neither the stored PIN nor the lock is touched.
    if (newPin.isEmpty())
        co_return;
    try {
        // The order matters: if storing throws, unlock() is skipped. Unlocking first would open
        // the application even when the new PIN could not be saved.
        co_await security.setPin(newPin);
        co_await security.unlock();
    } catch (const std::exception &) {
        // Not shown: the application stays locked (the new PIN may be stored).
        OskelLog::debug(OskelLog::Area::Security, kTag, QStringLiteral("pin_reset_failed"), QStringLiteral("storage"));
    }
    newPin.fill(u'0');
}
