/*
 * Runs the open conversation's relay poll against a scripted mailbox and a hand-set clock. Before
 * each test, init() puts fakes for the relay, the registration and the decoding into the context's
 * sync service, and open() then builds a real ThreadScreen over the same context. A test queues
 * pages of envelopes, either awaits pollOnce() or advances the clock, and compares what the fakes
 * recorded (fetches, acknowledgements, decoded ids) with what reached the stores. Because poll()
 * goes through m_screen, a test has to call open() before it touches the poll. Stores and settings
 * that the screen should find at creation are filled before open().
 */
#include "support/chat_list_fixture.h"

#include "core/bytes.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/oskel/oskel_verification_store.h"
#include "core/oskel/outbox_service.h"
#include "core/security/replay_protection_store.h"
#include "main/screen_factory.h"
#include "platform/app_lifecycle.h"
#include "screens/conversation/history_controller.h"
#include "screens/conversation/message_history_view.h"
#include "screens/conversation/thread_relay_poll.h"
#include "screens/conversation/thread_screen.h"
#include "state/notification_delivery_journal.h"
#include "state/outbox_queue.h"
#include "state/read_receipts_store.h"
#include "state/profile_photo_sync_service.h"
#include "support/mailbox_fakes.h"

#include <QPointer>
#include <QtTest>

using TestSupport::await;
using TestSupport::drainEvents;

namespace {

using F = ChatListFixture;
using Result = ThreadRelayPoll::Result;

const QString kMailbox = QStringLiteral("mbx-me-1");
// The number is part of the address, so one user can have several: the local user appears below
// with both 1 and 3. Envelopes from these two peers carry exactly the addresses that init()
// approves.
const OskelAddress kBob{QStringLiteral("bob"), 2};
const OskelAddress kCarol{QStringLiteral("carol"), 5};

// The sender id doubles as the sender's name, and the payload stays at its default, which the
// tests use for plain text. Callers who need a receipt, reaction or typing message assign the
// payload afterwards and pass an empty body.
RelayMessage relayMessage(const QString &id, const QString &chatId, const QString &senderId,
                          const QString &body = QStringLiteral("hello"), qint64 atMs = Q_INT64_C(1700000000000))
{
    RelayMessage message;
    message.messageId = id;
    message.chatId = chatId;
    message.senderId = senderId;
    message.senderName = senderId;
    message.body = body;
    message.createdAt = Timestamp::fromMillis(atMs, true);
    return message;
}

// Works on its own copy, so m_acks is left as recorded. Both sides of a comparison go through it
// because the order of ids inside an acknowledgement is not part of the contract.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Turns a SharedFuture into the task type that the sync's timer must return. The future is taken
// by value so that the suspended coroutine holds its own copy.
QCoro::Task<void> untilDone(SharedFuture<void> future)
{
    co_await future;
}

} // namespace

// The conversation's own poll over the context's stores, with the relay,
// the registration and the engine's decryption in the test's hands, and the
// clock set by hand.
class TstThreadRelayPoll : public QObject
{
    Q_OBJECT

    std::optional<ChatListFixture> m_fixture;
    // Turns null by itself when the screen is deleted, so cleanup() can delete it even after a
    // test that opened none, such as readShare().
    QPointer<ThreadScreen> m_screen;
    // Step names reported by the screen's observer. Here they serve to count how often the
    // notification tone was played.
    QStringList m_steps;

    // The relay: the fetches answered in turn (then empty ones), how many
    // entries of each failed validation, and every acknowledgement.
    QList<QList<OskelInboundEnvelope>> m_pages;
    // Consumed one entry per answered fetch, in step with m_pages but independently of it; a
    // missing entry means that none failed. A fetch that throws takes nothing from either list.
    QList<int> m_dropped;
    // One inner list per acknowledge call, so the outer size shows whether a pass acknowledged in
    // one go, and an empty outer list means that no call was made at all.
    QList<QStringList> m_acks;
    // Counts attempts, including those that fail, since it is raised before the relay can throw.
    int m_fetches = 0;
    bool m_relayDown = false;
    // What each envelope decrypts to; quarantined ones decode to nothing and
    // are set aside; any other without a plaintext fails for now.
    QHash<QString, RelayMessage> m_plaintexts;
    // Checked before m_plaintexts, so an id in both would be quarantined.
    QSet<QString> m_quarantined;
    // Every id that reached decoding, whatever came of it, in order. An id missing here was
    // settled by the pass without decryption.
    QStringList m_decoded;

    AppContext &ctx() { return F::context(); }
    // Dereferences the screen and is therefore valid only between open() and cleanup().
    ThreadRelayPoll &poll() { return m_screen->relayPoll(); }
    QString me() { return ctx().identityStore().publicId(); }

private slots:
    // The fixture comes first because everything else is reached through its context. The fakes
    // are in place before any test can open a screen, so the first pass already meets the script.
    void init()
    {
        m_fixture.emplace();
        m_pages.clear();
        m_dropped.clear();
        m_acks.clear();
        m_fetches = 0;
        m_relayDown = false;
        m_plaintexts.clear();
        m_quarantined.clear();
        m_decoded.clear();
        m_steps.clear();

        OskelMailboxSyncService &sync = ctx().oskelMailboxSyncService();
        auto relay = std::make_shared<ScriptedMailboxRelay>();
        // The parameters are taken by value because a coroutine keeps copies of its parameters but
        // only a reference to what a reference parameter names. The captured pointer lives in the
        // closure, which the relay holds in onFetch.
        relay->onFetch = [this](QString mailboxId, int) -> QCoro::Task<OskelMailboxFetch> {
            ++m_fetches;
            if (m_relayDown)
                throw OskelMailboxTransientFailure();
            // The emptiness checks keep takeFirst() off an empty list, and they make an unscripted
            // fetch a clean one: no envelopes and nothing dropped.
            const QList<OskelInboundEnvelope> page = m_pages.isEmpty() ? QList<OskelInboundEnvelope>() : m_pages.takeFirst();
            const int dropped = m_dropped.isEmpty() ? 0 : m_dropped.takeFirst();
            co_return OskelMailboxFetch{mailboxId, page, dropped};
        };
        relay->onAcknowledge = [this](QString, QStringList ids) -> QCoro::Task<bool> {
            m_acks.append(ids);
            co_return true;
        };
        sync.setRelay(relay);
        // The local user is registered under number 1. Envelopes from number 3 of the same user
        // therefore stand for messages sent from another address of their own.
        sync.setRegistration(std::make_shared<FixedMailboxRegistration>(OskelAddress{me(), 1}, kMailbox));
        // Decides by envelope id alone and ignores the ciphertext. The three outcomes are set
        // aside (no message, flag true), failed for now (no message, flag false) and decoded
        // (message, flag false).
        sync.setDecoding(std::make_shared<ScriptedEnvelopeDecoding>(
            [this](OskelInboundEnvelope envelope, OskelAddress, QString) -> QCoro::Task<OskelDeliveryDecodeResult> {
                m_decoded.append(envelope.envelopeId);
                if (m_quarantined.contains(envelope.envelopeId))
                    co_return OskelDeliveryDecodeResult{std::nullopt, true};
                if (!m_plaintexts.contains(envelope.envelopeId))
                    co_return OskelDeliveryDecodeResult{};
                co_return OskelDeliveryDecodeResult{m_plaintexts.value(envelope.envelopeId), false};
            }));
        approve(kBob);
        approve(kCarol);
        // Reported before the screen exists, so it is created in front unless the test reports
        // Paused before calling open().
        ctx().appLifecycle().report(AppLifecycleState::Resumed);
        await(ctx().outboxService().start());
    }

    // The screen goes first, while the services it uses still exist. Then the outbox stops,
    // pending events run out, and only after that is the context torn down; resetting the fixture
    // earlier would let late events reach destroyed stores.
    void cleanup()
    {
        delete m_screen;
        ctx().outboxService().stop();
        drainEvents();
        m_fixture.reset();
    }

    // Failed passes in a row wait 4, 8, 16 and then 30 s; the first clean
    // pass brings the poll back to 2 s. Nothing runs before its time.
    void backOffDoublesToThirtySecondsAndCleanPassResets()
    {
        open(F::direct(QStringLiteral("bob"), QStringLiteral("Bob")));
        m_relayDown = true;
        QCOMPARE(poll().delayMs(), 2000);
        // Each entry is the delay in force when its round begins. The first 2000 is the ordinary
        // interval, and every later one was left by the failure before it: after the failure at
        // 16000 the doubled 32000 is cut to 30000, and the last round shows that it stays there.
        const QList<qint64> waits{2000, 4000, 8000, 16000, 30000, 30000};
        int fetches = 0;
        for (const qint64 wait : waits) {
            QVERIFY(poll().isArmed());
            // Stops one millisecond short, so a poll armed too early would already show in the
            // fetch count. The single millisecond after that must set it off.
            m_fixture->clock.advance(wait - 1);
            drainEvents();
            QCOMPARE(m_fetches, fetches);
            m_fixture->clock.advance(1);
            // Both conditions are needed: the count rises when the fetch starts, but the new delay
            // may be read only once the pass has ended.
            QVERIFY(QTest::qWaitFor([&] { return m_fetches == fetches + 1 && !poll().isPassRunning(); }));
            ++fetches;
            QCOMPARE(poll().delayMs(), std::min<qint64>(wait * 2, 30000));
        }
        // The relay is up again but the poll still waits out the 30000 it had been given; recovery
        // shortens the next wait, not the current one.
        m_relayDown = false;
        m_fixture->clock.advance(30000);
        QVERIFY(QTest::qWaitFor([&] { return m_fetches == fetches + 1 && !poll().isPassRunning(); }));
        QCOMPARE(poll().delayMs(), 2000);
        QVERIFY(poll().isArmed());
    }

    // A reply that only had entries failing validation is not clean and
    // acknowledges nothing; a screen whose background sync runs never polls.
    void malformedOnlyFetchAcknowledgesNothing()
    {
        open(F::direct(QStringLiteral("bob"), QStringLiteral("Bob")));
        // An empty page with a dropped count of 1 differs from an empty mailbox only in that
        // count, so the failed result can come from nothing else.
        m_pages.append(QList<OskelInboundEnvelope>());
        m_dropped.append(1);
        QCOMPARE(await(poll().pollOnce()), Result::failed);
        QVERIFY(m_acks.isEmpty());
        QCOMPARE(poll().delayMs(), 4000);
        // Both scripts are used up now, so this fetch is empty with nothing dropped. That counts
        // as a clean pass: the result is sent although there was nothing to send, and the delay
        // falls from 4000 back to 2000.
        QCOMPARE(await(poll().pollOnce()), Result::sent);
        QCOMPARE(poll().delayMs(), 2000);
    }

    // While the background sync runs the screen arms nothing, at creation or
    // after a switch of chat.
    void backgroundSyncRunningArmsNoPoll()
    {
        OskelMailboxSyncService &sync = ctx().oskelMailboxSyncService();
        // The sync's own next pass waits until the test ends.
        Completer<void> never;
        OskelMailboxSyncService::Timing timing = OskelMailboxSyncService::Timing::system();
        // Ignores the requested duration and hands out the one future that the test completes at
        // its end. Without this the sync's own passes could raise m_fetches and hide whether the
        // screen had polled.
        timing.timer = [future = never.future()](qint64) { return untilDone(future); };
        sync.setTiming(timing);
        await(sync.init());
        QVERIFY(sync.isAutomaticPollingActive());
        // Taken after init(), so a fetch made by the sync's start belongs to the baseline and is
        // not blamed on the screen.
        const int fetches = m_fetches;
        open(F::direct(QStringLiteral("bob"), QStringLiteral("Bob")));
        QVERIFY(!poll().isArmed());
        open(F::direct(QStringLiteral("carol"), QStringLiteral("Carol")), false);
        QVERIFY(!poll().isArmed());
        // A minute covers thirty ordinary intervals of 2 s, so an armed poll would certainly have
        // come due.
        m_fixture->clock.advance(60000);
        drainEvents();
        QCOMPARE(m_fetches, fetches);
        // The pause precedes the completion: when the held timer wakes the sync, it is already
        // paused. Completing it lets the waiting coroutine end within the test.
        sync.pause();
        never.complete();
    }

    // What one fetch stores, acknowledges and leaves, envelope by envelope.
    void passSkipsAndAcknowledges()
    {
        const QString bobChat = F::direct(QStringLiteral("bob"), QStringLiteral("Bob"));
        open(bobChat);
        // Stored before: an incoming message and one of the user's own.
        await(ctx().messageStore().addIncomingMessage(bobChat, QStringLiteral("bob"), QStringLiteral("old"),
                                                      Timestamp::fromMillis(1699000000000, true),
                                                      QStringLiteral("e-stored-in"), QStringLiteral("p-old")));
        // The store picks this id itself. An envelope with the same id is sent below to show that
        // a copy of the user's own message is left alone: neither decoded nor acknowledged.
        const ChatMessagePtr own = await(ctx().messageStore().addMessage(bobChat, me(), QStringLiteral("mine")));
        QVERIFY(own);

        // Stored messages are found by envelope id (e-1), while receipts name the message id
        // (m-1). Keeping the two different here shows which one each part uses.
        const RelayMessage text = relayMessage(QStringLiteral("m-1"), bobChat, QStringLiteral("bob"));
        RelayMessage typing = relayMessage(QStringLiteral("m-t"), bobChat, QStringLiteral("bob"), QString());
        typing.payload = RelayTypingPayload{};
        RelayMessage ownReceipt = relayMessage(QStringLiteral("m-r"), bobChat, me(), QString());
        ownReceipt.payload = RelayReceiptPayload{ReceiptKind::Read, QStringLiteral("p-old")};

        // Eight envelopes cover the ways out of a pass. Five are acknowledged: stored, copy,
        // stored before, typing and quarantined. Three are left on the relay: the user's own
        // message, their own receipt, and the one that cannot be decoded yet.
        m_pages.append({envelope(QStringLiteral("e-1"), text),
                        envelope(QStringLiteral("e-copy"), text),  // the same message again
                        bare(QStringLiteral("e-stored-in")),
                        bare(own->id()),
                        envelope(QStringLiteral("e-typing"), typing),
                        envelope(QStringLiteral("e-own-receipt"), ownReceipt, OskelAddress{me(), 3}),
                        bare(QStringLiteral("e-undecodable")),
                        quarantined(QStringLiteral("e-quarantined"))});
        // The pass reports failed although five of its envelopes were dealt with, and those five
        // are still acknowledged. A failure for one envelope does not hold back the others.
        QCOMPARE(await(poll().pollOnce()), Result::failed);

        // One acknowledgement for the fetch, in whatever order.
        QCOMPARE(m_acks.size(), 1);
        QCOMPARE(sorted(m_acks.first()), sorted({QStringLiteral("e-1"), QStringLiteral("e-copy"), QStringLiteral("e-stored-in"),
                                                 QStringLiteral("e-typing"), QStringLiteral("e-quarantined")}));
        // Stored ids are never decoded.
        QVERIFY(!m_decoded.contains(QStringLiteral("e-stored-in")));
        // The own message is recognised by its id too, which is why it needs no plaintext in the
        // script.
        QVERIFY(!m_decoded.contains(own->id()));
        // The copy is stored once.
        QVERIFY(ctx().messageStore().getMessageById(QStringLiteral("e-1")));
        QVERIFY(!ctx().messageStore().getMessageById(QStringLiteral("e-copy")));
        // Since it stays unacknowledged the relay will deliver it again, so the poll has to
        // remember the id itself to skip it next time.
        QVERIFY(poll().hasProcessedEnvelope(QStringLiteral("e-own-receipt")));
        // One delivered receipt, for the message stored.
        QCOMPARE(poll().sentDeliveredIds(),
                 (QSet<QString>{poll().receiptEnvelopeId(QStringLiteral("delivered"), bobChat, QStringLiteral("m-1"))}));
        // One tone for the one message stored; the copy, the typing signal and the receipt make no
        // sound.
        QCOMPARE(m_steps.count(QStringLiteral("playNotificationTone")), 1);

        // The next pass: the own receipt is skipped without decoding; what
        // failed to decode comes again.
        m_decoded.clear();
        // Calling envelope() for e-undecodable gives that id a plaintext for the first time, so
        // its second arrival decodes. It carries m-1 again, which was already stored as e-1.
        m_pages.append({envelope(QStringLiteral("e-own-receipt"), ownReceipt, OskelAddress{me(), 3}),
                        envelope(QStringLiteral("e-undecodable"), text)});
        QCOMPARE(await(poll().pollOnce()), Result::sent);
        QCOMPARE(m_decoded, QStringList{QStringLiteral("e-undecodable")});
        // The replay guard knows the message: acknowledged, not stored.
        QCOMPARE(m_acks.last(), QStringList{QStringLiteral("e-undecodable")});
        QVERIFY(!ctx().messageStore().getMessageById(QStringLiteral("e-undecodable")));
        QCOMPARE(m_steps.count(QStringLiteral("playNotificationTone")), 1);
    }

    // The local user's own receipts are remembered, at most 1000, oldest out.
    void ownReceiptsKeepTheLatestThousand()
    {
        const QString bobChat = F::direct(QStringLiteral("bob"), QStringLiteral("Bob"));
        open(bobChat);
        QList<OskelInboundEnvelope> page;
        // Runs from 0 to 1000, one more than the limit. The 1001st id pushes out own-0, the first
        // to arrive, while own-1 and own-1000 mark the two ends of what remains.
        for (int i = 0; i < 1001; ++i) {
            RelayMessage receipt = relayMessage(QStringLiteral("r-%1").arg(i), bobChat, me(), QString());
            receipt.payload = RelayReceiptPayload{ReceiptKind::Delivered, QStringLiteral("x-%1").arg(i)};
            page.append(envelope(QStringLiteral("own-%1").arg(i), receipt, OskelAddress{me(), 3}));
        }
        m_pages.append(page);
        QCOMPARE(await(poll().pollOnce()), Result::sent);
        // A page of nothing but own receipts leads to no acknowledge call at all, not to a call
        // with an empty list.
        QVERIFY(m_acks.isEmpty());
        QCOMPARE(poll().processedEnvelopeCount(), 1000);
        QVERIFY(!poll().hasProcessedEnvelope(QStringLiteral("own-0")));
        QVERIFY(poll().hasProcessedEnvelope(QStringLiteral("own-1")));
        QVERIFY(poll().hasProcessedEnvelope(QStringLiteral("own-1000")));
        // A switch of chat forgets them.
        open(F::direct(QStringLiteral("carol"), QStringLiteral("Carol")), false);
        QCOMPARE(poll().processedEnvelopeCount(), 0);
    }

    // Reactions, replies, profile photos and a group's receipts survive the
    // pass: each lands where the background pass puts it.
    void everyKindLandsInItsChat()
    {
        const QString bobChat = F::direct(QStringLiteral("bob"), QStringLiteral("Bob"));
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        open(bobChat);
        const ChatMessagePtr own = await(ctx().messageStore().addMessage(bobChat, me(), QStringLiteral("mine")));
        const ChatMessagePtr ownInGroup = await(ctx().messageStore().addMessage(QStringLiteral("g1"), me(), QStringLiteral("hi all")));
        // The message is marked as submitted before its receipt arrives, so the delivered time
        // checked below is added to a message that has already been sent.
        await(ctx().messageStore().markSubmitted(QStringLiteral("g1"), ownInGroup->id(), Timestamp::now()));

        RelayMessage reaction = relayMessage(QStringLiteral("m-react"), bobChat, QStringLiteral("bob"), QString());
        reaction.payload = RelayReactionPayload{own->id(), QStringLiteral("\U0001F44D"), ReactionAction::Add};
        RelayMessage reply = relayMessage(QStringLiteral("m-reply"), bobChat, QStringLiteral("bob"), QStringLiteral("yes"));
        reply.replyToMessageId = own->id();
        reply.replyToSenderId = me();
        reply.replyToPreview = QStringLiteral("mine");
        // Has no chat id on purpose: a photo request concerns a contact, not a conversation, and
        // must still be taken and acknowledged.
        RelayMessage photo = relayMessage(QStringLiteral("m-photo"), QString(), QStringLiteral("bob"), QString());
        photo.payload = RelayProfilePhotoRequestPayload{};
        // The chat is the group while the sender is carol, who has no direct chat here. Were it
        // filed by sender, a new chat would appear and the count taken below would change.
        RelayMessage groupReceipt = relayMessage(QStringLiteral("m-rcpt"), QStringLiteral("g1"), QStringLiteral("carol"), QString());
        groupReceipt.payload = RelayReceiptPayload{ReceiptKind::Delivered, ownInGroup->id()};

        const int photosBefore = ctx().profilePhotoSyncService().receivedCount();
        const int chatsBefore = int(ctx().chatStore().chats().size());
        m_pages.append({envelope(QStringLiteral("e-react"), reaction), envelope(QStringLiteral("e-reply"), reply),
                        envelope(QStringLiteral("e-photo"), photo),
                        envelope(QStringLiteral("e-rcpt"), groupReceipt, kCarol)});
        QCOMPARE(await(poll().pollOnce()), Result::sent);
        QCOMPARE(sorted(m_acks.first()), sorted({QStringLiteral("e-react"), QStringLiteral("e-reply"), QStringLiteral("e-photo"),
                                                 QStringLiteral("e-rcpt")}));

        // The reaction changes the existing message instead of becoming a message of its own, so
        // it is looked up under the target's id.
        const ChatMessagePtr reacted = ctx().messageStore().getMessage(bobChat, own->id());
        QCOMPARE(reacted->reactions().size(), 1);
        // The reply is stored under its envelope id, and its quote points to the id of the message
        // that it answers.
        const ChatMessagePtr stored = ctx().messageStore().getMessageById(QStringLiteral("e-reply"));
        QVERIFY(stored && stored->replyTo());
        QCOMPARE(stored->replyTo()->messageId(), own->id());
        QCOMPARE(ctx().profilePhotoSyncService().receivedCount(), photosBefore + 1);
        // The group's receipt reached the group's message; no direct chat
        // with its sender appeared.
        QVERIFY(ctx().messageStore().getMessage(QStringLiteral("g1"), ownInGroup->id())->deliveredAt());
        QCOMPARE(int(ctx().chatStore().chats().size()), chatsBefore);
        // Only the reply was stored: one delivered receipt.
        QCOMPARE(poll().sentDeliveredIds().size(), 1);
    }

    // A message of another chat raises that chat's count and has its
    // delivered receipt in that chat.
    void deliveredReceiptGoesToTheStoredChat()
    {
        const QString bobChat = F::direct(QStringLiteral("bob"), QStringLiteral("Bob"));
        const QString carolChat = F::direct(QStringLiteral("carol"), QStringLiteral("Carol"));
        open(bobChat);
        // Bob's chat is the open one while the message belongs to carol's, so neither the unread
        // count nor the receipt may follow the screen's chat.
        m_pages.append({envelope(QStringLiteral("e-c"), relayMessage(QStringLiteral("m-c"), carolChat, QStringLiteral("carol")), kCarol)});
        QCOMPARE(await(poll().pollOnce()), Result::sent);
        QCOMPARE(ctx().chatUnreadStore().unreadForChat(NormalizedId(carolChat)), 1);
        const QString id = poll().receiptEnvelopeId(QStringLiteral("delivered"), carolChat, QStringLiteral("m-c"));
        QCOMPARE(poll().sentDeliveredIds(), QSet<QString>{id});
        // The poll notes the receipt's id by the time the pass ends, but the outbox entry may be
        // written later, so the queue is polled until it shows up.
        QVERIFY(QTest::qWaitFor([&] { return !queuedReceipts(id).isEmpty(); }));
        const OutboxEntry entry = queuedReceipts(id).first();
        QCOMPARE(entry.chatId, carolChat);
    }

    void receiptIdsNameKindChatSenderAndMessage()
    {
        // This chat is not in the store; open() then leaves the contact id unset, which the id
        // calculation does not need.
        open(QStringLiteral("chat-1"));
        // The id is the SHA-256 of kind, chat, local user and message joined by bars, so the same
        // receipt gets the same id each time and can be recognised as already sent. Changing only
        // the kind must give another id.
        const QString text = QStringLiteral("receipt|read|chat-1|") + me() + QStringLiteral("|m-9");
        QCOMPARE(poll().receiptEnvelopeId(QStringLiteral("read"), QStringLiteral("chat-1"), QStringLiteral("m-9")),
                 QStringLiteral("rcpt_") + Bytes::sha256Hex(text.toUtf8()));
        QVERIFY(poll().receiptEnvelopeId(QStringLiteral("delivered"), QStringLiteral("chat-1"), QStringLiteral("m-9"))
                != poll().receiptEnvelopeId(QStringLiteral("read"), QStringLiteral("chat-1"), QStringLiteral("m-9")));
    }

    void readShare_data()
    {
        QTest::addColumn<QRect>("row");
        QTest::addColumn<QRect>("viewport");
        QTest::addColumn<bool>("seen");
        // The rows pin the threshold above 17 % and at or below 18 %. With a viewport 600 high, a
        // row of 100 at y 583 shows 17 pixels and is not seen; at 582 it shows 18 and is. At -82
        // the same 18 pixels show at the top.
        const QRect viewport(0, 0, 400, 600);
        QTest::newRow("whole row") << QRect(0, 100, 400, 80) << viewport << true;
        QTest::newRow("17 % at the bottom") << QRect(0, 583, 400, 100) << viewport << false;
        QTest::newRow("18 % at the bottom") << QRect(0, 582, 400, 100) << viewport << true;
        QTest::newRow("18 % at the top") << QRect(0, -82, 400, 100) << viewport << true;
        // A row taller than the viewport counts against the viewport's height.
        QTest::newRow("tall row, a fifth of the viewport") << QRect(0, 480, 400, 2000) << viewport << true;
        // Starting at 540 the row shows 60 of the 600 viewport pixels, a tenth; the row at 480
        // shows 120, a fifth. Measured against its own 2000, even that one would show just 6 % and
        // could never count as read.
        QTest::newRow("tall row, a tenth of the viewport") << QRect(0, 540, 400, 2000) << viewport << false;
        QTest::newRow("below") << QRect(0, 600, 400, 100) << viewport << false;
        // A row without height and a null viewport have nothing to divide by; both must simply
        // count as not seen.
        QTest::newRow("empty row") << QRect(0, 100, 400, 0) << viewport << false;
        QTest::newRow("no viewport") << QRect(0, 100, 400, 80) << QRect() << false;
    }

    void readShare()
    {
        QFETCH(QRect, row);
        QFETCH(QRect, viewport);
        QFETCH(bool, seen);
        // Calls the static function directly, so no screen is opened for these rows.
        QCOMPARE(ThreadRelayPoll::showsEnough(row, viewport), seen);
    }

    // Read receipts go for the incoming rows in view, once each, and not at
    // all while the setting is off, the app is in the background or a jump
    // settles; never for the user's own messages.
    void readReceiptsForRowsInView_data()
    {
        QTest::addColumn<QString>("condition");
        QTest::addColumn<int>("receipts");
        // Two receipts for three messages: the third is the user's own.
        QTest::newRow("shown") << QString() << 2;
        QTest::newRow("setting off") << QStringLiteral("off") << 0;
        QTest::newRow("in the background") << QStringLiteral("background") << 0;
    }

    void readReceiptsForRowsInView()
    {
        QFETCH(QString, condition);
        QFETCH(int, receipts);
        const QString bobChat = F::direct(QStringLiteral("bob"), QStringLiteral("Bob"));
        F::message(bobChat, QStringLiteral("bob"), QStringLiteral("one"));
        F::message(bobChat, QStringLiteral("bob"), QStringLiteral("two"));
        await(ctx().messageStore().addMessage(bobChat, me(), QStringLiteral("mine")));
        // The setting is on in every row but "setting off", so in the background row the app's
        // state alone keeps the receipts back.
        await(ctx().readReceiptsStore().setSendReadReceipts(condition != QLatin1String("off")));
        if (condition == QLatin1String("background"))
            ctx().appLifecycle().report(AppLifecycleState::Paused);
        open(bobChat);
        // The rows need a real size and an exposed window: without a layout there is no geometry
        // to compare with the viewport.
        m_screen->resize(420, 700);
        m_screen->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_screen));
        settle();
        QCOMPARE(int(poll().sentReadIds().size()), receipts);
        // Sweeping again sends nothing twice.
        if (receipts > 0) {
            poll().scheduleReadSweep();
            settle();
            QCOMPARE(int(poll().sentReadIds().size()), receipts);
        }
    }

    // While a jump to a message settles nothing is reported read; its end
    // sweeps the rows it shows.
    void noReadReceiptWhileAJumpSettles()
    {
        const QString bobChat = F::direct(QStringLiteral("bob"), QStringLiteral("Bob"));
        F::message(bobChat, QStringLiteral("bob"), QStringLiteral("one"));
        await(ctx().readReceiptsStore().setSendReadReceipts(true));
        open(bobChat);
        m_screen->resize(420, 700);
        m_screen->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_screen));
        const QString target = ctx().messageStore().getMessagesForChat(bobChat).last()->id();
        // No settle() comes between showing the window and the jump, because a sweep there could
        // report the row as read before the jump has begun.
        m_screen->historyController().jumpToMessage(target);
        // Asks for the receipt directly instead of through a sweep, which shows that sendReceipt()
        // itself refuses while the jump settles.
        await(poll().sendReceipt(QStringLiteral("read"), target, bobChat, QStringLiteral("bob")));
        QVERIFY(poll().sentReadIds().isEmpty());
        settle();
        QCOMPARE(poll().sentReadIds(),
                 QSet<QString>{poll().receiptEnvelopeId(QStringLiteral("read"), bobChat, target)});
    }

    // Turning the setting on sweeps the rows in view.
    void turningTheSettingOnSendsReadReceipts()
    {
        const QString bobChat = F::direct(QStringLiteral("bob"), QStringLiteral("Bob"));
        F::message(bobChat, QStringLiteral("bob"), QStringLiteral("one"));
        await(ctx().readReceiptsStore().setSendReadReceipts(false));
        open(bobChat);
        m_screen->resize(420, 700);
        m_screen->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_screen));
        settle();
        QVERIFY(poll().sentReadIds().isEmpty());
        // No sweep is requested here, so the one receipt that follows is the effect of the
        // setting's change alone.
        await(ctx().readReceiptsStore().setSendReadReceipts(true));
        settle();
        QCOMPARE(poll().sentReadIds().size(), 1);
    }

private:
    // Derives the key from the user id, "key-bob" for bob, so the two peers differ in their keys
    // while sharing the same fingerprint text.
    void approve(const OskelAddress &address)
    {
        const QString key = QStringLiteral("key-") + address.userId;
        await(ctx().oskelVerificationStore().markVerified(OskelDeviceIdentity{address, 1, key},
                                                          OskelFingerprint{QStringLiteral("num"), QStringLiteral("scan")}));
    }

    // Registers nothing, so decoding it fails for now; it suits ids that the pass should settle
    // before decoding. The body is filler, since the scripted decoding looks at the id alone.
    OskelInboundEnvelope bare(const QString &id, const OskelAddress &source = kBob)
    {
        return OskelInboundEnvelope{id, source, {QStringLiteral("signal"), Bytes::toBase64NonSecret(QByteArray(32, 'c'))},
                                    Q_INT64_C(1700000000000)};
    }
    // Also records the plaintext under the envelope id. Passing one message with two ids gives two
    // envelopes with the same content, and a second call with the same id replaces the first
    // plaintext.
    OskelInboundEnvelope envelope(const QString &id, const RelayMessage &message, const OskelAddress &source = kBob)
    {
        m_plaintexts.insert(id, message);
        return bare(id, source);
    }
    OskelInboundEnvelope quarantined(const QString &id)
    {
        m_quarantined.insert(id);
        return bare(id);
    }

    // Opens the chat (a direct one when its id is a contact's chat), or
    // points the open screen at it.
    void open(const QString &chatId, bool fresh = true)
    {
        ThreadScreenParams params;
        params.chatId = chatId;
        if (const ChatThreadPtr chat = ctx().chatStore().getChat(NormalizedId(chatId)))
            params.contactId = chat->contactId();
        if (!fresh && m_screen) {
            m_screen->setParams(params);
            return;
        }
        // Takes the services that the factory wires up and replaces two: the helper always counts
        // as configured, and the steps go to m_steps.
        ThreadScreenServices services = ScreenFactory(ctx()).threadScreenServices();
        services.helperConfigured = [] { return true; };
        services.stepObserver = [this](const QString &step) { m_steps.append(step); };
        m_screen = new ThreadScreen(services, params);
    }

    // Frames and the receipts' work pass.
    void settle()
    {
        for (int i = 0; i < 5; ++i) {
            drainEvents();
            m_fixture->clock.advance(0);
            QTest::qWait(20);
        }
    }

    // Reads the whole queue anew on each call, which lets qWaitFor() use it as a condition. A
    // receipt's entry carries the receipt id as its message id.
    QList<OutboxEntry> queuedReceipts(const QString &id)
    {
        QList<OutboxEntry> found;
        for (const OutboxEntry &entry : await(ctx().outboxQueue().loadAll()))
            if (entry.messageId == id)
                found.append(entry);
        return found;
    }
};

// The class is declared in this source file, so its generated meta-object code has to be included
// here, after the class.
QTEST_MAIN(TstThreadRelayPoll)
#include "tst_thread_relay_poll.moc"
