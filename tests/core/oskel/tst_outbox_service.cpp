/*
 * Runs an outbox against a fixture whose clock, transport, helper and stores the tests control,
 * and checks what it sends, keeps and gives up. A test stores an own message, then either enqueues
 * it or writes an OutboxEntry straight into the queue, moves the clock, and compares the sends the
 * transport recorded with the queue entries and the message's status. The transport's answer, gate
 * and onSend hook have to be set before the send they are meant for. Entries that stand for an
 * earlier run are written before start(), because start() itself sends what is due. Time-based
 * rules are tested on both sides of their limit, one unit apart.
 */
#include "core/attachments/attachment_limits.h"
#include "core/messages/message_send_status.h"
#include "core/relay/relay_client.h"
#include "support/outbox_fixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::await;
using R = OskelMessageTransportResult;

namespace {

// 64-bit on purpose: products such as 15 * kMiB then have the type of the qint64 columns they are
// streamed into, and QTest wants the streamed type to match the column's.
constexpr qint64 kMiB = 1024 * 1024;

// Gives the label for the message object passed in, which must not be null. Callers that want the
// state after a change pass f.current(message), not the pointer they got when the message was
// added.
QString statusOf(const ChatMessagePtr &message)
{
    return MessageSendStatus::fromMessage(*message, true).label;
}

} // namespace

// Qt Test pairs a slot with the one of the same name plus _data and runs it once per row. Slots
// that need an outbox build their own fixture, so entries, counters and clock changes do not carry
// over from one row to the next.
class TestOutboxService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sendsAtOnceWithoutTheHold_data()
    {
        // Either condition alone skips the hold: the preference is off although the call allows
        // undo, or the preference is on but the call forbids it.
        QTest::addColumn<bool>("undoSend");
        QTest::addColumn<bool>("allowUndo");
        QTest::newRow("undo-send off") << false << true;
        QTest::newRow("no undo allowed") << true << false;
    }
    void sendsAtOnceWithoutTheHold()
    {
        QFETCH(bool, undoSend);
        QFETCH(bool, allowUndo);
        OutboxFixture f;
        f.setUndoSend(undoSend);
        f.start();
        const ChatMessagePtr message = f.addOwn(QStringLiteral("hello"));
        QStringList seen;
        // The hook runs while the transport is being asked to send, the only moment at which the
        // passing status can be seen; once enqueue() returns the message already reads "Sent". It
        // has to be in place before the enqueue.
        f.transport.onSend = [&](const ChatMessagePtr &) { seen.append(statusOf(f.current(message))); };
        // Baselines taken after the start and after the message was added, so that the differences
        // below count only what this one send does to the queue.
        const quint64 queueReads = f.queue().storageReads();
        const int queueWrites = f.stores.writesOf(OutboxQueue::preferenceKey());
        f.enqueue(message, allowUndo);
        QCOMPARE(f.transport.chatSends, QStringList{message->id()});
        // The queue is opened at most once for a send, and sealed twice:
        // the entry before the attempt, its removal after.
        QVERIFY(f.queue().storageReads() - queueReads <= 1);
        QCOMPARE(f.stores.writesOf(OutboxQueue::preferenceKey()) - queueWrites, 2);
        // Comparing the whole list also proves that the hook ran exactly once.
        QCOMPARE(seen, QStringList{QStringLiteral("Sending")});
        const ChatMessagePtr sent = f.current(message);
        QCOMPARE(statusOf(sent), QStringLiteral("Sent"));
        QVERIFY(!sent->queuedAt() && !sent->retryingAt());
        QVERIFY(f.entries().isEmpty());
        QVERIFY(f.outbox->heldMessages().value().isEmpty());
    }

    void holdsFiveSecondsWhileUndoSendIsOn()
    {
        OutboxFixture f;
        f.setUndoSend(true);
        f.start();
        const ChatMessagePtr message = f.addOwn(QStringLiteral("hello"));
        f.enqueue(message);
        QVERIFY(f.transport.chatSends.isEmpty());
        QCOMPARE(statusOf(f.current(message)), QStringLiteral("Queued"));
        QCOMPARE(f.outbox->heldMessages().value().size(), 1);
        QCOMPARE(f.outbox->heldMessages().value().first().messageId, message->id());
        // A forced drain does not send a held entry either.
        await(f.outbox->drainDueEntries(true));
        QVERIFY(f.transport.chatSends.isEmpty());
        // The limit is inclusive: at 4999 ms the entry is still held, and at 5000 ms it goes out.
        // No drain is asked for here; moving the clock is enough.
        f.advance(4999);
        QVERIFY(f.transport.chatSends.isEmpty());
        f.advance(1);
        QCOMPARE(f.transport.chatSends, QStringList{message->id()});
        QCOMPARE(statusOf(f.current(message)), QStringLiteral("Sent"));
        QVERIFY(f.outbox->heldMessages().value().isEmpty());
    }

    void failureTexts_data()
    {
        // The rows stream plain string literals into QString columns; QTest converts them. The
        // result column holds names, not enum values, so the test also covers the lookup by name.
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("text");
        QTest::newRow("unavailable") << "unavailable" << "Waiting for Oskel transport to come online.";
        QTest::newRow("verificationRequired") << "verificationRequired"
                                              << "Open the contact profile and confirm the device safety number. For a group, also allow the contact under Group access.";
        QTest::newRow("unauthorized") << "unauthorized" << "Message not sent: Oskel relay authorization failed.";
        QTest::newRow("recipientNotFound") << "recipientNotFound" << "Message not sent: recipient device is unavailable.";
        QTest::newRow("invalidRecipient") << "invalidRecipient" << "Message not sent: recipient address is invalid.";
        QTest::newRow("invalidEnvelope") << "invalidEnvelope" << "Message not sent: encrypted envelope was rejected.";
        QTest::newRow("rateLimited") << "rateLimited" << "Message not sent yet: rate limited. The Oskel will retry.";
        QTest::newRow("networkError") << "networkError" << "Message not sent yet: network unavailable. The Oskel will retry.";
        QTest::newRow("timeout") << "timeout" << "Message not sent yet: relay timeout. The Oskel will retry.";
        QTest::newRow("backendError") << "backendError" << "Message not sent yet: Oskel relay error. The Oskel will retry.";
        QTest::newRow("failed") << "failed" << "Message not sent yet. The Oskel will keep trying. (unknown)";
    }
    // A send that is not `sent` keeps the entry one attempt further and
    // marks the message failed with the result's text.
    void failureTexts()
    {
        QFETCH(QString, result);
        QFETCH(QString, text);
        OutboxFixture f;
        f.start();
        // The optional is dereferenced unchecked, so each name in the data rows must be one the
        // lookup knows.
        f.transport.defaultAnswer = *oskelMessageTransportResultFromName(result);
        const ChatMessagePtr message = f.addOwn(QStringLiteral("hello"));
        // Read before the enqueue. The clock does not move during the attempt, so the failure time
        // on the message and the last retry time on the entry must both equal this value to the
        // microsecond.
        const Timestamp attemptAt = f.stores.clock.now();
        f.enqueue(message);
        const ChatMessagePtr failed = f.current(message);
        QCOMPARE(failed->lastSendError(), std::optional<QString>(text));
        QCOMPARE(failed->retryCount(), std::optional<qint64>(1));
        QCOMPARE(failed->failedAt()->micros(), attemptAt.micros());
        QCOMPARE(statusOf(failed), QStringLiteral("Failed"));
        const std::optional<OutboxEntry> entry = f.entryOf(message);
        // Entry and message carry the same attempt count and time. The entry has to stay in the
        // queue, as it is what a later drain retries.
        QVERIFY(entry);
        QCOMPARE(entry->retryCount, 1);
        QCOMPARE(entry->lastRetryAt->micros(), attemptAt.micros());
        // The stored text comes back unchanged from disk and names its result;
        // no other text does.
        TestSupport::await(f.messages().reloadFromDisk());
        QCOMPARE(f.current(message)->lastSendError(), std::optional<QString>(text));
        // The way back from text to result is an exact comparison: one trailing space is enough to
        // find nothing, and so is an empty text. Changing a wording therefore also changes which
        // stored texts are recognised.
        QVERIFY(OutboxService::resultForErrorText(text) == oskelMessageTransportResultFromName(result));
        QVERIFY(!OutboxService::resultForErrorText(QString()));
        QVERIFY(!OutboxService::resultForErrorText(text + QLatin1Char(' ')));
    }

    // The wait after the n-th failed attempt: 5, 15, 30, 60, then 120 s.
    void backoffGrowsWithTheAttempts()
    {
        OutboxFixture f;
        f.start();
        f.transport.defaultAnswer = R::networkError;
        const ChatMessagePtr message = f.addOwn(QStringLiteral("hello"));
        f.enqueue(message);
        // waits[i] is the pause after attempt i + 1. The enqueue makes attempt 1, so round 0 waits
        // 5000 ms and leaves a retry count of 2, and round 6 waits 120000 ms and leaves 8. The
        // repeated last value shows that the wait stops growing.
        const QList<qint64> waits = {5000, 15000, 30000, 60000, 120000, 120000, 120000};
        for (int i = 0; i < waits.size(); ++i) {
            const int attempts = int(f.transport.chatSends.size());
            // This drain comes straight after a failure and the next one a millisecond before the
            // wait is over. Neither may send, and the single comparison after them covers both.
            await(f.outbox->drainDueEntries());
            f.settle();
            f.stores.clock.advance(waits[i] - 1);
            await(f.outbox->drainDueEntries());
            f.settle();
            QCOMPARE(f.transport.chatSends.size(), attempts);
            f.stores.clock.advance(1);
            // A new list for each round, captured by reference in the hook. The hook is cleared
            // again before the round ends, since a later call would write to a list that no longer
            // exists.
            QStringList seen;
            f.transport.onSend = [&](const ChatMessagePtr &) { seen.append(statusOf(f.current(message))); };
            await(f.outbox->drainDueEntries());
            f.settle();
            f.transport.onSend = nullptr;
            QCOMPARE(f.transport.chatSends.size(), attempts + 1);
            QCOMPARE(seen, QStringList{QStringLiteral("Retrying")});
            QCOMPARE(f.entryOf(message)->retryCount, i + 2);
            QCOMPARE(f.current(message)->retryCount(), std::optional<qint64>(i + 2));
        }
        // Without a failed attempt there is nothing to wait for, so a fresh entry is due at once.
        QCOMPARE(OutboxService::backoffMillis(0), 0);
    }

    // One drain of many failed entries restarts the helper once; a restart
    // since an entry's failure, or a helper that is not set up, spares it.
    void retriesRestartTheHelperOncePerDrain()
    {
        OutboxFixture f;
        f.start();
        // Every send fails throughout, so the three entries stay queued and move through the
        // back-off together. The clock steps of 5, 15, 30 and 60 s are the waits after attempts 1
        // to 4, and each drain adds three sends: 3, 6, 9, 12, 15.
        f.transport.defaultAnswer = R::networkError;
        QList<ChatMessagePtr> messages;
        for (int i = 0; i < 3; ++i) {
            messages.append(f.addOwn(QStringLiteral("m%1").arg(i)));
            f.enqueue(messages.last());
        }
        QCOMPARE(f.helper.restarts, 0); // first attempts restart nothing
        f.stores.clock.advance(5000);
        await(f.outbox->drainDueEntries());
        f.settle();
        QCOMPARE(f.transport.chatSends.size(), 6);
        QCOMPARE(f.helper.restarts, 1);

        // Someone else restarted the helper since the last failures.
        ++f.helper.generation;
        // Raising the generation is all it takes to spare the restart: the three retries go out
        // and the count stays at 1.
        f.stores.clock.advance(15000);
        await(f.outbox->drainDueEntries());
        f.settle();
        QCOMPARE(f.transport.chatSends.size(), 9);
        QCOMPARE(f.helper.restarts, 1);

        // A failing restart is ignored; the attempts go ahead.
        f.helper.failRestart = true;
        f.stores.clock.advance(30000);
        await(f.outbox->drainDueEntries());
        f.settle();
        // The helper counts the call even when it fails, so the count rises to 2. The three sends
        // on top of the earlier nine show that the drain went on after the failure.
        QCOMPARE(f.helper.restarts, 2);
        QCOMPARE(f.transport.chatSends.size(), 12);

        f.helper.configured = false;
        f.stores.clock.advance(60000);
        await(f.outbox->drainDueEntries());
        f.settle();
        QCOMPARE(f.helper.restarts, 2);
        QCOMPARE(f.transport.chatSends.size(), 15);
    }

    // Entries that failed before this run of the program meet a helper
    // started since: no restart.
    void entriesFromAnEarlierRunRestartNothing()
    {
        OutboxFixture f;
        const ChatMessagePtr message = f.addOwn(QStringLiteral("hello"));
        OutboxEntry entry{message->chatId(), message->id()};
        entry.retryCount = 2;
        entry.queuedAt = f.stores.clock.now();
        // After two failed attempts the wait is 15 s, and the last one was 60 s ago, so the entry
        // is already due when the outbox starts. A retry count above zero would otherwise call for
        // a restart, as in the test above.
        entry.lastRetryAt = f.stores.clock.now().addMillis(-60000);
        await(f.queue().upsert(entry));
        f.start();
        QCOMPARE(f.transport.chatSends, QStringList{message->id()});
        QCOMPARE(f.helper.restarts, 0);
        QVERIFY(f.entries().isEmpty());
    }

    void mediaRetryAllowed_data()
    {
        QTest::addColumn<int>("attempts");
        QTest::addColumn<qint64>("sinceFirstMicros"); // -1: first attempt unknown
        QTest::addColumn<bool>("allowed");
        // A day in microseconds. The window includes its end: an age of exactly this much is
        // allowed, one microsecond more is not. Attempts are allowed from 0 to 4, and an unknown
        // first attempt does not refuse by itself.
        const qint64 day = Q_INT64_C(86400000000);
        QTest::newRow("five attempts") << 5 << qint64(-1) << false;
        QTest::newRow("negative") << -1 << qint64(-1) << false;
        QTest::newRow("four, unknown start") << 4 << qint64(-1) << true;
        QTest::newRow("exactly a day") << 0 << day << true;
        QTest::newRow("a day and a microsecond") << 0 << day + 1 << false;
        QTest::newRow("future start") << 0 << qint64(-2) << false;
    }
    void mediaRetryAllowed()
    {
        QFETCH(int, attempts);
        QFETCH(qint64, sinceFirstMicros);
        QFETCH(bool, allowed);
        const Timestamp now = Timestamp::fromMillis(1700000000000, false);
        // Stays empty for -1. For -2 it is set one microsecond after now, and for zero or more
        // that many microseconds before now. -2 needs its own branch because negative values serve
        // as markers here, not as ages.
        std::optional<Timestamp> first;
        if (sinceFirstMicros >= 0)
            first = now.addMicros(-sinceFirstMicros).toUtc();
        else if (sinceFirstMicros == -2)
            first = now.addMicros(1);
        QCOMPARE(AttachmentLimits::mediaRetryAllowed(now, first, attempts), allowed);
    }

    void mediaOutsideTheRetryWindowFails_data()
    {
        // One row breaks only the attempt limit (5, queued a second ago), one only the age limit
        // (1 attempt, a day and 1 ms). The last sits on the edge of both, with 4 attempts and
        // exactly 86400000 ms, and is still sent.
        QTest::addColumn<int>("retryCount");
        QTest::addColumn<qint64>("queuedAgoMs");
        QTest::addColumn<bool>("sent");
        QTest::newRow("fifth failed") << 5 << qint64(1000) << false;
        QTest::newRow("queued over a day ago") << 1 << qint64(86400001) << false;
        QTest::newRow("inside") << 4 << qint64(86400000) << true;
    }
    void mediaOutsideTheRetryWindowFails()
    {
        QFETCH(int, retryCount);
        QFETCH(qint64, queuedAgoMs);
        QFETCH(bool, sent);
        OutboxFixture f;
        // The stored object is 33 bytes longer than the 100 plain bytes the draft declares. The
        // two sizes have to fit together: in the budget test below, an object just as long as its
        // plain size is refused.
        f.stores.placeAttachment(QStringLiteral("att"), 100 + 33);
        const ChatMessagePtr message = f.addOwn(QStringLiteral("file"), MessageDraft{.type = QStringLiteral("attachment"), .attachmentId = QStringLiteral("att"),
                                                                        .attachmentName = QStringLiteral("a.bin"), .attachmentMime = QStringLiteral("application/octet-stream"),
                                                                        .attachmentSize = 100, .attachmentPath = QStringLiteral("att.bin")});
        QVERIFY(message);
        await(f.messages().markQueued(message->chatId(), message->id()));
        OutboxEntry entry{message->chatId(), message->id()};
        entry.retryCount = retryCount;
        entry.queuedAt = f.stores.clock.now().addMillis(-queuedAgoMs);
        // 200 s is more than the longest back-off of 120 s, so the entry is due at start in every
        // row and only the retry window decides whether it is sent.
        entry.lastRetryAt = f.stores.clock.now().addMillis(-200000);
        await(f.queue().upsert(entry));
        f.start();
        QCOMPARE(f.transport.chatSends.size(), sent ? 1 : 0);
        QVERIFY(f.entries().isEmpty());
        const ChatMessagePtr after = f.current(message);
        if (sent) {
            QCOMPARE(statusOf(after), QStringLiteral("Sent"));
        } else {
            QCOMPARE(after->lastSendError(), std::optional<QString>(QStringLiteral("Attachment delivery stopped after the bounded retry window.")));
            // The count is taken over from the entry unchanged, 5 or 1, because giving up is not
            // another attempt. The entry itself is gone, so nothing tries again later.
            QCOMPARE(after->retryCount(), std::optional<qint64>(retryCount));
        }
    }

    // Queued media are bounded to 64 MiB of stored bytes.
    void mediaBudget_data()
    {
        // Four files of 15 MiB + 33 bytes are queued first, 62914692 of the 67108864 bytes
        // allowed, which leaves 4194172. Another 15 MiB does not fit, while 3 MiB + 33 = 3145761
        // does. The 1000-byte file would fit by size, but its stored length does not agree with
        // its plain length, so it is refused.
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("objectSize");
        QTest::addColumn<bool>("admitted");
        QTest::newRow("15 MiB more") << 15 * kMiB << 15 * kMiB + 33 << false;
        QTest::newRow("3 MiB more") << 3 * kMiB << 3 * kMiB + 33 << true;
        QTest::newRow("cannot be weighed") << qint64(1000) << qint64(1000) << false;
    }
    void mediaBudget()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, objectSize);
        QFETCH(bool, admitted);
        OutboxFixture f;
        // The sends must fail here: a sent entry leaves the queue, and then the four files would
        // never add up to a nearly full budget.
        f.transport.defaultAnswer = R::networkError;
        auto attachment = [&](const QString &id, qint64 plainSize, qint64 storedSize) {
            f.stores.placeAttachment(id, storedSize);
            return f.addOwn(QStringLiteral("file"), MessageDraft{.type = QStringLiteral("attachment"), .attachmentId = id,
                                                    .attachmentName = id, .attachmentMime = QStringLiteral("application/octet-stream"),
                                                    .attachmentSize = plainSize, .attachmentPath = id});
        };
        f.start();
        for (int i = 0; i < 4; ++i)
            f.enqueue(attachment(QStringLiteral("a%1").arg(i), 15 * kMiB, 15 * kMiB + 33));
        QCOMPARE(f.entries().size(), 4);
        const ChatMessagePtr fifth = attachment(QStringLiteral("fifth"), size, objectSize);
        f.enqueue(fifth);
        QCOMPARE(f.entryOf(fifth).has_value(), admitted);
        if (!admitted) {
            const ChatMessagePtr failed = f.current(fifth);
            QCOMPARE(failed->lastSendError(), std::optional<QString>(QStringLiteral("Attachment was not queued because the local media queue is full.")));
            // Zero attempts, since the file was refused before any send, yet the message is marked
            // failed and so does not look queued for ever.
            QCOMPARE(failed->retryCount(), std::optional<qint64>(0));
            QVERIFY(failed->failedAt());
        }
    }

    void voiceNotesWeighTheirUnsealedBytes()
    {
        OutboxFixture f;
        VoiceNoteStorage &voice = TestSupport::context().voiceNoteStorage();
        f.start();
        // The draft holds no audio. The bytes are stored under the message's id, so each message
        // has to be added before its file can be written, and the file must be there before the
        // enqueue that weighs it.
        const MessageDraft draft{.type = QStringLiteral("voice"), .voicePath = QStringLiteral("v.ogg"), .voiceMime = QStringLiteral("audio/ogg"),
                                 .voiceDurationMs = 1000};
        // A file of more than the largest note's bytes cannot be read as one.
        const ChatMessagePtr tooLong = f.addOwn(QString(), draft);
        VoiceNoteFixture::write(voice.openLayout().voiceFile(QStringLiteral("audio/ogg"), tooLong->id()), VoiceNoteFixture::ogg(563201));
        f.enqueue(tooLong);
        // The queue is empty at this point, so the text about a full queue comes from the note
        // that cannot be weighed, not from the budget. One byte less, 563200, is accepted and
        // sent.
        QCOMPARE(f.current(tooLong)->lastSendError(), std::optional<QString>(QStringLiteral("Attachment was not queued because the local media queue is full.")));
        const ChatMessagePtr fits = f.addOwn(QString(), draft);
        QVERIFY(await(voice.storeBytes(VoiceNoteFixture::ogg(563200), fits->id(), QStringLiteral("audio/ogg"))));
        f.enqueue(fits);
        QCOMPARE(statusOf(f.current(fits)), QStringLiteral("Sent"));
    }

    void undoCancelsAHeldEntry()
    {
        OutboxFixture f;
        f.setUndoSend(true);
        f.start();
        const ChatMessagePtr message = f.addOwn(QStringLiteral("hello"));
        f.enqueue(message);
        const OutboxEntry held = f.outbox->heldMessages().value().first();
        // The undo takes the message out of the store along with its entry and hands it back, so
        // the returned pointer is then the only way to its body.
        const ChatMessagePtr undone = await(f.outbox->undoMessage(held));
        QVERIFY(undone);
        QCOMPARE(undone->body(), QStringLiteral("hello"));
        QVERIFY(!f.current(message));
        QVERIFY(f.entries().isEmpty());
        QVERIFY(f.outbox->heldMessages().value().isEmpty());
        // Goes past the five-second hold, to show that no timer left over from the enqueue still
        // sends the message.
        f.advance(6000);
        QVERIFY(f.transport.chatSends.isEmpty());
        // Nothing left to undo.
        QVERIFY(!await(f.outbox->undoMessage(held)));
    }

    void undoCoversWhatWasHeldWhenAsked_data()
    {
        QTest::addColumn<bool>("rightAfterEnqueue");
        QTest::addColumn<qint64>("passMs");
        QTest::newRow("right after the enqueue") << true << qint64(0);
        QTest::newRow("the hold ends right after the call") << false << qint64(5000);
        QTest::newRow("both") << true << qint64(5000);
    }
    // An undo covers the entry held when it was asked for: the dispatch the
    // enqueue started (still running right after the entry is published,
    // unless its reads all finished at once) ends without sending, and time
    // that passes the hold before the undo has read the queue changes
    // nothing. The message is cancelled and never sent.
    void undoCoversWhatWasHeldWhenAsked()
    {
        QFETCH(bool, rightAfterEnqueue);
        QFETCH(qint64, passMs);
        OutboxFixture f;
        f.setUndoSend(true);
        f.start();
        const ChatMessagePtr message = f.addOwn(QStringLiteral("hello"));
        // The task is kept and not awaited, so that the undo can be asked for while the enqueue is
        // still at work. The loop turns the event loop until the entry is published as held; its
        // limit of 1000 turns makes a missing entry fail the comparison below instead of hanging
        // the test.
        QCoro::Task<void> enqueue = f.outbox->enqueueChatMessage(message);
        for (int turns = 0; f.outbox->heldMessages().value().isEmpty() && turns < 1000; ++turns)
            OutboxFixture::turn();
        QCOMPARE(f.outbox->heldMessages().value().size(), 1);
        if (!rightAfterEnqueue) {
            f.settle();
            QCOMPARE(f.outbox->inFlightForTests(), 0);
        }

        // QCoro tasks run as soon as they are called, up to their first suspension. The undo has
        // therefore already begun when the clock moves on the next line, and 5000 ms is just
        // enough to end the hold under it.
        QCoro::Task<ChatMessagePtr> undo = f.outbox->undoMessage(f.outbox->heldMessages().value().first());
        f.stores.clock.advance(passMs);
        const ChatMessagePtr undone = await(std::move(undo));
        // Awaited before the checks, so that the enqueue cannot still change the queue behind
        // them.
        await(std::move(enqueue));
        QVERIFY(undone);
        QCOMPARE(undone->id(), message->id());
        // Longer than one drain period, which gives the periodic drain its chance to send whatever
        // the undo might have left behind.
        f.advance(OutboxService::kDrainPeriodMs + 1000);
        QVERIFY(f.transport.chatSends.isEmpty());
        QVERIFY(!f.current(message));
        QVERIFY(f.entries().isEmpty());
        QVERIFY(f.outbox->heldMessages().value().isEmpty());
    }

    // An entry whose message started sending is no longer undone.
    void undoAfterTheAttemptStartedKeepsTheEntry()
    {
        OutboxFixture f;
        f.setUndoSend(true);
        f.start();
        const ChatMessagePtr message = f.addOwn(QStringLiteral("hello"));
        f.enqueue(message);
        const OutboxEntry held = f.outbox->heldMessages().value().first();
        // Marks the message as being retried without a real send. The queue entry is unchanged and
        // its hold still runs, so the refusal below comes from the state of the message, not from
        // the entry.
        await(f.messages().markRetrying(message->chatId(), message->id(), 1, f.stores.clock.now()));
        QVERIFY(!await(f.outbox->undoMessage(held)));
        QVERIFY(f.entryOf(message));
        QVERIFY(f.current(message));
    }

    // A cancellation that cannot be saved keeps the cancelled entry (the
    // drain fails); a later drain completes it.
    void failedCancellationIsCompletedLater()
    {
        OutboxFixture f;
        f.start();
        const ChatMessagePtr message = f.addOwn(QStringLiteral("hello"));
        OutboxEntry entry{message->chatId(), message->id()};
        // The hold ends 5 s ahead and the clock never moves in this test, so the drains act on the
        // cancelled flag without waiting for the hold.
        entry.sendAfter = f.stores.clock.now().addMillis(5000);
        entry.cancelled = true;
        await(f.queue().upsert(entry));
        f.stores.file->failWrites = true;
        QVERIFY(TestSupport::stateFailure(f.outbox->drainDueEntries()) != QStringLiteral("no failure"));
        f.stores.file->failWrites = false;
        // Entry and message must both outlive the failed save: the flag on the entry is what tells
        // the next drain to finish the removal.
        QVERIFY(f.entryOf(message)->cancelled);
        QVERIFY(f.current(message));
        await(f.outbox->drainDueEntries());
        f.settle();
        QVERIFY(f.entries().isEmpty());
        QVERIFY(!f.current(message));
        QVERIFY(f.transport.chatSends.isEmpty());
    }

    void retryByTheUser()
    {
        OutboxFixture f;
        f.start();
        f.transport.defaultAnswer = R::networkError;
        const ChatMessagePtr message = f.addOwn(QStringLiteral("hello"));
        f.enqueue(message);
        QCOMPARE(f.entryOf(message)->retryCount, 1);
        f.transport.defaultAnswer = R::sent;
        // Sends at once although the clock has not moved and the back-off after one failure is 5
        // s: the user's retry starts over with a new entry and does not wait for the old one.
        QVERIFY(await(f.outbox->retryChatMessage(f.current(message))));
        f.settle();
        QCOMPARE(f.transport.chatSends.size(), 2);
        QCOMPARE(f.helper.restarts, 0); // a fresh entry: first attempt
        QCOMPARE(statusOf(f.current(message)), QStringLiteral("Sent"));
        QVERIFY(f.entries().isEmpty());

        // Held, or in flight: refused, nothing changes.
        f.setUndoSend(true);
        const ChatMessagePtr held = f.addOwn(QStringLiteral("held"));
        f.enqueue(held);
        QVERIFY(!await(f.outbox->retryChatMessage(f.current(held))));
        // Switched off again so that the next message is dispatched at once and is caught in
        // flight, not held.
        f.setUndoSend(false);
        Completer<void> gate;
        f.transport.gate = gate.future();
        const ChatMessagePtr flying = f.addOwn(QStringLiteral("flying"));
        TestSupport::await(f.outbox->enqueueChatMessage(flying));
        TestSupport::drainEvents();
        QCOMPARE(f.outbox->inFlightForTests(), 1);
        QVERIFY(!await(f.outbox->retryChatMessage(f.current(flying))));
        // The gate is opened before settling, so that the waiting send can end. The refused retry
        // has not disturbed it: it still finishes as "Sent".
        gate.complete();
        f.transport.gate.reset();
        f.settle();
        QCOMPARE(statusOf(f.current(flying)), QStringLiteral("Sent"));
    }

    void goneOrUnsupportedMessagesLeaveTheQueue()
    {
        OutboxFixture f;
        f.transport.types = {QStringLiteral("text")};
        const ChatMessagePtr gone = f.addOwn(QStringLiteral("gone"));
        const ChatMessagePtr sticker = f.addOwn(QStringLiteral("sticker"), MessageDraft{.type = QStringLiteral("sticker"), .stickerPackId = QStringLiteral("p"),
                                                                        .stickerId = QStringLiteral("s")});
        QVERIFY(sticker);
        for (const ChatMessagePtr &message : {gone, sticker}) {
            OutboxEntry entry{message->chatId(), message->id()};
            entry.retryCount = 2;
            await(f.queue().upsert(entry));
        }
        // Removes the message after its entry was written, which leaves an entry that points to
        // nothing. Start has to drop it without a send. The sticker still exists, so it is marked
        // failed with the entry's count of 2.
        await(f.messages().cancelUnsubmittedMessage(gone->chatId(), gone->id()));
        f.start();
        QVERIFY(f.entries().isEmpty());
        QVERIFY(f.transport.chatSends.isEmpty());
        QCOMPARE(f.current(sticker)->lastSendError(), std::optional<QString>(QStringLiteral("Queued message type is not supported yet.")));
        QCOMPARE(f.current(sticker)->retryCount(), std::optional<qint64>(2));
    }

    void relayEntries()
    {
        OutboxFixture f;
        f.start();
        RelayMessage receipt;
        receipt.messageId = QStringLiteral("r1");
        receipt.chatId = QStringLiteral("c");
        receipt.senderId = f.self;
        receipt.payload = RelayReceiptPayload{ReceiptKind::Read, QStringLiteral("x")};
        receipt.createdAt = f.stores.clock.now();
        f.transport.defaultAnswer = R::networkError;
        QVERIFY(await(f.outbox->enqueueRelayMessage(receipt)));
        f.settle();
        QCOMPARE(f.transport.relaySends, QStringList{QStringLiteral("r1:any")});
        QCOMPARE(f.entries().size(), 1);
        QCOMPARE(f.entries().first().retryCount, 1);
        f.advance(5000);
        // Relay entries follow the same rules as chat messages: the first retry is due after 5 s,
        // raises the count to 2 and restarts the helper once.
        await(f.outbox->drainDueEntries());
        f.settle();
        QCOMPARE(f.transport.relaySends.size(), 2);
        QCOMPARE(f.entries().first().retryCount, 2);
        QCOMPARE(f.helper.restarts, 1);

        // An edit of a message not yet submitted is not queued.
        const ChatMessagePtr target = f.addOwn(QStringLiteral("original"));
        RelayMessage edit;
        edit.messageId = QStringLiteral("e1");
        edit.chatId = QStringLiteral("c");
        edit.senderId = f.self;
        edit.payload = RelayEditPayload{target->id(), QStringLiteral("edited")};
        edit.createdAt = f.stores.clock.now().addMillis(10);
        // Refused while the target is unsubmitted; the one entry left is still the receipt. The
        // very same edit is accepted further down, once the target is marked submitted.
        QVERIFY(!await(f.outbox->enqueueRelayMessage(edit)));
        QCOMPARE(f.entries().size(), 1);

        await(f.messages().markSubmitted(target->chatId(), target->id(), f.stores.clock.now()));
        f.transport.defaultAnswer = R::sent;
        QVERIFY(await(f.outbox->enqueueRelayMessage(edit)));
        f.settle();
        QVERIFY(f.transport.relaySends.contains(QStringLiteral("e1:all")));
        const ChatMessagePtr edited = f.current(target);
        QCOMPARE(edited->body(), QStringLiteral("edited"));
        QVERIFY(!edited->editPending());
        // Relay entries never mark a message.
        QCOMPARE(statusOf(edited), QStringLiteral("Sent"));

        // After a stop new relay messages are refused with false, even one that was accepted
        // before.
        f.outbox->stop();
        QVERIFY(!await(f.outbox->enqueueRelayMessage(receipt)));
    }

    void stopAndDrain()
    {
        OutboxFixture f;
        f.start();
        await(f.outbox->stopAndDrain());
        QCOMPARE(f.transport.clears, 1);
        QVERIFY(!f.outbox->isRunning());

        f.start();
        Completer<void> gate;
        f.transport.gate = gate.future();
        const ChatMessagePtr message = f.addOwn(QStringLiteral("hello"));
        // The enqueue returns although the transport is still waiting at the gate, so awaiting it
        // does not mean the message was sent. The send is therefore polled for and then counted as
        // in flight.
        await(f.outbox->enqueueChatMessage(message));
        QTRY_COMPARE(f.transport.chatSends.size(), 1);
        QCOMPARE(f.outbox->inFlightForTests(), 1);
        QString failure;
        bool done = false;
        // The lambda captures nothing and takes references as parameters, because a coroutine
        // keeps its parameters but not the captures of a temporary lambda. The locals it refers to
        // must live until done is set.
        Async::startLogged([](OutboxService &outbox, QString &failure, bool &done) -> QCoro::Task<void> {
            try {
                co_await outbox.stopAndDrain();
            } catch (const StateError &error) {
                failure = error.message();
            }
            done = true;
        }(*f.outbox, failure, done), QStringLiteral("Test"), QStringLiteral("stop"));
        // Time passes in 25 ms steps: nothing gives up before 60 s.
        constexpr qint64 kStepMs = 25;
        // 2399 steps of 25 ms make 59975 ms, at which point the stop must still be waiting. The
        // single step after the loop reaches 60000 ms and ends it with the error.
        for (int step = 0; step < 2399 && !done; ++step) {
            f.stores.clock.advance(kStepMs);
            TestSupport::drainEvents(2);
        }
        QVERIFY(!done);
        f.stores.clock.advance(kStepMs);
        QTRY_VERIFY(done);
        QCOMPARE(failure, QStringLiteral("Oskel outbox did not stop safely."));
        // Still 1, from the idle stop at the top: a stop that times out does not clear the
        // transport, though the outbox no longer counts as running.
        QCOMPARE(f.transport.clears, 1);
        QVERIFY(!f.outbox->isRunning());
        gate.complete();
    }

    // At start, an own message marked queued without a queue entry loses the
    // mark ("Send unconfirmed"); one with its entry keeps it.
    void startClearsQueuedMarksWithoutEntry()
    {
        OutboxFixture f;
        const ChatMessagePtr lost = f.addOwn(QStringLiteral("lost"));
        const ChatMessagePtr kept = f.addOwn(QStringLiteral("kept"));
        for (const ChatMessagePtr &message : {lost, kept})
            await(f.messages().markQueued(message->chatId(), message->id()));
        // Recorded only for the message without an entry. The message that has one keeps its plain
        // queued mark and must come through the start unchanged.
        await(f.messages().markRetrying(lost->chatId(), lost->id(), 1, f.stores.clock.now()));
        OutboxEntry entry{kept->chatId(), kept->id()};
        entry.sendAfter = f.stores.clock.now().addMillis(60000); // held: not sent at start
        await(f.queue().upsert(entry));
        f.start();
        QCOMPARE(statusOf(f.current(lost)), QStringLiteral("Send unconfirmed"));
        QVERIFY(MessageSendStatus::fromMessage(*f.current(lost), true).actionable);
        QCOMPARE(statusOf(f.current(kept)), QStringLiteral("Queued"));
        QCOMPARE(f.current(lost)->body(), QStringLiteral("lost"));
    }

    void startTwiceStartsOneTimer()
    {
        OutboxFixture f;
        f.start();
        // Each running timer shows up as a sleep pending on the test clock, so an unchanged number
        // after the second start means that no second timer was added.
        const int sleeps = f.stores.clock.pendingSleeps();
        f.start();
        QCOMPARE(f.stores.clock.pendingSleeps(), sleeps);
        f.outbox->stop();
        f.start();
        // A full period after a stop and a new start, the outbox must still be running: what is
        // left of the stopped timer may not end the new run.
        f.advance(OutboxService::kDrainPeriodMs);
        QVERIFY(f.outbox->isRunning());
    }
};

// Creates one QCoreApplication for all the slots, without a GUI. The awaits and the QTRY macros
// need its event loop.
QTEST_GUILESS_MAIN(TestOutboxService)
#include "tst_outbox_service.moc"
