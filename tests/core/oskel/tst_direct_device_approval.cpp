/*
 * Exercises DirectDeviceApproval with a fake engine bridge, in-memory stores and a fake clock,
 * from the commitment string of a key up to invite links and the binding of one's own link. init()
 * builds the object afresh with callbacks that read this fixture's fields, so a test steers the
 * directory and the registration by changing m_directory, m_registered or m_onLookup. Results are
 * read back from the bridge's call lists, the stores and the two counters. The refusal tables
 * compare full failure texts, so rewording a message means changing its rows too.
 */
#include "core/bytes.h"
#include "core/oskel/direct_device_approval.h"
#include "core/oskel/oskel_local_trust.h"
#include "core/oskel/oskel_peer_store.h"
#include "core/oskel/oskel_verification_store.h"
#include "main/app_context.h"
#include "core/oskel/trust_test_support.h"
#include "support/fake_clock.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;
using TestSupport::failureOf;

namespace {

AppContext &ctx()
{
    return TestSupport::context();
}

// A Curve25519 public key as the engine writes it: the type byte 5, then
// 32 bytes.
QString keyB64(char fill, quint8 type = 5, int length = 33)
{
    // The fill covers the whole array and the type byte then replaces index 0. length counts that
    // byte, so the default is 5 plus 32 fill bytes, while 32 or 34 gives a key one byte short or
    // long. It must be at least 1.
    QByteArray key(length, fill);
    key[0] = char(type);
    return Bytes::toBase64NonSecret(key);
}

OskelDeviceIdentity device(const QString &user, qint64 id, const QString &key)
{
    // The middle value is the same for each device, so two identities differ only in user, device
    // id or key.
    return OskelDeviceIdentity{{user, id}, 42, key};
}

// The approving side. Its user is not alice, so the own-identity refusal appears only where a test
// copies this user id into the identity.
const OskelAddress kLocal{QStringLiteral("me"), 1};

} // namespace

// QtTest calls init() before and cleanup() after each test function and each data row, so grants,
// pins and counters do not carry over from one row to the next.
class TstDirectDeviceApproval : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // The in-memory stores and the clock are in place before the context is reset and before
        // ctx() is asked for its stores further down.
        m_prefs = MemoryPreferencesStore::install();
        m_secure = MemorySecureStore::install();
        m_clock.emplace(Timestamp::fromMillis(Q_INT64_C(1700000000000)));
        TestSupport::resetContext();
        m_bridge = std::make_unique<FakeTrustBridge>();
        // The baseline that the refusal rows depart from: an ok reply for alice, listing device 7
        // with key 'a', with no identity change.
        m_directory = OskelDevicesResponse{true, QStringLiteral("alice"), {device(QStringLiteral("alice"), 7, keyB64('a'))}, false};
        m_directoryCalls = 0;
        m_local.reset();
        m_registered.reset();
        m_readyCalls = 0;
        m_onLookup = nullptr;
        // The callbacks capture this and read the members when called, so a change made after
        // init() still takes effect. The bridge is used by reference and has to outlive the
        // approval.
        m_approval = std::make_unique<DirectDeviceApproval>(
            *m_bridge, ctx().oskelVerificationStore(), ctx().oskelPeerStore(),
            [this](QString) -> QCoro::Task<std::optional<OskelDevicesResponse>> {
                ++m_directoryCalls;
                // The hook runs inside the lookup, before the reply is returned. The expiry test
                // uses it to let time pass while the directory is being asked.
                if (m_onLookup)
                    m_onLookup();
                std::optional<OskelDevicesResponse> copy = m_directory; // co_return of a member moves it out
                co_return copy;
            },
            DirectDeviceApproval::LocalDevice{[this] { return m_local; },
                                              [this]() -> QCoro::Task<bool> {
                                                  // Registering copies m_registered to m_local, and
                                                  // only then does the first callback report a device.
                                                  // With m_registered empty this yields false and
                                                  // m_local stays empty, which is the incomplete
                                                  // registration acceptInvite() has to refuse.
                                                  ++m_readyCalls;
                                                  m_local = m_registered;
                                                  co_return bool(m_local);
                                              }});
    }
    void cleanup()
    {
        // The approval goes first because it refers to the bridge, and the context is reset while
        // the clock and the in-memory stores are still installed.
        m_approval.reset();
        m_bridge.reset();
        TestSupport::resetContext();
        m_clock.reset();
        TestSupport::uninstallSecureStore();
        TestSupport::uninstallPreferences();
    }

    void commitmentForm()
    {
        // The key is 5 followed by 0, 1, 2 and so on up to 31, a fixed input for the fixed string
        // below.
        QByteArray key(33, 0);
        key[0] = 5;
        for (int i = 1; i < 33; ++i)
            key[i] = char(i - 1);
        const OskelDeviceIdentity identity = device(QStringLiteral("alice"), 7, Bytes::toBase64NonSecret(key));
        const QString commitment = DirectDeviceApproval::commitment(identity);
        // Other tests compute the expected commitment with the same function, so a change in the
        // algorithm would show only here. The length is that of 32 bytes in base64 without
        // padding: 256 bits at 6 per character round up to 43.
        QCOMPARE(commitment, QStringLiteral("10TFU3rDok-4O1h6mhmUE5yAYVqlaSbQ7OLfTHm7fG8"));
        QCOMPARE(commitment.size(), 43);
        // Another device, user or key commits to something else.
        QVERIFY(DirectDeviceApproval::commitment(device(QStringLiteral("alice"), 8, identity.identityPublicKeyB64)) != commitment);
        QVERIFY(DirectDeviceApproval::commitment(device(QStringLiteral("alicf"), 7, identity.identityPublicKeyB64)) != commitment);
        // The commitment is placed in a link's fragment by bindOwnLink(), so it must use the URL
        // alphabet and carry no padding. Several fills are tried because one output might lack the
        // affected characters by chance.
        for (char fill : {'\0', '\xff', '?', '>'}) {
            const QString other = DirectDeviceApproval::commitment(device(QStringLiteral("u"), 1, keyB64(fill)));
            QCOMPARE(other.size(), 43);
            QVERIFY(!other.contains(QLatin1Char('=')));
            QVERIFY(!other.contains(QLatin1Char('+')) && !other.contains(QLatin1Char('/')));
        }
    }

    void invalidKeys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("failure");
        // The rows miss one condition each: 32 and 34 are one off the required 33 bytes, and type
        // 6 has the right length but the wrong first byte.
        QTest::newRow("32 bytes") << keyB64('a', 5, 32) << "FormatException: Invalid device key";
        QTest::newRow("34 bytes") << keyB64('a', 5, 34) << "FormatException: Invalid device key";
        QTest::newRow("type 6") << keyB64('a', 6) << "FormatException: Invalid device key";
        QTest::newRow("empty") << "" << "FormatException: Invalid device key";
    }
    void invalidKeys()
    {
        QFETCH(QString, key);
        QFETCH(QString, failure);
        // commitment() is a plain function that throws, so failureOf() gets a lambda here; for the
        // coroutine methods it gets the task itself.
        QCOMPARE(failureOf([&] { DirectDeviceApproval::commitment(device(QStringLiteral("alice"), 7, key)); }), failure);
        // Not base64 at all: the decoder's own failure.
        QVERIFY(failureOf([&] { DirectDeviceApproval::commitment(device(QStringLiteral("alice"), 7, QStringLiteral("%%%"))); })
                    .startsWith(QStringLiteral("FormatException: ")));
    }

    void lookupRules_data()
    {
        // The number picks the change that lookupRules() makes to the baseline directory. Variant
        // 0 changes nothing and has to succeed.
        QTest::addColumn<int>("variant");
        QTest::addColumn<QString>("failure");
        QTest::newRow("listed") << 0 << QString();
        QTest::newRow("no directory") << 1 << "Bad state: The contact directory is unavailable.";
        QTest::newRow("identity changed, still listed") << 2 << "Bad state: The device identity changed. Compare safety numbers.";
        QTest::newRow("not listed") << 3 << "Bad state: This device is no longer listed.";
        QTest::newRow("another user's directory") << 4 << "FormatException: Device directory targets another Oskel user";
        QTest::newRow("listed twice") << 5 << "FormatException: Device directory contains an invalid recipient";
        QTest::newRow("bad key") << 6 << "FormatException: Invalid device key";
        QTest::newRow("not ok") << 7 << "FormatException: Device directory targets another Oskel user";
    }
    void lookupRules()
    {
        QFETCH(int, variant);
        QFETCH(QString, failure);
        // This refers into the optional, so case 1, which empties it, must not use the reference
        // afterwards.
        OskelDevicesResponse &directory = *m_directory;
        switch (variant) {
        case 1: m_directory.reset(); break;
        // Device 7 is still listed with its old key, yet the lookup must refuse: the flag
        // outweighs a match in the list.
        case 2: directory.identityChanged = true; break;
        case 3: directory.devices = {device(QStringLiteral("alice"), 8, keyB64('b'))}; break;
        case 4: directory.userId = QStringLiteral("mallory"); break;
        // Device 7 now appears with keys 'a' and 'c'. The lookup refuses the directory and does
        // not pick either entry.
        case 5: directory.devices.append(device(QStringLiteral("alice"), 7, keyB64('c'))); break;
        case 6: directory.devices = {device(QStringLiteral("alice"), 7, keyB64('a', 6))}; break;
        // User and device still match here, but a reply that is not ok is refused with the same
        // text as a wrong user.
        case 7: directory.ok = false; break;
        default: break;
        }
        QCOMPARE(failureOf(m_approval->lookup(OskelAddress{QStringLiteral("alice"), 7})), failure);
        // A second lookup is needed because failureOf() gives back only the failure text, not the
        // device found.
        if (failure.isEmpty())
            QCOMPARE(await(m_approval->lookup(OskelAddress{QStringLiteral("alice"), 7})).identityPublicKeyB64, keyB64('a'));
    }

    void approveRecordsGrant()
    {
        const OskelDeviceIdentity alice = device(QStringLiteral("alice"), 7, keyB64('a'));
        await(m_approval->approve(alice, kLocal, DirectDeviceApproval::commitment(alice)));
        // The order is part of the check: the fingerprint is generated first and the key is pinned
        // after it.
        QCOMPARE(m_bridge->calls, (QStringList{QStringLiteral("generateFingerprint"), QStringLiteral("requireRemoteIdentity")}));
        QCOMPARE(m_bridge->pins, QStringList{QStringLiteral("alice:7=") + keyB64('a')});
        // A direct grant, no device approval.
        const auto grant = await(ctx().oskelVerificationStore().getVerifiedDevice(QStringLiteral("alice"), 7, true));
        QVERIFY(grant);
        QCOMPARE(grant->displayableFingerprint, FakeTrustBridge::fingerprintFor(m_bridge->localKey, keyB64('a')).displayable);
        // The trailing true above selects direct grants. Without it the store is asked for a
        // device approval, and a direct grant must not pass for one.
        QVERIFY(!await(ctx().oskelVerificationStore().getVerifiedDevice(QStringLiteral("alice"), 7)));
        QCOMPARE(await(ctx().oskelPeerStore().getForContact(QStringLiteral("alice")))->deviceId, qint64(7));

        // The same key again: rewritten with the new time.
        m_clock->advance(60000);
        await(m_approval->approve(alice, kLocal));
        // Timestamp::now() follows the fake clock, which does not move between the two calls, so
        // exact equality holds. Without the advance above, a record left unchanged would pass as
        // well.
        QCOMPARE(await(ctx().oskelVerificationStore().getVerifiedDevice(QStringLiteral("alice"), 7, true))->verifiedAt.micros(),
                 Timestamp::now().micros());
    }

    void approveRefusals_data()
    {
        QTest::addColumn<int>("variant");
        QTest::addColumn<QString>("failure");
        QTest::newRow("own identity") << 0 << "Bad state: Cannot approve your own identity.";
        QTest::newRow("other commitment") << 1 << "Bad state: This link identifies a different device key.";
        QTest::newRow("granted with another key") << 2 << "Bad state: A previously approved device has a different key.";
        QTest::newRow("approved with another key") << 3 << "Bad state: A previously approved device has a different key.";
        QTest::newRow("bad key") << 4 << "FormatException: Invalid device key";
    }
    void approveRefusals()
    {
        QFETCH(int, variant);
        QFETCH(QString, failure);
        OskelDeviceIdentity identity = device(QStringLiteral("alice"), 7, keyB64('a'));
        std::optional<QString> expected;
        // Only the user id is replaced. The device id stays 7 while kLocal is device 1, so the
        // user alone decides what counts as one's own identity.
        if (variant == 0)
            identity.address.userId = kLocal.userId;
        // User and key are the right ones and only the device id differs, 8 against 7. That is
        // enough for another commitment.
        if (variant == 1)
            expected = DirectDeviceApproval::commitment(device(QStringLiteral("alice"), 8, keyB64('a')));
        if (variant == 2 || variant == 3) {
            // An earlier record of alice's device 7 under key 'z', a direct grant in variant 2 and
            // a device approval in variant 3. Either kind blocks a new key.
            const OskelDeviceIdentity old = device(QStringLiteral("alice"), 7, keyB64('z'));
            await(ctx().oskelVerificationStore().markVerified(old, {QStringLiteral("1"), QStringLiteral("2")}, variant == 2));
        }
        if (variant == 4)
            identity.identityPublicKeyB64 = keyB64('a', 5, 32);
        // Taken after the setup, because variants 2 and 3 have already written their old record by
        // now.
        const QStringList before = m_secure->values.keys();
        QCOMPARE(failureOf(m_approval->approve(identity, kLocal, expected)), failure);
        // The refusal comes before the engine is asked for anything, so there is neither a
        // fingerprint nor a pin to undo.
        QVERIFY(m_bridge->calls.isEmpty());
        QCOMPARE(m_secure->values.keys(), before);
        QVERIFY(!await(ctx().oskelPeerStore().getForContact(QStringLiteral("alice"))));
    }

    void approveStopsAtEngineFailure()
    {
        // The grant may be written only once the engine has accepted the pin. If the order were
        // reversed, a failed pin would leave a grant behind.
        m_bridge->failPin = true;
        QVERIFY(!failureOf(m_approval->approve(device(QStringLiteral("alice"), 7, keyB64('a')), kLocal)).isEmpty());
        QVERIFY(!await(ctx().oskelVerificationStore().forChat(OskelAddress{QStringLiteral("alice"), 7}, true)));
    }

    void acceptInvite()
    {
        ParsedContactLink link;
        link.contactId = QStringLiteral("alice");
        link.userId = QStringLiteral("alice");
        link.deviceId = 7;
        link.expiresAt = Timestamp::now().addMillis(60000);
        link.expectedCommitment = DirectDeviceApproval::commitment(device(QStringLiteral("alice"), 7, keyB64('a')));

        // Not resolved through the invite service: nothing at all.
        await(m_approval->acceptInvite(link));
        // The call above ends without a failure, so the untouched counters are the only sign that
        // the link was ignored.
        QCOMPARE(m_directoryCalls, 0);
        QCOMPARE(m_readyCalls, 0);

        link.relayResolved = true;
        // Not registered, even after asking for registration.
        QCOMPARE(failureOf(m_approval->acceptInvite(link)), QStringLiteral("Bad state: Device registration is incomplete."));
        QCOMPARE(m_readyCalls, 1);
        QCOMPARE(m_directoryCalls, 0);

        // This does not register the device yet, since m_local is still empty. The next call
        // therefore asks again, which makes the count 2, and the call after that finds m_local
        // set.
        m_registered = kLocal;
        await(m_approval->acceptInvite(link));
        QCOMPARE(m_readyCalls, 2);
        QVERIFY(await(ctx().oskelVerificationStore().getVerifiedDevice(QStringLiteral("alice"), 7, true)));
        // Registered now: no second registration.
        await(m_approval->acceptInvite(link));
        QCOMPARE(m_readyCalls, 2);
    }

    void acceptInviteRefusals_data()
    {
        QTest::addColumn<int>("variant");
        QTest::addColumn<QString>("failure");
        QTest::newRow("no expiry") << 0 << "Bad state: Expired invite.";
        QTest::newRow("expires now") << 1 << "Bad state: Expired invite.";
        QTest::newRow("expires during the lookup") << 2 << "Bad state: Expired invite.";
        QTest::newRow("no device") << 3 << "Bad state: This link does not identify a registered device.";
        QTest::newRow("device of another user") << 4 << "Bad state: This link does not identify a registered device.";
        QTest::newRow("device 0") << 5 << "Bad state: This link does not identify a registered device.";
        QTest::newRow("commitment of another key") << 6 << "Bad state: This link identifies a different device key.";
    }
    void acceptInviteRefusals()
    {
        QFETCH(int, variant);
        QFETCH(QString, failure);
        // Registration can succeed in these rows, so a refusal is down to the link or the
        // directory.
        m_registered = kLocal;
        ParsedContactLink link;
        link.contactId = QStringLiteral("alice");
        link.userId = QStringLiteral("alice");
        link.deviceId = 7;
        link.relayResolved = true;
        // Variant 2 advances the clock by the same 1000 during the lookup, so the expiry then
        // equals the current time. As in variant 1, a link is already expired at that very moment.
        link.expiresAt = Timestamp::now().addMillis(1000);
        switch (variant) {
        case 0: link.expiresAt.reset(); break;
        case 1: link.expiresAt = Timestamp::now(); break;
        // The link is still valid when acceptInvite() starts, so the expiry has to be checked
        // again once the directory has answered.
        case 2: m_onLookup = [this] { m_clock->advance(1000); }; break;
        case 3: link.userId.reset(); break;
        // contactId remains alice, so the link names one user as contact and another as owner of
        // the device.
        case 4: link.userId = QStringLiteral("bob"); break;
        case 5: link.deviceId = 0; break;
        case 6: link.expectedCommitment = DirectDeviceApproval::commitment(device(QStringLiteral("alice"), 7, keyB64('b'))); break;
        }
        QCOMPARE(failureOf(m_approval->acceptInvite(link)), failure);
        // Whatever the reason for the refusal, neither a grant nor a pin may be left.
        QVERIFY(!await(ctx().oskelVerificationStore().forChat(OskelAddress{QStringLiteral("alice"), 7}, true)));
        QVERIFY(m_bridge->pins.isEmpty());
    }

    void bindOwnLink()
    {
        m_bridge->identityKey = keyB64('m');
        // The link already has a fragment. It must be replaced as a whole, so ".old" disappears
        // and nothing is appended to it.
        const QString bound = await(m_approval->bindOwnLink(QStringLiteral("https://example.test/c/TOKEN#ok1.old"), kLocal));
        QCOMPARE(bound, QStringLiteral("https://example.test/c/TOKEN#ok1.")
                            + DirectDeviceApproval::commitment(device(kLocal.userId, kLocal.deviceId, keyB64('m'))));
        const QString unfragmented = await(m_approval->bindOwnLink(QStringLiteral("https://example.test/i/T"), kLocal));
        QVERIFY(unfragmented.startsWith(QStringLiteral("https://example.test/i/T#ok1.")));

        // The engine answering for another device.
        struct Renaming : FakeTrustBridge
        {
            QCoro::Task<OskelDeviceIdentity> getOrCreateIdentity(QString userId, qint64 deviceId) override
            {
                // Asked about device 1 of kLocal this answers with device 2, so the link must not
                // be bound to the returned key.
                co_return OskelDeviceIdentity{{userId, deviceId + 1}, 1, identityKey};
            }
        } renaming;
        renaming.identityKey = keyB64('m');
        DirectDeviceApproval other(renaming, ctx().oskelVerificationStore(), ctx().oskelPeerStore(), nullptr, {});
        QCOMPARE(failureOf(other.bindOwnLink(QStringLiteral("https://example.test/c/T"), kLocal)),
                 QStringLiteral("Bad state: Wrong local device"));
        // The directory callback of this object is null. The lookup has to report that as an
        // unavailable directory, just as it does for a missing reply.
        QCOMPARE(failureOf(other.lookup(OskelAddress{QStringLiteral("alice"), 7})),
                 QStringLiteral("Bad state: The contact directory is unavailable."));
    }

private:
    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    std::shared_ptr<MemorySecureStore> m_secure;
    std::optional<FakeClock> m_clock;
    // Declared before m_approval, so that it is destroyed after it even when cleanup() has not
    // reset them.
    std::unique_ptr<FakeTrustBridge> m_bridge;
    std::unique_ptr<DirectDeviceApproval> m_approval;
    // What the directory callback answers; without a value there is no directory.
    std::optional<OskelDevicesResponse> m_directory;
    std::function<void()> m_onLookup;
    int m_directoryCalls = 0;
    // The device as registered now. Only init() and the registration callback write it.
    std::optional<OskelAddress> m_local;
    // What the next registration will produce; without a value it fails.
    std::optional<OskelAddress> m_registered;
    int m_readyCalls = 0;
};

QTEST_GUILESS_MAIN(TstDirectDeviceApproval)
#include "tst_direct_device_approval.moc"
