#include "core/oskel/oskel_bridge.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/oskel/oskel_store.h"
#include "core/preferences/preferences.h"
#include "core/relay/oskel_http_client.h"
#include "core/relay/oskel_http_transport.h"
#include "core/bytes.h"
#include "core/security/integrity_protected_json_store.h"
#include "core/security/local_data_protection.h"
#include "core/security/local_security_material.h"
#include "core/security/secure_storage_service.h"
#include "core/store/sealed_record_reader.h"
#include "core/store/set_aside.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "platform/secure_store_backend.h"
#include "support/loopback_http_server.h"
#include "support/fake_clock.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include "core/async/completer.h"

#include <QCoro/QCoroTimer>
#include <QSet>
#include <QTest>

using TestSupport::await;

namespace {

// Secure storage in memory whose every operation waits one turn of the event
// loop, as the platform's store does, so that overlapping work interleaves.
class YieldingSecureStore : public SecureStoreBackend
{
public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        co_await yield();
        if (holdReadBack && key == holdKey && written.contains(key)) {
            holdReadBack = false;
            held = true;
            co_await release.future();
        }
        co_return entries.contains(key) ? std::optional<QString>(entries.value(key)) : std::nullopt;
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        co_await yield();
        entries.insert(key, value);
        written.insert(key);
    }
    QCoro::Task<void> remove(QString key) override
    {
        co_await yield();
        entries.remove(key);
    }
    QCoro::Task<bool> containsKey(QString key) override
    {
        co_await yield();
        co_return entries.contains(key);
    }
    QCoro::Task<QMap<QString, QString>> readAll() override
    {
        co_await yield();
        // A copy: co_return would move the member out.
        co_return QMap<QString, QString>(entries);
    }
    QCoro::Task<void> removeAll() override
    {
        co_await yield();
        entries.clear();
    }
    QMap<QString, QString> entries;
    // When set, the first read of `holdKey` after a write to it waits for
    // `release` (`held` tells that it does).
    bool holdReadBack = false;
    QString holdKey;
    bool held = false;
    Completer<void> release;
    QSet<QString> written;

private:
    static QCoro::Task<void> yield()
    {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(0);
        co_await timer;
    }
};

// The engine's pre-key upload, or a failure with the given code.
class FakeBridge : public OskelBridge
{
public:
    std::optional<QString> failureCode;
    int uploads = 0;

    QCoro::Task<OskelPreKeyUpload> generatePreKeyUpload(QString userId, qint64 deviceId, qint64 count) override
    {
        if (failureCode)
            throw OskelBridgeError(*failureCode, QStringLiteral("engine says no"));
        ++uploads;
        Json keys = Json::array();
        for (qint64 i = 1; i <= count; ++i)
            keys.push_back(Json{{"keyId", i}, {"publicKeyB64", "BQ=="}});
        const Json signedKey{{"keyId", 1}, {"publicKeyB64", "BQ=="}, {"signatureB64", "AA=="}, {"generatedAtMs", 1}};
        co_return OskelPreKeyUpload::fromJson(
            Json{{"identity", Json{{"address", OskelAddress{userId, deviceId}.toJson()},
                                   {"registrationId", 7},
                                   {"identityPublicKeyB64", "BQ=="}}},
                 {"signedPreKey", signedKey},
                 {"kyberPreKey", signedKey},
                 {"oneTimePreKeys", keys}});
    }
    [[noreturn]] static void unused() { throw OskelBridgeError(QStringLiteral("UNIMPLEMENTED")); }
    QCoro::Task<OskelDeviceIdentity> getOrCreateIdentity(QString, qint64) override { unused(); }
    QCoro::Task<void> processPreKeyBundle(OskelAddress, OskelPreKeyBundle) override { unused(); }
    QCoro::Task<OskelCiphertext> encrypt(OskelAddress, OskelAddress, QByteArray) override { unused(); }
    QCoro::Task<QList<qint64>> decrypt(OskelAddress, OskelInboundEnvelope) override { unused(); }
    QCoro::Task<OskelFingerprint> generateFingerprint(OskelAddress, OskelDeviceIdentity) override { unused(); }
    QCoro::Task<void> requireRemoteIdentity(OskelAddress, OskelAddress, QString) override { unused(); }
    QCoro::Task<void> archiveSession(OskelAddress, OskelAddress) override { unused(); }
    QCoro::Task<QString> createIdentityBootstrapProof(QString, qint64, QString, QByteArray) override { unused(); }
    QCoro::Task<Json> exportState() override { unused(); }
    QCoro::Task<void> importState(Json) override { unused(); }
    QCoro::Task<void> validateImportState(Json) override { unused(); }
    QCoro::Task<void> reset() override { unused(); }
};

// A relay that answers registrations (with `registration`, or the asking
// device and "mb-1") and pre-key uploads (with `upload`).
struct FakeRelay
{
    std::optional<Json> registration;
    // The request to this target is taken but never answered.
    QByteArray heldTarget;
    Json upload = Json{{"ok", true}, {"storedOneTimePreKeys", 50}, {"minNextPreKeyCount", 50}};
    LoopbackHttpServer server{[this](const LoopbackHttpServer::Request &request, bool &keepOpen) {
        const Json body = JsonCodec::decode(request.body);
        if (request.target == heldTarget) {
            keepOpen = true;
            return QByteArray();
        }
        if (request.target == "/v1/devices/register") {
            const Json answer = registration ? *registration
                                             : Json{{"address", Json{{"userId", body["userId"]},
                                                                     {"deviceId", body.value("deviceId", Json(77))}}},
                                                    {"deviceMailboxId", "mb-1"},
                                                    {"created", true}};
            return LoopbackHttpServer::response(200, JsonCodec::encode(answer));
        }
        if (request.target == "/v1/prekeys/upload")
            return LoopbackHttpServer::response(200, JsonCodec::encode(upload));
        return LoopbackHttpServer::response(404, "{}");
    }};
    OskelRelayClient client{QUrl(QStringLiteral("https://relay.invalid/")),
                            [this](OskelHttpClient &http, QString method, QUrl uri) {
                                return OskelHttpTransport::openWithoutRedirects(http, method,
                                                                               server.url(uri.path(QUrl::FullyEncoded)));
                            },
                            [](const QUrl &) { return std::make_unique<OskelHttpClient>(); },
                            [] { return Timestamp::nowUtc(); }};

    QStringList targets() const
    {
        QStringList out;
        for (const auto &request : server.requests())
            out.append(QString::fromLatin1(request.target));
        return out;
    }
};

const qint64 kHour = 60LL * 60 * 1000;

} // namespace

class TestOskelStore : public QObject
{
    Q_OBJECT

    std::shared_ptr<MemoryPreferencesStore> m_preferences;
    std::shared_ptr<YieldingSecureStore> m_secure;
    std::unique_ptr<FakeClock> m_clock;
    std::unique_ptr<FakeRelay> m_relay;
    std::unique_ptr<FakeBridge> m_bridge;
    std::unique_ptr<OskelStore> m_store;

    AppContext &context() { return TestSupport::context(); }
    QString userId() { return context().identityStore().publicId(); }
    Preferences &preferences() { return context().preferences(); }

    std::unique_ptr<OskelStore> newStore()
    {
        return std::make_unique<OskelStore>(context().preferences(), context().identityStore(),
                                            context().integrityProtectedJsonStore(), context().sealedRecordReader(),
                                            context().localSecurityMaterial(), m_relay->client, *m_bridge);
    }
    // The test's store (a later call replaces it).
    OskelStore &makeStore()
    {
        m_store = newStore();
        return *m_store;
    }
    // The stored registration record, opened.
    std::optional<Json> storedRecord()
    {
        const auto text = await(context().localSecurityMaterial().readOskelRegistrationState(NormalizedId(userId())));
        if (!text)
            return std::nullopt;
        const auto opened = await(context().sealedRecordReader().open(*text, QStringLiteral("oskel-registration:") + userId()));
        if (opened.outcome != SealedRecordReader::Result::Opened)
            return Json(QStringLiteral("unreadable").toStdString());
        return opened.record;
    }
    // The record sealed as another device seals it: under a key of its own.
    static QString sealedElsewhere(const Json &record, const QString &context)
    {
        SecureStorageService otherStorage(nullptr, std::make_shared<YieldingSecureStore>());
        LocalDataProtection other(otherStorage);
        const QByteArray envelope = await(other.seal(QStringLiteral("integrity"), context, JsonCodec::encode(record)));
        return JsonCodec::encodeToString(Json{{"version", 2}, {"sealed", JsonCodec::str(Bytes::toBase64(envelope))}});
    }
    QStringList sideKeys() const
    {
        QStringList keys;
        for (const QString &key : m_secure->entries.keys()) {
            if (SetAside::isSideKey(key))
                keys.append(key);
        }
        return keys;
    }
    void storeRecord(const Json &record)
    {
        const QString context = QStringLiteral("oskel-registration:") + userId();
        const QString sealed = await(this->context().integrityProtectedJsonStore().seal(record, context));
        await(this->context().localSecurityMaterial().storeOskelRegistrationState(sealed, NormalizedId(userId())));
    }

private slots:
    void init()
    {
        m_clock = std::make_unique<FakeClock>();
        m_preferences = MemoryPreferencesStore::install();
        m_secure = std::make_shared<YieldingSecureStore>();
        TestSupport::installSecureStore(m_secure);
        TestSupport::resetContext();
        await(preferences().reload());
        await(context().identityStore().init());
        m_relay = std::make_unique<FakeRelay>();
        m_bridge = std::make_unique<FakeBridge>();
    }
    void cleanup()
    {
        m_store.reset();
        TestSupport::drainEvents();
        TestSupport::resetContext();
        TestSupport::uninstallSecureStore();
        TestSupport::uninstallPreferences();
        m_relay.reset();
        m_clock.reset();
    }

    void loadsCreatesAndMigrates()
    {
        OskelStore &store = makeStore();
        // Without creating: nothing at all is written.
        await(store.init(true));
        QVERIFY(!store.deviceId());
        QVERIFY(!store.localAddress());
        QVERIFY(m_secure->entries.isEmpty());
        // Created: an id in range, sealed, and the push route.
        await(store.init());
        const qint64 id = store.deviceId().value_or(0);
        QVERIFY(id >= 1 && id <= OskelStore::kMaxDeviceId);
        QCOMPARE(store.deviceIdNotifier().value(), std::optional<qint64>(id));
        QCOMPARE(storedRecord(), std::optional<Json>(Json{{"deviceId", id}}));
        QCOMPARE(preferences().getInt(QStringLiteral("oskel_push_route_device_id_") + userId()), std::optional<qint64>(id));
        QCOMPARE(OskelStore::cachedPushDeviceId(preferences(), userId()), std::optional<qint64>(id));
        QCOMPARE(OskelStore::cachedPushDeviceId(preferences(), QString()), std::nullopt);
        QCOMPARE(store.localAddress()->userId, userId());
        QCOMPARE(await(store.ensureLocalDeviceId()), id);

        // A fresh store finds it again.
        QCOMPARE(await(makeStore().ensureLocalDeviceId()), id);
    }

    void takesOverLegacyPreferences()
    {
        await(preferences().setInt(QStringLiteral("signal_device_id_") + userId(), 42));
        await(preferences().setString(QStringLiteral("oskel_device_mailbox_id_") + userId(), QStringLiteral(" ")));
        await(preferences().setInt(QStringLiteral("oskel_last_prekey_upload_at_") + userId(), 5));
        OskelStore &store = makeStore();
        await(store.init());
        QCOMPARE(store.deviceId(), std::optional<qint64>(42));
        QCOMPARE(store.lastPreKeyUploadAtMs(), std::optional<qint64>(5));
        QCOMPARE(storedRecord(), std::optional<Json>(Json{{"deviceId", 42}, {"lastPreKeyUploadAtMs", 5}}));
        for (const QString &key : preferences().keys())
            QVERIFY2(!key.startsWith(QLatin1String("signal_")) && !key.startsWith(QLatin1String("oskel_device_"))
                         && !key.startsWith(QLatin1String("oskel_last_")),
                     qPrintable(key));
        QCOMPARE(preferences().getInt(QStringLiteral("oskel_push_route_device_id_") + userId()), std::optional<qint64>(42));
    }

    void readsStoredRecords()
    {
        storeRecord(Json{{"deviceId", "17"}, {"deviceMailboxId", " mb-9 "}, {"lastPreKeyUploadAtMs", 12.9}});
        OskelStore &store = makeStore();
        await(store.init());
        QCOMPARE(store.deviceId(), std::optional<qint64>(17));
        QCOMPARE(store.deviceMailboxId(), QStringLiteral("mb-9"));
        QCOMPARE(store.lastPreKeyUploadAtMs(), std::optional<qint64>(12));
        QVERIFY(store.hasRegistration());
        QCOMPARE(preferences().getString(QStringLiteral("oskel_push_route_mailbox_id_") + userId()),
                 std::optional<QString>(QStringLiteral("mb-9")));
    }

    // A record that does not open is kept aside verbatim, once, and the
    // device counts as not registered: it takes a new id and registers as a
    // new device. A later damaged value met by a save is kept aside too.
    void damagedRecordIsSetAside_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("garbage") << "garbage";
        QTest::newRow("wrong type") << "wrong type";
        QTest::newRow("sealed text of the wrong type") << "sealed number";
        QTest::newRow("truncated") << "truncated";
        QTest::newRow("no envelope inside") << "short";
        QTest::newRow("sealed under another key") << "other key";
        QTest::newRow("sealed under another context") << "other context";
    }
    void damagedRecordIsSetAside()
    {
        QFETCH(QString, kind);
        storeRecord(Json{{"deviceId", 17}, {"deviceMailboxId", "mb-9"}, {"lastPreKeyUploadAtMs", 12}});
        const QString key = QStringLiteral("oskel_registration_state_") + userId();
        const QString sealed = m_secure->entries.value(key);
        const Json record{{"deviceId", 17}, {"deviceMailboxId", "mb-9"}};
        QString damaged;
        if (kind == QLatin1String("garbage"))
            damaged = QStringLiteral("\x01not a record{");
        else if (kind == QLatin1String("wrong type"))
            damaged = QStringLiteral("[17,\"mb-9\"]");
        else if (kind == QLatin1String("sealed number"))
            damaged = QStringLiteral("{\"version\":2,\"sealed\":17}");
        else if (kind == QLatin1String("truncated"))
            damaged = sealed.left(sealed.size() / 2);
        else if (kind == QLatin1String("short"))
            damaged = QStringLiteral("{\"version\":2,\"sealed\":\"AAAA\"}");
        else if (kind == QLatin1String("other key"))
            damaged = sealedElsewhere(record, QStringLiteral("oskel-registration:") + userId());
        else
            damaged = await(context().integrityProtectedJsonStore().seal(record, QStringLiteral("oskel-registration:other")));
        m_secure->entries.insert(key, damaged);

        OskelStore &store = makeStore();
        await(store.init());
        const QString side = SetAside::sideKey(key, damaged.toUtf8());
        QCOMPARE(m_secure->entries.value(side), damaged);
        const qint64 id = store.deviceId().value_or(0);
        QVERIFY(id >= 1 && id <= OskelStore::kMaxDeviceId);
        QVERIFY(!store.hasRegistration());
        QVERIFY(!store.lastPreKeyUploadAtMs());
        QCOMPARE(storedRecord(), std::optional<Json>(Json{{"deviceId", id}}));
        QCOMPARE(preferences().getInt(QStringLiteral("oskel_push_route_device_id_") + userId()), std::optional<qint64>(id));

        // Registered again as a new device, with fresh pre-keys.
        QVERIFY(await(store.ensureReady()));
        QCOMPARE(m_relay->targets(), (QStringList{"/v1/devices/register", "/v1/prekeys/upload"}));
        QCOMPARE(JsonCodec::decode(m_relay->server.requests().at(0).body)["deviceId"], Json(id));
        QCOMPARE(storedRecord()->value("deviceMailboxId", Json()), Json("mb-1"));

        // The same damage again: one copy is kept, and a save that meets it
        // keeps it aside as well before it writes.
        m_secure->entries.insert(key, damaged);
        await(store.bootstrap());
        QCOMPARE(storedRecord()->value("deviceId", Json()), Json(id));
        QCOMPARE(m_secure->entries.value(side), damaged);
        QCOMPARE(sideKeys(), QStringList{side});
    }

    // A record whose key does not answer is not damaged: the load fails and
    // the record stays where it is.
    void recordWithoutItsKeyIsLeftAlone()
    {
        storeRecord(Json{{"deviceId", 17}});
        const QString key = QStringLiteral("oskel_registration_state_") + userId();
        const QString sealed = m_secure->entries.value(key);
        const QString pointer = QStringLiteral("oskel_protected_data_v1.integrity.current");
        const QString integrityKey = QStringLiteral("oskel_protected_data_v1.integrity.key.") + m_secure->entries.value(pointer);
        const QString keyText = m_secure->entries.take(integrityKey);
        QCOMPARE(TestSupport::failureOf(makeStore().init()), QStringLiteral("Bad state: Protected local key is unavailable."));
        QCOMPARE(m_secure->entries.value(key), sealed);
        QCOMPARE(sideKeys(), QStringList());

        m_secure->entries.insert(integrityKey, keyText);
        OskelStore &store = makeStore();
        await(store.init());
        QCOMPARE(store.deviceId(), std::optional<qint64>(17));
    }

    void registersAndRefreshesPreKeys()
    {
        OskelStore &store = makeStore();
        await(store.init());
        const qint64 id = *store.deviceId();
        const qint64 start = Timestamp::now().millis();
        QVERIFY(await(store.ensureReady()));
        QCOMPARE(m_relay->targets(), (QStringList{"/v1/devices/register", "/v1/prekeys/upload"}));
        const Json registration = JsonCodec::decode(m_relay->server.requests().at(0).body);
        QCOMPARE(registration, (Json{{"userId", JsonCodec::str(userId())}, {"platform", "windows"}, {"deviceId", id},
                                     {"deviceLabel", "The Oskel windows"}}));
        QCOMPARE(JsonCodec::decode(m_relay->server.requests().at(1).body)["oneTimePreKeys"].size(), size_t(50));
        QCOMPARE(store.deviceMailboxId(), QStringLiteral("mb-1"));
        QCOMPARE(store.lastPreKeyUploadAtMs(), std::optional<qint64>(start));
        QCOMPARE(store.localAddress()->deviceId, id);
        QCOMPARE(storedRecord(), std::optional<Json>(Json{{"deviceId", id}, {"deviceMailboxId", "mb-1"},
                                                          {"lastPreKeyUploadAtMs", start}}));

        // Fresh pre-keys: no request until 12 hours have passed.
        m_clock->advance(12 * kHour - 60000);
        QVERIFY(await(store.ensureReady()));
        QCOMPARE(m_relay->targets().size(), 2);
        m_clock->advance(60000);
        QVERIFY(await(store.ensureReady()));
        QCOMPARE(m_relay->targets().size(), 4);
        QCOMPARE(store.lastPreKeyUploadAtMs(), std::optional<qint64>(start + 12 * kHour));

        // A fresh start re-registers, but uploads only when due.
        OskelStore &again = makeStore();
        await(again.init());
        await(again.bootstrap());
        QCOMPARE(m_relay->targets().mid(4), QStringList{"/v1/devices/register"});
    }

    void concurrentCallersShareOneRegistration()
    {
        OskelStore &store = makeStore();
        await(store.init());
        // The first caller's engine makes the pre-keys.
        FakeBridge given;
        auto first = store.ensureReady(given);
        auto second = store.ensureReady();
        QVERIFY(await(std::move(first)));
        QVERIFY(await(std::move(second)));
        QCOMPARE(m_relay->targets(), (QStringList{"/v1/devices/register", "/v1/prekeys/upload"}));
        QCOMPARE(given.uploads, 1);
        QCOMPARE(m_bridge->uploads, 0);
    }

    void unusableAnswersChangeNothing_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("taken");
        QTest::newRow("another user") << QByteArray(R"({"address":{"userId":"someone-else","deviceId":5},"deviceMailboxId":"mb-x"})") << false;
        QTest::newRow("device 0") << QByteArray(R"({"address":{"userId":"%1","deviceId":0},"deviceMailboxId":"mb-x"})") << false;
        QTest::newRow("negative device") << QByteArray(R"({"address":{"userId":"%1","deviceId":-3},"deviceMailboxId":"mb-x"})") << false;
        QTest::newRow("device 2^31") << QByteArray(R"({"address":{"userId":"%1","deviceId":2147483648},"deviceMailboxId":"mb-x"})") << false;
        QTest::newRow("untrimmed user") << QByteArray(R"({"address":{"userId":" %1","deviceId":5},"deviceMailboxId":"mb-x"})") << false;
        QTest::newRow("device 2^31 - 1") << QByteArray(R"({"address":{"userId":"%1","deviceId":2147483647},"deviceMailboxId":"mb-x"})") << true;
        QTest::newRow("no mailbox") << QByteArray(R"({"address":{"userId":"%1","deviceId":9}})") << true;
    }
    void unusableAnswersChangeNothing()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, taken);
        m_relay->registration = JsonCodec::decode(QString::fromUtf8(answer).replace(QStringLiteral("%1"), userId()).toUtf8());
        OskelStore &store = makeStore();
        await(store.init());
        const qint64 id = *store.deviceId();
        const std::optional<Json> before = storedRecord();
        const bool ready = await(store.ensureReady());
        const qint64 answered = (*m_relay->registration)["address"]["deviceId"].get<qint64>();
        const bool hasMailbox = m_relay->registration->contains("deviceMailboxId");
        QCOMPARE(ready, taken && hasMailbox);
        QCOMPARE(store.hasRegistration(), taken && hasMailbox);
        if (!taken) {
            QCOMPARE(store.deviceId(), std::optional<qint64>(id));
            QCOMPARE(storedRecord(), before);
            QCOMPARE(m_relay->targets(), QStringList{"/v1/devices/register"});
            QCOMPARE(m_bridge->uploads, 0);
        } else {
            QCOMPARE(store.deviceId(), std::optional<qint64>(answered));
            QCOMPARE((*storedRecord())["deviceId"].get<qint64>(), answered);
        }
    }

    void refusedUploadsAreTriedAgain()
    {
        m_relay->upload = Json{{"ok", false}, {"storedOneTimePreKeys", 0}, {"minNextPreKeyCount", 50}};
        OskelStore &store = makeStore();
        await(store.init());
        QVERIFY(await(store.ensureReady()));
        QVERIFY(!store.lastPreKeyUploadAtMs());
        QVERIFY(await(store.ensureReady()));
        QCOMPARE(m_relay->targets(), (QStringList{"/v1/devices/register", "/v1/prekeys/upload",
                                                  "/v1/devices/register", "/v1/prekeys/upload"}));

        // An engine that is not there leaves the registration in place.
        m_bridge->failureCode = QStringLiteral("UNIMPLEMENTED");
        QVERIFY(await(store.ensureReady()));
        QVERIFY(store.hasRegistration());
        m_bridge->failureCode = QStringLiteral("oskel_bridge_error");
        QCOMPARE(TestSupport::failureOf(store.bootstrap()), QString());
        QVERIFY(!store.lastPreKeyUploadAtMs());
    }

    void withoutUserNothingHappens()
    {
        TestSupport::resetContext();
        await(preferences().reload());
        OskelStore &store = makeStore();
        await(store.init());
        QCOMPARE(store.deviceIdNotifier().value(), std::nullopt);
        QCOMPARE(store.deviceMailboxIdNotifier().value(), QString());
        QCOMPARE(store.lastPreKeyUploadAtMsNotifier().value(), std::nullopt);
        QVERIFY(!await(store.ensureReady()));
        QCOMPARE(TestSupport::failureOf(store.ensureLocalDeviceId()),
                 QStringLiteral("Bad state: A Oskel identity is required before device enrollment."));
        QVERIFY(m_relay->targets().isEmpty());
    }

    void closingEndsARegistrationOnItsWay_data()
    {
        // The relay request left unanswered, or none while the registration
        // answer is being persisted (its secure store read held).
        QTest::addColumn<QByteArray>("held");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("mailbox");
        QTest::newRow("registration") << QByteArray("/v1/devices/register") << 1 << QString();
        QTest::newRow("persisting") << QByteArray() << 1 << QStringLiteral("mb-1");
        QTest::newRow("pre-key upload") << QByteArray("/v1/prekeys/upload") << 2 << QStringLiteral("mb-1");
    }
    void closingEndsARegistrationOnItsWay()
    {
        // The application closes while the relay has not answered: the
        // callers stop waiting at once, the run ends as its request is
        // aborted, and nothing is written from the cancel on.
        QFETCH(QByteArray, held);
        QFETCH(int, requests);
        QFETCH(QString, mailbox);
        OskelStore &store = makeStore();
        await(store.init());
        m_relay->heldTarget = held;
        m_secure->holdKey = QStringLiteral("oskel_registration_state_") + userId();
        m_secure->holdReadBack = held.isEmpty();
        auto started = store.bootstrap();
        auto ready = store.ensureReady();
        QTRY_COMPARE(m_relay->targets().size(), requests);
        if (held.isEmpty())
            QTRY_VERIFY(m_secure->held);
        TestSupport::drainEvents(20);
        const std::optional<Json> before = storedRecord();
        const auto routeBefore = preferences().getString(QStringLiteral("oskel_push_route_mailbox_id_") + userId());
        m_secure->written.clear();

        store.cancel();
        QVERIFY_THROWS_EXCEPTION(CancelledError, await(std::move(started)));
        QVERIFY_THROWS_EXCEPTION(CancelledError, await(std::move(ready)));
        QVERIFY_THROWS_EXCEPTION(CancelledError, await(store.bootstrap()));
        bool closed = false;
        auto closing = [](OskelStore *store, bool *closed) -> QCoro::Task<void> {
            co_await store->closed();
            *closed = true;
        }(&store, &closed);
        TestSupport::drainEvents(50);
        QVERIFY(!closed);
        if (held.isEmpty())
            m_secure->release.complete();
        else
            m_relay->client.abortOpenRequests();
        await(std::move(closing));
        TestSupport::drainEvents(50);

        QCOMPARE(m_relay->targets().size(), requests);
        QVERIFY(m_secure->written.isEmpty());
        QCOMPARE(storedRecord(), before);
        QCOMPARE(preferences().getString(QStringLiteral("oskel_push_route_mailbox_id_") + userId()), routeBefore);
        QCOMPARE(store.deviceMailboxId(), mailbox);
        QCOMPARE(store.lastPreKeyUploadAtMs(), std::nullopt);
    }

    void persistingStepsRunOneAtATime()
    {
        // A registration answer arrives while the device id that relay
        // authentication asked for is still being read back: the answer is
        // persisted only afterwards, so both writes are verified and the
        // last one stays.
        OskelStore &store = makeStore();
        await(store.init(true));
        m_secure->holdKey = QStringLiteral("oskel_registration_state_") + userId();
        m_secure->holdReadBack = true;
        auto deviceId = store.ensureLocalDeviceId();
        QTRY_VERIFY(m_secure->held);
        m_relay->registration = Json{{"address", Json{{"userId", JsonCodec::str(userId())}, {"deviceId", 77}}},
                                     {"deviceMailboxId", "mb-1"}};
        auto registering = store.ensureReady();
        QTRY_COMPARE(m_relay->targets().size(), 1);
        TestSupport::drainEvents(50);
        m_secure->release.complete();
        QVERIFY(await(std::move(deviceId)) > 0);
        QVERIFY(await(std::move(registering)));
        QCOMPARE(store.deviceId(), std::optional<qint64>(77));
        QCOMPARE(storedRecord(), std::optional<Json>(Json{{"deviceId", *store.deviceId()}, {"deviceMailboxId", "mb-1"},
                                                          {"lastPreKeyUploadAtMs", *store.lastPreKeyUploadAtMs()}}));
    }
};

QTEST_GUILESS_MAIN(TestOskelStore)
#include "tst_oskel_store.moc"
