/*
 * Runs the mailbox sync service against scripted relay, decoding, encryption and display, and
 * checks what one page of envelopes leaves behind in the stores. Each test queues pages, lets the
 * service fetch them in passes, and then compares the recorded relay calls, shown chats and sent
 * receipts with the messages, unread count and delivery journal. The scripted parts read and write
 * the fixture's own members, so the service has to be stopped before those members or the engine
 * go away. Setup order matters as well: the memory stores come first, then the context, the
 * identity, the trust and last the service with its fakes.
 */
#include "core/bytes.h"
#include "core/oskel/chat_trust_envelope_trust.h"
#include "core/oskel/oskel_bridge_error.h"
#include "core/oskel/oskel_chat_trust.h"
#include "core/oskel/oskel_group_trust_store.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/oskel/oskel_envelope_decoder.h"
#include "core/oskel/oskel_message_requests.h"
#include "core/oskel/oskel_peer_store.h"
#include "core/oskel/oskel_verification_store.h"
#include "core/relay/relay_client.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "core/oskel/trust_test_support.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/contacts_store.h"
#include "state/attachment_assembler.h"
#include "state/incoming_attachment_ingest.h"
#include "state/incoming_voice_note_ingest.h"
#include "state/media_cipher.h"
#include "state/media_storage.h"
#include "state/message_store.h"
#include "state/notification_delivery_journal.h"
#include "state/stand_ins/notification_health.h"
#include "state/profile_photo_sync_service.h"
#include "state/stand_ins/push_service.h"
#include "support/mailbox_fakes.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"
#include "support/voice_note_fixture.h"

#include <QTemporaryDir>
#include <QtTest>

using TestSupport::await;

namespace {

// Looked up anew at each use instead of being kept in a member, because the context is reset
// before and after each test and a stored reference could outlive it.
AppContext &ctx()
{
    return TestSupport::context();
}

// The scripted registration hands this id to the service, and the tests look up journal entries,
// requests and held envelopes under it, so both sides have to use the same constant.
const QString kMailbox = QStringLiteral("mbx-me-1");
// Approved during setup, so envelopes from this device are decrypted straight away. Carol below is
// not approved there, which is why her envelopes become requests.
const OskelAddress kBob{QStringLiteral("bob"), 2};
const OskelAddress kCarol{QStringLiteral("carol"), 5};
// Base time in milliseconds for the envelopes and texts. Reactions, receipts and edits are dated
// relative to it, so their order does not depend on the clock of the machine.
const qint64 kSentAt = Q_INT64_C(1700000000000);

// Joins user and device, so device 2 of bob becomes "bob:2". The recorded sessions, the fake
// identity keys and the expected pins are all written in this form.
QString keyOf(const OskelAddress &address)
{
    return address.userId + QLatin1Char(':') + QString::number(address.deviceId);
}

// The engine of the trust tests; its encryption hands back the plaintext
// (base64), so a test can read what was sent.
class PassBridge : public FakeTrustBridge
{
public:
    // Holds an entry for each prekey bundle the service processed, which lets a test see how many
    // sessions were set up before receipts were encrypted.
    QStringList sessionsBuilt;
    // While this is not empty, encrypt() throws it as the engine's error code, so no receipt gets
    // as far as the relay.
    QString encryptError;

    // Records the address inside the bundle, not the address parameters, so the entry shows whose
    // bundle the relay really handed over.
    QCoro::Task<void> processPreKeyBundle(OskelAddress, OskelPreKeyBundle bundle) override
    {
        sessionsBuilt.append(keyOf(bundle.address));
        co_return;
    }
    QCoro::Task<OskelCiphertext> encrypt(OskelAddress, OskelAddress, QByteArray plaintext) override
    {
        // Checked when the task runs, so a test may set the error after the service has been
        // built.
        if (!encryptError.isEmpty())
            throw OskelBridgeError(encryptError);
        // The base64 is undone again in the relay's onSend, which then decodes the receipt as
        // clear payload bytes. Changing the form here means changing it there too.
        co_return OskelCiphertext{QStringLiteral("signal"), QString::fromLatin1(plaintext.toBase64())};
    }

    // Decrypts for the real decoder: "<device>/<envelope id>" in the order
    // they were sent, each answered when the test says, with the plaintext
    // given for the envelope.
    QStringList decryptsSent;
    // Clear payload bytes by envelope id, used only when the real decoder runs. An id missing here
    // decrypts to an empty list instead of an error.
    QHash<QString, QByteArray> plaintexts;
    // The open decrypts by envelope id. Completing an entry resumes the decrypt() call that put it
    // there.
    QHash<QString, Completer<void>> answers;
    QCoro::Task<QList<qint64>> decrypt(OskelAddress, OskelInboundEnvelope envelope) override
    {
        // Recorded before the call suspends, so the list shows the order in which decrypts were
        // started, whatever order they are answered in.
        decryptsSent.append(QString::number(envelope.source.deviceId) + QLatin1Char('/') + envelope.envelopeId);
        Completer<void> answer;
        // The hash gets a copy of the completer, and the task waits on the local one. This works
        // because copies share one state, and the entry must be in place before the wait or the
        // test would have nothing to complete.
        answers.insert(envelope.envelopeId, answer);
        co_await answer.future();
        QList<qint64> values;
        // Bytes are widened through quint8 because char may be signed. The byte 0xF0 has to come
        // out as 240, not as -16.
        for (const char byte : plaintexts.value(envelope.envelopeId))
            values.append(quint8(byte));
        co_return values;
    }
};

// One sent delivered receipt: its client message id, destination and
// decrypted payload.
struct SentReceipt
{
    // The id the service gave the relay for the send, kept so that it can be compared with the id
    // computed by receiptId().
    QString clientMessageId;
    OskelAddress destination;
    // Falls back to an empty message when the payload does not decode, so a broken receipt fails
    // the comparisons that read it.
    RelayMessage message;
};

} // namespace

// The page pass over the real stores, with the relay, the engine's
// decryption and encryption, and the notification display in the test's
// hands: what each envelope leaves stored, counted, notified, acknowledged
// and answered.
class TstOskelMailboxPagePass : public QObject
{
    Q_OBJECT

    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    // Both memory stores are replaced in each init() and uninstalled in cleanup(), so nothing
    // persists from one test to the next.
    std::shared_ptr<MemorySecureStore> m_secure;
    // Handed to the service as a raw pointer and to the trust by reference. It is therefore
    // created before both, and cleanup() releases it after both.
    std::unique_ptr<PassBridge> m_bridge;
    std::unique_ptr<OskelChatTrust> m_trust;
    std::optional<VoiceNoteFixture> m_voices;
    // Declared after the bridge, the trust and the voice fixture, so it is also destroyed before
    // them if cleanup() did not reset it.
    std::unique_ptr<OskelMailboxSyncService> m_service;

    // Known only after the identity store has been initialised, then paired with device 1. The
    // fake registration copies it, so it must be set before installFakes() runs.
    OskelAddress m_local;
    // The direct chat with bob. Incoming texts name another chat id, and the tests expect them
    // here all the same.
    ChatThreadPtr m_chat;

    // The relay: pages handed out in turn (then empty ones), every
    // acknowledgement, and the calls in order ("fetch", "ack:<ids>").
    QList<QList<OskelInboundEnvelope>> m_pages;
    // One inner list per acknowledge request. Comparing the nested lists therefore also checks how
    // the ids were grouped, not just that each one was acknowledged.
    QList<QStringList> m_acks;
    QStringList m_relayCalls;
    QList<bool> m_ackAnswers; // taken in turn; true when none is left
    // One entry per destination envelope, so a receipt sent to two devices would appear twice.
    QList<SentReceipt> m_receipts;
    // What each envelope decrypts to; an envelope without one fails to
    // decode (not quarantined). `m_decodeErrors`: engine codes thrown instead.
    QHash<QString, RelayMessage> m_plaintexts;
    // The value "cancelled" is special: it makes the decoder throw CancelledError, while other
    // codes become an OskelBridgeError.
    QHash<QString, QString> m_decodeErrors;
    // Ids in the order the scripted decoder was asked for them, including attempts that then
    // failed. It stays empty for tests that run the real decoder.
    QStringList m_decoded;
    // The notification display: the outcomes to answer in turn (then
    // "displayed"), and the chats shown.
    QList<NotificationDisplayOutcome> m_displayOutcomes;
    // Gets a chat id for each display call whose outcome was not "failed", so a failed attempt
    // shows up only in the journal and the health counters.
    QStringList m_displayed;

    OskelMailboxSyncService &service() { return *m_service; }
    MessageStore &messages() { return ctx().messageStore(); }
    NotificationHealth &health() { return ctx().notificationHealth(); }
    NotificationDeliveryJournal &journal() { return ctx().notificationDeliveryJournal(); }

    // Collects the context's stores together with this fixture's trust and bridge. Call it only
    // once m_trust and m_bridge exist, because it copies their raw pointers. It is a method of its
    // own because one test builds a second service from the same parts.
    OskelMailboxSyncService::Services services()
    {
        OskelMailboxSyncService::Services s;
        s.journal = &ctx().notificationDeliveryJournal();
        s.health = &ctx().notificationHealth();
        s.messages = &ctx().messageStore();
        s.chats = &ctx().chatStore();
        s.unread = &ctx().chatUnreadStore();
        s.contacts = &ctx().contactsStore();
        s.identity = &ctx().identityStore();
        s.registration = &ctx().oskelStore();
        s.replay = &ctx().replayProtectionStore();
        s.requests = &ctx().oskelMessageRequests();
        s.verification = &ctx().oskelVerificationStore();
        s.chatTrust = m_trust.get();
        s.routing = &ctx().oskelDirectThreadRouting();
        s.edits = &ctx().messageEditService();
        s.refresh = &ctx().conversationRefreshService();
        s.connection = &ctx().conversationConnectionState();
        s.push = &ctx().pushService();
        s.pushStore = &ctx().pushStore();
        s.profilePhotos = &ctx().profilePhotoSyncService();
        s.voiceIngest = &ctx().incomingVoiceNoteIngest();
        s.attachmentIngest = &ctx().incomingAttachmentIngest();
        s.relay = &ctx().oskelRelayClient();
        s.bridge = m_bridge.get();
        s.secure = &ctx().secureStorageService();
        s.security = &ctx().securityStore();
        s.mediaCipher = &ctx().mediaCipher();
        s.wakes = &ctx().notificationWakeStore();
        return s;
    }

    // The relay, the registration and the clock of these tests on `service`;
    // the engine's decoding too unless `engine` keeps the service's own.
    void installFakes(OskelMailboxSyncService &service, bool engine = false)
    {
        auto relay = std::make_shared<ScriptedMailboxRelay>();
        relay->onFetch = [this](QString mailboxId, int limit) -> QCoro::Task<OskelMailboxFetch> {
            m_relayCalls.append(QStringLiteral("fetch"));
            // Running out of pages gives an empty page and no error, so a pass without new mail
            // can still complete.
            QList<OskelInboundEnvelope> page = m_pages.isEmpty() ? QList<OskelInboundEnvelope>() : m_pages.takeFirst();
            // Cuts the page to the size the service asked for. The envelopes cut off are dropped
            // and not kept for the next fetch, so a test page should stay within the limit.
            if (page.size() > limit)
                page.resize(limit);
            co_return OskelMailboxFetch{mailboxId, page, 0};
        };
        relay->onAcknowledge = [this](QString, QStringList ids) -> QCoro::Task<bool> {
            m_relayCalls.append(QStringLiteral("ack:") + ids.join(QLatin1Char(',')));
            m_acks.append(ids);
            // The request is recorded before the answer is chosen, so a refused acknowledgement
            // still appears in m_acks and m_relayCalls.
            co_return m_ackAnswers.isEmpty() ? true : m_ackAnswers.takeFirst();
        };
        relay->onSend = [this](QString clientMessageId, QList<OskelOutboundEnvelope> envelopes,
                               OskelAddress) -> QCoro::Task<std::optional<OskelSendResult>> {
            OskelSendResult result;
            result.ok = true;
            for (const OskelOutboundEnvelope &envelope : envelopes) {
                // Undoes the base64 that PassBridge::encrypt applied in place of real encryption,
                // which leaves the payload the service wrote.
                const QByteArray plaintext = QByteArray::fromBase64(envelope.ciphertext.ciphertextB64.toLatin1());
                const RelayDecodeResult decoded =
                    RelayClient::decodePayloadBytes(plaintext, Timestamp::fromMillis(0, true), QString());
                m_receipts.append(SentReceipt{clientMessageId, envelope.destination,
                                              decoded.message.value_or(RelayMessage())});
                // Each destination is reported as accepted, so in these tests a receipt can fail
                // only before it reaches the relay.
                result.accepted.append(envelope.destination);
            }
            co_return result;
        };
        relay->onPreKeyBundle = [](OskelAddress address) -> QCoro::Task<std::optional<OskelPreKeyBundle>> {
            OskelPreKeyBundle bundle;
            bundle.address = address;
            // Must stay the same text that approve() builds, for example "key-bob:2". The approval
            // is stored for that key, so a bundle with another one would no longer match it.
            bundle.identityPublicKeyB64 = QStringLiteral("key-") + keyOf(address);
            co_return bundle;
        };
        service.setRelay(relay);
        // Takes m_local as it is now, so a change to the address afterwards would not reach the
        // service.
        service.setRegistration(std::make_shared<FixedMailboxRegistration>(m_local, kMailbox));
        // Automatic passes are not part of these tests: their timer never fires.
        OskelMailboxSyncService::Timing timing = OskelMailboxSyncService::Timing::system();
        // Waits on the future of a completer that nothing completes. Passes therefore run only
        // when a test calls syncOnce() or init(), and the recorded relay calls stay predictable.
        timing.timer = [](qint64) -> QCoro::Task<void> { co_await Completer<void>().future(); };
        service.setTiming(timing);
        // Leaving early keeps the decoder the service was built with, which is how the ordering
        // test gets the real one.
        if (engine)
            return;
        // Answers from the fixture's hashes at the time of the call, so a test can clear an error
        // or add a plaintext between two passes. The checks run from cancellation to engine error
        // to missing plaintext to success.
        service.setDecoding(std::make_shared<ScriptedEnvelopeDecoding>(
            [this](OskelInboundEnvelope envelope, OskelAddress, QString) -> QCoro::Task<OskelDeliveryDecodeResult> {
                m_decoded.append(envelope.envelopeId);
                // For an id without an entry, value() gives an empty string, which does not equal
                // "cancelled", so ordinary envelopes pass through.
                if (m_decodeErrors.value(envelope.envelopeId) == QLatin1String("cancelled"))
                    throw CancelledError();
                if (m_decodeErrors.contains(envelope.envelopeId))
                    throw OskelBridgeError(m_decodeErrors.value(envelope.envelopeId));
                if (!m_plaintexts.contains(envelope.envelopeId))
                    co_return OskelDeliveryDecodeResult{};
                // The second field says whether the envelope was quarantined. It is false here
                // because the message decoded, and the quarantine case is scripted by its own
                // test.
                co_return OskelDeliveryDecodeResult{m_plaintexts.value(envelope.envelopeId), false};
            }));
    }

    // Marks the device verified under the key the fake relay will serve, with the fingerprint
    // computed from the bridge's local key. The bridge therefore has to exist before the first
    // call.
    void approve(const OskelAddress &address)
    {
        const QString key = QStringLiteral("key-") + keyOf(address);
        await(ctx().oskelVerificationStore().markVerified(OskelDeviceIdentity{address, 1, key},
                                                          FakeTrustBridge::fingerprintFor(m_bridge->localKey, key)));
    }

    // An envelope from `source` that decrypts to `message`.
    OskelInboundEnvelope envelope(const QString &id, const RelayMessage &message, const OskelAddress &source = kBob)
    {
        // Plaintexts are kept by envelope id alone. Building a second envelope with the same id
        // replaces what the first one decrypts to, even if the first is already queued.
        m_plaintexts.insert(id, message);
        // The ciphertext is the same filler for each envelope, because the scripted decoder looks
        // only at the id. Tests that depend on differing ciphertexts build their envelopes by
        // hand.
        return OskelInboundEnvelope{id, source, {QStringLiteral("signal"), Bytes::toBase64NonSecret(QByteArray(32, 'c'))},
                                    kSentAt};
    }
    // Builds a direct message as bob's device would send it: the peer it names is the local user,
    // and the chat id is one this device does not know. The time is fixed, so two texts with the
    // same body differ only in their message id.
    RelayMessage text(const QString &messageId, const QString &body = QStringLiteral("hello"),
                      const QString &sender = QStringLiteral("bob"))
    {
        RelayMessage message;
        message.messageId = messageId;
        message.chatId = QStringLiteral("their-chat-id");
        message.directPeerId = m_local.userId;
        message.senderId = sender;
        message.senderName = QStringLiteral("Bob");
        message.body = body;
        message.createdAt = Timestamp::fromMillis(kSentAt, true);
        return message;
    }
    // Dated one second after the texts, so a reaction, receipt or edit counts as later than the
    // message it names. The body is empty because the payload carries the content.
    RelayMessage control(const QString &messageId, RelayPayload payload)
    {
        RelayMessage message = text(messageId, QString());
        message.payload = std::move(payload);
        message.createdAt = Timestamp::fromMillis(kSentAt + 1000, true);
        return message;
    }
    RelayMessage reaction(const QString &messageId, ReactionAction action, const QString &target)
    {
        return control(messageId, RelayReactionPayload{target, QStringLiteral("👍"), action});
    }

    // Runs one sync with a deadline of 20 seconds and takes one queued page, so a test with two
    // pages calls it twice. Receipts are drained before returning because they can still be under
    // way when the sync itself has ended, and m_receipts would then be read too early.
    OskelMailboxSyncResult pass()
    {
        const OskelMailboxSyncResult result = await(service().syncOnce(Timestamp::now().addMillis(20000), 1));
        await(service().drainReceipts());
        return result;
    }
    QList<ChatMessagePtr> chatMessages() { return messages().getMessagesForChat(m_chat->id()); }
    QStringList bodies()
    {
        QStringList list;
        for (const ChatMessagePtr &message : chatMessages())
            list.append(message->body());
        return list;
    }
    qint64 unread() { return ctx().chatUnreadStore().unreadForChat(NormalizedId(m_chat->id())); }
    // An envelope without a journal entry gives a default entry, so a test that expects flags to
    // be set fails on its comparison and does not read an empty optional.
    DeliveryJournalEntry entry(const QString &envelopeId)
    {
        const std::optional<DeliveryJournalEntry> found = await(journal().find(envelopeId, kMailbox));
        return found.value_or(DeliveryJournalEntry());
    }

private slots:
    void init()
    {
        // Both stores are installed before the context is reset, so the stores initialised further
        // down load from memory and not from the machine's own settings.
        m_prefs = MemoryPreferencesStore::install();
        m_secure = MemorySecureStore::install();
        TestSupport::resetContext();
        m_voices.emplace();
        await(ctx().identityStore().init());
        await(ctx().chatStore().init());
        await(ctx().contactsStore().init());
        await(ctx().chatUnreadStore().init());
        await(ctx().messageStore().init());
        // The public id is readable only after the identity store's init() above. Device 1 is this
        // device, and other numbers under the same user stand for the user's other devices.
        m_local = OskelAddress{ctx().identityStore().publicId(), 1};
        m_chat = await(ctx().chatStore().createChatForContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
        m_bridge = std::make_unique<PassBridge>();
        // Needs the bridge made just before it, and has to exist before services() is called for
        // the service below.
        m_trust = std::make_unique<OskelChatTrust>(ctx().oskelVerificationStore(), ctx().oskelGroupTrustStore(),
                                                   ctx().chatStore(), *m_bridge);
        m_service = std::make_unique<OskelMailboxSyncService>(ctx().standInCalls(), services());
        // Comes after m_local is set, since the registration copies the address, and before any
        // pass can run, since the service would otherwise use its own relay and timer.
        installFakes(*m_service);
        approve(kBob);
        // The hook answers in place of the real display. It takes scripted outcomes in turn and
        // reports "displayed" once they run out, so most tests need no setup for it.
        ctx().pushService().setDisplayHookForTests([this](const QString &chatId) {
            if (!m_displayOutcomes.isEmpty()) {
                const NotificationDisplayOutcome outcome = m_displayOutcomes.takeFirst();
                // A failed display shows nothing to the user, so it uses up its outcome without
                // adding a chat to m_displayed.
                if (outcome != NotificationDisplayOutcome::failed)
                    m_displayed.append(chatId);
                return outcome;
            }
            m_displayed.append(chatId);
            return NotificationDisplayOutcome::displayed;
        });
    }
    void cleanup()
    {
        // The service may be missing if setup stopped early or a test released it itself.
        // Otherwise its running tasks are finished first, because the fakes they call write to the
        // members cleared below.
        if (m_service)
            await(m_service->stopAndDrain());
        // Service, trust and bridge are released in the reverse order of their creation, since
        // each one was given the next.
        m_service.reset();
        m_trust.reset();
        m_bridge.reset();
        m_chat.reset();
        // Qt Test uses one object for all test functions and data rows, so anything left here
        // would leak into the next row, such as an unread page or a pending outcome.
        m_pages.clear();
        m_acks.clear();
        m_relayCalls.clear();
        m_ackAnswers.clear();
        m_receipts.clear();
        m_plaintexts.clear();
        m_decodeErrors.clear();
        m_decoded.clear();
        m_displayOutcomes.clear();
        m_displayed.clear();
        m_voices.reset();
        // The context goes before the stores it reads from, mirroring the order of installation in
        // init().
        TestSupport::resetContext();
        TestSupport::uninstallSecureStore();
        TestSupport::uninstallPreferences();
    }

    // One text message: stored under its envelope id, counted, notified,
    // acknowledged and answered with one delivered receipt; the relay
    // handing the same envelope out again changes nothing.
    void storesCountsNotifiesAcknowledgesAndAnswers()
    {
        m_pages = {{envelope(QStringLiteral("env-1"), text(QStringLiteral("m-1")))}};
        const OskelMailboxSyncResult first = pass();
        QVERIFY(first.completed);
        QCOMPARE(first.envelopesSeen, 1);

        QCOMPARE(chatMessages().size(), 1);
        const ChatMessagePtr stored = chatMessages().first();
        // The local id is the envelope's, while the sender's own id is kept apart as the protocol
        // message id. Receipts, reactions and edits from the peer refer to the latter.
        QCOMPARE(stored->id(), QStringLiteral("env-1"));
        QCOMPARE(stored->protocolMessageId(), std::optional<QString>(QStringLiteral("m-1")));
        QCOMPARE(stored->body(), QStringLiteral("hello"));
        QCOMPARE(stored->senderId(), QStringLiteral("bob"));
        QCOMPARE(unread(), 1);
        QCOMPARE(m_displayed, QStringList{m_chat->id()});
        // Exactly one fetch and one acknowledgement, in this order. An acknowledgement sent before
        // the commit could lose the message if the app stopped in between.
        QCOMPARE(m_relayCalls, (QStringList{"fetch", "ack:env-1"}));
        const DeliveryJournalEntry done = entry(QStringLiteral("env-1"));
        // The four flags are the steps of a commit. They are kept separately, so a later pass can
        // continue from the first one still open.
        QVERIFY(done.stored && done.unreadCommitted && done.notificationCommitted && done.acknowledged);
        QVERIFY(!done.notificationSuppressed);
        QCOMPARE(done.chatId, m_chat->id());
        QVERIFY(await(journal().pendingAckIds(kMailbox)).isEmpty());

        QCOMPARE(m_receipts.size(), 1);
        const SentReceipt &receipt = m_receipts.first();
        QCOMPARE(keyOf(receipt.destination), keyOf(kBob));
        // The id is derived from chat, local user, destination device and message, so the same
        // receipt gets the same id whenever it is built again.
        QCOMPARE(receipt.clientMessageId,
                 OskelMailboxSyncService::receiptId(m_chat->id(), m_local.userId, kBob, QStringLiteral("m-1")));
        QCOMPARE(receipt.message.messageId, receipt.clientMessageId);
        QCOMPARE(receipt.message.kindText(), QStringLiteral("receipt"));
        QVERIFY(receipt.message.as<RelayReceiptPayload>());
        QCOMPARE(receipt.message.as<RelayReceiptPayload>()->kind, ReceiptKind::Delivered);
        QCOMPARE(receipt.message.as<RelayReceiptPayload>()->messageId, QStringLiteral("m-1"));
        QCOMPARE(receipt.message.senderId, m_local.userId);
        // A direct chat names the peer.
        QCOMPARE(receipt.message.directPeerId, std::optional<QString>(QStringLiteral("bob")));
        // One session for one receipt, built from the bundle the fake relay served for bob's
        // device.
        QCOMPARE(m_bridge->sessionsBuilt, QStringList{keyOf(kBob)});

        QCOMPARE(health().count(NotificationHealthEvent::envelopeRetrieved), 1);
        QCOMPARE(health().count(NotificationHealthEvent::messageStored), 1);
        QCOMPARE(health().count(NotificationHealthEvent::displaySucceeded), 1);
        QCOMPARE(health().count(NotificationHealthEvent::ackSucceeded), 1);

        // The acknowledgement was lost: the same envelope comes again.
        m_pages = {{envelope(QStringLiteral("env-1"), text(QStringLiteral("m-1")))}};
        QVERIFY(pass().completed);
        QCOMPARE(chatMessages().size(), 1);
        QCOMPARE(unread(), 1);
        QCOMPARE(m_displayed.size(), 1);
        QCOMPARE(m_decoded, QStringList{"env-1"}); // not decrypted again
        // The copy is acknowledged again even though the journal already has it as acknowledged.
        // The relay still offers it, so only another request can make it stop.
        QCOMPARE(m_acks, (QList<QStringList>{{"env-1"}, {"env-1"}}));
        QCOMPARE(m_receipts.size(), 1);
    }

    // With the real decoder, the decrypts of a page are sent in page order
    // (so in order per sender device) while several are in flight; answered
    // in reverse, the messages are still stored in page order. The peer's
    // devices are pinned once for the pass, for decrypts and receipts alike.
    void decryptsOfOneSenderKeptInOrder()
    {
        const OskelAddress bobLaptop{QStringLiteral("bob"), 7};
        approve(bobLaptop);
        ChatTrustEnvelopeTrust trust(ctx().oskelVerificationStore(), *m_trust, ctx().oskelPeerStore());
        // The service from init() is stopped before it is replaced, so no task of the old one
        // still uses the fixture when it is destroyed.
        await(m_service->stopAndDrain());
        m_service = std::make_unique<OskelMailboxSyncService>(ctx().standInCalls(), services(),
                                                              OskelEnvelopeDecoder(*m_bridge, trust, ctx().chatStore()));
        installFakes(*m_service, true);

        QList<OskelInboundEnvelope> page;
        QStringList expected;
        for (int i = 0; i < 6; ++i) {
            // Envelopes 1 and 4 come from the laptop and the others from device 2. The expected
            // order is thus 2/env-0, 7/env-1, 2/env-2, 2/env-3, 7/env-4, 2/env-5, with the two
            // devices interleaved.
            const OskelAddress source = i % 3 == 1 ? bobLaptop : kBob;
            const QString id = QStringLiteral("env-%1").arg(i);
            RelayMessage message = text(QStringLiteral("m-%1").arg(i), QStringLiteral("body %1").arg(i));
            // Each message gets its own millisecond as well as its own body, so none passes for a
            // copy of another and the times follow the page order.
            message.createdAt = message.createdAt.addMillis(i);
            // The real decoder parses what the engine returns, so the bridge needs a full padded
            // payload here, not just the message object the scripted decoder uses.
            m_bridge->plaintexts.insert(id, RelayClient::encodePaddedClearPayloadBytes(message, m_local.userId));
            page.append(envelope(id, message, source));
            expected.append(QString::number(source.deviceId) + QLatin1Char('/') + id);
        }
        m_pages = {page};

        // The task is held and not awaited, because it cannot finish until the decrypts below are
        // answered. A QCoro task starts running as soon as it is called.
        QCoro::Task<OskelMailboxSyncResult> running = service().syncOnce(Timestamp::now().addMillis(20000), 1);
        // Waits until all six decrypts are open at once. None has been answered yet, so a service
        // that decrypted one at a time would stop at the first and this would time out.
        QTRY_COMPARE(m_bridge->decryptsSent.size(), page.size());
        QCOMPARE(m_bridge->decryptsSent, expected);
        // Answers the last envelope first. If messages were stored as their decrypts finish, the
        // bodies below would come out reversed.
        for (int i = int(page.size()) - 1; i >= 0; --i)
            m_bridge->answers[page.at(i).envelopeId].complete();
        QVERIFY(await(std::move(running)).completed);
        await(service().drainReceipts());

        QCOMPARE(bodies(), (QStringList{"body 0", "body 1", "body 2", "body 3", "body 4", "body 5"}));
        QCOMPARE(m_receipts.size(), page.size());
        // Six envelopes and six receipts, but only two pins, one for each device of the peer.
        QCOMPARE(m_bridge->pins, (QStringList{"bob:2=key-bob:2", "bob:7=key-bob:7"}));
        // The service's decoder holds this test's trust: it goes first.
        await(m_service->stopAndDrain());
        m_service.reset();
    }

    // Each way the same message can arrive twice: it is stored, counted,
    // notified and answered once, and every copy is acknowledged.
    void duplicatesAndReplays_data()
    {
        QTest::addColumn<QString>("secondEnvelope");
        QTest::addColumn<QString>("secondMessageId");
        QTest::addColumn<QString>("secondBody");
        QTest::addColumn<bool>("samePage");
        QTest::addColumn<bool>("clearChatBetween");
        // Only the ids differ in this row. Body, sender and time match, so the copy has to be
        // recognised by its content.
        QTest::newRow("same content under another envelope and id, same page")
            << "env-2" << "m-2" << "hello" << true << false;
        // The body differs by a question mark in the next two rows, so the copy is recognised by
        // its message id and the first body has to be the one that stays.
        QTest::newRow("same message id under another envelope, later page")
            << "env-2" << "m-1" << "hello?" << false << false;
        QTest::newRow("same message id under another envelope, same page")
            << "env-2" << "m-1" << "hello?" << true << false;
        QTest::newRow("same envelope, later page") << "env-1" << "m-1" << "hello" << false << false;
        // With the stored message gone, only the journal can still tell that this envelope was
        // handled. The removed message must not come back.
        QTest::newRow("same envelope after the chat's messages were removed")
            << "env-1" << "m-1" << "hello" << false << true;
    }
    void duplicatesAndReplays()
    {
        QFETCH(QString, secondEnvelope);
        QFETCH(QString, secondMessageId);
        QFETCH(QString, secondBody);
        QFETCH(bool, samePage);
        QFETCH(bool, clearChatBetween);
        // Both envelopes are built before any pass runs. In the rows that repeat "env-1" the
        // second call replaces the plaintext with an equal one, so nothing changes for the first.
        const OskelInboundEnvelope one = envelope(QStringLiteral("env-1"), text(QStringLiteral("m-1")));
        const OskelInboundEnvelope two = envelope(secondEnvelope, text(secondMessageId, secondBody));
        if (samePage) {
            m_pages = {{one, two}};
            QVERIFY(pass().completed);
        } else {
            m_pages = {{one}};
            QVERIFY(pass().completed);
            // The removal reports one message, which proves the first pass had stored it and that
            // the empty chat expected later is not there by accident.
            if (clearChatBetween)
                QCOMPARE(await(messages().removeChatMessages(m_chat->id())), 1);
            m_pages = {{two}};
            QVERIFY(pass().completed);
        }
        QCOMPARE(bodies(), clearChatBetween ? QStringList() : QStringList{"hello"});
        // This holds for the cleared chat as well: the count from the first pass is still 1 there
        // and the copy adds nothing to it.
        QCOMPARE(unread(), 1);
        QCOMPARE(m_displayed.size(), 1);
        QCOMPARE(m_receipts.size(), 1);
        // The copies arrive in one acknowledge request or in two, depending on the row, so the ids
        // are joined into one list before they are compared.
        QStringList acknowledged;
        for (const QStringList &ids : std::as_const(m_acks))
            acknowledged += ids;
        QCOMPARE(acknowledged, (QStringList{"env-1", secondEnvelope}));
        // The copy is finished without a count or a notification.
        const DeliveryJournalEntry copy = entry(secondEnvelope);
        QVERIFY(copy.acknowledged);
        // Skipped when both envelopes share an id, because they then share one journal entry, and
        // that entry belongs to the message that was notified.
        if (secondEnvelope != QLatin1String("env-1"))
            QVERIFY(copy.notificationSuppressed);
    }

    // Receipts and reactions change the message they name; they are never
    // stored, counted, notified or answered themselves.
    void receiptsAndReactionsApply()
    {
        // A message by the local user, so bob's receipt and reaction have something of this
        // device's to refer to. It is stored without an envelope, so it brings no count or receipt
        // of its own.
        const ChatMessagePtr own =
            await(messages().addMessage(m_chat->id(), m_local.userId, QStringLiteral("hi bob")));
        QVERIFY(own);
        RelayMessage delivered =
            control(QStringLiteral("r-1"), RelayReceiptPayload{ReceiptKind::Delivered, own->id()});
        m_pages = {{envelope(QStringLiteral("env-r"), delivered),
                    envelope(QStringLiteral("env-x"), reaction(QStringLiteral("x-1"), ReactionAction::Add, own->id()))}};
        QVERIFY(pass().completed);

        const ChatMessagePtr after = messages().getMessage(m_chat->id(), own->id());
        QVERIFY(after->deliveredAt().has_value());
        QCOMPARE(after->reactions().size(), 1);
        QCOMPARE(after->reactions().first().emoji(), QStringLiteral("👍"));
        QCOMPARE(after->reactions().first().senderId(), QStringLiteral("bob"));
        QCOMPARE(chatMessages().size(), 1);
        QCOMPARE(unread(), 0);
        QVERIFY(m_displayed.isEmpty());
        QVERIFY(m_receipts.isEmpty());
        // Both envelopes share one request, so control messages are acknowledged with their page
        // just like texts.
        QCOMPARE(m_acks, (QList<QStringList>{{"env-r", "env-x"}}));
        QCOMPARE(health().count(NotificationHealthEvent::messageStored), 0);
    }

    // A reaction handed out again after it was taken back does not come
    // back: the replay guard finishes the old envelope unapplied.
    void replayedReactionIsNotAppliedAgain()
    {
        // Targets "m-1", the id the sender knows, while the message is stored as "env-1". The
        // service has to map one to the other before the reaction can apply.
        const OskelInboundEnvelope add =
            envelope(QStringLiteral("env-add"), reaction(QStringLiteral("x-1"), ReactionAction::Add, QStringLiteral("m-1")));
        RelayMessage removal = reaction(QStringLiteral("x-2"), ReactionAction::Remove, QStringLiteral("m-1"));
        // Dates the removal at two seconds after the text, with the added reaction at one second,
        // so the removal is clearly the later of the two.
        removal.createdAt = removal.createdAt.addMillis(1000);
        // Three pages for three passes: the message with its reaction, the removal, and then the
        // first reaction envelope once more.
        m_pages = {{envelope(QStringLiteral("env-1"), text(QStringLiteral("m-1"))), add},
                   {envelope(QStringLiteral("env-remove"), removal)},
                   {add}};
        QVERIFY(pass().completed);
        QCOMPARE(chatMessages().first()->reactions().size(), 1);
        QVERIFY(pass().completed);
        QVERIFY(chatMessages().first()->reactions().isEmpty());
        QVERIFY(pass().completed);
        QVERIFY(chatMessages().first()->reactions().isEmpty());
        // The replayed envelope is still acknowledged although it changed nothing, since otherwise
        // the relay would keep handing it out.
        QCOMPARE(m_acks.last(), QStringList{"env-add"});
    }

    // An edit changes the text when its sender is the device's own user;
    // either way the envelope is finished without a count or notification.
    void edits_data()
    {
        QTest::addColumn<QString>("editSender");
        QTest::addColumn<bool>("editFirst");
        QTest::addColumn<QString>("body");
        QTest::newRow("from the message's sender") << "bob" << false << "hello again";
        // The edit arrives one pass ahead of its message, so it has to be kept and applied when
        // "m-1" is stored.
        QTest::newRow("before its message") << "bob" << true << "hello again";
        QTest::newRow("claiming another sender") << "mallory" << false << "hello";
    }
    void edits()
    {
        QFETCH(QString, editSender);
        QFETCH(bool, editFirst);
        QFETCH(QString, body);
        RelayMessage edit =
            control(QStringLiteral("e-1"), RelayEditPayload{QStringLiteral("m-1"), QStringLiteral("hello again")});
        // Only the sender named inside the message changes. The envelope still comes from bob's
        // approved device, so the mismatch between the two is what has to stop the edit.
        edit.senderId = editSender;
        m_pages = {{envelope(QStringLiteral("env-1"), text(QStringLiteral("m-1")))},
                   {envelope(QStringLiteral("env-edit"), edit)}};
        if (editFirst)
            m_pages.swapItemsAt(0, 1);
        QVERIFY(pass().completed);
        QVERIFY(pass().completed);
        // The body is compared after both passes, so the same check serves either order of
        // arrival.
        QCOMPARE(bodies(), QStringList{body});
        QCOMPARE(unread(), 1);
        QCOMPARE(m_displayed.size(), 1);
        QCOMPARE(m_receipts.size(), 1);
        QCOMPARE(m_acks.size(), 2);
        QVERIFY(entry(QStringLiteral("env-edit")).notificationSuppressed);
    }

    // A notification that fails leaves the envelope unacknowledged; the
    // next pass finishes the commit without counting the message twice.
    void commitResumesAfterAFailedNotification()
    {
        // A single scripted failure, which the first envelope uses up. The second one then gets
        // the default outcome and is displayed.
        m_displayOutcomes = {NotificationDisplayOutcome::failed};
        m_pages = {{envelope(QStringLiteral("env-1"), text(QStringLiteral("m-1"))),
                    envelope(QStringLiteral("env-2"), text(QStringLiteral("m-2"), QStringLiteral("second")))}};
        const OskelMailboxSyncResult first = pass();
        QVERIFY(!first.completed);
        QCOMPARE(bodies(), (QStringList{"hello", "second"}));
        // Counting comes before notifying in a commit, so "env-1" is already counted although its
        // notification failed.
        QCOMPARE(unread(), 2);
        // Only the envelope whose commit finished is acknowledged and answered.
        QCOMPARE(m_acks, (QList<QStringList>{{"env-2"}}));
        QCOMPARE(m_receipts.size(), 1);
        QCOMPARE(m_receipts.first().message.as<RelayReceiptPayload>()->messageId, QStringLiteral("m-2"));
        QCOMPARE(health().count(NotificationHealthEvent::displayFailed), 1);
        const DeliveryJournalEntry open = entry(QStringLiteral("env-1"));
        // These two flags keep the next pass from storing or counting the message again. It
        // continues at the notification.
        QVERIFY(open.stored && open.unreadCommitted);
        QVERIFY(!open.notificationCommitted && !open.acknowledged);
        // Empty although "env-1" is not acknowledged: an envelope becomes due for acknowledgement
        // only once its commit is finished.
        QVERIFY(await(journal().pendingAckIds(kMailbox)).isEmpty());

        // The relay hands it out again.
        m_pages = {{envelope(QStringLiteral("env-1"), text(QStringLiteral("m-1")))}};
        QVERIFY(pass().completed);
        QCOMPARE(bodies(), (QStringList{"hello", "second"}));
        QCOMPARE(unread(), 2);
        // One entry from each pass, "env-2" in the first and "env-1" in the second. The failed
        // attempt is not in the list.
        QCOMPARE(m_displayed, (QStringList{m_chat->id(), m_chat->id()}));
        QCOMPARE(m_acks.last(), QStringList{"env-1"});
        QCOMPARE(m_decoded, (QStringList{"env-1", "env-2"}));
        const DeliveryJournalEntry done = entry(QStringLiteral("env-1"));
        QVERIFY(done.notificationCommitted && done.acknowledged);
        // Three events for two messages, so this counter is not a count of distinct messages once
        // a commit has been resumed.
        QCOMPARE(health().count(NotificationHealthEvent::messageStored), 3);
    }

    // A message in a chat open on screen is not counted; its notification is
    // recorded as suppressed without asking the display.
    void openChatSuppressesTheNotification()
    {
        // Has to be set before the pass, because whether to count and notify is decided while the
        // envelope is committed.
        ctx().chatUnreadStore().trackChatOpen(NormalizedId(m_chat->id()));
        m_pages = {{envelope(QStringLiteral("env-1"), text(QStringLiteral("m-1")))}};
        QVERIFY(pass().completed);
        QCOMPARE(bodies(), QStringList{"hello"});
        QCOMPARE(unread(), 0);
        QVERIFY(m_displayed.isEmpty());
        const DeliveryJournalEntry done = entry(QStringLiteral("env-1"));
        // Suppressed also counts as committed. If it did not, an envelope for an open chat would
        // stay unfinished and would not be acknowledged.
        QVERIFY(done.notificationCommitted && done.notificationSuppressed && done.acknowledged);
        QCOMPARE(health().count(NotificationHealthEvent::notificationSuppressed), 1);
        QCOMPARE(m_receipts.size(), 1);
    }

    // A failed acknowledgement leaves the pass unfinished; the next pass
    // acknowledges those envelopes first, before it fetches.
    void failedAcknowledgementIsRetriedFirst()
    {
        // Refuses the first request only. The list is then empty and later acknowledgements
        // succeed.
        m_ackAnswers = {false};
        m_pages = {{envelope(QStringLiteral("env-1"), text(QStringLiteral("m-1"))),
                    envelope(QStringLiteral("env-2"), text(QStringLiteral("m-2"), QStringLiteral("second")))}};
        QVERIFY(!pass().completed);
        QCOMPARE(health().count(NotificationHealthEvent::ackPending), 1);
        // Both envelopes are fully committed and wait only for the relay, so the journal keeps
        // them as pending in page order.
        QCOMPARE(await(journal().pendingAckIds(kMailbox)), (QStringList{"env-1", "env-2"}));
        // Forgets the first pass, so the comparison below shows the order of calls in the second
        // pass alone.
        m_relayCalls.clear();
        QVERIFY(pass().completed);
        // The leftovers go out as one request before the fetch. The page that follows is empty, so
        // no second acknowledgement comes after it.
        QCOMPARE(m_relayCalls, (QStringList{"ack:env-1,env-2", "fetch"}));
        QVERIFY(await(journal().pendingAckIds(kMailbox)).isEmpty());
        QCOMPARE(bodies(), (QStringList{"hello", "second"}));
        QCOMPARE(unread(), 2);
    }

    // Without an engine, or with an engine that cannot open its state, the
    // page ends with nothing acknowledged, not even what was stored before
    // the failure; the next pass finishes it without storing twice.
    void engineAbsenceAcknowledgesNothing_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("no engine") << "UNIMPLEMENTED";
        QTest::newRow("engine storage unavailable") << "oskel_storage_unavailable";
        // This row throws CancelledError, the other two an OskelBridgeError with the given code.
        // All three have to be treated as a failure of the engine and not of the envelope.
        QTest::newRow("engine request cancelled") << "cancelled";
    }
    void engineAbsenceAcknowledgesNothing()
    {
        QFETCH(QString, code);
        const QList<OskelInboundEnvelope> page{
            envelope(QStringLiteral("env-1"), text(QStringLiteral("m-1"))),
            envelope(QStringLiteral("env-2"), text(QStringLiteral("m-2"), QStringLiteral("second"))),
            envelope(QStringLiteral("env-3"), text(QStringLiteral("m-3"), QStringLiteral("third")))};
        // The failure hits the middle envelope, so the page has one message before it that may be
        // stored and one after it that must not be.
        m_decodeErrors.insert(QStringLiteral("env-2"), code);
        m_pages = {page};
        const OskelMailboxSyncResult first = pass();
        QVERIFY(!first.completed);
        // The pass is unfinished but reports no failure kind, so a missing engine does not look
        // like a relay or network failure in the result.
        QCOMPARE(toString(first.failureKind), QStringLiteral("none"));
        QCOMPARE(first.envelopesSeen, 3);
        QVERIFY(m_acks.isEmpty());
        QCOMPARE(bodies(), QStringList{"hello"});
        // An engine failure must not count against the envelope. Otherwise repeated attempts
        // without an engine could push a good message into quarantine.
        QCOMPARE(journal().failureCount(QStringLiteral("env-2"), kMailbox), 0);

        m_decodeErrors.clear();
        m_pages = {page};
        QVERIFY(pass().completed);
        QCOMPARE(bodies(), (QStringList{"hello", "second", "third"}));
        QCOMPARE(unread(), 3);
        // Counts both passes together: "env-1" was shown in the first, the other two in the
        // second.
        QCOMPARE(m_displayed.size(), 3);
        // The envelope finished before the failure is acknowledged first, as
        // one left over; then the page.
        QCOMPARE(m_acks, (QList<QStringList>{{"env-1"}, {"env-1", "env-2", "env-3"}}));
    }

    // Envelopes that decode to nothing stay until the journal quarantines
    // them; typing indicators that come through the mailbox are dropped.
    void undecodableAndTypingEnvelopes()
    {
        // Built by hand because envelope() would register a plaintext. Without one the scripted
        // decoder returns an empty result that is not quarantined.
        OskelInboundEnvelope broken{QStringLiteral("env-bad"), kBob,
                                    {QStringLiteral("signal"), Bytes::toBase64NonSecret(QByteArray(32, 'c'))}, kSentAt};
        m_pages = {{broken, envelope(QStringLiteral("env-typing"), control(QStringLiteral("t-1"), RelayTypingPayload{}))}};
        // The undecodable envelope keeps the pass from completing, yet the typing indicator on the
        // same page is finished and acknowledged by itself.
        QVERIFY(!pass().completed);
        QCOMPARE(m_acks, (QList<QStringList>{{"env-typing"}}));
        QVERIFY(chatMessages().isEmpty());
        QVERIFY(entry(QStringLiteral("env-typing")).notificationSuppressed);

        // The decoder reports it quarantined at last: acknowledged unread.
        service().setDecoding(std::make_shared<ScriptedEnvelopeDecoding>(
            [](OskelInboundEnvelope, OskelAddress, QString) -> QCoro::Task<OskelDeliveryDecodeResult> {
                // No message, but quarantined. This is the one undecodable result that allows the
                // envelope to be acknowledged.
                co_return OskelDeliveryDecodeResult{std::nullopt, true};
            }));
        m_pages = {{broken}};
        QVERIFY(pass().completed);
        QCOMPARE(m_acks.last(), QStringList{"env-bad"});
        QVERIFY(chatMessages().isEmpty());
        QCOMPARE(unread(), 0);
    }

    // Messages from the user's own devices, and every message of the first
    // pass after the service starts, get no delivered receipt.
    void receiptsAreNotSent_data()
    {
        QTest::addColumn<QString>("sender"); // "<own>": the local user's id
        QTest::addColumn<bool>("firstPassAfterInit");
        QTest::newRow("sender local") << "local" << false;
        QTest::newRow("sender empty") << "" << false;
        QTest::newRow("own user id") << "<own>" << false;
        QTest::newRow("first pass after init") << "bob" << true;
    }
    void receiptsAreNotSent()
    {
        QFETCH(QString, sender);
        QFETCH(bool, firstPassAfterInit);
        // The rows carry a marker because Qt Test runs the data function before init(), when the
        // local user's id for this test is not yet known.
        if (sender == QLatin1String("<own>"))
            sender = m_local.userId;
        // The user's own messages come from another of the user's devices.
        const OskelAddress source = firstPassAfterInit ? kBob : OskelAddress{m_local.userId, 3};
        m_pages = {{envelope(QStringLiteral("env-1"), text(QStringLiteral("m-1"), QStringLiteral("hello"), sender),
                             source)}};
        if (firstPassAfterInit) {
            // Starting the service runs its first pass, so pass() is not called here. The receipts
            // are drained all the same, so that an unwanted one would show up in the check below.
            await(service().init());
            await(service().drainReceipts());
        } else {
            QVERIFY(pass().completed);
        }
        QCOMPARE(m_acks, (QList<QStringList>{{"env-1"}}));
        QVERIFY(m_receipts.isEmpty());
        if (!firstPassAfterInit)
            return;
        // The flag lasts one pass only.
        m_pages = {{envelope(QStringLiteral("env-2"), text(QStringLiteral("m-2"), QStringLiteral("later")))}};
        QVERIFY(pass().completed);
        QCOMPARE(m_receipts.size(), 1);
        QCOMPARE(m_receipts.first().message.as<RelayReceiptPayload>()->messageId, QStringLiteral("m-2"));
    }

    // Receipt failures never touch the page: the message is acknowledged,
    // and a receipt that was not sent is not remembered as sent.
    void failedReceiptLeavesThePageAlone()
    {
        // Makes the encryption of the receipt throw, which happens after the message itself has
        // been committed.
        m_bridge->encryptError = QStringLiteral("oskel_bridge_error");
        m_pages = {{envelope(QStringLiteral("env-1"), text(QStringLiteral("m-1")))}};
        QVERIFY(pass().completed);
        QCOMPARE(m_acks, (QList<QStringList>{{"env-1"}}));
        QVERIFY(m_receipts.isEmpty());
    }

    // A page of 50 on which one envelope cannot be staged as a request: it
    // is held on this device and acknowledged with the other 49 in one
    // request, undecrypted, and the page is clean.
    void waitingEnvelopeIsHeldAndThePageFinishes()
    {
        // A staged request from Carol holds the slot of "env-49" with
        // another ciphertext, so the envelope under that id waits.
        const OskelInboundEnvelope staged{QStringLiteral("env-49"), kCarol,
                                          {QStringLiteral("prekey"), Bytes::toBase64NonSecret(QByteArray(32, 's'))}, 1};
        // The slot has to be taken before the page arrives, so this checks that the request really
        // was saved. The callback passed to it does nothing here.
        QCOMPARE(await(ctx().oskelMessageRequests().stage(m_local, kMailbox, staged,
                                                          []() -> QCoro::Task<void> { co_return; })),
                 RequestAdmission::saved);
        QList<OskelInboundEnvelope> page;
        QStringList expected;
        // Builds "env-0" to "env-48" with different bodies, so none of the 49 is dropped as a copy
        // of another.
        for (int i = 0; i < 49; ++i) {
            const QString id = QStringLiteral("env-%1").arg(i);
            page.append(envelope(id, text(QStringLiteral("m-%1").arg(i), QStringLiteral("text %1").arg(i))));
            expected.append(id);
        }
        // The same id and sender as the staged request but other ciphertext bytes, so it is
        // neither a copy of that request nor able to replace it.
        page.append(OskelInboundEnvelope{QStringLiteral("env-49"), kCarol,
                                         {QStringLiteral("prekey"), Bytes::toBase64NonSecret(QByteArray(32, 'o'))}, 2});
        m_pages = {page};
        const OskelMailboxSyncResult result = pass();
        QVERIFY(result.completed);
        QCOMPARE(result.envelopesSeen, 50);
        // A single list of 50 ids in page order. If the waiting envelope were left out or sent
        // separately, the nested comparison would fail.
        QCOMPARE(m_acks, QList<QStringList>{expected + QStringList{QStringLiteral("env-49")}});
        QCOMPARE(chatMessages().size(), 49);
        QVERIFY(!m_decoded.contains(QStringLiteral("env-49")));
        const QList<OskelInboundEnvelope> held = await(service().heldEnvelopes().entries(m_local, kMailbox));
        QCOMPARE(held.size(), 1);
        // The ciphertext tells the two envelopes with this id apart, and the one held has to be
        // the one from the page.
        QCOMPARE(held.first().ciphertext.ciphertextB64, page.last().ciphertext.ciphertextB64);
    }

    // A request from a device not approved is staged and acknowledged
    // without being decrypted; once the device is approved the next pass
    // stores it, takes it out of the requests and sends no acknowledgement.
    void acceptedRequestIsStoredWithoutAcknowledgement()
    {
        RelayMessage fromCarol = text(QStringLiteral("c-1"), QStringLiteral("hi from carol"), QStringLiteral("carol"));
        fromCarol.senderName = QStringLiteral("Carol");
        m_pages = {{envelope(QStringLiteral("env-c"), fromCarol, kCarol)}};
        QVERIFY(pass().completed);
        QCOMPARE(m_acks, (QList<QStringList>{{"env-c"}}));
        // The plaintext was registered, so an empty list shows that the decoder was not even asked
        // for the unapproved device.
        QVERIFY(m_decoded.isEmpty());
        QCOMPARE(await(ctx().oskelMessageRequests().entries(m_local, kMailbox)).size(), 1);

        // Approved, then the service starts: the accepted requests are
        // answered even in the first pass, whose own page sends no receipts.
        approve(kCarol);
        // Another envelope for the same first pass, from a device approved all along. It shows the
        // difference between an accepted request and the page's own messages.
        m_pages = {{envelope(QStringLiteral("env-b"), text(QStringLiteral("m-1")))}};
        await(service().init());
        await(service().drainReceipts());
        QCOMPARE(service().lastSyncResult().completed, true);
        QCOMPARE(m_receipts.size(), 1);
        QCOMPARE(keyOf(m_receipts.first().destination), keyOf(kCarol));
        QCOMPARE(m_receipts.first().message.as<RelayReceiptPayload>()->messageId, QStringLiteral("c-1"));
        // The accepted request is decoded before the fetched page, so its message is in place when
        // the page is handled.
        QCOMPARE(m_decoded, (QStringList{"env-c", "env-b"}));
        QCOMPARE(m_acks.last(), QStringList{"env-b"});
        // Drops the acknowledgement of "env-b" to leave only the one from the first pass. "env-c"
        // was acknowledged when it was staged, and the relay no longer has it.
        m_acks.removeLast();
        QCOMPARE(m_acks.size(), 1); // the relay was not asked again
        QVERIFY(await(ctx().oskelMessageRequests().entries(m_local, kMailbox)).isEmpty());
        const ChatMessagePtr stored = messages().getMessageById(QStringLiteral("env-c"));
        QVERIFY(stored);
        QCOMPARE(stored->body(), QStringLiteral("hi from carol"));
        QVERIFY(entry(QStringLiteral("env-c")).acknowledged);
        // Read through the stored message's own chat, because a message from carol does not belong
        // in the chat with bob that unread() reads.
        QCOMPARE(ctx().chatUnreadStore().unreadForChat(NormalizedId(stored->chatId())), 1);
        QVERIFY(ctx().oskelMessageRequests().requests().isEmpty());
    }

    // What each kind of content leaves stored, and that every kind is
    // counted, notified and acknowledged like a text.
    void contentKinds_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("storedBody"); // "-": nothing stored
        QTest::addColumn<QString>("storedType");
        QTest::newRow("text") << "text" << "hello" << "text";
        QTest::newRow("no type") << "" << "hello" << "text";
        QTest::newRow("unknown type") << "poll" << "hello" << "text";
        QTest::newRow("voice the ingest refuses")
            << "voice" << "Voice note unavailable: rejected for safety." << "text";
        QTest::newRow("voice the ingest stores") << "voice-stored" << "hello" << "voice";
        QTest::newRow("voice without data") << "voice-empty" << "hello" << "text";
        QTest::newRow("sticker") << "sticker" << "hello" << "sticker";
        QTest::newRow("attachment chunk refused") << "attachment_chunk" << "-" << "";
        QTest::newRow("attachment manifest refused")
            << "attachment_manifest" << "Attachment unavailable: rejected for safety." << "text";
    }
    void contentKinds()
    {
        QFETCH(QString, type);
        QFETCH(QString, storedBody);
        QFETCH(QString, storedType);
        RelayMessage message = text(QStringLiteral("m-1"));
        if (type.startsWith(QLatin1String("voice"))) {
            RelayVoicePayload voice;
            if (type == QLatin1String("voice")) {
                // Valid base64 but only three bytes, which is no Ogg file. The ingest refuses it
                // and a notice is stored in place of the voice note.
                voice.voiceB64 = QStringLiteral("AAAA");
                voice.voiceMime = QStringLiteral("audio/ogg");
            } else if (type == QLatin1String("voice-stored")) {
                voice.voiceB64 = QString::fromLatin1(VoiceNoteFixture::ogg().toBase64());
                voice.voiceMime = QStringLiteral("audio/ogg");
            }
            // The row without data reaches this with neither field set, and its message is
            // expected to stay a plain text with its body.
            message.payload = voice;
        } else if (type == QLatin1String("sticker")) {
            message.payload = RelayStickerPayload{QStringLiteral("pack"), QStringLiteral("wave"), QStringLiteral("static")};
        } else if (type == QLatin1String("attachment_chunk")) {
            message.payload = RelayAttachmentChunkPayload{};
        } else if (type == QLatin1String("attachment_manifest")) {
            // An empty manifest names no attachment at all, so it is refused and leaves a notice.
            // A refused chunk leaves nothing, because it is only a piece of a message.
            message.payload = RelayAttachmentManifestPayload{};
        } else if (!type.isEmpty() && type != QLatin1String("text")) {
            // Carries a type this device does not know. The row expects the body to be stored as
            // text, so a newer sender's message is still readable.
            message.payload = RelayOtherPayload{type};
        }
        m_pages = {{envelope(QStringLiteral("env-1"), message)}};
        QVERIFY(pass().completed);
        QCOMPARE(m_acks, (QList<QStringList>{{"env-1"}}));
        // Nothing was stored, so there is nothing to count, show or answer. The envelope was still
        // acknowledged by the check above.
        if (storedBody == QLatin1String("-")) {
            QVERIFY(chatMessages().isEmpty());
            QCOMPARE(unread(), 0);
            QVERIFY(m_displayed.isEmpty());
            QVERIFY(m_receipts.isEmpty());
            return;
        }
        QCOMPARE(bodies(), QStringList{storedBody});
        QCOMPARE(chatMessages().first()->type(), storedType);
        if (storedType == QLatin1String("voice")) {
            // Kept sealed under the envelope id, which is the message's id.
            const ChatMessagePtr note = chatMessages().first();
            QCOMPARE(note->id(), QStringLiteral("env-1"));
            QCOMPARE(note->voiceMime(), std::optional<QString>(QStringLiteral("audio/ogg")));
            QCOMPARE(note->voicePath(), std::optional<QString>(ctx().voiceNoteStorage().openLayout().voiceFile(QStringLiteral("audio/ogg"), QStringLiteral("env-1"))));
            // The file on disk must differ from the audio that was sent, which would not be the
            // case if it had been written unencrypted.
            QVERIFY(VoiceNoteFixture::read(*note->voicePath()) != VoiceNoteFixture::ogg());
        }
        QCOMPARE(unread(), 1);
        QCOMPARE(m_displayed.size(), 1);
        QCOMPARE(m_receipts.size(), 1);
    }

    // An attachment whose pieces arrive on one page: the chunk is finished
    // without a message, the manifest completes it, and the message is
    // committed with the page like a text (saved with it, counted,
    // notified, answered).
    void attachmentPiecesOnOnePage()
    {
        QTemporaryDir root;
        // Points the attachment files at a temporary folder before the pass, and the folder is
        // removed when the test returns.
        ctx().mediaStorage().setApplicationRootForTests(root.path());
        // Starts with the PDF signature to agree with the declared type. With the filler the file
        // is 209 bytes long, 9 for this prefix and 200 after it.
        QByteArray plain("%PDF-1.4 ");
        plain.append(QByteArray(200, 'p'));
        const QByteArray key = MediaCipher::generateAttachmentKey();
        // Encrypted as a whole before it is cut into chunks. Here one chunk carries it all, so the
        // count is 1 and the only index is 0.
        const QByteArray sealed = ctx().mediaCipher().encrypt(plain, key);
        RelayAttachmentChunkPayload chunk;
        chunk.attachmentId = QStringLiteral("doc-1");
        chunk.attachmentChunkCount = 1;
        chunk.attachmentChunkIndex = 0;
        chunk.attachmentChunkB64 = Bytes::toBase64NonSecret(sealed);
        RelayAttachmentManifestPayload manifest;
        manifest.attachmentId = QStringLiteral("doc-1");
        manifest.attachmentName = QStringLiteral("doc.pdf");
        manifest.attachmentMime = QStringLiteral("application/pdf");
        // The size is that of the plain file, while the hash below is taken over the encrypted
        // bytes. Mixing the two up would make the manifest disagree with its data.
        manifest.attachmentSize = plain.size();
        manifest.attachmentChunkCount = 1;
        manifest.attachmentHash = Bytes::sha256Hex(sealed);
        manifest.attachmentKeyB64 = Bytes::toBase64(key);
        RelayMessage first = text(QStringLiteral("c-1"), QString());
        first.payload = chunk;
        RelayMessage last = text(QStringLiteral("m-1"), QStringLiteral("the file"));
        last.payload = manifest;
        // The chunk comes first, so it is already there when the manifest is handled and the
        // attachment can be completed within the same page.
        m_pages = {{envelope(QStringLiteral("env-1"), first), envelope(QStringLiteral("env-2"), last)}};
        QVERIFY(pass().completed);
        QCOMPARE(m_acks, (QList<QStringList>{{"env-1", "env-2"}}));
        QCOMPARE(bodies(), QStringList{QStringLiteral("the file")});
        QCOMPARE(chatMessages().first()->type(), QStringLiteral("attachment"));
        // The finished message must have been saved together with the page. It must not wait for a
        // later save, because its envelope is already acknowledged.
        QVERIFY(!messages().hasUnsavedChanges());
        QCOMPARE(unread(), 1);
        QCOMPARE(m_displayed.size(), 1);
        QCOMPARE(m_receipts.size(), 1);
        // The folder for collected pieces is removed once the attachment is complete, so finished
        // transfers leave nothing behind.
        QVERIFY(ctx().attachmentAssembler().partialDirectoryNames().isEmpty());
    }

    // Profile photos are handed over once per envelope, whatever their chat.
    void profilePhotoIsReceivedOnce()
    {
        const OskelInboundEnvelope photo =
            envelope(QStringLiteral("env-p"), control(QStringLiteral("p-1"), RelayProfilePhotoRequestPayload{}));
        m_pages = {{photo}, {photo}};
        QVERIFY(pass().completed);
        QVERIFY(pass().completed);
        // The second copy is recognised by its envelope id before the handover, and it is still
        // acknowledged.
        QCOMPARE(ctx().profilePhotoSyncService().receivedCount(), 1);
        QCOMPARE(m_acks, (QList<QStringList>{{"env-p"}, {"env-p"}}));
        QVERIFY(chatMessages().isEmpty());
        QVERIFY(m_displayed.isEmpty());
    }

    // A receipt into a group chat goes to a member's approved device and
    // names no contact; a sender the group does not allow gets none.
    void receiptIntoAGroupChat_data()
    {
        QTest::addColumn<bool>("member");
        QTest::newRow("member") << true;
        QTest::newRow("not a member") << false;
    }
    void receiptIntoAGroupChat()
    {
        QFETCH(bool, member);
        const ChatThreadPtr group =
            await(ctx().chatStore().upsertChatFromInvite(NormalizedId(QStringLiteral("grp-1")), QStringLiteral("Friends")));
        await(ctx().contactsStore().addContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
        // Membership is the only difference between the two rows. Bob's device is approved in
        // both, so approval alone is not enough for a receipt into a group.
        if (member)
            await(ctx().oskelGroupTrustStore().setMember(true, QStringLiteral("bob"), group, m_local.userId));
        RelayMessage message = text(QStringLiteral("g-1"), QStringLiteral("hi all"));
        // Turns the direct text into a group message: it names the group's chat id, and the peer
        // is cleared on the next line because a set peer marks a direct chat.
        message.chatId = QStringLiteral("grp-1");
        message.directPeerId.reset();
        m_pages = {{envelope(QStringLiteral("env-g"), message)}};
        QVERIFY(pass().completed);
        // Checked before the rows part, because the message is stored and acknowledged whether or
        // not its sender is a member. Membership decides only about the receipt.
        QCOMPARE(messages().getMessagesForChat(QStringLiteral("grp-1")).size(), 1);
        QCOMPARE(m_acks, (QList<QStringList>{{"env-g"}}));
        if (!member) {
            QVERIFY(m_receipts.isEmpty());
            return;
        }
        QCOMPARE(m_receipts.size(), 1);
        const RelayMessage &receipt = m_receipts.first().message;
        QCOMPARE(receipt.chatId, QStringLiteral("grp-1"));
        QVERIFY(!receipt.directPeerId.has_value());
        QVERIFY(receipt.as<RelayReceiptPayload>());
        QCOMPARE(receipt.as<RelayReceiptPayload>()->messageId, QStringLiteral("g-1"));
        // The id is built from the group's chat id, so a receipt for the same message id in a
        // direct chat would have another one.
        QCOMPARE(m_receipts.first().clientMessageId,
                 OskelMailboxSyncService::receiptId(QStringLiteral("grp-1"), m_local.userId, kBob, QStringLiteral("g-1")));
    }
};

// Runs with a core application only, so no display is needed. The moc include below is required
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstOskelMailboxPagePass)
#include "tst_oskel_mailbox_page_pass.moc"
