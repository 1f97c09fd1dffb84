/*
 * Exercises the trust decisions that gate pinning a peer device in the engine, accepting incoming
 * messages and choosing devices from a directory, together with the sealed cache of peer
 * addresses. The trust cases write decisions through the context's verification and group trust
 * stores, ask an OskelChatTrust built over those same stores, and then look at what reached the
 * engine. A fake bridge stands for the engine, except in the test of moved engine state, which
 * talks to a helper process. The peer cache cases go through the store and compare its answers
 * with the raw preference text beneath it.
 */
#include "core/oskel/desktop_oskel_helper_bridge.h"
#include "core/oskel/desktop_oskel_helper_client.h"
#include "core/oskel/helper_test_support.h"
#include "core/oskel/oskel_chat_trust.h"
#include "core/oskel/oskel_group_trust_store.h"
#include "core/oskel/oskel_local_trust.h"
#include "core/oskel/oskel_peer_store.h"
#include "core/oskel/oskel_verification_store.h"
#include "core/preferences/preferences.h"
#include "core/errors.h"
#include "core/security/integrity_protected_json_store.h"
#include "core/store/set_aside.h"
#include "main/app_context.h"
#include "state/chat_store.h"
#include "state/contacts_store.h"
#include "core/oskel/trust_test_support.h"
#include "support/secure_store_fixture.h"
#include "support/fake_clock.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>
#include <csignal>

using TestSupport::await;
using TestSupport::failureOf;

namespace {

// Looked up at each use and not kept, because init and cleanup both reset the context.
AppContext &ctx()
{
    return TestSupport::context();
}

// The device on whose behalf trust is asked. Rows of allowsIncoming_data with the sender "me"
// therefore mean another device of this same user.
const OskelAddress kLocal{QStringLiteral("me"), 1};

// The middle field is the same for all identities made here, so that two of them differ in user,
// device or key alone.
OskelDeviceIdentity identity(const QString &user, qint64 device, const QString &key)
{
    return OskelDeviceIdentity{{user, device}, 1, key};
}

// Reads the preference past the peer store, so a test sees the text at rest. A missing value and
// an empty one both come back as an empty string, so a test that needs absence asks the
// preferences directly.
QString peerText()
{
    return ctx().preferences().getString(QStringLiteral("oskel_peer_addresses_v1")).value_or(QString());
}

} // namespace

// QtTest runs init before and cleanup after each test function and each data row, so no record,
// pin or preference carries over from one row to the next.
class TstOskelChatTrust : public QObject
{
    Q_OBJECT

private slots:
    // The order matters: the memory stores and the clock are in place before the context is reset,
    // and the chat and contacts stores are initialised before the trust object is built over them.
    void init()
    {
        m_prefs = MemoryPreferencesStore::install();
        m_secure = MemorySecureStore::install();
        m_clock.emplace();
        TestSupport::resetContext();
        await(ctx().chatStore().init());
        await(ctx().contactsStore().init());
        // Made before the trust object, which is handed a reference to it.
        m_bridge = std::make_unique<FakeTrustBridge>();
        m_trust = std::make_unique<OskelChatTrust>(ctx().oskelVerificationStore(), ctx().oskelGroupTrustStore(),
                                                   ctx().chatStore(), *m_bridge);
    }
    void cleanup()
    {
        // The trust object goes first, since it was built on the bridge and on stores of the
        // context, and both are taken down after it.
        m_trust.reset();
        m_bridge.reset();
        TestSupport::resetContext();
        m_clock.reset();
        TestSupport::uninstallSecureStore();
        TestSupport::uninstallPreferences();
    }

    // Records a decision about a device with the safety number the engine
    // gives now.
    void approve(const QString &user, qint64 device, const QString &key, bool directOnly = false)
    {
        // The safety number is worked out from the bridge's local key at this moment. A test that
        // changes localKey afterwards leaves the stored record with a number that no longer fits,
        // which is how pinRules voids an approval.
        await(ctx().oskelVerificationStore().markVerified(identity(user, device, key),
                                                          FakeTrustBridge::fingerprintFor(m_bridge->localKey, key),
                                                          directOnly));
    }

    // The steps build on each other: the grant and the approval recorded early on stay in the
    // store for the later checks, and just the bridge's state changes around them.
    void pinRules()
    {
        const OskelAddress alice{QStringLiteral("alice"), 7};
        approve(QStringLiteral("alice"), 7, QStringLiteral("BQ-grant"), true);
        // Without `direct` a direct grant does not count.
        QVERIFY(!await(m_trust->pin(kLocal, alice)));
        // The refusal must come before the engine is told anything, so an empty result alone would
        // not be enough.
        QVERIFY(m_bridge->pins.isEmpty());
        const auto granted = await(m_trust->pin(kLocal, alice, true));
        QVERIFY(granted);
        // The fake notes a pin as user:device=key, so this also proves that the key came from the
        // stored record.
        QCOMPARE(m_bridge->pins, QStringList{QStringLiteral("alice:7=BQ-grant")});

        // A device approval wins over the grant in both modes.
        approve(QStringLiteral("alice"), 7, QStringLiteral("BQ-approved"));
        QCOMPARE(await(m_trust->pin(kLocal, alice))->identityPublicKeyB64, QStringLiteral("BQ-approved"));
        QCOMPARE(m_bridge->pins.last(), QStringLiteral("alice:7=BQ-approved"));

        // A changed local identity changes the safety number: the approval
        // is void and nothing is pinned.
        m_bridge->pins.clear();
        // Both records were made with the former local key, so neither may serve as a fallback for
        // the other: the default mode and the direct mode have to refuse alike.
        m_bridge->localKey = QStringLiteral("new-local-key");
        QVERIFY(!await(m_trust->pin(kLocal, alice)));
        QVERIFY(!await(m_trust->pin(kLocal, alice, true)));
        QVERIFY(m_bridge->pins.isEmpty());

        // No record at all.
        QVERIFY(!await(m_trust->pin(kLocal, OskelAddress{QStringLiteral("alice"), 8}, true)));

        // Engine failures reach the caller.
        m_bridge->localKey = QStringLiteral("local-key");
        // The former local key is back by now, so the approval fits again and the call gets as far
        // as the engine. With the changed key it would end in a plain refusal and the failure
        // would never show.
        m_bridge->failPin = true;
        QVERIFY(failureOf(m_trust->pin(kLocal, alice)).contains(QStringLiteral("pin failed")));
    }

    // Within a pass a device is pinned in the engine once; a change of the
    // trust records, a record changed under the store, an identity change the
    // engine reported or the end of the pass make the next use pin again,
    // and a withdrawn approval refuses at once.
    void pinHeldForThePassWhileTrustIsUnchanged()
    {
        const OskelAddress alice{QStringLiteral("alice"), 7};
        approve(QStringLiteral("alice"), 7, QStringLiteral("BQ-one"));
        // Counts over the whole test and is never reset, so the expected numbers below are running
        // totals.
        const auto pinCount = [this] { return m_bridge->pins.size(); };

        // No pass: every use pins.
        QVERIFY(await(m_trust->pin(kLocal, alice, true)));
        QVERIFY(await(m_trust->pin(kLocal, alice, true)));
        QCOMPARE(pinCount(), 2);

        // The pass lasts as long as its handle is held, so the variable has to stay alive through
        // the checks that follow.
        auto pass = m_trust->openPinPass();
        QVERIFY(await(m_trust->pin(kLocal, alice, true)));
        QVERIFY(await(m_trust->pin(kLocal, alice, true)));
        // The two pins made before the pass do not count for it: its first use pins, 2 + 1 = 3,
        // and its second adds nothing.
        QCOMPARE(pinCount(), 3);
        // Opening while a pass is already open gives that same pass, so nested callers share the
        // pins it holds.
        QCOMPARE(m_trust->openPinPass(), pass);

        // A trust change mid-pass (here the same key approved again) drops
        // the pin.
        approve(QStringLiteral("alice"), 7, QStringLiteral("BQ-one"));
        QVERIFY(await(m_trust->pin(kLocal, alice, true)));
        // The key is the same as before, yet the total goes from 3 to 4: the change of the records
        // is what drops the pin, not a difference in the key.
        QCOMPARE(pinCount(), 4);
        QVERIFY(await(m_trust->pin(kLocal, alice, true)));
        QCOMPARE(pinCount(), 4);

        // A record replaced behind the store's back is read and pinned anew.
        OskelVerifiedDevice other = *await(ctx().oskelVerificationStore().forChat(alice, false));
        // The copy keeps the user and device of the stored record. The key and both forms of the
        // safety number have to be replaced together, or the record would be refused as not
        // fitting its key.
        other.identityPublicKeyB64 = QStringLiteral("BQ-two");
        other.scannableFingerprintB64 =
            FakeTrustBridge::fingerprintFor(m_bridge->localKey, other.identityPublicKeyB64).scannableFingerprintB64;
        other.displayableFingerprint =
            FakeTrustBridge::fingerprintFor(m_bridge->localKey, other.identityPublicKeyB64).displayable;
        // Written straight into the secure storage, so the verification store takes no part in the
        // change and the next use has to notice the new record by reading it.
        m_secure->values.insert(OskelLocalTrust::device(QStringLiteral("alice"), 7),
                                JsonCodec::encodeToString(other.toJson()));
        QCOMPARE(await(m_trust->pin(kLocal, alice, true))->identityPublicKeyB64, QStringLiteral("BQ-two"));
        QCOMPARE(pinCount(), 5);
        QCOMPARE(m_bridge->pins.last(), QStringLiteral("alice:7=BQ-two"));

        // The engine refused the peer's identity.
        m_trust->dropPin(kLocal, alice);
        // The record still names BQ-two, so the same key is pinned once more and the total goes
        // from 5 to 6.
        QVERIFY(await(m_trust->pin(kLocal, alice, true)));
        QCOMPARE(pinCount(), 6);

        // A withdrawn approval refuses although the device was pinned.
        await(ctx().oskelVerificationStore().clearVerified(QStringLiteral("alice"), 7));
        QVERIFY(!await(m_trust->pin(kLocal, alice, true)));
        // Still 6: the record is looked at even when a pin is held, so the refusal needs no call
        // to pin in the engine.
        QCOMPARE(pinCount(), 6);

        // A new pass pins again.
        approve(QStringLiteral("alice"), 7, QStringLiteral("BQ-one"));
        // Letting go of the handle ends the pass. The use without a pass makes pin 7 and the first
        // use in the new pass makes pin 8.
        pass.reset();
        QVERIFY(await(m_trust->pin(kLocal, alice, true)));
        pass = m_trust->openPinPass();
        QVERIFY(await(m_trust->pin(kLocal, alice, true)));
        QCOMPARE(pinCount(), 8);
    }

    // The same pass against the helper process: once the engine's state may
    // have been replaced (another helper, an import or a reset, finished or
    // still under way while the engine pins, failed or not) the pins made
    // before do not hold, and the next use pins again.
    void pinDroppedWhenTheEngineStateMoves_data()
    {
        // The text picks the branch in the test. A value that no branch names falls into the last
        // one, the import sent while pinning, so a new row needs a branch of its own.
        QTest::addColumn<QString>("change");
        QTest::newRow("helper restarted") << "restart";
        QTest::newRow("helper exited on its own") << "exit";
        QTest::newRow("state imported") << "import";
        QTest::newRow("import refused") << "refused import";
        QTest::newRow("state reset") << "reset";
        QTest::newRow("import sent while pinning") << "import while pinning";
    }
    void pinDroppedWhenTheEngineStateMoves()
    {
        QFETCH(QString, change);
        FakeHelperFixture helper;
        // Worked out by the same function and from the same keys as in approve, so the helper's
        // scripted answer fits the stored record. Any other number would make pin refuse before it
        // reached the engine.
        const OskelFingerprint fingerprint = FakeTrustBridge::fingerprintFor(m_bridge->localKey, QStringLiteral("BQ-one"));
        helper.setScript(Json{{"generateFingerprint", Json::array({Json{{"result", fingerprint.toJson()}}})},
                              {"importState", Json::array({change == QLatin1String("refused import")
                                                               ? Json{{"error", {{"code", "oskel_invalid_state"}}}}
                                                               : Json{{"result", nullptr}}})},
                              {"reset", Json::array({Json{{"result", nullptr}}})}});
        DesktopOskelHelperClient client;
        DesktopOskelHelperBridge bridge{client};
        OskelChatTrust trust(ctx().oskelVerificationStore(), ctx().oskelGroupTrustStore(), ctx().chatStore(), bridge);
        // Counts the requests the helper noted under this method name, over the whole test.
        const auto pinCount = [&helper] { return helper.methods().count(QStringLiteral("requireRemoteIdentity")); };
        const OskelAddress alice{QStringLiteral("alice"), 7};
        approve(QStringLiteral("alice"), 7, QStringLiteral("BQ-one"));
        const Json state{{"schemaVersion", 1}, {"values", Json::object()}};

        auto pass = trust.openPinPass();
        QVERIFY(await(trust.pin(kLocal, alice, true)));
        QVERIFY(await(trust.pin(kLocal, alice, true)));
        QCOMPARE(pinCount(), 1);

        if (change == QLatin1String("restart")) {
            await(bridge.restartHelper());
        } else if (change == QLatin1String("exit")) {
            // SIGKILL gives the helper no chance to say goodbye, so the client has to find out
            // about the exit by itself.
            QVERIFY(::kill(pid_t(client.processIdForTests()), SIGKILL) == 0);
            // The exit is noticed through the event loop, so the test waits until the client has
            // let go of the process id. Without the wait the next pin could start while the client
            // still counted on the dead process.
            QTRY_COMPARE(client.processIdForTests(), qint64(0));
        } else if (change == QLatin1String("import")) {
            await(bridge.importState(state));
        } else if (change == QLatin1String("refused import")) {
            // The scripted error has to reach the caller. The pin is dropped all the same, because
            // the checks after the branches expect a new one for this row too.
            QVERIFY(!failureOf(bridge.importState(state)).isEmpty());
        } else if (change == QLatin1String("reset")) {
            await(bridge.reset());
        } else {
            // The pin is on its way to the engine when the import is sent:
            // either may reach it first, so what it pinned is not kept.
            trust.dropPin(kLocal, alice);
            // With the held pin dropped, this use has to ask the engine. It is not awaited until
            // the import has been sent, so that the two overlap.
            auto pinning = trust.pin(kLocal, alice, true);
            auto importing = bridge.importState(state);
            QVERIFY(await(std::move(pinning)));
            await(std::move(importing));
            QCOMPARE(pinCount(), 2);
        }
        // This is 1 after most changes but 2 after the overlapping import, which pinned once
        // itself, so the checks below compare with it and not with a fixed number.
        const int before = pinCount();
        QVERIFY(await(trust.pin(kLocal, alice, true)));
        QCOMPARE(pinCount(), before + 1);
        // Held again from here on.
        QVERIFY(await(trust.pin(kLocal, alice, true)));
        QCOMPARE(pinCount(), before + 1);
        client.shutDown();
    }

    // The record is written straight into the secure storage, because approve would supply a
    // safety number.
    void pinNeedsFingerprintTexts()
    {
        // A record stored without a safety number never authorises.
        OskelVerifiedDevice record;
        record.userId = QStringLiteral("alice");
        record.deviceId = 7;
        record.identityPublicKeyB64 = QStringLiteral("BQ");
        m_secure->values.insert(OskelLocalTrust::device(QStringLiteral("alice"), 7),
                                JsonCodec::encodeToString(record.toJson()));
        QVERIFY(!await(m_trust->pin(kLocal, OskelAddress{QStringLiteral("alice"), 7}, true)));
        // Not even the safety number is asked of the engine: a record without one is refused
        // before any call.
        QVERIFY(m_bridge->calls.isEmpty());
    }

    // The rows come in groups: a known group chat, a known direct chat, and chats not in the
    // store. In the last group there is no thread to judge by, so the answer hangs on whether the
    // payload or the chat id names the local user.
    void allowsIncoming_data()
    {
        QTest::addColumn<QString>("chatId");
        QTest::addColumn<QString>("payloadContactId");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<bool>("allowed");
        // The fixture has the group chat "group" (bob approved, carol not)
        // and the direct chat "direct:bob".
        QTest::newRow("group, approved member") << "group" << "" << "bob" << true;
        QTest::newRow("group, member not approved") << "group" << "" << "carol" << false;
        // Bob is an approved member, so it is the named contact alone that refuses this one. The
        // next row shows that the user's own device gets no exception.
        QTest::newRow("group, payload names a contact") << "group" << "bob" << "bob" << false;
        QTest::newRow("group, own device naming contact") << "group" << "me" << "me" << false;
        QTest::newRow("direct message to me") << "direct:bob" << "me" << "bob" << true;
        QTest::newRow("direct message to another") << "direct:bob" << "carol" << "bob" << false;
        // Naming bob is right here because the message comes from the user's own device, whose
        // copy of a sent message names the other side.
        QTest::newRow("own device names another") << "direct:bob" << "bob" << "me" << true;
        QTest::newRow("unknown chat, to me") << "direct:zed" << "me" << "zed" << true;
        QTest::newRow("unknown own direct chat id") << "direct:me" << "" << "zed" << true;
        // The chat and sender are those of "unknown chat, to me". Without the payload naming the
        // local user, nothing ties the message to this user and it is refused.
        QTest::newRow("unknown other chat id") << "direct:zed" << "" << "zed" << false;
        QTest::newRow("unknown group id") << "elsewhere" << "" << "bob" << false;
        QTest::newRow("direct chat, its contact") << "direct:bob" << "" << "bob" << true;
        QTest::newRow("direct chat, someone else") << "direct:bob" << "" << "carol" << false;
    }
    // No device is approved in this test, so the rows settle on chat, membership and sender alone.
    // Whether a device may be used is for pin to decide.
    void allowsIncoming()
    {
        QFETCH(QString, chatId);
        QFETCH(QString, payloadContactId);
        QFETCH(QString, sender);
        QFETCH(bool, allowed);
        await(ctx().contactsStore().addContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
        await(ctx().contactsStore().addContact(NormalizedId(QStringLiteral("carol")), QStringLiteral("Carol")));
        await(ctx().chatStore().createChatForContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
        const ChatThreadPtr group = await(ctx().chatStore().upsertChatFromInvite(NormalizedId(QStringLiteral("group")), QStringLiteral("Team")));
        // Membership is recorded against the stored thread, so the group has to exist first. Carol
        // is a contact but gets no such record, which shows that being a contact is not enough in
        // a group.
        await(ctx().oskelGroupTrustStore().setMember(true, QStringLiteral("bob"), group, kLocal.userId));
        QCOMPARE(await(m_trust->allowsIncoming(chatId, payloadContactId, kLocal, OskelAddress{sender, 3})), allowed);
    }

    // Both users are approved in the group, so the differences between the two results come from
    // the device records and from the kind of chat.
    void directoryPeers()
    {
        await(ctx().contactsStore().addContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
        await(ctx().contactsStore().addContact(NormalizedId(QStringLiteral("carol")), QStringLiteral("Carol")));
        const ChatThreadPtr group = await(ctx().chatStore().createChat(QStringLiteral("Team")));
        const ChatThreadPtr direct = await(ctx().chatStore().createChatForContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
        for (const QString &member : {QStringLiteral("bob"), QStringLiteral("carol")})
            await(ctx().oskelGroupTrustStore().setMember(true, member, group, kLocal.userId));
        // Bob's devices cover three cases: 1 has a full approval, 2 a direct grant, and 3 an
        // approval for a key that the directory no longer shows.
        approve(QStringLiteral("bob"), 1, QStringLiteral("k-bob-1"));
        approve(QStringLiteral("bob"), 2, QStringLiteral("k-bob-2"), true);
        approve(QStringLiteral("bob"), 3, QStringLiteral("k-bob-3"));
        approve(QStringLiteral("carol"), 1, QStringLiteral("k-carol-1"));
        // For the group, bob:3 falls out by its changed key, bob:2 as a mere grant and dave for
        // want of any record, which leaves carol:1 and bob:1. For the direct chat carol falls out
        // and bob:2 counts. The results keep the order of this list.
        const QList<OskelDeviceIdentity> directory{
            identity(QStringLiteral("bob"), 3, QStringLiteral("k-bob-3-changed")),
            identity(QStringLiteral("carol"), 1, QStringLiteral("k-carol-1")),
            identity(QStringLiteral("bob"), 2, QStringLiteral("k-bob-2")),
            identity(QStringLiteral("dave"), 1, QStringLiteral("k-dave")),
            identity(QStringLiteral("bob"), 1, QStringLiteral("k-bob-1")),
        };
        auto addresses = [](const QList<OskelAddress> &list) {
            QStringList out;
            for (const OskelAddress &address : list)
                out.append(address.userId + QLatin1Char(':') + QString::number(address.deviceId));
            return out;
        };
        // The group: approved members' devices with device approvals whose key is unchanged.
        QCOMPARE(addresses(await(m_trust->directoryPeers(group, kLocal, directory))),
                 (QStringList{QStringLiteral("carol:1"), QStringLiteral("bob:1")}));
        // The direct chat: only its contact, grants count.
        QCOMPARE(addresses(await(m_trust->directoryPeers(direct, kLocal, directory))),
                 (QStringList{QStringLiteral("bob:2"), QStringLiteral("bob:1")}));
        QVERIFY(await(m_trust->allowsPeer(direct, kLocal.userId, QStringLiteral("bob"))));
        // Carol has an approved device and is an approved group member, and still she is no peer
        // of bob's direct chat.
        QVERIFY(!await(m_trust->allowsPeer(direct, kLocal.userId, QStringLiteral("carol"))));
    }

    // User, device and key must all agree. Each step below spoils one of them and puts back the
    // one spoiled before, so a refusal has a single cause.
    void matchesBundle()
    {
        OskelVerifiedDevice record;
        record.userId = QStringLiteral("bob");
        record.deviceId = 2;
        record.identityPublicKeyB64 = QStringLiteral("BQkey");
        OskelPreKeyBundle bundle;
        bundle.address = {QStringLiteral("bob"), 2};
        bundle.identityPublicKeyB64 = QStringLiteral("BQkey");
        QVERIFY(OskelChatTrust::matchesBundle(record, bundle));
        bundle.identityPublicKeyB64 = QStringLiteral("BQkez");
        QVERIFY(!OskelChatTrust::matchesBundle(record, bundle));
        bundle.identityPublicKeyB64 = QStringLiteral("BQkey");
        bundle.address.deviceId = 3;
        QVERIFY(!OskelChatTrust::matchesBundle(record, bundle));
        // The expected user id is a prefix of this one, so a comparison by prefix would wrongly
        // match.
        bundle.address = {QStringLiteral("bobby"), 2};
        QVERIFY(!OskelChatTrust::matchesBundle(record, bundle));
    }

    void peerStoreSealed()
    {
        OskelPeerStore &peers = ctx().oskelPeerStore();
        QVERIFY(!await(peers.getForContact(QStringLiteral("bob"))));
        // The contact is trimmed before it is compared with the user of the address and used as
        // the key, so the padded text lands under "bob". Reading trims as well, as the lookup of "
        // carol" shows.
        await(peers.setForContact(OskelAddress{QStringLiteral("bob"), 4}, QStringLiteral(" bob ")));
        await(peers.setForContact(OskelAddress{QStringLiteral("carol"), 9}, QStringLiteral("carol")));
        // Stored sealed: nothing of the addresses in the clear.
        const Json stored = JsonCodec::decode(peerText());
        QVERIFY(IntegrityProtectedJsonStore::isCurrentEnvelope(stored));
        // An address in plain JSON carries this field name, so its absence shows that the entries
        // are not readable in the text.
        QVERIFY(!peerText().contains(QStringLiteral("userId")));
        QCOMPARE(await(peers.getForContact(QStringLiteral("bob")))->deviceId, qint64(4));
        QCOMPARE(await(peers.getForContact(QStringLiteral(" carol")))->deviceId, qint64(9));

        await(peers.clearForContact(QStringLiteral("bob")));
        QVERIFY(!await(peers.getForContact(QStringLiteral("bob"))));
        QVERIFY(await(peers.getForContact(QStringLiteral("carol"))));
        // Nothing removed: nothing written.
        const QString before = peerText();
        await(peers.clearForContact(QStringLiteral("zed")));
        await(peers.clearForContact(QStringLiteral("  ")));
        QCOMPARE(peerText(), before);
    }

    void peerStoreRefusals_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<qint64>("device");
        QTest::addColumn<QString>("contact");
        QTest::addColumn<QString>("failure");
        const QString mismatch = QStringLiteral("Invalid argument(s): Cached device address must match its contact.");
        QTest::newRow("device 0") << "bob" << qint64(0) << "bob" << mismatch;
        QTest::newRow("negative device") << "bob" << qint64(-3) << "bob" << mismatch;
        QTest::newRow("another user") << "carol" << qint64(1) << "bob" << mismatch;
        // Only the contact is trimmed, never the address: " bob" as a user id is refused, while a
        // padded contact is accepted.
        QTest::newRow("address untrimmed") << " bob" << qint64(1) << "bob" << mismatch;
        // An empty failure text means that the call succeeds. A blank contact is passed over
        // before the address is compared with it.
        QTest::newRow("blank contact does nothing") << "bob" << qint64(1) << "   " << QString();
    }
    void peerStoreRefusals()
    {
        QFETCH(QString, user);
        QFETCH(qint64, device);
        QFETCH(QString, contact);
        QFETCH(QString, failure);
        QCOMPARE(failureOf(ctx().oskelPeerStore().setForContact(OskelAddress{user, device}, contact)), failure);
        // Holds for the refused rows and the blank one alike: the checks come before any write, so
        // the preference is not even created.
        QVERIFY(!ctx().preferences().getString(QStringLiteral("oskel_peer_addresses_v1")));
    }

    void peerStoreLegacy()
    {
        // The device id is text in this older form and has to be read as the number 4.
        const QString legacy = QStringLiteral("{\"bob\":{\"userId\":\"bob\",\"deviceId\":\"4\"}}");
        QVERIFY(await(ctx().preferences().setString(QStringLiteral("oskel_peer_addresses_v1"), legacy)));
        QCOMPARE(await(ctx().oskelPeerStore().getForContact(QStringLiteral("bob")))->deviceId, qint64(4));
        // Reading is enough to move the map over: the plain text is replaced by a sealed one
        // without any call to setForContact.
        QVERIFY(IntegrityProtectedJsonStore::isCurrentEnvelope(JsonCodec::decode(peerText())));

        // Once sealed, plain text put back is damage: it is kept aside, and
        // the cache carries on empty.
        QVERIFY(await(ctx().preferences().setString(QStringLiteral("oskel_peer_addresses_v1"), legacy)));
        QVERIFY(!await(ctx().oskelPeerStore().getForContact(QStringLiteral("bob"))));
        QCOMPARE(ctx().preferences().getString(SetAside::sideKey(QStringLiteral("oskel_peer_addresses_v1"), legacy.toUtf8())),
                 legacy);
        await(ctx().oskelPeerStore().setForContact(OskelAddress{QStringLiteral("bob"), 5}, QStringLiteral("bob")));
        QCOMPARE(await(ctx().oskelPeerStore().getForContact(QStringLiteral("bob")))->deviceId, qint64(5));
    }

    // A value that cannot be read as the map is kept aside verbatim and the
    // cache carries on empty: the first address stored after it lands.
    void peerStoreDamage_data()
    {
        // Tells how the text gets into the preference: as it stands, sealed under the right name,
        // sealed under another name, or as an integer.
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("text");
        QTest::newRow("names another contact") << "plain" << "{\"bob\":{\"userId\":\"carol\",\"deviceId\":4}}";
        QTest::newRow("device 0") << "plain" << "{\"bob\":{\"userId\":\"bob\",\"deviceId\":0}}";
        QTest::newRow("entry not an object") << "plain" << "{\"bob\":\"bob:4\"}";
        QTest::newRow("empty key") << "plain" << "{\"\":{\"userId\":\"\",\"deviceId\":4}}";
        QTest::newRow("a list") << "plain" << "[1,2]";
        QTest::newRow("not json") << "plain" << "{bob";
        QTest::newRow("damaged envelope") << "plain" << "{\"version\":2,\"sealed\":\"AAAA\"}";
        QTest::newRow("sealed, entry of another contact") << "sealed" << "{\"bob\":{\"userId\":\"carol\",\"deviceId\":4}}";
        // The entry itself is sound. It was sealed for another preference name, and that alone
        // makes it unreadable here.
        QTest::newRow("sealed under another key") << "other" << "{\"bob\":{\"userId\":\"bob\",\"deviceId\":4}}";
        QTest::newRow("a number, not text") << "integer" << "42";
    }
    void peerStoreDamage()
    {
        QFETCH(QString, form);
        QFETCH(QString, text);
        const QString key = QStringLiteral("oskel_peer_addresses_v1");
        PreferenceValue value = text;
        if (form == QLatin1String("sealed"))
            value = await(ctx().integrityProtectedJsonStore().seal(JsonCodec::decode(text), key));
        else if (form == QLatin1String("other"))
            value = await(ctx().integrityProtectedJsonStore().seal(JsonCodec::decode(text), QStringLiteral("am_other_v1")));
        else if (form == QLatin1String("integer"))
            value = text.toLongLong();
        QVERIFY(await(ctx().preferences().set(key, value)));
        // The side key follows from the preference name and the bytes of the value, so the test
        // can tell beforehand where the damaged value must turn up.
        const QString side = SetAside::sideKey(key, SetAside::bytesOf(value));

        await(ctx().oskelPeerStore().setForContact(OskelAddress{QStringLiteral("dan"), 1}, QStringLiteral("dan")));
        // Compares the whole preference value and not just its text, so the integer row must come
        // back as an integer.
        QVERIFY(ctx().preferences().get(side) == std::optional<PreferenceValue>(value));
        QCOMPARE(await(ctx().oskelPeerStore().getForContact(QStringLiteral("dan")))->deviceId, qint64(1));
        QVERIFY(!await(ctx().oskelPeerStore().getForContact(QStringLiteral("bob"))));
        QVERIFY(IntegrityProtectedJsonStore::isCurrentEnvelope(JsonCodec::decode(peerText())));

        // A read alone sets it aside too, once.
        QVERIFY(await(ctx().preferences().set(key, value)));
        // Dan was stored a moment ago, but the damaged value has since replaced that map, so the
        // cache has to answer as empty.
        QVERIFY(!await(ctx().oskelPeerStore().getForContact(QStringLiteral("dan"))));
        // A read moves the value away and leaves no key behind. An empty map is not written in its
        // place.
        QVERIFY(!ctx().preferences().containsKey(key));
        // The same damage was met twice, but equal bytes give an equal side key, so there is one
        // entry and not two.
        QCOMPARE(ctx().preferences().keys().filter(QStringLiteral(".set_aside.")), QStringList{side});
    }

    // A map whose key does not answer is not damaged: the write fails and
    // nothing is written or set aside.
    // The map last read or written answers while the preference holds its
    // text: reads and unchanged writes open nothing; another writer's text
    // is opened again.
    void peerStoreAnswersFromItsCopy()
    {
        OskelPeerStore &peers = ctx().oskelPeerStore();
        await(peers.setForContact(OskelAddress{QStringLiteral("bob"), 4}, QStringLiteral("bob")));
        // Wraps the same memory storage, so the sealing key stays the same and the wrapper adds a
        // count of the reads.
        auto hooked = std::make_shared<HookedSecureStore>(m_secure);
        TestSupport::installSecureStore(hooked);
        int keyReads = 0;
        hooked->onRead = [&keyReads](const QString &, std::optional<QString> &) { ++keyReads; };
        QCOMPARE(await(peers.getForContact(QStringLiteral("bob")))->deviceId, qint64(4));
        const int opened = keyReads;
        QVERIFY(opened > 0); // another key store: opened again
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(await(peers.getForContact(QStringLiteral("bob")))->deviceId, qint64(4));
            // The address equals the one stored, so this write changes nothing and must not open
            // the map either.
            await(peers.setForContact(OskelAddress{QStringLiteral("bob"), 4}, QStringLiteral("bob")));
        }
        QCOMPARE(keyReads, opened);

        Json map = Json::object();
        map["bob"] = OskelAddress{QStringLiteral("bob"), 7}.toJson();
        // Sealed under the store's own preference name, so this is a sound map that the peer store
        // did not write itself.
        const QString text = await(ctx().integrityProtectedJsonStore().seal(map, QStringLiteral("oskel_peer_addresses_v1")));
        QVERIFY(await(ctx().preferences().setString(QStringLiteral("oskel_peer_addresses_v1"), text)));
        // Taken after the sealing, which may read the key too. Otherwise that read could pass for
        // the peer store opening the new text.
        const int beforeRead = keyReads;
        QCOMPARE(await(peers.getForContact(QStringLiteral("bob")))->deviceId, qint64(7));
        QVERIFY(keyReads > beforeRead);
        // The hook refers to the local counter, while the installed store lives on until cleanup,
        // so it has to go before this function returns.
        hooked->onRead = nullptr;
    }

    void peerStoreUnansweringKey()
    {
        await(ctx().oskelPeerStore().setForContact(OskelAddress{QStringLiteral("bob"), 4}, QStringLiteral("bob")));
        const QString text = peerText();
        auto hooked = std::make_shared<HookedSecureStore>(m_secure);
        TestSupport::installSecureStore(hooked);
        hooked->onRead = [](const QString &, std::optional<QString> &) {
            throw StateError(QStringLiteral("The secure store does not answer."));
        };
        // The write has to fail, because going on as if the map were empty would overwrite bob's
        // address with a map holding dan alone.
        QCOMPARE(failureOf(ctx().oskelPeerStore().setForContact(OskelAddress{QStringLiteral("dan"), 1}, QStringLiteral("dan"))),
                 QStringLiteral("Bad state: The secure store does not answer."));
        // A read reports no address and does not throw, unlike the write above.
        QVERIFY(!await(ctx().oskelPeerStore().getForContact(QStringLiteral("bob"))));
        QCOMPARE(peerText(), text);
        QVERIFY(ctx().preferences().keys().filter(QStringLiteral(".set_aside.")).isEmpty());
        QVERIFY(hooked->writes.isEmpty());
        hooked->onRead = nullptr;
        // The same address comes back once the key answers, so the failed attempts cost nothing.
        QCOMPARE(await(ctx().oskelPeerStore().getForContact(QStringLiteral("bob")))->deviceId, qint64(4));
    }

private:
    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    // Kept so that tests can plant records beneath the stores and wrap the same storage with
    // hooks.
    std::shared_ptr<MemorySecureStore> m_secure;
    // Optional so that init can build a new clock for each test and cleanup can take it away
    // again.
    std::optional<FakeClock> m_clock;
    std::unique_ptr<FakeTrustBridge> m_bridge;
    // Declared after the bridge it refers to, so it is also destroyed before it should cleanup not
    // have run.
    std::unique_ptr<OskelChatTrust> m_trust;
};

// Runs the tests with a core application and no display, which still gives the awaited tasks and
// QTRY_COMPARE an event loop.
QTEST_GUILESS_MAIN(TstOskelChatTrust)
#include "tst_oskel_chat_trust.moc"
