/*
 * Checks how a connection phase becomes the banner's text, icon, button and spoken message, and
 * how the banner carries a refresh from press to end. A test sets up a phase notifier, a frame and
 * a banner on the frame's page, then drives the banner through the notifier and through a refresh
 * that waits on a completer. The order is start, drain events, complete, drain again, as the
 * completer does not exist until the refresh function has run. Results are read from child
 * widgets, found by object name, and from signal spies on the frame's layer or the banner.
 */
#include "support/ui_frame_fixture.h"

#include "widgets/conversation_connection_banner.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

using TestSupport::drainEvents;
using UiTest::Frame;

namespace {

// Filled by announcements() from its signal spy. It is global, so init() has to empty it before
// each test.
QStringList announced;

// A refresh the test answers by hand.
struct ManualRefresh
{
    int calls = 0;
    // Empty until the function has run once, so complete() may be called on it only after a
    // refresh was started.
    std::optional<Completer<void>> pending;

    ConversationConnectionBanner::RefreshFunction function()
    {
        return [this]() -> QCoro::Task<void> {
            ++calls;
            // Each run gets a new completer; one that a former run has completed could not hold
            // this run open.
            pending.emplace();
            // The future sits in the coroutine's own frame, and nothing captured is used after the
            // wait, so the run can end even when the banner that was given the lambda is gone.
            SharedFuture<void> wait = pending->future();
            co_await wait;
        };
    }
};

} // namespace

class TstConnectionBanner : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QApplication::setEffectEnabled(Qt::UI_General, false);
        announced.clear();
    }

    void phases_data()
    {
        QTest::addColumn<ConversationConnectionPhase>("phase");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<bool>("trouble");
        // Empty text stands for a phase without a look; icon and trouble are then not compared.
        QTest::newRow("inactive") << ConversationConnectionPhase::inactive << QString() << QString() << false;
        QTest::newRow("connecting") << ConversationConnectionPhase::connecting << QStringLiteral("Connecting\u2026")
                                    << QStringLiteral("sync") << false;
        QTest::newRow("connected") << ConversationConnectionPhase::connected << QStringLiteral("Connected")
                                   << QStringLiteral("cloud_done") << false;
        QTest::newRow("reconnecting") << ConversationConnectionPhase::reconnecting << QStringLiteral("Reconnecting\u2026")
                                      << QStringLiteral("sync") << false;
        QTest::newRow("interrupted") << ConversationConnectionPhase::interrupted << QStringLiteral("Connection interrupted")
                                     << QStringLiteral("cloud_off") << true;
        QTest::newRow("needs attention") << ConversationConnectionPhase::needsAttention
                                         << QStringLiteral("Connection needs attention") << QStringLiteral("cloud_off") << true;
    }
    void phases()
    {
        QFETCH(ConversationConnectionPhase, phase);
        QFETCH(QString, text);
        QFETCH(QString, icon);
        QFETCH(bool, trouble);
        const auto look = conversationBannerLook(phase);
        QCOMPARE(look.has_value(), !text.isEmpty());
        if (look) {
            QCOMPARE(look->text, text);
            QCOMPARE(look->icon, icon);
            QCOMPARE(look->trouble, trouble);
        }
        // The notifier holds the phase before the banner is built and does not change afterwards,
        // so the banner has to take the value it finds.
        ValueNotifier<ConversationConnectionPhase> notifier(phase);
        Frame frame(QSize(600, 300));
        ManualRefresh refresh;
        auto *banner = new ConversationConnectionBanner(notifier, refresh.function(), frame.page());
        banner->show();
        QCOMPARE(banner->text(), text);
        QCOMPARE(banner->sizeHint().isEmpty(), text.isEmpty());
        // The button must exist in each phase, hidden rather than absent, since its visibility is
        // read for inactive too.
        auto *button = banner->findChild<QPushButton *>(QStringLiteral("conversation-connection-refresh"));
        QCOMPARE(button->isVisible(), !text.isEmpty());
    }

    // A failed refresh says so once and gives the button back; while it
    // runs the button is replaced and a second press does nothing.
    void failedRefresh()
    {
        ValueNotifier<ConversationConnectionPhase> phase(ConversationConnectionPhase::interrupted);
        Frame frame(QSize(600, 300));
        int calls = 0;
        std::optional<Completer<void>> pending;
        auto *banner = new ConversationConnectionBanner(
            phase,
            [&]() -> QCoro::Task<void> {
                ++calls;
                pending.emplace();
                SharedFuture<void> wait = pending->future();
                co_await wait;
                throw StateError(QStringLiteral("Relay unavailable."));
            },
            frame.page());
        banner->show();
        QSignalSpy snacks(frame.layer, &ModalLayer::snackBarShown);
        auto *button = banner->findChild<QPushButton *>(QStringLiteral("conversation-connection-refresh"));
        auto *progress = banner->findChild<QWidget *>(QStringLiteral("conversation-connection-progress"));
        QVERIFY(!progress->isVisible());
        QTest::mouseClick(button, Qt::LeftButton);
        drainEvents();
        QVERIFY(banner->isRefreshing());
        QVERIFY(!button->isVisible());
        QVERIFY(progress->isVisible());
        // The button is hidden by now, so refresh() is called directly: the guard against a second
        // run has to cover this path too, and calls stays 1.
        Async::startLogged(banner->refresh(), QStringLiteral("Test"), QStringLiteral("refresh"));
        drainEvents();
        QCOMPARE(calls, 1);

        // Inactive shows nothing, also while the refresh runs.
        phase.setValue(ConversationConnectionPhase::inactive);
        QCOMPARE(banner->sizeHint(), QSize(0, 0));
        QVERIFY(!progress->isVisible());
        // Back to a phase with text, as the button is hidden while inactive and the last checks
        // expect it to be shown.
        phase.setValue(ConversationConnectionPhase::needsAttention);

        pending->complete();
        drainEvents();
        QCOMPARE(snacks.count(), 1);
        // The snack bar shows a fixed sentence and not the text of the thrown error.
        QCOMPARE(frame.layer->snackBarText(), QStringLiteral("Could not refresh messages. Please try again."));
        QVERIFY(!banner->isRefreshing());
        QVERIFY(button->isVisible());
        QVERIFY(!progress->isVisible());
    }

    void successfulRefreshIsSilent()
    {
        ValueNotifier<ConversationConnectionPhase> phase(ConversationConnectionPhase::connected);
        Frame frame(QSize(600, 300));
        ManualRefresh refresh;
        auto *banner = new ConversationConnectionBanner(phase, refresh.function(), frame.page());
        banner->show();
        QSignalSpy snacks(frame.layer, &ModalLayer::snackBarShown);
        Async::startLogged(banner->refresh(), QStringLiteral("Test"), QStringLiteral("refresh"));
        drainEvents();
        refresh.pending->complete();
        drainEvents();
        QCOMPARE(snacks.count(), 0);
        QVERIFY(!banner->isRefreshing());
        // A banner gone before its refresh ends neither shows nor touches anything.
        Async::startLogged(banner->refresh(), QStringLiteral("Test"), QStringLiteral("refresh"));
        drainEvents();
        // The completer belongs to the test and the spy watches the frame's layer, so both still
        // work without the banner.
        delete banner;
        refresh.pending->complete();
        drainEvents();
        QCOMPARE(snacks.count(), 0);
    }

    // Each change of text is announced, except the one to connected.
    void announcements()
    {
        ValueNotifier<ConversationConnectionPhase> phase(ConversationConnectionPhase::connecting);
        Frame frame(QSize(600, 300));
        ManualRefresh refresh;
        auto *banner = new ConversationConnectionBanner(phase, refresh.function(), frame.page());
        banner->show();
        // The spy starts after show(), so the initial Connecting text is not part of the list.
        QSignalSpy spoken(banner, &ConversationConnectionBanner::announced);
        phase.setValue(ConversationConnectionPhase::connected);
        phase.setValue(ConversationConnectionPhase::interrupted);
        phase.setValue(ConversationConnectionPhase::needsAttention);
        // Inactive has no text and adds no announcement either: five changes give three entries.
        phase.setValue(ConversationConnectionPhase::inactive);
        phase.setValue(ConversationConnectionPhase::reconnecting);
        for (const QList<QVariant> &args : spoken)
            announced << args.first().toString();
        QCOMPARE(announced, (QStringList{QStringLiteral("Connection interrupted"), QStringLiteral("Connection needs attention"),
                                         QStringLiteral("Reconnecting\u2026")}));
        auto *label = banner->findChild<QLabel *>(QStringLiteral("conversation-connection-text"));
        QCOMPARE(label->text(), QStringLiteral("Reconnecting\u2026"));
    }
};

QTEST_MAIN(TstConnectionBanner)
#include "tst_connection_banner.moc"
