/*
 * Builds the real conversation screen in several window layouts and composer states, checks its
 * geometry or state, and saves a picture of it for a person to look at. Before each data row a new
 * fixture is made, holding one direct chat with two messages, and that chat's id ties together the
 * stored messages, the screen parameters and the route. Both tests take their services from the
 * screen factory, replace the capture protection and the helper check, let queued events run so
 * that the screen can settle, and then grab the widget. The row's tag or mode names the PNG, so
 * later runs overwrite earlier pictures.
 */
#include "support/chat_list_fixture.h"
#include "support/ui_frame_fixture.h"

#include "screens/conversation/gated_secure_store.h"

#include "main/screen_factory.h"
#include "platform/screen_capture_protection.h"
#include "screens/conversation/thread_body.h"
#include "screens/conversation/thread_composer.h"
#include "screens/conversation/thread_screen.h"
#include "state/stand_ins/chat_appearance_store.h"

#include <QDir>
#include <QLinearGradient>
#include <QPlainTextEdit>
#include <QPainter>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

using TestSupport::drainEvents;

namespace {

using F = ChatListFixture;

// Completes at once without touching the widget, so showing a screen in a test changes no capture
// setting of a real window.
class QuietProtection : public ScreenCaptureProtection
{
public:
    QCoro::Task<void> setExcludedFromCapture(QWidget *, bool) override { co_return; }
};

} // namespace

// The conversation as a page, as a card over a wide window and embedded in
// the workspace pane on either side of 840 px, with and without a
// wallpaper, written to PNG (OSKEL_RENDER_DIR, else the working directory's
// "thread_screen_render") to be looked at.
class TstThreadScreenRender : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before every data row, so a wallpaper or a sent message from one row is
    // not seen by the next.
    void init()
    {
        m_fixture.emplace();
        TestSupport::await(F::context().identityStore().setDisplayName(QStringLiteral("Mira")));
        m_chat = F::direct(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("Work"));
        F::message(m_chat, QStringLiteral("ann"), QStringLiteral("Are we still on for lunch?"));
        F::message(m_chat, QStringLiteral("ann"), QStringLiteral("\U0001F600"));
    }
    void cleanup()
    {
        // Events still queued by the widgets of the finished row run while the fixture exists;
        // resetting it first would leave them working on destroyed state.
        drainEvents();
        m_fixture.reset();
    }

    void renders_data()
    {
        QTest::addColumn<QString>("form");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("wallpaper");
        // Two wallpaper settings times four forms give eight rows. The suffix keeps the tags
        // distinct, as in "card" and "card-wallpaper", which matters because each tag becomes a
        // file name.
        for (const bool wallpaper : {false, true}) {
            const char *suffix = wallpaper ? "-wallpaper" : "";
            QTest::addRow("page%s", suffix) << QStringLiteral("page") << 420 << wallpaper;
            QTest::addRow("card%s", suffix) << QStringLiteral("card") << 1280 << wallpaper;
            QTest::addRow("embedded-839%s", suffix) << QStringLiteral("embedded") << 839 << wallpaper;
            QTest::addRow("embedded-840%s", suffix) << QStringLiteral("embedded") << 840 << wallpaper;
        }
    }
    void renders()
    {
        QFETCH(QString, form);
        QFETCH(int, width);
        QFETCH(bool, wallpaper);
        // Declared outside the branch below because the directory is deleted with this object, and
        // the wallpaper file must still exist when the screen loads it later.
        QTemporaryDir tmp;
        if (wallpaper) {
            const QString path = tmp.filePath(QStringLiteral("wallpaper.png"));
            QImage image(640, 480, QImage::Format_RGB32);
            QPainter painter(&image);
            QLinearGradient gradient(0, 0, 640, 480);
            gradient.setColorAt(0, QColor(0xf2, 0xa6, 0x5a));
            gradient.setColorAt(1, QColor(0x3a, 0x6e, 0xa5));
            painter.fillRect(image.rect(), gradient);
            // Drawing has to be finished before the image is written to disk.
            painter.end();
            QVERIFY(image.save(path));
            // The path is stored with spaces around it, so the wallpaper appears in the picture
            // only if they are trimmed on the way to the file. The numbers are a brightness of 0.6
            // and a blur of 4; the two empty values leave the chat without a tone.
            F::context().chatAppearanceStore().setForTests(
                m_chat, ChatAppearance({QStringLiteral("  ") + path + QStringLiteral(" "), 0.6, 4.0, {}, {}}));
        }

        ThreadScreenParams params;
        params.chatId = m_chat;
        params.title = QStringLiteral("Ann");
        params.contactId = QStringLiteral("ann");
        params.embedded = form == QLatin1String("embedded");
        ThreadScreenServices services = ScreenFactory(F::context()).threadScreenServices();
        // The services hold a plain pointer to this member, which outlives the screens because
        // they are destroyed when the test function returns.
        services.captureProtection = &m_protection;
        services.helperConfigured = [] { return false; };
        // Captures copies, since the navigator or the card may call it after this statement. Each
        // call makes a new screen that the receiver has to own.
        const auto builder = [services, params] { return new ThreadScreen(services, params); };

        // Points at the widget to be grabbed: the screen itself when embedded, otherwise the whole
        // frame around it. It owns nothing.
        QWidget *shown = nullptr;
        std::unique_ptr<QWidget> owned;
        std::optional<UiTest::Frame> frame;
        if (form == QLatin1String("embedded")) {
            // The embedded form needs no navigator, so the screen is shown as its own top-level
            // widget and gets exactly the row's width, 839 or 840.
            owned.reset(builder());
            owned->resize(width, 720);
            owned->show();
            shown = owned.get();
        } else {
            frame.emplace(QSize(width, 800));
            // A page is pushed as a route, while a card is presented with a width of 760.
            // Presenting returns a task with a result, which the small coroutine awaits and
            // discards. It takes the task by value, so the task lives in the coroutine's own frame
            // and the test can go on while the card is open.
            if (form == QLatin1String("page"))
                frame->navigator->push(Route{QStringLiteral("/thread/") + m_chat, builder});
            else
                Async::startLogged([](QCoro::Task<QVariant> t) -> QCoro::Task<void> { co_await std::move(t); }(
                                       pushOrPresentDesktopCard(frame->page(), builder, 760,
                                                                RouteSettings{QStringLiteral("/thread/") + m_chat, {}})),
                                   QStringLiteral("test"), QStringLiteral("card"));
            shown = &*frame;
        }
        // The first drain lets the screen queue its decoding job, as waiting on the pool covers
        // only jobs already started or queued. The second drain delivers the decoded image to the
        // screen.
        drainEvents(10);
        // The wallpaper is decoded off the event loop.
        QThreadPool::globalInstance()->waitForDone();
        drainEvents(10);
        // findChild looks at descendants only, so in the embedded form, where the shown widget is
        // the screen, it finds nothing and the cast below is needed.
        auto *screen = shown->findChild<ThreadScreen *>();
        if (!screen)
            screen = qobject_cast<ThreadScreen *>(shown);
        QVERIFY(screen);
        QVERIFY(screen->isVisible());
        // The expected width is computed from the body's actual width, so the check holds for any
        // form without a fixed pixel number per row.
        const int expected = ThreadBody::contentWidth(screen->body().width(), params.embedded);
        QCOMPARE(screen->body().content()->width(), expected);
        if (form == QLatin1String("card"))
            QVERIFY(screen->width() <= 760);

        // mkpath also succeeds when the directory already exists, so repeated runs can share it.
        const QString dir = qEnvironmentVariable("OSKEL_RENDER_DIR", QDir::current().filePath(QStringLiteral("thread_screen_render")));
        QVERIFY(QDir().mkpath(dir));
        const QString name = QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".png");
        QVERIFY(shown->grab().save(QDir(dir).filePath(name)));
    }

    // The composer in each of its forms: empty (the microphone), a reply
    // under way, an edit, the draft failure row and a send waiting.
    void composerModes_data()
    {
        // Each mode is both the branch selector and part of the file name, as in
        // "composer-busy.png". "plain" matches no branch, which leaves the field empty.
        QTest::addColumn<QString>("mode");
        for (const char *mode : {"plain", "reply", "editing", "failure", "busy"})
            QTest::newRow(mode) << QString::fromLatin1(mode);
    }
    void composerModes()
    {
        QFETCH(QString, mode);
        // The wrapper passes through to the fixture's store but can fail reads or hold work back.
        // It is installed, and failReads set, before the screen exists, because the failure branch
        // does nothing further to cause the draft failure.
        auto secure = std::make_shared<GatedSecureStore>(m_fixture->secure.store);
        TestSupport::installSecureStore(secure);
        secure->failReads = mode == QLatin1String("failure");
        MessageStore &store = F::context().messageStore();
        // Using the user's own id as the sender makes this an own message, which the editing mode
        // can then take as its target.
        const QString own = F::context().identityStore().publicId();
        const ChatMessagePtr sent = TestSupport::await(store.addMessage(m_chat, own, QStringLiteral("See you at the corner cafe")));
        TestSupport::await(store.markSubmitted(m_chat, sent->id(), Timestamp::now()));

        UiTest::Frame frame(QSize(420, 800));
        ThreadScreenParams params;
        params.chatId = m_chat;
        params.title = QStringLiteral("Ann");
        params.contactId = QStringLiteral("ann");
        ThreadScreenServices services = ScreenFactory(F::context()).threadScreenServices();
        services.captureProtection = &m_protection;
        services.helperConfigured = [] { return true; };
        frame.navigator->push(Route{QStringLiteral("/thread/") + m_chat, [services, params] { return new ThreadScreen(services, params); }});
        drainEvents(10);
        auto *screen = frame.findChild<ThreadScreen *>();
        QVERIFY(screen);
        ThreadComposer &composer = screen->composer();
        QPlainTextEdit *field = composer.textField();
        if (mode == QLatin1String("reply")) {
            // A long quote takes two lines and ends in an ellipsis; the field
            // grows with its lines.
            const ChatMessagePtr quoted = TestSupport::await(store.addMessage(
                m_chat, QStringLiteral("ann"),
                QStringLiteral("The place on the corner has a new menu, and they keep a table by the window for us "
                               "if we tell them before noon, so let me know soon")));
            composer.startReplyDraft(quoted);
            QTest::keyClicks(field, QStringLiteral("Yes!"));
            // Shift+Return adds a line break, giving a two-line reply; Return alone would send, as
            // the busy mode does.
            QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
            QTest::keyClicks(field, QStringLiteral("Twelve thirty"));
        } else if (mode == QLatin1String("editing")) {
            // Text is typed before the edit begins, so the edit starts over an unsent draft. The
            // message is then fetched again by id to get the store's entry after it was marked
            // submitted.
            QTest::keyClicks(field, QStringLiteral("kept aside"));
            composer.startEdit(store.getMessage(m_chat, sent->id()));
            QVERIFY(composer.editTarget());
        } else if (mode == QLatin1String("failure")) {
            QVERIFY(composer.hasDraftFailure());
        } else if (mode == QLatin1String("busy")) {
            // Events are drained before the gate is set, so store work started by typing can pass
            // freely. Only then does Return start a send, which is held at the gate and keeps the
            // composer busy for the picture.
            QTest::keyClicks(field, QStringLiteral("On my way"));
            drainEvents();
            secure->gate.emplace();
            QTest::keyClick(field, Qt::Key_Return);
            drainEvents();
            QVERIFY(composer.isBusy());
        }
        drainEvents(10);

        const QString dir = qEnvironmentVariable("OSKEL_RENDER_DIR", QDir::current().filePath(QStringLiteral("thread_screen_render")));
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(frame.grab().save(QDir(dir).filePath(QStringLiteral("composer-%1.png").arg(mode))));
        // The held send is let go and drained while the screen still exists, and only then is the
        // fixture's own store put back.
        secure->release();
        drainEvents(10);
        TestSupport::installSecureStore(m_fixture->secure.store);
    }

private:
    // Optional so that init and cleanup can build and destroy it around each row.
    std::optional<ChatListFixture> m_fixture;
    QuietProtection m_protection;
    QString m_chat;
};

// Widgets need a full QApplication, which this macro creates.
QTEST_MAIN(TstThreadScreenRender)
#include "tst_thread_screen_render.moc"
