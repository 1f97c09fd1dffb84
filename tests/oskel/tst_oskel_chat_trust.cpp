/*
 * Checks which devices a chat trusts: when a stored approval or direct grant leads to a pinned
 * key, which incoming messages and directory devices pass, and how the cache of peer addresses is
 * kept. Each test uses the stores of a newly reset AppContext over in-memory preferences and
 * secure storage, with a fake bridge that takes the engine's place and records the pins. init
 * builds these layers from the storage upwards, and cleanup takes them down from the top. Tests
 * put records in through the stores, ask through m_trust or the peer store, and compare the answer
 * with what was pinned or stored.
 */
#include "core/oskel/oskel_chat_trust.h"
#include "core/oskel/oskel_group_trust_store.h"
#include "core/oskel/oskel_local_trust.h"
#include "core/oskel/oskel_peer_store.h"
#include "core/oskel/oskel_verification_store.h"
#include "core/preferences/preferences.h"
#include "core/security/integrity_protected_json_store.h"
#include "main/app_context.h"
#include "state/chat_store.h"
#include "state/contacts_store.h"
#include "oskel/trust_test_support.h"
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

// The receiving side in these tests: where a table row names "me", it means this user.
const OskelAddress kLocal{QStringLiteral("me"), 1};

OskelDeviceIdentity identity(const QString &user, qint64 device, const QString &key)
{
    return OskelDeviceIdentity{{user, device}, 1, key};
}

// The raw preference text, for checks on what is really stored. A missing value reads as empty
// text here, so peerStoreRefusals asks the preference itself to tell the two apart.
QString peerText()
{
    return ctx().preferences().getString(QStringLiteral("oskel_peer_addresses_v1")).value_or(QString());
}

} // namespace

class TstOskelChatTrust : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // Storage and clock are in place before the context is reset, so that the stores opened
        // below begin empty and on the fake time.
        m_prefs = MemoryPreferencesStore::install();
        m_secure = MemorySecureStore::install();
        m_clock.emplace();
        TestSupport::resetContext();
        await(ctx().chatStore().init());
        await(ctx().contactsStore().init());
        // Made before m_trust, whose constructor is given this very object. The tests keep the
        // pointer to change the local key, make pins fail and read what was pinned.
        m_bridge = std::make_unique<FakeTrustBridge>();
        m_trust = std::make_unique<OskelChatTrust>(ctx().oskelVerificationStore(), ctx().oskelGroupTrustStore(),
                                                   ctx().chatStore(), *m_bridge);
    }
    void cleanup()
    {
        // The user of the bridge goes before the bridge, and the storage is uninstalled last, when
        // the context has been reset and no longer needs it.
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
        // The number is computed from the bridge's local key at this moment. If a test changes
        // that key later, the record keeps the old number and no longer matches, which pinRules
        // makes use of. With directOnly the record is a grant for direct chats and not a full
        // device approval.
        await(ctx().oskelVerificationStore().markVerified(identity(user, device, key),
                                                          FakeTrustBridge::fingerprintFor(m_bridge->localKey, key),
                                                          directOnly));
    }

    void pinRules()
    {
        const OskelAddress alice{QStringLiteral("alice"), 7};
        approve(QStringLiteral("alice"), 7, QStringLiteral("BQ-grant"), true);
        // Without `direct` a direct grant does not count.
        QVERIFY(!await(m_trust->pin(kLocal, alice)));
        // The refusal has to come before the engine is asked to pin, not after it.
        QVERIFY(m_bridge->pins.isEmpty());
        const auto granted = await(m_trust->pin(kLocal, alice, true));
        QVERIFY(granted);
        // The fake notes each pin as user:device=key, so this shows both the address and the key
        // that reached the engine.
        QCOMPARE(m_bridge->pins, QStringList{QStringLiteral("alice:7=BQ-grant")});

        // A device approval wins over the grant in both modes.
        approve(QStringLiteral("alice"), 7, QStringLiteral("BQ-approved"));
        // The device now has two records with different keys, so the returned key tells which of
        // them was used.
        QCOMPARE(await(m_trust->pin(kLocal, alice))->identityPublicKeyB64, QStringLiteral("BQ-approved"));
        QCOMPARE(m_bridge->pins.last(), QStringLiteral("alice:7=BQ-approved"));

        // A changed local identity changes the safety number: the approval
        // is void and nothing is pinned.
        m_bridge->pins.clear();
        m_bridge->localKey = QStringLiteral("new-local-key");
        QVERIFY(!await(m_trust->pin(kLocal, alice)));
        // Direct mode is tried as well: the older grant was made with the same local key, so it
        // must not step in for the void approval.
        QVERIFY(!await(m_trust->pin(kLocal, alice, true)));
        QVERIFY(m_bridge->pins.isEmpty());

        // No record at all.
        QVERIFY(!await(m_trust->pin(kLocal, OskelAddress{QStringLiteral("alice"), 8}, true)));

        // Engine failures reach the caller.
        m_bridge->localKey = QStringLiteral("local-key");
        // With the earlier local key back the approval matches again, so the call gets as far as
        // the engine. Its failure is passed on and not turned into a plain refusal.
        m_bridge->failPin = true;
        QVERIFY(failureOf(m_trust->pin(kLocal, alice)).contains(QStringLiteral("pin failed")));
    }

    void pinNeedsFingerprintTexts()
    {
        // A record stored without a safety number never authorises.
        OskelVerifiedDevice record;
        // Filled in by hand, because approve would add a safety number.
        record.userId = QStringLiteral("alice");
        record.deviceId = 7;
        record.identityPublicKeyB64 = QStringLiteral("BQ");
        // Written straight into the secure store under the key of this device's record, so that
        // the trust code finds it like a stored approval.
        m_secure->values.insert(OskelLocalTrust::device(QStringLiteral("alice"), 7),
                                JsonCodec::encodeToString(record.toJson()));
        QVERIFY(!await(m_trust->pin(kLocal, OskelAddress{QStringLiteral("alice"), 7}, true)));
        // The record alone is enough to refuse: the bridge is not called even to compute a number
        // to compare with.
        QVERIFY(m_bridge->calls.isEmpty());
    }

    // Each row is a chat id, the contact named in the payload and the sending user. An empty
    // contact means that the payload names none.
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
        // Bob is an approved member, so it is the named contact alone that has this refused: a
        // group message must not carry one.
        QTest::newRow("group, payload names a contact") << "group" << "bob" << "bob" << false;
        QTest::newRow("group, own device naming contact") << "group" << "me" << "me" << false;
        // The payload names the contact as the sender sees it, so a message from bob to this user
        // names "me".
        QTest::newRow("direct message to me") << "direct:bob" << "me" << "bob" << true;
        QTest::newRow("direct message to another") << "direct:bob" << "carol" << "bob" << false;
        // A copy from another device of the same user: its contact is the other party, bob, which
        // fits the chat here.
        QTest::newRow("own device names another") << "direct:bob" << "bob" << "me" << true;
        QTest::newRow("unknown chat, to me") << "direct:zed" << "me" << "zed" << true;
        // Without a contact, the id decides for an unknown chat. From zed's side the chat with
        // this user is direct:me, so that id passes.
        QTest::newRow("unknown own direct chat id") << "direct:me" << "" << "zed" << true;
        // This is the receiver's own name for a chat with zed. Coming from zed it does not point
        // at this user, and no contact makes up for it.
        QTest::newRow("unknown other chat id") << "direct:zed" << "" << "zed" << false;
        QTest::newRow("unknown group id") << "elsewhere" << "" << "bob" << false;
        QTest::newRow("direct chat, its contact") << "direct:bob" << "" << "bob" << true;
        QTest::newRow("direct chat, someone else") << "direct:bob" << "" << "carol" << false;
    }
    void allowsIncoming()
    {
        QFETCH(QString, chatId);
        QFETCH(QString, payloadContactId);
        QFETCH(QString, sender);
        QFETCH(bool, allowed);
        await(ctx().contactsStore().addContact(QStringLiteral("bob"), QStringLiteral("Bob")));
        await(ctx().contactsStore().addContact(QStringLiteral("carol"), QStringLiteral("Carol")));
        await(ctx().chatStore().createChatForContact(QStringLiteral("bob"), QStringLiteral("Bob")));
        // Made through an invite because that lets the test choose the id "group", which the rows
        // refer to.
        const ChatThreadPtr group = await(ctx().chatStore().upsertChatFromInvite(QStringLiteral("group"), QStringLiteral("Team")));
        // Carol is a contact too but gets no approval in this group, which separates her row from
        // bob's.
        await(ctx().oskelGroupTrustStore().setMember(true, QStringLiteral("bob"), group, kLocal.userId));
        // No device record exists for device 3 of any sender, so the answer rests on users and
        // chats and not on device approvals.
        QCOMPARE(await(m_trust->allowsIncoming(chatId, payloadContactId, kLocal, OskelAddress{sender, 3})), allowed);
    }

    void directoryPeers()
    {
        await(ctx().contactsStore().addContact(QStringLiteral("bob"), QStringLiteral("Bob")));
        await(ctx().contactsStore().addContact(QStringLiteral("carol"), QStringLiteral("Carol")));
        const ChatThreadPtr group = await(ctx().chatStore().createChat(QStringLiteral("Team")));
        const ChatThreadPtr direct = await(ctx().chatStore().createChatForContact(QStringLiteral("bob"), QStringLiteral("Bob")));
        // Both are approved members, so the differences in the group's result come from the device
        // records alone.
        for (const QString &member : {QStringLiteral("bob"), QStringLiteral("carol")})
            await(ctx().oskelGroupTrustStore().setMember(true, member, group, kLocal.userId));
        approve(QStringLiteral("bob"), 1, QStringLiteral("k-bob-1"));
        // A grant for direct chats only: this device appears in the direct list and is left out of
        // the group's.
        approve(QStringLiteral("bob"), 2, QStringLiteral("k-bob-2"), true);
        // Approved with k-bob-3 while the directory below offers k-bob-3-changed, so neither list
        // contains it.
        approve(QStringLiteral("bob"), 3, QStringLiteral("k-bob-3"));
        approve(QStringLiteral("carol"), 1, QStringLiteral("k-carol-1"));
        // The results keep the directory's order. bob 3 falls out for its changed key and dave for
        // having no record, which leaves carol 1, bob 2, bob 1. The group drops the grant and
        // gives carol:1, bob:1; the direct chat drops carol and gives bob:2, bob:1.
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
        // The question for a user, without any device: a direct chat admits its own contact and
        // refuses carol, even though she is approved in the group.
        QVERIFY(await(m_trust->allowsPeer(direct, kLocal.userId, QStringLiteral("bob"))));
        QVERIFY(!await(m_trust->allowsPeer(direct, kLocal.userId, QStringLiteral("carol"))));
    }

    // Starts from a record and a bundle that agree, then changes the key, the device id and the
    // user id one at a time. Each of them alone must break the match.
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
        // Differs in the last letter only, so a comparison of just the beginning would not notice.
        bundle.identityPublicKeyB64 = QStringLiteral("BQkez");
        QVERIFY(!OskelChatTrust::matchesBundle(record, bundle));
        // Put back so that the next refusal is due to the device id alone.
        bundle.identityPublicKeyB64 = QStringLiteral("BQkey");
        bundle.address.deviceId = 3;
        QVERIFY(!OskelChatTrust::matchesBundle(record, bundle));
        // The longer name begins with the right one, so the user id has to be equal as a whole.
        bundle.address = {QStringLiteral("bobby"), 2};
        QVERIFY(!OskelChatTrust::matchesBundle(record, bundle));
    }

    void peerStoreSealed()
    {
        OskelPeerStore &peers = ctx().oskelPeerStore();
        QVERIFY(!await(peers.getForContact(QStringLiteral("bob"))));
        // The contact id is trimmed both here and on lookup: stored as " bob ", it is found below
        // as "bob".
        await(peers.setForContact(OskelAddress{QStringLiteral("bob"), 4}, QStringLiteral(" bob ")));
        await(peers.setForContact(OskelAddress{QStringLiteral("carol"), 9}, QStringLiteral("carol")));
        // Stored sealed: nothing of the addresses in the clear.
        const Json stored = JsonCodec::decode(peerText());
        QVERIFY(IntegrityProtectedJsonStore::isCurrentEnvelope(stored));
        QVERIFY(!peerText().contains(QStringLiteral("userId")));
        QCOMPARE(await(peers.getForContact(QStringLiteral("bob")))->deviceId, qint64(4));
        QCOMPARE(await(peers.getForContact(QStringLiteral(" carol")))->deviceId, qint64(9));

        await(peers.clearForContact(QStringLiteral("bob")));
        QVERIFY(!await(peers.getForContact(QStringLiteral("bob"))));
        // Clearing one contact leaves the other entry readable, although both share one sealed
        // text.
        QVERIFY(await(peers.getForContact(QStringLiteral("carol"))));
        // Nothing removed: nothing written.
        const QString before = peerText();
        await(peers.clearForContact(QStringLiteral("zed")));
        // An id that is blank after trimming names no contact, so the call ends without a failure
        // and without a change.
        await(peers.clearForContact(QStringLiteral("  ")));
        QCOMPARE(peerText(), before);
    }

    void peerStoreRefusals_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<qint64>("device");
        QTest::addColumn<QString>("contact");
        QTest::addColumn<QString>("failure");
        // One message covers all these cases: the device id must be above 0 and the address must
        // belong to the contact it is stored for.
        const QString mismatch = QStringLiteral("Invalid argument(s): Cached device address must match its contact.");
        QTest::newRow("device 0") << "bob" << qint64(0) << "bob" << mismatch;
        QTest::newRow("negative device") << "bob" << qint64(-3) << "bob" << mismatch;
        QTest::newRow("another user") << "carol" << qint64(1) << "bob" << mismatch;
        // Only the contact id is trimmed. The address is compared as it stands, so " bob" does not
        // match "bob".
        QTest::newRow("address untrimmed") << " bob" << qint64(1) << "bob" << mismatch;
        // An empty failure text means that the call succeeds. The blank contact is passed over
        // before the address matters.
        QTest::newRow("blank contact does nothing") << "bob" << qint64(1) << "   " << QString();
    }
    void peerStoreRefusals()
    {
        QFETCH(QString, user);
        QFETCH(qint64, device);
        QFETCH(QString, contact);
        QFETCH(QString, failure);
        QCOMPARE(failureOf(ctx().oskelPeerStore().setForContact(OskelAddress{user, device}, contact)), failure);
        // Asks for the preference itself, because neither a refusal nor the ignored call may leave
        // even an empty value behind.
        QVERIFY(!ctx().preferences().getString(QStringLiteral("oskel_peer_addresses_v1")));
    }

    void peerStoreLegacy()
    {
        // The unsealed form of the cache. The device id is text here, and the next read must still
        // give the number 4.
        const QString legacy = QStringLiteral("{\"bob\":{\"userId\":\"bob\",\"deviceId\":\"4\"}}");
        QVERIFY(await(ctx().preferences().setString(QStringLiteral("oskel_peer_addresses_v1"), legacy)));
        QCOMPARE(await(ctx().oskelPeerStore().getForContact(QStringLiteral("bob")))->deviceId, qint64(4));
        // The read alone was enough to replace the plain text with a sealed one; no write by the
        // caller was needed.
        QVERIFY(IntegrityProtectedJsonStore::isCurrentEnvelope(JsonCodec::decode(peerText())));

        // Once sealed, plain text put back is refused and left as it is.
        QVERIFY(await(ctx().preferences().setString(QStringLiteral("oskel_peer_addresses_v1"), legacy)));
        // Reading gives no address and no error, so a caller just finds nothing cached, while the
        // writes below fail openly and cannot replace the text.
        QVERIFY(!await(ctx().oskelPeerStore().getForContact(QStringLiteral("bob"))));
        QCOMPARE(failureOf(ctx().oskelPeerStore().setForContact(OskelAddress{QStringLiteral("bob"), 5}, QStringLiteral("bob"))),
                 QStringLiteral("Bad state: Cached peer metadata requires recovery."));
        QCOMPARE(failureOf(ctx().oskelPeerStore().clearForContact(QStringLiteral("bob"))),
                 QStringLiteral("Bad state: Cached peer metadata requires recovery."));
        QCOMPARE(peerText(), legacy);
    }

    // The rows go wrong at different depths: an entry's content, an entry's type or key, the outer
    // value, and the JSON itself. Each depth has its own message.
    void peerStoreBadLegacy_data()
    {
        QTest::addColumn<QString>("legacy");
        QTest::addColumn<QString>("failure");
        QTest::newRow("names another contact") << "{\"bob\":{\"userId\":\"carol\",\"deviceId\":4}}"
                                               << "FormatException: Legacy peer address targets another contact.";
        // A device id of 0 is reported like a wrong user, since both make the address unfit for
        // the contact it is filed under.
        QTest::newRow("device 0") << "{\"bob\":{\"userId\":\"bob\",\"deviceId\":0}}"
                                  << "FormatException: Legacy peer address targets another contact.";
        QTest::newRow("entry not an object") << "{\"bob\":\"bob:4\"}" << "FormatException: Invalid legacy peer address.";
        QTest::newRow("empty key") << "{\"\":{\"userId\":\"\",\"deviceId\":4}}" << "FormatException: Invalid legacy peer address.";
        QTest::newRow("a list") << "[1,2]" << "FormatException: Invalid legacy peer metadata.";
        // Text that cannot be decoded gives the same failure as plain text put back after sealing,
        // not a format error.
        QTest::newRow("not json") << "{bob" << "Bad state: Cached peer metadata requires recovery.";
    }
    void peerStoreBadLegacy()
    {
        QFETCH(QString, legacy);
        QFETCH(QString, failure);
        QVERIFY(await(ctx().preferences().setString(QStringLiteral("oskel_peer_addresses_v1"), legacy)));
        // dan appears in none of the rows, yet storing his address fails: the old entries are
        // checked as a whole before one is added, so a single bad entry blocks the write.
        QCOMPARE(failureOf(ctx().oskelPeerStore().setForContact(OskelAddress{QStringLiteral("dan"), 1}, QStringLiteral("dan"))),
                 failure);
        QVERIFY(!await(ctx().oskelPeerStore().getForContact(QStringLiteral("bob"))));
        // The unusable text stays exactly as it was, so a failed migration does not destroy what
        // was there.
        QCOMPARE(peerText(), legacy);
    }

private:
    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    // Kept so that a test can place a record directly, as pinNeedsFingerprintTexts does.
    std::shared_ptr<MemorySecureStore> m_secure;
    // Optional so that the fake time begins in init and ends in cleanup, and does not last as long
    // as the test object.
    std::optional<FakeClock> m_clock;
    std::unique_ptr<FakeTrustBridge> m_bridge;
    // Declared after the bridge, so that even without cleanup it would be destroyed before the
    // object it uses.
    std::unique_ptr<OskelChatTrust> m_trust;
};

QTEST_GUILESS_MAIN(TstOskelChatTrust)
#include "tst_oskel_chat_trust.moc"
