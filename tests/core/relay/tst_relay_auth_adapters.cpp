/*
 * Checks the adapters that join relay authentication to the outside: the HTTP exchange, the device
 * key behind a method channel, the identity proofs taken from the engine, and the secure storage
 * of sessions and device ids. The HTTP tests run a client against a loopback server and reduce
 * what happened to the name of an error type. The key and identity tests answer from handlers or a
 * fake engine in the same process, so a table row can shape the reply. The storage tests work
 * through the application context, so their fixtures are set up before they ask the context for a
 * service.
 */
#include "support/loopback_http_server.h"
#include "support/secure_store_fixture.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include "core/bytes.h"
#include "core/channels/method_channel.h"
#include "core/oskel/oskel_bridge.h"
#include "core/oskel/platform_relay_identity_proof_provider.h"
#include "core/preferences/preferences.h"
#include "core/relay/http_relay_auth_api.h"
#include "core/relay/oskel_http_client.h"
#include "core/relay/platform_relay_auth_key.h"
#include "core/relay/relay_auth_errors.h"
#include "core/relay/relay_auth_protocol.h"
#include "core/relay/secure_relay_auth_credential_store.h"
#include "core/store/set_aside.h"
#include "core/security/secure_storage_service.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "core/oskel/oskel_store.h"
#include "support/memory_preferences_store.h"

#include <QCborMap>
#include <QtTest>

using TestSupport::await;

namespace {

// Waits for the task and turns its end into a word that a table can hold: the type name of the
// OskelError it threw, or "ok". The JSON result is dropped, and an exception that is not an
// OskelError passes through to the test runner.
QString outcome(QCoro::Task<Json> task)
{
    try {
        await(std::move(task));
    } catch (const OskelError &error) {
        return error.typeName();
    }
    return QStringLiteral("ok");
}

// An engine that knows only the identity calls.
class IdentityOnlyBridge : public OskelBridge
{
public:
    // Handed out unchanged by getOrCreateIdentity, so a test must fill it in before it asks the
    // provider for material.
    OskelDeviceIdentity identity;
    // The transcripts passed in for proofs, in call order, so a test can check which bytes reached
    // the engine.
    QList<QByteArray> transcripts;

    // The requested user and device are ignored on purpose: a test can then return an identity for
    // another address and see the provider refuse it.
    QCoro::Task<OskelDeviceIdentity> getOrCreateIdentity(QString, qint64) override { co_return OskelDeviceIdentity(identity); }
    QCoro::Task<QString> createIdentityBootstrapProof(QString, qint64, QString, QByteArray transcript) override
    {
        transcripts.append(transcript);
        co_return QStringLiteral("proof");
    }
    // The calls from here down have no co_return, so they are plain functions and throw at the
    // call itself, before any task exists to be awaited. A provider that strayed beyond the
    // identity calls would fail at once.
    QCoro::Task<OskelPreKeyUpload> generatePreKeyUpload(QString, qint64, qint64) override { throw StateError("unused"); }
    QCoro::Task<void> processPreKeyBundle(OskelAddress, OskelPreKeyBundle) override { throw StateError("unused"); }
    QCoro::Task<OskelCiphertext> encrypt(OskelAddress, OskelAddress, QByteArray) override { throw StateError("unused"); }
    QCoro::Task<QList<qint64>> decrypt(OskelAddress, OskelInboundEnvelope) override { throw StateError("unused"); }
    QCoro::Task<OskelFingerprint> generateFingerprint(OskelAddress, OskelDeviceIdentity) override { throw StateError("unused"); }
    QCoro::Task<void> requireRemoteIdentity(OskelAddress, OskelAddress, QString) override { throw StateError("unused"); }
    QCoro::Task<void> archiveSession(OskelAddress, OskelAddress) override { throw StateError("unused"); }
    QCoro::Task<Json> exportState() override { throw StateError("unused"); }
    QCoro::Task<void> importState(Json) override { throw StateError("unused"); }
    QCoro::Task<void> validateImportState(Json) override { throw StateError("unused"); }
    QCoro::Task<void> reset() override { throw StateError("unused"); }
};

} // namespace

// Each private slot is one test, and a slot whose name ends in _data fills the table for the slot
// it is named after, which then runs once per row.
class TestRelayAuthAdapters : public QObject
{
    Q_OBJECT

private slots:
    // Sorts replies into four outcomes. The status alone does not decide: the shape of the body,
    // its size and its error code can each turn a success or a refusal into "unavailable".
    void apiOutcomes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        QTest::newRow("object") << 200 << QByteArray("{\"a\":1}") << "ok";
        // The body is valid JSON, but the exchange must yield an object, so a list under a 2xx
        // status counts as no usable answer.
        QTest::newRow("2xx list") << 201 << QByteArray("[1]") << "RelayAuthApiUnavailable";
        QTest::newRow("not JSON") << 200 << QByteArray("{") << "RelayAuthApiUnavailable";
        QTest::newRow("401") << 401 << QByteArray("{}") << "RelayAuthApiRejected";
        // A copy of a request the relay already took: its answer was lost.
        QTest::newRow("401 reused proof") << 401 << QByteArray("{\"error\":\"proof_replayed\"}") << "RelayAuthApiUnavailable";
        // The partner of the row above: the error code has to be proof_replayed for a 401 to be
        // softened, and another code stays a refusal.
        QTest::newRow("401 other refusal") << 401 << QByteArray("{\"error\":\"proof\"}") << "RelayAuthApiRejected";
        QTest::newRow("403") << 403 << QByteArray() << "RelayAuthApiRejected";
        // The size limit wins over the status. An empty 403 is a refusal, but 200000 bytes exceed
        // the 131072 allowed, so the same status reads as unavailable.
        QTest::newRow("403 with 200000 bytes") << 403 << QByteArray(200000, ' ') << "RelayAuthApiUnavailable";
        QTest::newRow("429") << 429 << QByteArray("{}") << "RelayAuthApiRateLimited";
        QTest::newRow("500") << 500 << QByteArray("{}") << "RelayAuthApiUnavailable";
        // A redirect is treated as an unusable answer and is not followed.
        QTest::newRow("302") << 302 << QByteArray("{}") << "RelayAuthApiUnavailable";
        // The frame around the filler is 8 bytes, six before it and two after, so the whole body
        // comes to exactly 131072 bytes, the largest size accepted.
        QByteArray exact = "{\"a\":\"" + QByteArray(131072 - 8, 'x') + "\"}";
        QTest::newRow("exactly 131072 bytes") << 200 << exact << "ok";
        // The blank goes in just after the opening brace, where JSON allows it. The text still
        // parses, so the one extra byte is the sole reason for the refusal.
        QTest::newRow("131073 bytes") << 200 << QByteArray(exact).insert(1, ' ') << "RelayAuthApiUnavailable";
        // The byte 0xFF cannot occur in UTF-8, so the body has to be refused although its JSON
        // structure is complete.
        QTest::newRow("bad UTF-8") << 200 << QByteArray("{\"a\":\"\xff\"}") << "RelayAuthApiUnavailable";
    }
    // Sends one small request for each row, then checks both the outcome and what went over the
    // wire.
    void apiOutcomes()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        LoopbackHttpServer server([&](const LoopbackHttpServer::Request &, bool &) {
            QByteArray extra = "Content-Type: application/json\r\n";
            // The redirect needs a target, or a client that followed it would have nowhere to go
            // and the count of requests below would prove nothing.
            if (status == 302)
                extra += "Location: /elsewhere\r\n";
            return LoopbackHttpServer::response(status, body, extra);
        });
        OskelHttpClient client;
        // The exact body compared below has userId before deviceId, so it depends on the JSON
        // object keeping its keys in the order they were added.
        Json request = Json::object();
        request["userId"] = "u";
        request["deviceId"] = 7;
        QCOMPARE(outcome(HttpRelayAuthApi::exchange(client, server.url(QStringLiteral("/v1/auth/challenges")), request)),
                 expected);
        // One request whatever the answer: neither a 429 or 500 nor a 302 leads to a second one.
        QCOMPARE(server.requests().size(), 1);
        const auto &sent = server.requests().first();
        QCOMPARE(sent.method, QByteArray("POST"));
        QCOMPARE(sent.body, QByteArray("{\"userId\":\"u\",\"deviceId\":7}"));
        QCOMPARE(sent.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
        // These calls are made to obtain credentials, so the exchange must not send an
        // authorization header of its own.
        QVERIFY(sent.header("Authorization").isEmpty());
        // The exchange closes the client it was given, on success and on failure alike, so a
        // client serves for one exchange.
        QVERIFY(client.isClosed());
    }

    // The relay took the request (a bootstrap completion uses its challenge
    // up) but the answer was lost: unavailable for now, and the request is
    // not sent again, so no copy meets a used challenge and reads as a
    // refused enrolment.
    void aLostAnswerIsUnavailable()
    {
        // A second copy of the request would be met with this refusal, which would show up as a
        // different outcome from the one expected below.
        LoopbackHttpServer server([](const LoopbackHttpServer::Request &, bool &) {
            return LoopbackHttpServer::response(401, "{\"error\":\"challenge\"}");
        });
        server.dropNext(1, true);
        OskelHttpClient client;
        QCOMPARE(outcome(HttpRelayAuthApi::exchange(client, server.url(QStringLiteral("/v1/auth/identity-bootstrap/complete")),
                                                    Json::object())),
                 QStringLiteral("RelayAuthApiUnavailable"));
        // Gives a late resend time to arrive. Counting straight away could miss it and pass too
        // early.
        QTest::qWait(100);
        QCOMPARE(server.requests().size(), 1);
    }

    void apiRefusesAnUnreachableRelay()
    {
        // Listening on port 0 lets the system choose a free port. The number is read before the
        // close, because a closed server reports port 0, and after the close nothing answers
        // there.
        OskelHttpClient client;
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost, 0);
        const quint16 port = closed.serverPort();
        closed.close();
        QCOMPARE(outcome(HttpRelayAuthApi::exchange(client, QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)), Json::object())),
                 QStringLiteral("RelayAuthApiUnavailable"));
    }

    // One row is accepted, and each of the others spoils a single part of the reply, so a wrongly
    // accepted row points at the check that failed.
    void deviceKeyReplies_data()
    {
        QTest::addColumn<QString>("algorithm");
        QTest::addColumn<QString>("spki");
        QTest::addColumn<int>("thumbprintLength");
        QTest::addColumn<bool>("accepted");
        // These 91 bytes are just the letter a, not a real encoded key. The valid row passes with
        // them, so the adapter checks that the text is base64 and does not look at the key
        // structure.
        const QString spki = Bytes::toBase64NonSecret(QByteArray(91, 'a'));
        // 43 characters is the length of 32 bytes in base64 without padding. The thumbprint here
        // is a run of one letter, so getOrCreate checks its form and not whether it belongs to the
        // key.
        QTest::newRow("valid") << "P-256" << spki << 43 << true;
        QTest::newRow("lower-case algorithm") << "p-256" << spki << 43 << false;
        QTest::newRow("44-character thumbprint") << "P-256" << spki << 44 << false;
        // The handler adds a blank on each side, so this row really tests a reply that is empty
        // after trimming.
        QTest::newRow("empty key") << "P-256" << "" << 43 << false;
        QTest::newRow("not base64") << "P-256" << "***" << 43 << false;
    }
    // Plays the platform side of the channel on the same messenger as the adapter, so the reply
    // goes through the channel's own encoding on its way back.
    void deviceKeyReplies()
    {
        QFETCH(QString, algorithm);
        QFETCH(QString, spki);
        QFETCH(int, thumbprintLength);
        QFETCH(bool, accepted);
        BinaryMessenger messenger;
        MethodChannel host(QString::fromLatin1(PlatformRelayAuthKey::kChannel), messenger);
        host.setMethodCallHandler([&](const MethodCall &call) {
            // If the adapter called another method it would get "not implemented" and the valid
            // row would fail, which fixes the method name.
            if (call.method != QLatin1String("getOrCreateKey"))
                return MethodResult::notImplemented();
            QCborMap map;
            map.insert(QStringLiteral("algorithm"), algorithm);
            // The surrounding blanks must be gone from the result, which is compared with the bare
            // text below.
            map.insert(QStringLiteral("publicKeySpkiB64"), QStringLiteral(" ") + spki + QStringLiteral(" "));
            map.insert(QStringLiteral("thumbprint"), QString(thumbprintLength, QLatin1Char('t')));
            return MethodResult::success(map);
        });
        PlatformRelayAuthKey key(messenger);
        if (accepted) {
            const RelayAuthPublicKey result = await(key.getOrCreate());
            QCOMPARE(result.algorithm, QStringLiteral("P-256"));
            QCOMPARE(result.publicKeySpkiB64, spki);
        } else {
            // Whatever is wrong with the reply, the caller sees this one message and no detail of
            // the bad field.
            QCOMPARE(TestSupport::failureOf(key.getOrCreate()),
                     QStringLiteral("Bad state: Device relay authentication is unavailable."));
        }
    }

    // Covers the limits on the transcript, the trimming of the signature, and the two ways a
    // platform call can go wrong.
    void deviceKeySigning()
    {
        int calls = 0;
        QString sent;
        BinaryMessenger messenger;
        MethodChannel host(QString::fromLatin1(PlatformRelayAuthKey::kChannel), messenger);
        host.setMethodCallHandler([&](const MethodCall &call) {
            ++calls;
            sent = call.arguments.toMap().value(QStringLiteral("transcriptB64")).toString();
            // This is the base64 text that arrives when the test signs "fail", and the one in the
            // next check belongs to "empty". The input thus chooses the platform's answer.
            if (sent == QLatin1String("ZmFpbA=="))
                return MethodResult::error(QStringLiteral("oskel_relay_auth_key_failed"),
                                           QStringLiteral("The device relay-authentication key operation failed."));
            // A successful call with a blank signature. The adapter has to treat it as a failure
            // itself, since the channel reports none.
            if (sent == QLatin1String("ZW1wdHk="))
                return MethodResult::success(QStringLiteral("  "));
            return MethodResult::success(QStringLiteral(" MEQCIA== "));
        });
        PlatformRelayAuthKey key(messenger);
        const QString invalid = QStringLiteral("Bad state: Relay authentication transcript is invalid.");
        // A transcript must hold 1 to 8192 bytes. Both refusals come before the channel is used,
        // which the count of zero calls confirms.
        QCOMPARE(TestSupport::failureOf(key.sign(QByteArray())), invalid);
        QCOMPARE(TestSupport::failureOf(key.sign(QByteArray(8193, 'a'))), invalid);
        QCOMPARE(calls, 0);
        // 8192 bytes is the longest transcript accepted, and the blanks the handler put around the
        // signature are trimmed off.
        QCOMPARE(await(key.sign(QByteArray(8192, 'a'))), QStringLiteral("MEQCIA=="));
        QCOMPARE(sent, Bytes::toBase64NonSecret(QByteArray(8192, 'a')));
        QCOMPARE(TestSupport::failureOf(key.sign("empty")), QStringLiteral("Bad state: Device relay authentication is unavailable."));
        // An error raised by the platform reaches the caller as it is, with its code, and is not
        // folded into the general "unavailable" message used for a bad reply.
        try {
            await(key.sign("fail"));
            QFAIL("no failure");
        } catch (const PlatformChannelError &error) {
            QCOMPARE(error.code(), QStringLiteral("oskel_relay_auth_key_failed"));
        }
    }

    // The provider asks for user-1 and device 7 in each row. The table varies what the engine
    // gives back.
    void identityMaterial_data()
    {
        QTest::addColumn<QString>("userId");
        QTest::addColumn<qint64>("deviceId");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QString>("failure");
        // The accepted form is 33 bytes, a leading 5 followed by 32 key bytes.
        const QByteArray good = QByteArray(1, '\x05') + QByteArray(32, 'k');
        QTest::newRow("valid") << "user-1" << qint64(7) << good << "";
        QTest::newRow("other user") << "user-2" << qint64(7) << good << "FormatException: Oskel identity address mismatch.";
        QTest::newRow("other device") << "user-1" << qint64(8) << good << "FormatException: Oskel identity address mismatch.";
        // Cutting from the right keeps the leading 5, so the length alone is wrong here. The next
        // row has the right length and a wrong first byte.
        QTest::newRow("32 bytes") << "user-1" << qint64(7) << good.left(32) << "FormatException: Oskel identity key is invalid.";
        QTest::newRow("first byte not 5") << "user-1" << qint64(7) << QByteArray(33, '\x06') << "FormatException: Oskel identity key is invalid.";
    }
    void identityMaterial()
    {
        QFETCH(QString, userId);
        QFETCH(qint64, deviceId);
        QFETCH(QByteArray, key);
        QFETCH(QString, failure);
        auto bridge = std::make_shared<IdentityOnlyBridge>(); // shared: the test reads what it saw
        bridge->identity.address = OskelAddress{userId, deviceId};
        // The blank and the line break around the key must not reach the material, which is
        // compared with the clean text below.
        bridge->identity.identityPublicKeyB64 = QStringLiteral(" ") + Bytes::toBase64NonSecret(key) + QStringLiteral("\n");
        PlatformRelayIdentityProofProvider provider(*bridge);
        // An empty text from failureOf means that the task succeeded, which is how the valid row
        // is written in the table.
        QCOMPARE(TestSupport::failureOf(provider.material(7, QStringLiteral("user-1"))), failure);
        if (failure.isEmpty()) {
            const RelayIdentityProofMaterial material = await(provider.material(7, QStringLiteral("user-1")));
            QCOMPARE(material.identityPublicKeyB64, Bytes::toBase64NonSecret(key));
            QCOMPARE(material.identityKeyThumbprint, RelayAuthProtocol::keyThumbprint(key));
            QCOMPARE(await(provider.createProof(7, QStringLiteral("spk"), "transcript", QStringLiteral("user-1"))),
                     QStringLiteral("proof"));
            // One proof was asked for, so one transcript must have arrived, with its bytes
            // unchanged.
            QCOMPARE(bridge->transcripts, QList<QByteArray>{"transcript"});
        }
    }

    // Follows one session through write and read, then checks what the store does with unreadable
    // values and which keys a clear removes.
    void storedSession()
    {
        SecureStoreFixture fixture;
        SecureStorageService &secure = TestSupport::context().secureStorageService();
        SecureRelayAuthCredentialStore store(secure);
        QVERIFY(!await(store.read()));

        RelayAuthSession session;
        session.userId = QStringLiteral("user-1");
        session.deviceId = 7;
        session.keyThumbprint = QString(43, QLatin1Char('k'));
        session.accessCredential = QStringLiteral("a");
        session.refreshCredential = QStringLiteral("r");
        session.credentialId = QStringLiteral("c");
        session.audience = QStringLiteral("marsk-relay");
        session.scopes = QStringList{QStringLiteral("turn:read")};
        // Both expiry times are long past, yet read gives the session back. The store does not
        // judge expiry and leaves that to the service.
        session.accessExpiresAtLocalMs = 1;
        session.refreshExpiresAtLocalMs = 2;
        await(store.write(session));
        // Fixes the storage key and the text form. A change to either would leave sessions already
        // on a device unread.
        QCOMPARE(await(secure.read(QStringLiteral("oskel_relay_auth_session_v1"))),
                 std::optional<QString>(JsonCodec::encodeToString(session.toJson())));
        QCOMPARE(await(store.read())->toJson(), session.toJson());

        // A blank value is no session; anything else that is not one is
        // kept aside, and the clear leaves the copies alone.
        QStringList kept;
        // One blank value and three broken ones: a list, text that is not JSON, and an object with
        // a version but no other field. Each reads as no session.
        for (const QString &bad : {QStringLiteral(" "), QStringLiteral("[]"), QStringLiteral("{"), QStringLiteral("{\"version\":3}")}) {
            await(secure.write(QStringLiteral("oskel_relay_auth_session_v1"), bad));
            QVERIFY(!await(store.read()));
            if (!bad.trimmed().isEmpty())
                kept.append(SetAside::sideKey(QStringLiteral("oskel_relay_auth_session_v1"), bad.toUtf8()));
        }
        // Two more keys that clear must remove, besides the main one. They are missing from the
        // expected list below, while the unrelated key stays.
        await(secure.write(QStringLiteral("oskel_relay_auth_pending_v1_x"), QStringLiteral("1")));
        await(secure.write(QStringLiteral("oskel_relay_auth_active_v1_y"), QStringLiteral("1")));
        await(secure.write(QStringLiteral("other"), QStringLiteral("1")));
        await(store.clear());
        kept.append(QStringLiteral("other"));
        // The lists are compared in order, so this one is sorted to match the order in which the
        // storage returns its keys.
        kept.sort();
        QCOMPARE(await(secure.readAll()).keys(), kept);
    }

    // The id needs an identity first, stays the same on later calls, and survives a new
    // application context.
    void localDeviceIdIsKeptPerUser()
    {
        // The device id is kept with the registration, in secure storage.
        SecureStoreFixture secure;
        MemoryPreferencesStore::install();
        AppContext &context = TestSupport::resetContext();
        OskelStore &registration = context.oskelStore();
        await(context.preferences().reload());
        // Without an identity the call must fail and not invent an id.
        QCOMPARE(TestSupport::failureOf(registration.ensureLocalDeviceId()),
                 QStringLiteral("Bad state: A Oskel identity is required before device enrollment."));
        await(context.identityStore().init());
        const qint64 first = await(registration.ensureLocalDeviceId());
        // The value is not known in advance, so the test checks its range and then that it
        // repeats.
        QVERIFY(first >= 1 && first <= OskelStore::kMaxDeviceId);
        QCOMPARE(await(registration.ensureLocalDeviceId()), first);
        // A fresh context over the same preferences finds the same id.
        AppContext &again = TestSupport::resetContext();
        await(again.preferences().reload());
        await(again.identityStore().init());
        QCOMPARE(await(again.oskelStore().ensureLocalDeviceId()), first);
        // Undoes the install above so that later tests do not run on this store.
        TestSupport::uninstallPreferences();
    }
};

// The main function sets up an application object without a user interface, which is enough for
// the event loop that sockets and tasks need. The .moc file has to follow because the test class
// is declared in a source file.
QTEST_GUILESS_MAIN(TestRelayAuthAdapters)
#include "tst_relay_auth_adapters.moc"
