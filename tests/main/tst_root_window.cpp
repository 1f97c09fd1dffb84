#include "support/chat_list_fixture.h"
#include "core/navigation/navigator_key.h"
#include "widgets/kit/focus_ring.h"
#include "main/ardentors_marsk_app.h"
#include "main/bootstrap_sequence.h"
#include "main/oskel_bootstrap_app.h"
#include "platform/scripted_device_authentication.h"
#include "screens/chat_list/my_chats_screen.h"
#include "screens/drawer/oskel_drawer.h"
#include "screens/home/home_screen.h"
#include "state/chat_draft_store.h"
#include "state/security_store.h"
#include "widgets/desktop_chat_workspace.h"
#include "screens/chat_list/chat_list_delegate.h"
#include "screens/chat_list/chat_list_view.h"

#include <QApplication>
#include <QLineEdit>
#include <QScreen>
#include <QtTest>

using TestSupport::await;

namespace {

using F = ChatListFixture;

SecurityStore &security()
{
    return F::context().securityStore();
}

void settle(int rounds = 20)
{
    for (int i = 0; i < rounds; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

bool waitFor(const std::function<bool()> &condition)
{
    for (int i = 0; i < 400 && !condition(); ++i) {
        settle(1);
        QTest::qWait(2);
    }
    return condition();
}

// What a repaint leaves on the screen: the window's backing store as the
// platform shows it (the offscreen platform and an X server alike).
QImage onScreen(QWidget &window)
{
    settle();
    QTest::qWait(30); // the repaint manager flushes on its own timer
    settle();
    return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

// The same window drawn afresh into a picture that starts out transparent:
// every pixel a view claims but never paints stays transparent.
QImage freshRender(QWidget &window)
{
    QImage image(window.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    window.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

int unpaintedPixels(const QImage &image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            count += qAlpha(line[x]) == 0 ? 1 : 0;
    }
    return count;
}

// Pixels where the screen differs from a fresh render of the same state:
// content left over from an earlier state.
int stalePixels(const QImage &screen, const QImage &fresh)
{
    if (screen.size() != fresh.size())
        return screen.width() * screen.height();
    const QImage a = screen.convertToFormat(QImage::Format_RGB32);
    const QImage b = fresh.convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto *la = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *lb = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            count += la[x] != lb[x] ? 1 : 0;
    }
    return count;
}

void saveFor(const QImage &image, const QString &name)
{
    const QString dir = qEnvironmentVariable("OSKEL_RENDER_DIR");
    if (!dir.isEmpty())
        image.save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

// The focused control's key; in the chat list, the key of its current row.
QString focusName()
{
    QWidget *focused = QApplication::focusWidget();
    if (!focused)
        return QStringLiteral("<none>");
    if (auto *list = qobject_cast<ChatListView *>(focused); list && list->currentIndex().isValid())
        return list->currentIndex().data(ItemEntries::KeyRole).toString();
    return focused->objectName().isEmpty() ? focused->accessibleName() : focused->objectName();
}

} // namespace

// The application's real root window (the same view the host shows), locked
// with a PIN over a chat list: it repaints every area it changes, and it is
// used from the keyboard alone. Set OSKEL_RENDER_DIR to keep the pictures.
class TstRootWindow : public QObject
{
    Q_OBJECT

    std::optional<F> m_fixture;
    std::shared_ptr<ScriptedDeviceAuthentication> m_auth;
    std::unique_ptr<NavigatorKey> m_key;
    std::unique_ptr<ArdentorsMarskApp> m_app;
    bool m_effects = false;

    HomeScreen *home() const { return m_app->findChild<HomeScreen *>(); }
    MyChatsScreen *chats() const { return m_app->findChild<MyChatsScreen *>(); }

    // The whole window is painted and shows nothing of an earlier state.
    void checkPaint(const QString &state) { checkPaint(*m_app, state); }
    void checkPaint(QWidget &window, const QString &state)
    {
        const QImage fresh = freshRender(window);
        const QImage screen = onScreen(window);
        saveFor(screen, state + QStringLiteral("-screen"));
        saveFor(fresh, state + QStringLiteral("-fresh"));
        QVERIFY2(unpaintedPixels(fresh) == 0, qPrintable(state + QStringLiteral(": unpainted pixels")));
        QVERIFY2(stalePixels(screen, fresh) == 0, qPrintable(state + QStringLiteral(": stale pixels on screen")));
    }

    void typePin(const QString &digits)
    {
        for (const QChar c : digits)
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : m_app.get(), Qt::Key(Qt::Key_0 + c.digitValue()));
    }

    void unlockFromKeyboard()
    {
        QVERIFY(waitFor([this] { return home() && home()->view() == HomeScreen::View::PinEntry; }));
        typePin(QStringLiteral("2468"));
        QVERIFY(waitFor([this] { return chats() != nullptr; }));
        QVERIFY(!security().lockedNotifier().value());
        settle();
    }

private slots:
    void initTestCase()
    {
        m_effects = QApplication::isEffectEnabled(Qt::UI_General);
        QApplication::setEffectEnabled(Qt::UI_General, false);
    }
    void cleanupTestCase()
    {
        QApplication::setEffectEnabled(Qt::UI_General, m_effects);
    }
    void init()
    {
        m_fixture.emplace();
        AppContext &c = F::context();
        m_auth = std::make_shared<ScriptedDeviceAuthentication>();
        m_auth->supported = false;
        m_auth->biometrics = false;
        c.setDeviceAuthentication(m_auth);
        // Without a chosen name the unlocked window shows the welcome page.
        if (QByteArray(QTest::currentTestFunction()) != "welcomePagePaints")
            await(c.identityStore().setDisplayName(QStringLiteral("Mira")));
        F::group(QStringLiteral("g1"), QStringLiteral("Team"), QStringLiteral("Work"));
        F::message(QStringLiteral("g1"), QStringLiteral("peer"), QStringLiteral("lunch at noon"));
        F::unread(QStringLiteral("g1"), 2);
        F::direct(QStringLiteral("ann"), QStringLiteral("Ann"));
        await(security().init(true));
        await(security().setPin(QStringLiteral("2468")));
        security().appLockEnabledNotifier().setValue(true);
        security().lockedNotifier().setValue(true);
        m_key = std::make_unique<NavigatorKey>();
        m_app = std::make_unique<ArdentorsMarskApp>(c, m_key.get());
        m_app->resize(1280, 820);
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_app.get()));
        // The keyboard goes to the active window (under an X server too).
        m_app->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_app.get()));
    }
    void cleanup()
    {
        m_app.reset();
        m_key.reset();
        settle();
        m_fixture.reset();
    }

    // Every change that once left stale or unpainted areas: the PIN pad
    // giving way to the chat list, resizes across the workspace's layouts,
    // the drawer closing and an unread count going away.
    void repaintsEveryArea()
    {
        checkPaint(QStringLiteral("locked"));
        unlockFromKeyboard();
        checkPaint(QStringLiteral("unlocked"));

        m_app->resize(1000, 700);
        settle();
        checkPaint(QStringLiteral("resized-two-pane"));
        m_app->resize(760, 600);
        settle();
        checkPaint(QStringLiteral("resized-narrow"));
        m_app->resize(1280, 820);
        settle();
        checkPaint(QStringLiteral("resized-back"));

        OskelDrawer *drawer = chats()->openDrawer();
        settle();
        checkPaint(QStringLiteral("drawer-open"));
        drawer->close();
        QVERIFY(waitFor([this] { return !m_app->findChild<OskelDrawer *>(); }));
        checkPaint(QStringLiteral("drawer-closed"));

        const auto badge = [this](const QString &id) {
            ChatListModel *model = chats()->listModel();
            return model->index(model->rowOf(id)).data(ChatListModel::BadgeTextRole).toString();
        };
        QCOMPARE(badge(QStringLiteral("g1")), QStringLiteral("2"));
        await(F::context().chatUnreadStore().markChatRead(NormalizedId(QStringLiteral("g1"))));
        QVERIFY(waitFor([&badge] { return badge(QStringLiteral("g1")).isEmpty(); }));
        // The row follows the store at once; the tabs' counts on the next turn.
        settle();
        checkPaint(QStringLiteral("marked-read"));
    }

    // The PIN from the number keys, then a chat opened without the pointer.
    void keyboardOnlyUnlockAndOpen()
    {
        // A wrong digit is taken back with Backspace.
        QVERIFY(waitFor([this] { return home() && home()->view() == HomeScreen::View::PinEntry; }));
        typePin(QStringLiteral("24"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_9, Qt::KeypadModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
        typePin(QStringLiteral("2468"));
        QVERIFY(waitFor([this] { return chats() != nullptr; }));
        settle();

        // Tab reaches the list in one stop; the arrows move, Enter opens.
        for (int i = 0; i < 30 && !qobject_cast<ChatListView *>(QApplication::focusWidget()); ++i) {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : m_app.get(), Qt::Key_Tab);
            settle(2);
        }
        auto *list = qobject_cast<ChatListView *>(QApplication::focusWidget());
        QVERIFY(list);
        QCOMPARE(list, chats()->listView());
        QCOMPARE(list->chatIdAt(list->currentIndex()), chats()->visibleChatIds().first());
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(QApplication::focusWidget(), list);
        QCOMPARE(list->chatIdAt(list->currentIndex()), chats()->visibleChatIds().at(1));
        // The ring is drawn around the current row, not around the list.
        QVERIFY(list->delegate()->ringShown());
        auto *ring = m_app->findChild<FocusRing *>();
        QVERIFY(ring && (!ring->isVisible() || ring->target() != list));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        settle();
        QCOMPARE(chats()->selectedChatId(), std::optional<QString>(chats()->visibleChatIds().at(1)));
        QVERIFY(chats()->workspace()->selectedThread());
        checkPaint(QStringLiteral("opened-from-keyboard"));

        // Tab moves on from the list (one stop) into the conversation.
        QWidget *before = QApplication::focusWidget();
        QTest::keyClick(before, Qt::Key_Tab);
        settle(2);
        QVERIFY(!qobject_cast<ChatListView *>(QApplication::focusWidget()));
    }

    // Tab follows the reading order: rail, header buttons, search, category
    // tabs, the list, then the right-hand pane.
    void tabOrderFollowsReading()
    {
        unlockFromKeyboard();
        QStringList order;
        for (int i = 0; i < 16; ++i) {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : m_app.get(), Qt::Key_Tab);
            settle(2);
            order << focusName();
        }
        const auto at = [&order](const QString &name) { return order.indexOf(name); };
        QVERIFY2(at(QStringLiteral("Conversations")) >= 0, qPrintable(order.join(u'|')));
        QVERIFY2(at(QStringLiteral("chat-list-options")) > at(QStringLiteral("Conversations")), qPrintable(order.join(u'|')));
        QVERIFY2(at(QStringLiteral("chat-list-compose")) > at(QStringLiteral("chat-list-options")), qPrintable(order.join(u'|')));
        QVERIFY2(at(QStringLiteral("chat-list-search")) > at(QStringLiteral("chat-list-compose")), qPrintable(order.join(u'|')));
        QVERIFY2(at(QStringLiteral("chat-category-filter-All")) > at(QStringLiteral("chat-list-search")), qPrintable(order.join(u'|')));
        const qsizetype firstRow = std::find_if(order.cbegin(), order.cend(), [](const QString &n) { return n.startsWith(QStringLiteral("desktop-chat-")); }) - order.cbegin();
        QVERIFY2(firstRow > at(QStringLiteral("chat-category-filter-All")) && firstRow < order.size(), qPrintable(order.join(u'|')));
        QCOMPARE(order.count(order.at(firstRow)), 1);
        QVERIFY2(at(QStringLiteral("desktop-welcome-start")) > firstRow, qPrintable(order.join(u'|')));
        // No stop on an area that holds controls.
        for (const QString &name : order)
            QVERIFY2(!name.contains(QStringLiteral("scroll")), qPrintable(order.join(u'|')));
    }

    // Escape clears the search and leaves it; Down goes into the results.
    void searchFieldKeys()
    {
        unlockFromKeyboard();
        QLineEdit *search = chats()->searchField();
        search->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(search, QStringLiteral("tea"));
        QVERIFY(waitFor([this] { return chats()->visibleChatIds() == QStringList{QStringLiteral("g1")}; }));
        QTest::keyClick(search, Qt::Key_Down);
        QCOMPARE(QApplication::focusWidget(), chats()->listView());
        QCOMPARE(chats()->listView()->chatIdAt(chats()->listView()->currentIndex()), QStringLiteral("g1"));

        search->setFocus(Qt::TabFocusReason);
        settle();
        QVERIFY(chats()->filterState().searchActive);
        QTest::keyClick(search, Qt::Key_Escape);
        settle();
        QVERIFY(search->text().isEmpty());
        QVERIFY(!chats()->filterState().searchActive);
        QVERIFY(chats()->filterState().searchQuery.isEmpty());
        QVERIFY(!search->hasFocus());
        QCOMPARE(chats()->visibleChatIds().size(), 2);
    }

    // The start-up splash gives way to the root: nothing of it stays behind
    // the panes, before or after the unlock.
    void splashGivesWayToTheRoot()
    {
        m_app.reset();
        NavigatorKey *key = m_key.get();
        OskelBootstrapApp boot(F::context(), [] { return std::vector<BootstrapStep>{}; },
                               [key] { return new ArdentorsMarskApp(F::context(), key); });
        boot.resize(1280, 820);
        boot.show();
        QVERIFY(QTest::qWaitForWindowExposed(&boot));
        boot.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&boot));
        checkPaint(boot, QStringLiteral("splash"));
        for (int i = 0; i < 100 && boot.phase() == OskelBootstrapApp::Phase::Running; ++i) {
            m_fixture->clock.advance(50);
            settle(2);
        }
        QVERIFY(boot.root());
        QVERIFY(waitFor([&boot] { return boot.findChild<HomeScreen *>() != nullptr; }));
        checkPaint(boot, QStringLiteral("after-splash-locked"));
        QVERIFY(waitFor([&boot] {
            auto *home = boot.findChild<HomeScreen *>();
            return home && home->view() == HomeScreen::View::PinEntry;
        }));
        typePin(QStringLiteral("2468"));
        QVERIFY(waitFor([&boot] { return boot.findChild<MyChatsScreen *>() != nullptr; }));
        checkPaint(boot, QStringLiteral("after-splash-unlocked"));
    }

    void welcomePagePaints()
    {
        QVERIFY(waitFor([this] { return home() && home()->view() == HomeScreen::View::PinEntry; }));
        typePin(QStringLiteral("2468"));
        QVERIFY(waitFor([this] { return home()->view() == HomeScreen::View::Welcome; }));
        checkPaint(QStringLiteral("welcome"));
        m_app->resize(700, 600);
        settle();
        checkPaint(QStringLiteral("welcome-resized"));
    }

    // The PIN screen fits the smallest window: the last row of keys and
    // "Forgot PIN?" are on screen without scrolling.
    void pinScreenFitsSmallestWindow()
    {
        m_app->resize(620, 560);
        QVERIFY(waitFor([this] { return home() && home()->view() == HomeScreen::View::PinEntry; }));
        settle();
        for (const char *key : {"pin-key-0", "pin-key-backspace", "pin-forgot-button"}) {
            auto *w = m_app->findChild<QWidget *>(QString::fromLatin1(key));
            QVERIFY(w && w->isVisible());
            const QRect inWindow(w->mapTo(m_app.get(), QPoint(0, 0)), w->size());
            QVERIFY2(QRect(QPoint(0, 0), m_app->size()).contains(inWindow), key);
            QVERIFY2(w->visibleRegion().boundingRect() == w->rect(), key);
        }
        checkPaint(QStringLiteral("pin-smallest"));
    }
};

QTEST_MAIN(TstRootWindow)
#include "tst_root_window.moc"
