#include "support/chat_list_fixture.h"
#include "support/ui_frame_fixture.h"

#include "main/screen_factory.h"
#include "platform/screen_capture_protection.h"
#include "screens/conversation/thread_body.h"
#include "screens/conversation/thread_screen.h"
#include "state/stand_ins/chat_appearance_store.h"

#include <QDir>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

using TestSupport::drainEvents;

namespace {

using F = ChatListFixture;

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
        drainEvents();
        m_fixture.reset();
    }

    void renders_data()
    {
        QTest::addColumn<QString>("form");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("wallpaper");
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
        QTemporaryDir tmp;
        if (wallpaper) {
            const QString path = tmp.filePath(QStringLiteral("wallpaper.png"));
            QImage image(640, 480, QImage::Format_RGB32);
            QPainter painter(&image);
            QLinearGradient gradient(0, 0, 640, 480);
            gradient.setColorAt(0, QColor(0xf2, 0xa6, 0x5a));
            gradient.setColorAt(1, QColor(0x3a, 0x6e, 0xa5));
            painter.fillRect(image.rect(), gradient);
            painter.end();
            QVERIFY(image.save(path));
            F::context().chatAppearanceStore().setForTests(
                m_chat, ChatAppearance({QStringLiteral("  ") + path + QStringLiteral(" "), 0.6, 4.0, {}, {}}));
        }

        ThreadScreenParams params;
        params.chatId = m_chat;
        params.title = QStringLiteral("Ann");
        params.contactId = QStringLiteral("ann");
        params.embedded = form == QLatin1String("embedded");
        ThreadScreenServices services = ScreenFactory(F::context()).threadScreenServices();
        services.captureProtection = &m_protection;
        services.helperConfigured = [] { return false; };
        const auto builder = [services, params] { return new ThreadScreen(services, params); };

        QWidget *shown = nullptr;
        std::unique_ptr<QWidget> owned;
        std::optional<UiTest::Frame> frame;
        if (form == QLatin1String("embedded")) {
            owned.reset(builder());
            owned->resize(width, 720);
            owned->show();
            shown = owned.get();
        } else {
            frame.emplace(QSize(width, 800));
            if (form == QLatin1String("page"))
                frame->navigator->push(Route{QStringLiteral("/thread/") + m_chat, builder});
            else
                Async::startLogged([](QCoro::Task<QVariant> t) -> QCoro::Task<void> { co_await std::move(t); }(
                                       pushOrPresentDesktopCard(frame->page(), builder, 760,
                                                                RouteSettings{QStringLiteral("/thread/") + m_chat, {}})),
                                   QStringLiteral("test"), QStringLiteral("card"));
            shown = &*frame;
        }
        drainEvents(10);
        // The wallpaper is decoded off the event loop.
        QThreadPool::globalInstance()->waitForDone();
        drainEvents(10);
        auto *screen = shown->findChild<ThreadScreen *>();
        if (!screen)
            screen = qobject_cast<ThreadScreen *>(shown);
        QVERIFY(screen);
        QVERIFY(screen->isVisible());
        const int expected = ThreadBody::contentWidth(screen->body().width(), params.embedded);
        QCOMPARE(screen->body().content()->width(), expected);
        if (form == QLatin1String("card"))
            QVERIFY(screen->width() <= 760);

        const QString dir = qEnvironmentVariable("OSKEL_RENDER_DIR", QDir::current().filePath(QStringLiteral("thread_screen_render")));
        QVERIFY(QDir().mkpath(dir));
        const QString name = QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".png");
        QVERIFY(shown->grab().save(QDir(dir).filePath(name)));
    }

private:
    std::optional<ChatListFixture> m_fixture;
    QuietProtection m_protection;
    QString m_chat;
};

QTEST_MAIN(TstThreadScreenRender)
#include "tst_thread_screen_render.moc"
