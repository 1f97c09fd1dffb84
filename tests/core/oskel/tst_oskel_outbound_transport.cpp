/*
 * Exercises the sending of messages and typing notices against a relay and an encryption engine
 * that the tests script. relay() answers from maps in the fixture and records each request,
 * FakeTransportBridge records sessions and encryptions, and an OskelChatTrust over the context's
 * stores decides which devices are approved. A typical test fills a directory with setDirectory(),
 * grants trust with approve(), calls send(), and compares the result with m_sent and the counters.
 * The scripts are read when a request is made, so a test may change them between two sends.
 */
#include "core/oskel/oskel_chat_trust.h"
#include "core/oskel/oskel_outbound_transport_service.h"
#include "core/oskel/oskel_peer_store.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/relay/oskel_http_client.h"
#include "core/relay/oskel_http_transport.h"
#include "core/oskel/oskel_verification_store.h"
#include "core/oskel/stand_in_outbound_media.h"
#include "core/relay/relay_client.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "state/chat_store.h"
#include "state/contacts_store.h"
#include "state/message_store.h"
#include "core/oskel/trust_test_support.h"
#include "support/loopback_http_server.h"
#include "support/fake_clock.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"
#include "support/voice_note_fixture.h"

#include <QUuid>
#include <QtTest>

using TestSupport::await;

namespace {

AppContext &ctx()
{
    return TestSupport::context();
}

// Gives "bob:1" for device 1 of bob. The maps and lists of device keys use this spelling and the
// tests write it out by hand, so a change of format has to reach those literals too.
QString keyOf(const OskelAddress &address)
{
    return address.userId + QLatin1Char(':') + QString::number(address.deviceId);
}

// The trust engine of the trust tests, with sessions and encryption that a
// test scripts: errors per device, counts of what was done.
class FakeTransportBridge : public FakeTrustBridge
{
public:
    // Lists attempts, including those that then throw, so a retry shows up as a second entry.
    QStringList encrypted; // device keys, in order
    QStringList sessionsBuilt;
    QStringList archived;
    QMap<QString, QStringList> encryptErrors; // device key -> codes thrown in turn
    // Thrown for each bundle while it is not empty. Unlike encryptErrors it is not used up, so it
    // lasts until a test clears it or the bridge is replaced.
    QString processError;
    // Runs after each encryption, with the device key.
    std::function<QCoro::Task<void>(QString)> afterEncrypt;

    // Records the address that the bundle itself names and ignores the one passed beside it. A
    // failed attempt leaves no entry, so sessionsBuilt holds successes alone.
    QCoro::Task<void> processPreKeyBundle(OskelAddress, OskelPreKeyBundle bundle) override
    {
        if (!processError.isEmpty())
            throw OskelBridgeError(processError);
        sessionsBuilt.append(keyOf(bundle.address));
        co_return;
    }
    QCoro::Task<OskelCiphertext> encrypt(OskelAddress, OskelAddress destination, QByteArray plaintext) override
    {
        const QString key = keyOf(destination);
        encrypted.append(key);
        // A reference, so that takeFirst() below uses up the code: the next attempt gets the next
        // one or succeeds. For a device without a script operator[] creates an empty list, which
        // means no error.
        QStringList &errors = encryptErrors[key];
        if (!errors.isEmpty())
            throw OskelBridgeError(errors.takeFirst());
        // The hook runs when the encryption can no longer fail but the caller has not yet got the
        // result. This is the moment at which a test can withdraw an approval between encryption
        // and sending.
        if (afterEncrypt)
            co_await afterEncrypt(key);
        co_return OskelCiphertext{QStringLiteral("signal"),
                                  QString::fromLatin1((key.toUtf8() + '|' + plaintext).toBase64())};
    }
    QCoro::Task<void> archiveSession(OskelAddress, OskelAddress remote) override
    {
        archived.append(keyOf(remote));
        co_return;
    }
};

} // namespace

// QtTest runs all test functions on one object, so whatever a test scripts in these members stays
// until cleanup() or init() resets it. A new member that tests change needs a line there as well.
class TstOskelOutboundTransport : public QObject
{
    Q_OBJECT

    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    std::shared_ptr<MemorySecureStore> m_secure;
    std::optional<FakeClock> m_clock;
    std::unique_ptr<FakeTransportBridge> m_bridge;
    std::unique_ptr<OskelChatTrust> m_trust;
    std::unique_ptr<OskelOutboundTransportService> m_service;

    // The relay as the tests script it.
    QMap<QString, std::optional<OskelDevicesResponse>> m_directories;
    QMap<QString, QString> m_deviceKeys; // device key -> identity key
    // Device keys for which relay() refuses the bundle. A device that has no session yet can then
    // not be encrypted to.
    QSet<QString> m_noBundle;
    int m_directoryFetches = 0; // of other users
    int m_ownDirectoryFetches = 0;
    int m_bundleFetches = 0;
    // One entry per send request, including those that the relay then rejects or fails, because
    // relay() records before it chooses the reply.
    QList<QList<OskelOutboundEnvelope>> m_sent;
    // Left unset, the relay accepts every destination. When set, a returned result is the answer,
    // and an empty optional makes the request fail with m_failureCategory.
    std::function<std::optional<OskelSendResult>(const QList<OskelOutboundEnvelope> &)> m_sendReply;
    RelayFailureCategory m_failureCategory = RelayFailureCategory::unknown;
    QList<QList<OskelOutboundEnvelope>> m_typingSent;
    // Unset means that all targets asked about are active. An empty list means that none is, so
    // the two must not be mixed up.
    std::optional<QList<OskelAddress>> m_activeTargets;

    OskelAddress m_local;
    ChatThreadPtr m_chat;
    QStringList m_calls;

    // Besides building the identity it registers the key that relay() puts into the bundle for
    // this device. A device that was never made here would get a bundle with an empty identity
    // key. For bob:1 the key is "key-bob:1".
    OskelDeviceIdentity device(qint64 id, const QString &user = QStringLiteral("bob"))
    {
        const OskelAddress address{user, id};
        const QString key = QStringLiteral("key-") + keyOf(address);
        m_deviceKeys.insert(keyOf(address), key);
        return OskelDeviceIdentity{address, 1, key};
    }
    // The fingerprint is derived from the bridge's local key and the device's identity key, so
    // m_bridge has to exist. A directOnly grant is enough for sending to a contact in a direct
    // chat, but not for typing notices or for copies to the user's own devices.
    void approve(const OskelDeviceIdentity &identity, bool directOnly = false)
    {
        await(ctx().oskelVerificationStore().markVerified(
            identity, FakeTrustBridge::fingerprintFor(m_bridge->localKey, identity.identityPublicKeyB64), directOnly));
    }
    // Changes what the relay answers from now on, not what the service has cached. A test that
    // wants the new list seen must let the cache expire or call clearForDataMutation().
    void setDirectory(const QList<OskelDeviceIdentity> &devices, const QString &user = QStringLiteral("bob"))
    {
        m_directories.insert(user, OskelDevicesResponse{true, user, devices, false});
    }
    // The kind of message follows from its payload. A type without a branch here, "text" included,
    // keeps the payload that RelayMessage starts with. All messages share the id m-1, and the
    // transport sends a repeat of it again, which the tests rely on when they call send(text())
    // several times.
    RelayMessage text(const QString &type = QStringLiteral("text"))
    {
        RelayMessage message;
        message.messageId = QStringLiteral("m-1");
        message.chatId = m_chat->id();
        message.senderId = m_local.userId;
        message.body = QStringLiteral("hello");
        if (type == QLatin1String("message_edit"))
            message.payload = RelayEditPayload{QStringLiteral("m-0"), QStringLiteral("hello again")};
        else if (type == QLatin1String("typing"))
            message.payload = RelayTypingPayload{};
        else if (type == QLatin1String("profile_photo_request"))
            message.payload = RelayProfilePhotoRequestPayload{};
        message.createdAt = Timestamp::fromMillis(1700000000000, true);
        return message;
    }
    QStringList destinationsOf(const QList<OskelOutboundEnvelope> &envelopes)
    {
        QStringList keys;
        for (const OskelOutboundEnvelope &envelope : envelopes)
            keys << keyOf(envelope.destination);
        return keys;
    }
    OskelMessageTransportResult send(const RelayMessage &message, bool requireAll = false)
    {
        return await(m_service->sendRelayMessage(message, m_chat, requireAll));
    }

    // Builds a new set of routes whose callbacks read the fixture when they are called. Tests that
    // need one route to behave differently take this set and replace just that member.
    OskelOutboundTransportService::Relay relay()
    {
        OskelOutboundTransportService::Relay relay;
        relay.fetchDevices = [this](QString userId) -> QCoro::Task<OskelRelayResult<OskelDevicesResponse>> {
            // The user's own directory is counted apart, since a send in a direct chat may ask for
            // it as well and would blur the exact counts the cache tests make.
            ++(userId == m_local.userId ? m_ownDirectoryFetches : m_directoryFetches);
            // value() gives an empty optional both for a user never entered and for one entered as
            // std::nullopt. Unless a test sets it, the user's own directory therefore counts as
            // unreadable, and no copies go out.
            const std::optional<OskelDevicesResponse> answer = m_directories.value(userId);
            if (!answer)
                co_return RelayFailureCategory::invalidRecipient;
            co_return *answer;
        };
        relay.fetchPreKeyBundle = [this](OskelAddress address) -> QCoro::Task<OskelRelayResult<OskelPreKeyBundle>> {
            ++m_bundleFetches;
            if (m_noBundle.contains(keyOf(address)))
                co_return RelayFailureCategory::invalidRecipient;
            OskelPreKeyBundle bundle;
            bundle.address = address;
            // Answers with the key that device() registered, the same one that approve() based its
            // fingerprint on.
            bundle.identityPublicKeyB64 = m_deviceKeys.value(keyOf(address));
            co_return bundle;
        };
        // The chat of this fixture is a direct one, so the group routes merely answer with a
        // failure.
        relay.fetchGroupDevices = [](QString) -> QCoro::Task<OskelRelayResult<OskelGroupDevicesResponse>> {
            co_return RelayFailureCategory::invalidRecipient;
        };
        relay.ensureGroup = [](QString, QString, QString) -> QCoro::Task<OskelRelayResult<OskelGroupResponse>> {
            co_return RelayFailureCategory::invalidRecipient;
        };
        relay.sendMessages = [this](QString, QList<OskelOutboundEnvelope> envelopes,
                                    OskelAddress) -> QCoro::Task<OskelRelayResult<OskelSendResult>> {
            m_sent.append(envelopes);
            if (m_sendReply) {
                if (const std::optional<OskelSendResult> reply = m_sendReply(envelopes))
                    co_return *reply;
                co_return m_failureCategory;
            }
            OskelSendResult result;
            result.ok = true;
            for (const OskelOutboundEnvelope &envelope : envelopes)
                result.accepted.append(envelope.destination);
            co_return result;
        };
        return relay;
    }

private slots:
    // The order matters: the stores are installed before the context is reset, the identity store
    // is ready before m_local takes its public id, and the chat store is ready before the chat is
    // created. The local device has number 1, so the user's other devices in the tests start at 2.
    void init()
    {
        m_prefs = MemoryPreferencesStore::install();
        m_secure = MemorySecureStore::install();
        m_clock.emplace();
        TestSupport::resetContext();
        await(ctx().identityStore().init());
        await(ctx().chatStore().init());
        await(ctx().contactsStore().init());
        await(ctx().messageStore().init());
        m_local = OskelAddress{ctx().identityStore().publicId(), 1};
        m_chat = await(ctx().chatStore().createChatForContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
        m_calls.clear();
        connect(&ctx().standInCalls(), &StandInCalls::called, this, [this](const QString &call) { m_calls << call; });
        m_bridge = std::make_unique<FakeTransportBridge>();
        m_trust = std::make_unique<OskelChatTrust>(ctx().oskelVerificationStore(), ctx().oskelGroupTrustStore(),
                                                   ctx().chatStore(), *m_bridge);
        // Registration always succeeds, and the local address is read from m_local at each call.
        OskelOutboundTransportService::Registration registration{
            []() -> QCoro::Task<bool> { co_return true; }, [this] { return std::optional<OskelAddress>(m_local); }};
        OskelOutboundTransportService::Ephemeral ephemeral;
        ephemeral.activeTargets = [this](QList<OskelAddress> targets, std::optional<QString>,
                                         OskelOutboundTransportService::IsCurrent,
                                         OskelAddress) -> QCoro::Task<QList<OskelAddress>> {
            // Without a script the targets come back unchanged. A scripted list is returned even
            // when it names devices that were not asked about, which typing() uses.
            QList<OskelAddress> active = m_activeTargets.value_or(targets);
            co_return active;
        };
        ephemeral.send = [this](QString, std::optional<QString>, OskelOutboundTransportService::IsCurrent,
                                QList<OskelOutboundEnvelope> envelopes, OskelAddress) -> QCoro::Task<bool> {
            // Typing notices have a route of their own and are recorded apart, so m_sent stays
            // empty when nothing but typing was sent.
            m_typingSent.append(envelopes);
            co_return true;
        };
        m_service = std::make_unique<OskelOutboundTransportService>(
            ctx().chatStore(), ctx().identityStore(), *m_bridge, *m_trust, ctx().oskelPeerStore(), relay(),
            registration, ephemeral, standInOutboundMedia(ctx().standInCalls(), ctx().voiceNoteStorage(), ctx().profilePhotoSyncService(), ctx().attachmentTransferCoordinator()));
    }
    void cleanup()
    {
        // Destroyed from user to used: the service was built on the trust object and the bridge,
        // and the trust object on the bridge.
        m_service.reset();
        m_trust.reset();
        m_bridge.reset();
        m_chat.reset();
        m_directories.clear();
        m_deviceKeys.clear();
        m_noBundle.clear();
        m_directoryFetches = m_ownDirectoryFetches = m_bundleFetches = 0;
        m_sent.clear();
        // A reply may capture locals of its test by reference, as in rejections(), so it must not
        // survive into the next test.
        m_sendReply = nullptr;
        m_failureCategory = RelayFailureCategory::unknown;
        m_typingSent.clear();
        m_activeTargets.reset();
        // The context is reset while the clock and the stores are still installed, the reverse of
        // the order in init().
        TestSupport::resetContext();
        m_clock.reset();
        TestSupport::uninstallSecureStore();
        TestSupport::uninstallPreferences();
    }

    void sendsToApprovedDevicesOnly()
    {
        const OskelDeviceIdentity one = device(1), two = device(2), three = device(3);
        approve(one);
        approve(two, /*directOnly=*/true); // a direct grant counts in a direct chat
        setDirectory({one, two, three});

        // The third device is listed but not approved. It is left out silently and does not turn
        // the result into verificationRequired, because approved devices remain.
        QCOMPARE(send(text()), OskelMessageTransportResult::sent);
        QCOMPARE(m_sent.size(), 1);
        QCOMPARE(destinationsOf(m_sent.first()), (QStringList{QStringLiteral("bob:1"), QStringLiteral("bob:2")}));
        QCOMPARE(m_bridge->sessionsBuilt, (QStringList{QStringLiteral("bob:1"), QStringLiteral("bob:2")}));
        // Each ciphertext carries the padded payload, which names the contact.
        const QByteArray plaintext = QByteArray::fromBase64(m_sent.first().first().ciphertext.ciphertextB64.toLatin1());
        QVERIFY(plaintext.contains("\"bob\""));
        // The payload begins after the '|', and its length has to be a multiple of 256. For bob:1
        // the '|' is at index 5, so a payload of 256 bytes makes 262 in all, and 262 - 5 - 1 =
        // 256.
        QCOMPARE((plaintext.size() - plaintext.indexOf('|') - 1) % 256, 0);

        // The sessions are kept; the approval is still pinned every time.
        const int pinsBefore = m_bridge->pins.size();
        QCOMPARE(send(text()), OskelMessageTransportResult::sent);
        // Both fetches belong to the first send; the second one found its sessions in place.
        QCOMPARE(m_bundleFetches, 2);
        // Two devices checked twice each make four more pins. Having a session does not replace
        // the check of the approval.
        QCOMPARE(m_bridge->pins.size(), pinsBefore + 4); // at encryption and again before sending
    }

    void unapprovedDirectoryNeedsVerification()
    {
        setDirectory({device(1), device(2)});
        QCOMPARE(send(text()), OskelMessageTransportResult::verificationRequired);
        // The refusal comes before any encryption, so no session state is touched for devices that
        // nobody approved.
        QVERIFY(m_bridge->encrypted.isEmpty());
        QVERIFY(m_sent.isEmpty());

        // Within 20 s the same directory answers from the cache; an empty
        // one is no approval question: nobody to send to.
        setDirectory({});
        QCOMPARE(send(text()), OskelMessageTransportResult::verificationRequired);
        QCOMPARE(m_directoryFetches, 1);
        // One millisecond past the 20 s for which a directory is kept. The service now sees the
        // empty list, and the result changes from verificationRequired to unavailable.
        m_clock->advance(20001);
        QCOMPARE(send(text()), OskelMessageTransportResult::unavailable);
    }

    // Follows the cached directory through its whole life: reused, expired, emptied by a
    // rejection, and finally replaced by the stored address of the contact when the relay cannot
    // supply a list.
    void directoryCacheAndPeerFallback()
    {
        const OskelDeviceIdentity one = device(1);
        approve(one);
        setDirectory({one});
        QCOMPARE(send(text()), OskelMessageTransportResult::sent);
        QCOMPARE(send(text()), OskelMessageTransportResult::sent);
        QCOMPARE(m_directoryFetches, 1);
        QCOMPARE(m_service->directoryCacheSize(), 1);

        m_clock->advance(20001);
        QCOMPARE(send(text()), OskelMessageTransportResult::sent);
        QCOMPARE(m_directoryFetches, 2);

        // A rejection empties the cache and forgets the device's session.
        m_sendReply = [](const QList<OskelOutboundEnvelope> &envelopes) {
            OskelSendResult result;
            // ok is true although nobody accepted. The result then comes from the reasons given
            // for the rejected destinations.
            result.ok = true;
            result.rejected.append(OskelRejectedDestination{envelopes.first().destination.userId,
                                                            envelopes.first().destination.deviceId,
                                                            QStringLiteral("unknown_device")});
            return std::optional<OskelSendResult>(result);
        };
        QCOMPARE(send(text()), OskelMessageTransportResult::recipientNotFound);
        QCOMPARE(m_service->directoryCacheSize(), 0);
        QVERIFY(!m_service->hasEstablishedSession(one.address));
        m_sendReply = nullptr;
        const int bundles = m_bundleFetches;
        QCOMPARE(send(text()), OskelMessageTransportResult::sent);
        // The three fetches are the first send, the one after expiry and this one. The rejected
        // send still used the cached list.
        QCOMPARE(m_directoryFetches, 3);
        // One more bundle, because the rejection made the service forget the session with bob:1.
        QCOMPARE(m_bundleFetches, bundles + 1);

        // A directory that cannot be read: the cached address of the contact.
        m_service->clearForDataMutation();
        m_directories.insert(QStringLiteral("bob"), std::nullopt);
        QCOMPARE(send(text()), OskelMessageTransportResult::unavailable);
        // Five requests so far: two on the first directory, one after expiry, the rejected one and
        // its repeat. The unavailable send made none.
        QCOMPARE(m_sent.size(), 5);
        // Links bob:1 to the contact bob. The approval given at the start still holds, so the
        // device can be used without a directory, and it is the sole destination.
        await(ctx().oskelPeerStore().setForContact(one.address, QStringLiteral("bob")));
        QCOMPARE(send(text()), OskelMessageTransportResult::sent);
        QCOMPARE(destinationsOf(m_sent.last()), QStringList{QStringLiteral("bob:1")});
    }

    void failureCategories_data()
    {
        using C = RelayFailureCategory;
        // The names match on both sides except for unknown, which comes out as failed.
        QTest::addColumn<RelayFailureCategory>("category");
        QTest::addColumn<OskelMessageTransportResult>("result");
        QTest::newRow("unauthorized") << C::unauthorized << OskelMessageTransportResult::unauthorized;
        QTest::newRow("not found") << C::recipientNotFound << OskelMessageTransportResult::recipientNotFound;
        QTest::newRow("invalid recipient") << C::invalidRecipient << OskelMessageTransportResult::invalidRecipient;
        QTest::newRow("invalid envelope") << C::invalidEnvelope << OskelMessageTransportResult::invalidEnvelope;
        QTest::newRow("429") << C::rateLimited << OskelMessageTransportResult::rateLimited;
        QTest::newRow("socket") << C::networkError << OskelMessageTransportResult::networkError;
        QTest::newRow("timed out") << C::timeout << OskelMessageTransportResult::timeout;
        QTest::newRow("5xx") << C::backendError << OskelMessageTransportResult::backendError;
        QTest::newRow("unknown") << C::unknown << OskelMessageTransportResult::failed;
    }
    void failureCategories()
    {
        QFETCH(RelayFailureCategory, category);
        QFETCH(OskelMessageTransportResult, result);
        const OskelDeviceIdentity one = device(1);
        approve(one);
        setDirectory({one});
        m_failureCategory = category;
        // An empty optional tells relay() to fail the request with m_failureCategory instead of
        // giving an answer.
        m_sendReply = [](const QList<OskelOutboundEnvelope> &) { return std::optional<OskelSendResult>(); };
        QCOMPARE(send(text()), result);
    }

    // The relay client's own category of a send, end to end: a send whose
    // answer was lost, or that the relay refused as a copy of one it already
    // took, is a network failure to retry; only a refused credential is
    // "unauthorized".
    void lostAnswersAreNeverUnauthorized_data()
    {
        QTest::addColumn<QByteArray>("reply"); // empty: the answer is lost
        QTest::addColumn<OskelMessageTransportResult>("result");
        // The first and the last row share status 401, so the status alone does not decide. The
        // error code in the body separates a refused repeat, which may be retried, from a refused
        // credential.
        QTest::newRow("reused proof refused") << LoopbackHttpServer::response(401, "{\"error\":\"proof_replayed\"}")
                                              << OskelMessageTransportResult::networkError;
        QTest::newRow("answer lost") << QByteArray() << OskelMessageTransportResult::networkError;
        QTest::newRow("credential refused") << LoopbackHttpServer::response(401, "{\"error\":\"session\"}")
                                            << OskelMessageTransportResult::unauthorized;
    }
    void lostAnswersAreNeverUnauthorized()
    {
        QFETCH(QByteArray, reply);
        QFETCH(OskelMessageTransportResult, result);
        const OskelDeviceIdentity one = device(1);
        approve(one);
        setDirectory({one});
        LoopbackHttpServer server([reply](const auto &, bool &) { return reply; });
        if (reply.isEmpty())
            server.dropNext(1, true);
        OskelRelayClient client(
            QUrl(QStringLiteral("https://relay.invalid/")),
            [&server](OskelHttpClient &http, QString method, QUrl uri) {
                // Keeps just the path of the client's URL and opens it on the loopback server, so
                // the client's base address is never contacted.
                return OskelHttpTransport::openWithoutRedirects(http, method, server.url(uri.path()));
            },
            [](const QUrl &) { return std::make_unique<OskelHttpClient>(); }, [] { return Timestamp::nowUtc(); });
        OskelOutboundTransportService::Relay routes = relay();
        const auto real = OskelOutboundTransportService::Relay::of(client);
        // Sending is the one route that goes through the real client. Directory and bundle stay
        // scripted, so the request the server counts can be nothing but the send.
        routes.sendMessages = real.sendMessages;
        OskelOutboundTransportService::Registration registration{
            []() -> QCoro::Task<bool> { co_return true; }, [this] { return std::optional<OskelAddress>(m_local); }};
        OskelOutboundTransportService service(ctx().chatStore(), ctx().identityStore(), *m_bridge, *m_trust,
                                              ctx().oskelPeerStore(), routes, registration, {},
                                              standInOutboundMedia(ctx().standInCalls(), ctx().voiceNoteStorage(),
                                                                   ctx().profilePhotoSyncService(), ctx().attachmentTransferCoordinator()));
        QCOMPARE(await(service.sendRelayMessage(text(), m_chat)), result);
        // One request in each row, even when the answer is lost: the transport reports the failure
        // and does not repeat the send itself.
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().target, QByteArray("/v1/messages/send"));
    }

    // Covers how one result is made out of a list of rejection reasons. A reason that is not
    // known, or that is empty, leads to failed.
    void rejections_data()
    {
        QTest::addColumn<QStringList>("reasons");
        QTest::addColumn<bool>("someAccepted");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<OskelMessageTransportResult>("result");
        // The capitals and the trailing blank are deliberate: reasons are compared without regard
        // to either.
        QTest::newRow("unknown device, capitals") << QStringList{QStringLiteral("UNKNOWN_DEVICE ")} << false << true
                                                  << OskelMessageTransportResult::recipientNotFound;
        // The order of the reasons does not matter. The missing recipient comes second here and
        // still outranks the rate limit.
        QTest::newRow("not found wins") << QStringList{QStringLiteral("rate_limited"), QStringLiteral("recipient_not_found")}
                                        << false << true << OskelMessageTransportResult::recipientNotFound;
        QTest::newRow("unknown user") << QStringList{QStringLiteral("unknown_user")} << false << true
                                      << OskelMessageTransportResult::invalidRecipient;
        QTest::newRow("too large") << QStringList{QStringLiteral("ciphertext_too_large")} << false << true
                                   << OskelMessageTransportResult::invalidEnvelope;
        QTest::newRow("rate") << QStringList{QStringLiteral("rate_limited")} << false << true
                              << OskelMessageTransportResult::rateLimited;
        QTest::newRow("other") << QStringList{QStringLiteral("gone"), QString()} << false << true
                               << OskelMessageTransportResult::failed;
        // One accepted destination is enough for sent, whatever happened to the others. The next
        // row shows the exception: with ok false the accepted ones do not count.
        QTest::newRow("partly accepted") << QStringList{QStringLiteral("unknown_device")} << true << true
                                         << OskelMessageTransportResult::sent;
        QTest::newRow("ok false, some accepted") << QStringList{} << true << false
                                                 << OskelMessageTransportResult::failed;
        QTest::newRow("nobody, no reason") << QStringList{} << false << true << OskelMessageTransportResult::failed;
    }
    void rejections()
    {
        QFETCH(QStringList, reasons);
        QFETCH(bool, someAccepted);
        QFETCH(bool, ok);
        QFETCH(OskelMessageTransportResult, result);
        const OskelDeviceIdentity one = device(1), two = device(2);
        approve(one);
        approve(two);
        setDirectory({one, two});
        m_sendReply = [&](const QList<OskelOutboundEnvelope> &envelopes) {
            OskelSendResult reply;
            reply.ok = ok;
            if (someAccepted)
                reply.accepted.append(envelopes.first().destination);
            // Each reason becomes a rejection of bob:2, so a row with two reasons rejects the same
            // device twice. The accepted destination, if there is one, is the first envelope's,
            // bob:1.
            for (const QString &reason : reasons)
                reply.rejected.append(OskelRejectedDestination{QStringLiteral("bob"), 2, reason});
            return std::optional<OskelSendResult>(reply);
        };
        QCOMPARE(send(text()), result);
    }

    // An edit goes to all approved devices of the contact or to none, while a plain text goes to
    // those that can be reached.
    void editNeedsEveryDevice()
    {
        const OskelDeviceIdentity one = device(1), two = device(2), three = device(3);
        approve(one);
        approve(two);
        approve(three);
        setDirectory({one, two, three});
        m_noBundle.insert(QStringLiteral("bob:2")); // no session can be set up

        // Nothing is sent, not even to bob:1 and bob:3, for which a session could be set up.
        QCOMPARE(send(text(QStringLiteral("message_edit"))), OskelMessageTransportResult::unavailable);
        QVERIFY(m_sent.isEmpty());
        QCOMPARE(send(text()), OskelMessageTransportResult::sent);
        QCOMPARE(destinationsOf(m_sent.first()), (QStringList{QStringLiteral("bob:1"), QStringLiteral("bob:3")}));

        // Every destination required: one left out of the relay's answer fails.
        m_noBundle.clear();
        m_sendReply = [](const QList<OskelOutboundEnvelope> &envelopes) {
            OskelSendResult reply;
            reply.ok = true;
            // Accepts the first of three destinations and says nothing about the other two. That
            // silence is a failure if every destination is required, and no obstacle otherwise.
            reply.accepted = {envelopes.first().destination};
            return std::optional<OskelSendResult>(reply);
        };
        QCOMPARE(send(text(), /*requireAll=*/true), OskelMessageTransportResult::failed);
        QCOMPARE(send(text()), OskelMessageTransportResult::sent);
    }

    // In a direct chat the user's other devices that this device approved
    // after comparing safety numbers (a direct grant is not enough) get a
    // copy, after the contact's devices. The copies never decide the result.
    void ownDevicesGetACopy()
    {
        const QString self = m_local.userId;
        const OskelDeviceIdentity bob = device(1);
        // Three degrees of trust among the user's other devices: a direct grant (2), a full
        // approval (3) and none (4). Device 3 alone may get a copy.
        const OskelDeviceIdentity granted = device(2, self), approved = device(3, self), unknown = device(4, self);
        approve(bob);
        approve(granted, /*directOnly=*/true);
        approve(approved);
        setDirectory({bob});
        // The user's directory also lists the sending device itself, which must not get a copy of
        // its own message.
        setDirectory({device(m_local.deviceId, self), granted, approved, unknown}, self);
        const QStringList both{QStringLiteral("bob:1"), self + QStringLiteral(":3")};

        QCOMPARE(send(text()), OskelMessageTransportResult::sent);
        QCOMPARE(destinationsOf(m_sent.last()), both);
        QCOMPARE(send(text()), OskelMessageTransportResult::sent);
        QCOMPARE(m_ownDirectoryFetches, 1); // cached as the contact's is

        // The relay's answer about a copy does not count.
        const auto answer = [self](bool copyAccepted, bool peerAccepted) {
            // The outer call picks the answers, the first flag for the user's own devices and the
            // second for the contact's. The returned function is kept in m_sendReply after that
            // call has ended, so it captures by value.
            return [self, copyAccepted, peerAccepted](const QList<OskelOutboundEnvelope> &envelopes) {
                OskelSendResult reply;
                reply.ok = true;
                for (const OskelOutboundEnvelope &envelope : envelopes) {
                    const OskelAddress &to = envelope.destination;
                    if (to.userId == self ? copyAccepted : peerAccepted)
                        reply.accepted.append(to);
                    else
                        reply.rejected.append(OskelRejectedDestination{to.userId, to.deviceId, QStringLiteral("unknown_device")});
                }
                return std::optional<OskelSendResult>(reply);
            };
        };
        m_sendReply = answer(true, false);
        // The copy was accepted and the contact's device was not. The contact's rejection decides,
        // so an accepted copy must not make the send look successful.
        QCOMPARE(send(text()), OskelMessageTransportResult::recipientNotFound);
        m_sendReply = answer(false, true);
        QCOMPARE(send(text()), OskelMessageTransportResult::sent);
        // Requiring every destination means those of the contact; the rejected copy is still
        // ignored.
        QCOMPARE(send(text(), /*requireAll=*/true), OskelMessageTransportResult::sent);
        m_sendReply = nullptr;

        // A copy that cannot be encrypted is left out, even of an edit; a
        // copy alone is no send.
        m_service->clearForDataMutation();
        // The call above also dropped the sessions, so device 3 needs a bundle again and the
        // refusal takes effect. With the old session in place the copy would still have been
        // encrypted.
        m_noBundle.insert(self + QStringLiteral(":3"));
        QCOMPARE(send(text(QStringLiteral("message_edit"))), OskelMessageTransportResult::sent);
        QCOMPARE(destinationsOf(m_sent.last()), QStringList{QStringLiteral("bob:1")});
        m_service->clearForDataMutation();
        // Now the other way round: the copy could be encrypted but bob:1 could not, and no request
        // may go out for the copy alone.
        m_noBundle = {QStringLiteral("bob:1")};
        const qsizetype sends = m_sent.size();
        QCOMPARE(send(text()), OskelMessageTransportResult::unavailable);
        QCOMPARE(m_sent.size(), sends);

        // A copy whose approval is withdrawn before the request is left out;
        // the send goes on.
        m_service->clearForDataMutation();
        m_noBundle.clear();
        // Withdraws the approval right after the copy was encrypted, so that only the check made
        // just before sending can catch it.
        m_bridge->afterEncrypt = [self](QString key) -> QCoro::Task<void> {
            if (key == self + QStringLiteral(":3"))
                co_await ctx().oskelVerificationStore().clearVerified(self, 3);
        };
        QCOMPARE(send(text()), OskelMessageTransportResult::sent);
        // The last encryption was that of the copy, which shows that it was prepared and then
        // dropped from the request.
        QCOMPARE(m_bridge->encrypted.last(), self + QStringLiteral(":3"));
        QCOMPARE(destinationsOf(m_sent.last()), QStringList{QStringLiteral("bob:1")});
        m_bridge->afterEncrypt = nullptr;

        // An own directory that cannot be read: the contact alone.
        approve(approved);
        // The approval of device 3 was restored just above, so the unreadable directory is the one
        // reason left for the missing copy.
        m_service->clearForDataMutation();
        m_directories.insert(self, std::nullopt);
        QCOMPARE(send(text()), OskelMessageTransportResult::sent);
        QCOMPARE(destinationsOf(m_sent.last()), QStringList{QStringLiteral("bob:1")});
    }

    // Shows which engine errors the service repairs and which end the send. A lost session is
    // archived, built again from a new bundle, and the encryption is repeated within the same
    // send.
    void sessionRecovery()
    {
        const OskelDeviceIdentity one = device(1);
        approve(one);
        setDirectory({one});
        // A single code is scripted, so the first attempt fails and the second succeeds. This
        // gives two encryptions, two sessions built (the ordinary one and the repair) and one
        // request.
        m_bridge->encryptErrors.insert(QStringLiteral("bob:1"), {QStringLiteral("oskel_no_session")});
        QCOMPARE(send(text()), OskelMessageTransportResult::sent);
        QCOMPARE(m_bridge->archived, QStringList{QStringLiteral("bob:1")});
        QCOMPARE(m_bridge->sessionsBuilt, (QStringList{QStringLiteral("bob:1"), QStringLiteral("bob:1")}));
        QCOMPARE(m_bridge->encrypted.size(), 2);
        QCOMPARE(m_sent.size(), 1);

        // Other engine codes fail the send; an engine that is not installed
        // makes it unavailable.
        m_bridge->encryptErrors.insert(QStringLiteral("bob:1"), {QStringLiteral("oskel_untrusted_identity")});
        QCOMPARE(send(text()), OskelMessageTransportResult::failed);
        m_bridge->encryptErrors.insert(QStringLiteral("bob:1"), {QStringLiteral("UNIMPLEMENTED")});
        QCOMPARE(send(text()), OskelMessageTransportResult::unavailable);
        // Without an engine no session is set up: the device is left out.
        m_service->clearForDataMutation();
        // The sessions were dropped above, so a bundle has to be processed again, and this error
        // then meets each attempt.
        m_bridge->processError = QStringLiteral("UNIMPLEMENTED");
        QCOMPARE(send(text()), OskelMessageTransportResult::unavailable);
        // Still the one request of the repaired send; none of the failures reached the relay.
        QCOMPARE(m_sent.size(), 1);
    }

    void refusedBeforeAnyRequest()
    {
        const OskelDeviceIdentity one = device(1);
        approve(one);
        setDirectory({one});
        RelayMessage foreign = text();
        foreign.senderId = QStringLiteral("mallory");
        // The plan already names the source and the approved destination, so the sender that is
        // not the local user is what gets the message refused.
        const OskelSendPlan plan{m_local, {one.address}};
        QCOMPARE(await(m_service->sendRelayMessageWithPlan(foreign, plan, false)),
                 OskelMessageTransportResult::invalidEnvelope);
        // Typing notices have to go through sendTyping(); the ordinary path takes them for invalid
        // messages.
        QCOMPARE(send(text(QStringLiteral("typing"))), OskelMessageTransportResult::invalidEnvelope);
        RelayMessage photo = text(QStringLiteral("profile_photo_request"));
        QCOMPARE(send(photo), OskelMessageTransportResult::invalidRecipient);
        QVERIFY(m_sent.isEmpty());
        QVERIFY(m_bridge->encrypted.isEmpty());

        // A bundle for another device fails the send.
        m_deviceKeys.insert(QStringLiteral("bob:1"), one.identityPublicKeyB64);
        OskelOutboundTransportService::Relay wrong = relay();
        wrong.fetchPreKeyBundle = [](OskelAddress) -> QCoro::Task<OskelRelayResult<OskelPreKeyBundle>> {
            OskelPreKeyBundle bundle;
            // The bundle names bob:9 although bob:1 was asked for. This fails the whole send,
            // whereas a device whose bundle is refused is merely left out.
            bundle.address = OskelAddress{QStringLiteral("bob"), 9};
            co_return bundle;
        };
        OskelOutboundTransportService other(ctx().chatStore(), ctx().identityStore(), *m_bridge, *m_trust,
                                            ctx().oskelPeerStore(), wrong,
                                            {[]() -> QCoro::Task<bool> { co_return true; },
                                             [this] { return std::optional<OskelAddress>(m_local); }},
                                            {}, standInOutboundMedia(ctx().standInCalls(), ctx().voiceNoteStorage(), ctx().profilePhotoSyncService(), ctx().attachmentTransferCoordinator()));
        QCOMPARE(await(other.sendRelayMessage(text(), m_chat)), OskelMessageTransportResult::failed);
        QVERIFY(m_sent.isEmpty());
    }

    void chatMessages()
    {
        const OskelDeviceIdentity one = device(1);
        approve(one);
        setDirectory({one});
        const ChatMessagePtr message =
            await(ctx().messageStore().addMessage(m_chat->id(), m_local.userId, QStringLiteral("hi")));
        QVERIFY(m_service->supportsMessage(*message));
        QCOMPARE(await(m_service->sendChatMessage(message)), OskelMessageTransportResult::sent);
        // The requests hold only encrypted payloads, so the content is checked on the message
        // built from the same chat message.
        const std::optional<RelayMessage> built = await(m_service->buildRelayMessage(message, m_chat));
        QVERIFY(built);
        QCOMPARE(built->kindText(), QStringLiteral("text"));
        QCOMPARE(built->directPeerId, std::optional<QString>(QStringLiteral("bob")));
        QCOMPARE(built->senderName, ctx().identityStore().identity().displayName);

        // A voice note without its file fails; attachments are not sent yet.
        VoiceNoteFixture voices;
        MessageDraft voice;
        voice.type = QStringLiteral("voice");
        voice.voicePath = QStringLiteral("voice.m4a");
        voice.voiceMime = QStringLiteral("audio/mp4");
        // A recording's id, as the conversation screen gives it.
        voice.id = QStringLiteral("0b6a1c52-7d3e-4f1a-9c2b-5e8d7f6a4b31");
        // The draft names a voice file, but none was written for this id, so there is nothing to
        // encode.
        const ChatMessagePtr note = await(ctx().messageStore().addMessage(m_chat->id(), m_local.userId, {}, voice));
        QCOMPARE(await(m_service->sendChatMessage(note)), OskelMessageTransportResult::failed);
        // A stored voice note goes out as a voice message; its bytes are
        // wiped after encoding. An MP4 audio file (its "ftyp" box), as
        // declared.
        const QByteArray m4a = VoiceNoteFixture::m4a(100);
        const std::optional<QString> stored = await(ctx().voiceNoteStorage().storeBytes(m4a, note->id(), QStringLiteral("audio/mp4")));
        QVERIFY2(stored, qPrintable(note->id()));
        // The file on disk does not hold the recording as it was passed in, so a reader must go
        // through the voice note storage. The message built below carries the original bytes
        // again.
        QVERIFY(VoiceNoteFixture::read(*stored) != m4a);
        QCOMPARE(await(m_service->sendChatMessage(note)), OskelMessageTransportResult::sent);
        const std::optional<RelayMessage> voiceMessage = await(m_service->buildRelayMessage(note, m_chat));
        QVERIFY(voiceMessage);
        QCOMPARE(voiceMessage->kindText(), QStringLiteral("voice"));
        QVERIFY(voiceMessage->as<RelayVoicePayload>());
        QCOMPARE(voiceMessage->as<RelayVoicePayload>()->voiceMime, std::optional<QString>(QStringLiteral("audio/mp4")));
        QCOMPARE(voiceMessage->as<RelayVoicePayload>()->voiceB64, QString::fromLatin1(m4a.toBase64()));
        // A file over the voice limit, and bytes that are not what the
        // message declares, are refused.
        const auto withFile = [&](const QByteArray &bytes) {
            MessageDraft draft = voice;
            // Each draft gets an id of its own, since the file name depends on it and the files
            // would otherwise overwrite one another.
            draft.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            const ChatMessagePtr other = await(ctx().messageStore().addMessage(m_chat->id(), m_local.userId, {}, draft));
            // Writes the file directly and not through storeBytes(), so that any bytes can be put
            // where the service will look for the note.
            VoiceNoteFixture::write(ctx().voiceNoteStorage().openLayout().voiceFile(QStringLiteral("audio/mp4"), other->id()), bytes);
            return other;
        };
        QCOMPARE(await(m_service->sendChatMessage(withFile(VoiceNoteFixture::m4a(563201)))), OskelMessageTransportResult::failed);
        QCOMPARE(await(m_service->sendChatMessage(withFile(QByteArray(100, 'v')))), OskelMessageTransportResult::failed);
        // The text and the stored voice note. The missing, the oversized and the mislabelled file
        // led to no request.
        QCOMPARE(m_sent.size(), 2);
        m_sent.removeLast();
        // Builds the message straight from JSON without storing it, because the size is all that
        // varies. For size 10 the message id is "a-10".
        const auto attachment = [this](qint64 size) {
            return std::make_shared<const ChatMessage>(ChatMessage::fromJson(
                Json{{"id", "a-" + std::to_string(size)}, {"chatId", m_chat->id().toStdString()},
                     {"senderId", m_local.userId.toStdString()}, {"type", "attachment"}, {"body", ""},
                     {"attachmentId", "a-1"}, {"attachmentPath", "a-1.bin"}, {"attachmentSize", size},
                     {"createdAt", "2026-01-01T00:00:00.000Z"}}));
        };
        // Size 0 and 16777217, which is one more than 16 * 1024 * 1024, are refused before the
        // attachment sender is called.
        QCOMPARE(await(m_service->sendChatMessage(attachment(0))), OskelMessageTransportResult::failed);
        QCOMPARE(await(m_service->sendChatMessage(attachment(16777217))), OskelMessageTransportResult::failed);
        QVERIFY(!m_calls.contains(QStringLiteral("OskelOutboundTransportService.sendAttachmentMessage")));
        // The result is failed here as well, so the recorded call is what sets this case apart
        // from the two refused sizes.
        QCOMPARE(await(m_service->sendChatMessage(attachment(10))), OskelMessageTransportResult::failed);
        QVERIFY(m_calls.contains(QStringLiteral("OskelOutboundTransportService.sendAttachmentMessage")));
        QCOMPARE(m_sent.size(), 1);
    }

    // Typing notices are stricter than messages about trust and looser about delivery: they go to
    // fully approved devices that are active right now, and false means that nothing was sent.
    void typing()
    {
        const OskelDeviceIdentity one = device(1), two = device(2), three = device(3);
        approve(one);
        approve(two);
        approve(three, /*directOnly=*/true); // a direct grant gets no typing
        setDirectory({one, two, three});
        RelayMessage message = text(QStringLiteral("typing"));
        message.payload = RelayTypingPayload{true};
        QVERIFY(await(m_service->sendTyping(message, [] { return true; })));
        QCOMPARE(m_typingSent.size(), 1);
        QCOMPARE(destinationsOf(m_typingSent.first()), (QStringList{QStringLiteral("bob:1"), QStringLiteral("bob:2")}));

        // Only active targets that the directory listed; nothing active, nothing sent.
        m_activeTargets = QList<OskelAddress>{{QStringLiteral("bob"), 7}, two.address};
        // The scripted answer adds bob:7, which is not in the directory. It must not be trusted as
        // a destination, so bob:2 remains.
        QVERIFY(await(m_service->sendTyping(message, [] { return true; })));
        QCOMPARE(destinationsOf(m_typingSent.last()), QStringList{QStringLiteral("bob:2")});
        m_activeTargets = QList<OskelAddress>{};
        QVERIFY(!await(m_service->sendTyping(message, [] { return true; })));

        // No longer wanted after a wait: nothing is sent.
        m_activeTargets.reset();
        int asked = 0;
        // The question is asked again as the send proceeds. The first two answers are true (1 < 3,
        // 2 < 3) and the third is false, so the notice is abandoned after the work has begun.
        QVERIFY(!await(m_service->sendTyping(message, [&asked] { return ++asked < 3; })));
        // A "typing" message that came without its flag is no typing message.
        RelayMessage missingFlag = message;
        // This payload bears the name "typing" but is not a RelayTypingPayload. The class of the
        // payload decides, not its name.
        missingFlag.payload = RelayOtherPayload{QStringLiteral("typing")};
        QVERIFY(!await(m_service->sendTyping(missingFlag, [] { return true; })));
        // The two notices are those of the first two calls; the three refused ones added nothing.
        QCOMPARE(m_typingSent.size(), 2);
        QVERIFY(m_sent.isEmpty());
    }

    void contextOwnsTheTransport()
    {
        // Both accessors must lead to the same object. The cast to the base class is needed
        // because QCOMPARE wants equal types, and because a base part may have another address
        // than the whole object.
        QCOMPARE(static_cast<OskelMessageTransport *>(&ctx().oskelOutboundTransportService()),
                 &ctx().oskelMessageTransport());
    }
};

QTEST_GUILESS_MAIN(TstOskelOutboundTransport)
#include "tst_oskel_outbound_transport.moc"
