/*
 * Plays the caller of the photo review sheet: a fake sender records each photo handed to it and
 * holds it open until the test completes or fails it. This lets a test stop in the middle of a
 * pass and look at the texts, the locked controls and the number of calls so far. The result is an
 * optional count, and the tests keep apart an empty result, zero and a positive number of added
 * photos. The sheet has to be driven in order: open it, drain events, click, settle the photo in
 * flight, then await the result.
 */
#include "support/ui_frame_fixture.h"

#include "core/async/completer.h"
#include "platform/app_lifecycle.h"
#include "widgets/caption_field.h"
#include "widgets/photo_batch_review_sheet.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <stdexcept>

using TestSupport::drainEvents;
using UiTest::Frame;

namespace {

// The caller's onSend, completed or failed by the test one photo at a time.
struct FakeSender
{
    // One photo handed over by the sheet, with the completer that ends its send.
    struct Call
    {
        QString id;
        QString caption;
        Completer<void> done;
    };
    // In order of sending, retries included, so an index here is a call number and not a photo
    // number. The shared pointers let the list and a waiting coroutine both hold the same call.
    QList<std::shared_ptr<Call>> calls;

    PhotoBatchReviewSheet::SendFunction function()
    {
        // The captured pointer lives in the lambda and not in the coroutine frame, so it is used
        // only before the first co_await. The item and the caption are taken by value and stay
        // valid in the frame while the send waits.
        return [this](PhotoBatchReviewItem item, QString caption) -> QCoro::Task<void> {
            auto call = std::make_shared<Call>(Call{item.id, caption, {}});
            calls.append(call);
            co_await call->done.future();
        };
    }
    void succeed(int index)
    {
        // Completing lets the waiting send finish; draining events then gives the sheet the chance
        // to hand over its next photo, so callers can check the call count right away.
        calls.at(index)->done.complete();
        drainEvents();
    }
    void fail(int index)
    {
        // The exception comes out of the co_await in the sender's coroutine, so the sheet sees a
        // send that throws.
        calls.at(index)->done.completeError(std::make_exception_ptr(std::runtime_error("offline")));
        drainEvents();
    }
    QStringList ids() const
    {
        QStringList list;
        for (const auto &call : calls)
            list.append(call->id);
        return list;
    }
};

// Photo ids start at p1 while call indexes start at 0: in an untouched pass, call 0 carries p1.
QList<PhotoBatchReviewItem> photos(int count)
{
    QList<PhotoBatchReviewItem> items;
    for (int i = 1; i <= count; ++i)
        items.append({QStringLiteral("p%1").arg(i), QStringLiteral("photo%1.jpg").arg(i), {}});
    return items;
}

// Opens a sheet over a fresh frame and keeps everything it needs alive. Members are built in the
// order they are declared, and the call that fills the result uses the frame, the lifecycle and
// the sender, so those three have to stay above it.
struct Shown
{
    Frame frame{QSize(700, 900)};
    AppLifecycle lifecycle;
    FakeSender sender;
    QCoro::Task<std::optional<int>> result;
    PhotoBatchReviewSheet *sheet = nullptr;

    explicit Shown(int count)
        : result(PhotoBatchReviewSheet::show(frame.page(), photos(count), sender.function(), new QWidget, &lifecycle))
    {
        // The sheet is looked up only after events have run, when it has been put into the frame.
        drainEvents();
        sheet = frame.findChild<PhotoBatchReviewSheet *>();
    }
    void clickSend() { sheet->findChild<QPushButton *>(QStringLiteral("send-photo-batch"))->click(); drainEvents(); }
    void clickCancelOrStop() { sheet->findChild<QPushButton *>(QStringLiteral("photo-batch-cancel-or-stop"))->click(); drainEvents(); }
    // The sheet is the only layer these tests open, so an empty stack means that it has gone.
    bool closed() { return frame.layer->layerCount() == 0; }
};

} // namespace

class TstPhotoBatchReviewSheet : public QObject
{
    Q_OBJECT

private slots:
    void onePhotoClosesWithOne()
    {
        Shown shown(1);
        QCOMPARE(shown.sheet->titleText(), QStringLiteral("Review photos (1)"));
        QCOMPARE(shown.sheet->summaryText(), QStringLiteral("Add a caption to each photo. They will appear in this order."));
        QCOMPARE(shown.sheet->sendButtonText(), QStringLiteral("Send 1 photo"));
        shown.clickSend();
        QCOMPARE(shown.sheet->sendButtonText(), QStringLiteral("Adding photos\u2026"));
        QCOMPARE(shown.sheet->cancelOrStopText(), QStringLiteral("Stop adding photos"));
        shown.sender.succeed(0);
        // The task is moved out of the fixture, so its result can be awaited only once per test.
        QCOMPARE(TestSupport::await(std::move(shown.result)), std::optional<int>(1));
    }

    void secondOfThreeFails()
    {
        Shown shown(3);
        QCOMPARE(shown.sheet->sendButtonText(), QStringLiteral("Send 3 photos"));
        shown.clickSend();
        shown.sender.succeed(0);
        // Photos go out one at a time: the second call appears only after the first has been
        // completed.
        QCOMPARE(shown.sender.calls.size(), 2);
        shown.sender.fail(1);
        QCOMPARE(shown.sender.calls.size(), 3); // a failure does not stop the pass
        shown.sender.succeed(2);
        QCOMPARE(shown.sender.ids(), (QStringList{"p1", "p2", "p3"}));
        QVERIFY(!shown.closed());
        QVERIFY(!shown.sheet->sending());
        QCOMPARE(shown.sheet->addedCount(), 2);
        // The title counts the photos still to be sent, here 3 - 2 = 1, not the number the sheet
        // was opened with.
        QCOMPARE(shown.sheet->titleText(), QStringLiteral("Review photos (1)"));
        QCOMPARE(shown.sheet->summaryText(),
                 QStringLiteral("2 added to the chat. 1 could not be prepared. Retry below, or cancel these remaining photos. "
                                "Your originals are unchanged."));
        QCOMPARE(shown.sheet->sendButtonText(), QStringLiteral("Retry 1"));
        auto *failure = shown.sheet->findChild<QLabel *>(QStringLiteral("photo-failed-p2"));
        QVERIFY(failure && failure->isVisible());
        QCOMPARE(failure->text(), QStringLiteral("This photo was not added. Try again or remove it."));

        // The retry sends the failed photo again and closes with every one added.
        shown.clickSend();
        QCOMPARE(shown.sender.calls.last()->id, QStringLiteral("p2"));
        // The retry is the fourth call, so its index is 3. The final count covers both passes: 2 +
        // 1 = 3.
        shown.sender.succeed(3);
        QCOMPARE(TestSupport::await(std::move(shown.result)), std::optional<int>(3));
    }

    void stopDuringTheFirst()
    {
        Shown shown(3);
        shown.clickSend();
        // Stopping does not drop the photo already in flight. It is still counted when it
        // succeeds, and only the photos after it are held back.
        shown.clickCancelOrStop();
        QCOMPARE(shown.sheet->cancelOrStopText(), QStringLiteral("Stopping\u2026"));
        QVERIFY(!shown.sheet->findChild<QPushButton *>(QStringLiteral("photo-batch-cancel-or-stop"))->isEnabled());
        shown.sender.succeed(0);
        QCOMPARE(shown.sender.calls.size(), 1);
        QVERIFY(!shown.closed());
        QCOMPARE(shown.sheet->summaryText(),
                 QStringLiteral("1 added to the chat. These 2 photos have not been added. Photos already in the chat keep "
                                "their own send status."));
        QCOMPARE(shown.sheet->sendButtonText(), QStringLiteral("Send 2 photos"));
        QCOMPARE(shown.sheet->cancelOrStopText(), QStringLiteral("Cancel"));
        shown.clickCancelOrStop();
        // Cancelling after a partial pass gives the number already added, not an empty result.
        QCOMPARE(TestSupport::await(std::move(shown.result)), std::optional<int>(1));
    }

    void backgroundWithoutAPassClosesWithNoResult()
    {
        Shown shown(2);
        // Inactive is not enough to close the sheet; Paused is.
        shown.lifecycle.report(AppLifecycleState::Inactive);
        drainEvents();
        QVERIFY(!shown.closed());
        shown.lifecycle.report(AppLifecycleState::Paused);
        // Nothing was sent and the user decided nothing, so the result is empty rather than 0.
        QVERIFY(!TestSupport::await(std::move(shown.result)).has_value());
        QVERIFY(shown.sender.calls.isEmpty());
    }

    void backgroundDuringAPassClosesAfterThePhotoInFlight()
    {
        Shown shown(3);
        shown.clickSend();
        // With a pass running, the sheet only notes that the app has left and waits for the
        // current photo. Once that one succeeds it closes with 1 and never asks for the second.
        shown.lifecycle.report(AppLifecycleState::Detached);
        drainEvents();
        QVERIFY(!shown.closed());
        QVERIFY(shown.sheet->backgrounded());
        shown.sender.succeed(0);
        QCOMPARE(shown.sender.calls.size(), 1);
        QCOMPARE(TestSupport::await(std::move(shown.result)), std::optional<int>(1));
    }

    void removingTheLastPhotoClosesWithTheCount()
    {
        Shown shown(2);
        shown.sheet->findChild<QToolButton *>(QStringLiteral("photo-remove-p1"))->click();
        drainEvents();
        QCOMPARE(shown.sheet->titleText(), QStringLiteral("Review photos (1)"));
        QVERIFY(!shown.closed());
        shown.sheet->findChild<QToolButton *>(QStringLiteral("photo-remove-p2"))->click();
        // Removing every photo is a choice made by the user, so it gives a real 0, unlike the
        // empty result for leaving the app.
        QCOMPARE(TestSupport::await(std::move(shown.result)), std::optional<int>(0));
    }

    void movingKeepsCaptionsAndOrder()
    {
        Shown shown(3);
        // The first photo cannot move up and the last cannot move down.
        auto *up = shown.sheet->findChild<QToolButton *>(QStringLiteral("photo-up-p1"));
        auto *down = shown.sheet->findChild<QToolButton *>(QStringLiteral("photo-down-p3"));
        QVERIFY(!up->isEnabled());
        QVERIFY(!down->isEnabled());
        shown.sheet->captionFor(QStringLiteral("p3"))->setText(QStringLiteral("  sunset  "));
        shown.sheet->captionFor(QStringLiteral("p2"))->setText(QStringLiteral("   "));
        // Two steps take p3 to the front: p1 p2 p3, then p1 p3 p2, then p3 p1 p2. The button is
        // looked up again for the second step, so the test does not rely on it surviving the
        // first.
        shown.sheet->findChild<QToolButton *>(QStringLiteral("photo-up-p3"))->click();
        shown.sheet->findChild<QToolButton *>(QStringLiteral("photo-up-p3"))->click();
        drainEvents();
        QCOMPARE(shown.sheet->findChild<QLabel *>(QStringLiteral("photo-name-p3"))->text(), QStringLiteral("1. photo3.jpg"));
        QCOMPARE(shown.sheet->findChild<QLabel *>(QStringLiteral("photo-name-p1"))->text(), QStringLiteral("2. photo1.jpg"));
        // The move keeps the caption exactly as typed; the spaces are cut only when the photo is
        // handed to the sender.
        QCOMPARE(shown.sheet->captionFor(QStringLiteral("p3"))->text(), QStringLiteral("  sunset  "));
        shown.clickSend();
        // Locked during the pass.
        QVERIFY(!shown.sheet->findChild<QToolButton *>(QStringLiteral("photo-down-p1"))->isEnabled());
        QVERIFY(!shown.sheet->findChild<QToolButton *>(QStringLiteral("photo-remove-p1"))->isEnabled());
        QVERIFY(!shown.sheet->captionFor(QStringLiteral("p1"))->isEnabled());
        shown.sender.succeed(0);
        shown.sender.succeed(1);
        shown.sender.succeed(2);
        QCOMPARE(shown.sender.ids(), (QStringList{"p3", "p1", "p2"}));
        QCOMPARE(shown.sender.calls.at(0)->caption, QStringLiteral("sunset"));
        // Call 2 is p2, whose caption was only spaces and arrives empty.
        QCOMPARE(shown.sender.calls.at(2)->caption, QString());
        QCOMPARE(TestSupport::await(std::move(shown.result)), std::optional<int>(3));
    }

    void backActionOnlyWhenIdle()
    {
        Shown shown(1);
        shown.clickSend();
        // Going back does nothing while a photo is in flight. After the failure the sheet is idle
        // again, and with nothing added the result is empty.
        shown.sheet->back();
        QVERIFY(!shown.closed());
        shown.sender.fail(0);
        shown.sheet->back();
        QVERIFY(!TestSupport::await(std::move(shown.result)).has_value());
    }

    // 624 is 78 percent of 800. The same share would give 156 for 200 and 1560 for 2000, so the
    // small and the tall row cover heights where a different bound decides.
    void heightFollowsTheWindow_data()
    {
        QTest::addColumn<int>("window");
        QTest::addColumn<int>("height");
        QTest::newRow("small") << 200 << 160;
        QTest::newRow("medium") << 800 << 624;
        QTest::newRow("tall") << 2000 << 900;
    }
    void heightFollowsTheWindow()
    {
        QFETCH(int, window);
        QFETCH(int, height);
        QCOMPARE(PhotoBatchReviewSheet::sheetHeight(window), height);
    }
};

QTEST_MAIN(TstPhotoBatchReviewSheet)
#include "tst_photo_batch_review_sheet.moc"
