#include "support/test_support.h"

#include "platform/recording_screen_capture_protection.h"

#include <QWidget>

using TestSupport::await;
using TestSupport::drainEvents;

class TstScreenCaptureProtection : public QObject
{
    Q_OBJECT

private slots:
    // A Linux desktop has no way to keep a window out of captures: every
    // request fails with the code callers recognise and carry on after.
    void linuxRefusesEveryRequest_data()
    {
        QTest::addColumn<bool>("excluded");
        QTest::newRow("on") << true;
        QTest::newRow("off") << false;
    }
    void linuxRefusesEveryRequest()
    {
        QFETCH(bool, excluded);
        QWidget window;
        const auto protection = ScreenCaptureProtection::platform();
        std::optional<QString> code;
        try {
            await(protection->setExcludedFromCapture(&window, excluded));
        } catch (const OskelError &error) {
            code = error.code();
        }
        QCOMPARE(code, std::optional<QString>(QStringLiteral("unsupported")));
    }

    // The recording one keeps every request (the window and on or off, also
    // those it fails) and answers as told.
    void recordsEachRequestAndAnswersAsTold()
    {
        RecordingScreenCaptureProtection protection;
        QWidget window;
        QList<bool> told;
        protection.onRequest = [&told, &window](QWidget *w, bool excluded) {
            QCOMPARE(w, &window);
            told.append(excluded);
        };
        QCOMPARE(protection.lastExcluded(), std::optional<bool>());
        await(protection.setExcludedFromCapture(&window, true));
        protection.fails = true;
        QCOMPARE(TestSupport::stateFailure(protection.setExcludedFromCapture(&window, false)),
                 QStringLiteral("Screen capture protection failed."));
        protection.fails = false;
        await(protection.setExcludedFromCapture(&window, true));

        QCOMPARE(protection.exclusions(), (QList<bool>{true, false, true}));
        QCOMPARE(told, protection.exclusions());
        QCOMPARE(protection.lastExcluded(), std::optional<bool>(true));
        QCOMPARE(protection.requests().first().window.data(), &window);
    }

    // Held answers wait for release(); each keeps the answer told when it
    // was asked, and none touches the protection once it is gone.
    void heldAnswersWaitForRelease()
    {
        auto protection = std::make_unique<RecordingScreenCaptureProtection>();
        protection->holdAnswers = true;
        bool firstDone = false;
        bool secondFailed = false;
        auto first = [](RecordingScreenCaptureProtection *p, bool *done) -> QCoro::Task<void> {
            co_await p->setExcludedFromCapture(nullptr, true);
            *done = true;
        }(protection.get(), &firstDone);
        protection->fails = true;
        auto second = [](RecordingScreenCaptureProtection *p, bool *failed) -> QCoro::Task<void> {
            try {
                co_await p->setExcludedFromCapture(nullptr, false);
            } catch (const StateError &) {
                *failed = true;
            }
        }(protection.get(), &secondFailed);
        drainEvents();
        QCOMPARE(protection->waiting(), 2);
        QVERIFY(!firstDone);

        protection->fails = false;
        protection->release();
        protection.reset();
        await(std::move(first));
        await(std::move(second));
        QVERIFY(firstDone);
        QVERIFY(secondFailed);
    }
};

QTEST_MAIN(TstScreenCaptureProtection)
#include "tst_screen_capture_protection.moc"
