/*
 * Checks how local trust is kept: the key names, the stored text of device approvals and direct
 * grants, the approvals of group members, and when each is forgotten. The tests drive the stores
 * through ctx() and compare the result with m_secure->values, or plant text in that map and see
 * how the stores read it. Both views share one in-memory secure store, which init() replaces
 * before each test, so the counts of stored keys start from nothing. Damaged text has to move to a
 * side key, while a store that fails to answer must leave the map untouched.
 */
#include "core/oskel/oskel_group_trust_store.h"
#include "core/oskel/oskel_local_trust.h"
#include "core/oskel/oskel_verification_store.h"
#include "core/errors.h"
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

using TestSupport::await;
using TestSupport::failureOf;

namespace {

// Asked for anew in each test rather than kept, because init() and cleanup() reset the context
// around it.
AppContext &ctx()
{
    return TestSupport::context();
}

// The number between the address and the key is the same for all identities here, so tests differ
// only in user, device and key.
OskelDeviceIdentity identity(const QString &user, qint64 device, const QString &key)
{
    return OskelDeviceIdentity{{user, device}, 1, key};
}

// recordForm() spells out both default texts in the stored record it expects, so a change here has
// to be made there too.
OskelFingerprint fingerprint(const QString &number = QStringLiteral("12345"), const QString &scan = QStringLiteral("c2Nhbg=="))
{
    return {number, scan};
}

// The trust keys in the store (chats keep their own secrets there too).
QStringList trustKeys(const MemorySecureStore &store)
{
    // Counting goes through isControl(), so message request keys are included. forgetting() relies
    // on that in its totals.
    QStringList keys;
    for (const QString &key : store.values.keys())
        if (OskelLocalTrust::isControl(key))
            keys.append(key);
    return keys;
}

// Written out instead of computed, so that keyNames() notices a change in how user names are
// hashed.
const QString kAliceHash = QStringLiteral("18fa15c442adf6103060e7577e202b4581b185ac52897931ab76233cc5aecb0b");

} // namespace

// QtTest runs each private slot as a test, except init(), cleanup() and the slots ending in _data,
// which supply rows to the test of the same name.
class TstOskelLocalTrust : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test and also before each data row, so rows cannot see each other's
    // records. The fakes and the clock are put in place before the context is reset and the chat
    // and contacts stores start.
    void init()
    {
        m_prefs = MemoryPreferencesStore::install();
        m_secure = MemorySecureStore::install();
        // Tests depend on this instant: recordForm() expects it in the stored text, and
        // groupApprovals() plants it as an old approval.
        m_clock.emplace(Timestamp::fromMillis(Q_INT64_C(1700000000000), true));
        TestSupport::resetContext();
        await(ctx().chatStore().init());
        await(ctx().contactsStore().init());
    }
    // Takes things down in the reverse order of init(): first the context, then the clock, then
    // the two fake stores.
    void cleanup()
    {
        TestSupport::resetContext();
        m_clock.reset();
        TestSupport::uninstallSecureStore();
        TestSupport::uninstallPreferences();
    }

    // Records are found by their key alone, so a changed prefix, hash or order of parts would
    // leave approvals already stored out of reach. That is why the full keys are spelled out.
    void keyNames()
    {
        QCOMPARE(OskelLocalTrust::device(QStringLiteral("alice"), 7),
                 QStringLiteral("oskel_local_device_approval_v2_") + kAliceHash + QStringLiteral("_7"));
        // Only the user is hashed; the device id stands at the end in plain decimal, here with an
        // id close to the signed 32-bit limit.
        QCOMPARE(OskelLocalTrust::direct(QStringLiteral("alice"), 2147483646),
                 QStringLiteral("oskel_local_direct_grant_v1_") + kAliceHash + QStringLiteral("_2147483646"));
        // Four inputs end up in three hashes, so neither the chat id nor its creation time can be
        // read from the key.
        QCOMPARE(OskelLocalTrust::group(QStringLiteral("me"), QStringLiteral("chat-1"), Q_INT64_C(1700000000000000),
                                        QStringLiteral("bob")),
                 QStringLiteral("oskel_local_group_approval_v1_"
                                "f0aab87656af0d7b8a028ce290a4591527f9afbbb90d861a527fbaae7b2e4ed1_"
                                "a6473beede26e0d79326b83ca29eff61c0da8c439e8b7ff38ee495948e851101_"
                                "f66a356712d109b9fbcae888a8abdc05fe334192de851838ea966e3bca0dadb1"));
        // Non-ASCII as raw UTF-8, quotes escaped.
        QCOMPARE(OskelLocalTrust::hash(Json::array({JsonCodec::str(QStringLiteral("\u00e9l\u00e8ve \"q\""))})),
                 QStringLiteral("8baa4906e9b976475e0b5cbad77e01ce9c45c97443918b293d423f69e9d4bc03"));
    }

    // The rows ask two separate questions: control is true for the four current families, ignored
    // for those and the two old keys as well. Endings such as x_1 or a_b_c are no real hashes,
    // which shows that the start of the key decides.
    void classification_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("control");
        QTest::addColumn<bool>("ignored");
        QTest::newRow("device") << "oskel_local_device_approval_v2_x_1" << true << true;
        QTest::newRow("direct") << "oskel_local_direct_grant_v1_x_1" << true << true;
        QTest::newRow("group") << "oskel_local_group_approval_v1_a_b_c" << true << true;
        QTest::newRow("request") << "oskel_local_message_request_v1_abc" << true << true;
        // The old keys are ignored but are not control keys, so trustKeys() would not count them
        // either.
        QTest::newRow("old devices") << "oskel_verified_devices_v1" << false << true;
        QTest::newRow("old groups") << "oskel_group_participants_v1" << false << true;
        // Differs from the current device family only in v1 against v2. The version is part of the
        // match, and dropping it from the prefix would make this row fail.
        QTest::newRow("older device family") << "oskel_local_device_approval_v1_x_1" << false << false;
        QTest::newRow("chat list") << "am_chats_v1" << false << false;
    }
    void classification()
    {
        QFETCH(QString, key);
        QFETCH(bool, control);
        QFETCH(bool, ignored);
        QCOMPARE(OskelLocalTrust::isControl(key), control);
        QCOMPARE(OskelLocalTrust::isIgnoredPreference(key), ignored);
    }

    // Compares the whole stored text, so the order of the fields, the spacing and the form of the
    // time are all fixed by this test.
    void recordForm()
    {
        OskelVerificationStore &store = ctx().oskelVerificationStore();
        await(store.markVerified(identity(QStringLiteral("alice"), 7, QStringLiteral("BUtleQ==")), fingerprint()));
        const QString stored = m_secure->values.value(OskelLocalTrust::device(QStringLiteral("alice"), 7));
        // The record holds local time. Building the expected text with the same conversion lets
        // the test pass in any time zone.
        const Timestamp local = Timestamp::fromMillis(Q_INT64_C(1700000000000), true).toLocal();
        QCOMPARE(stored, QStringLiteral("{\"userId\":\"alice\",\"deviceId\":7,\"identityPublicKeyB64\":\"BUtleQ==\","
                                        "\"displayableFingerprint\":\"12345\",\"scannableFingerprintB64\":\"c2Nhbg==\","
                                        "\"verifiedAt\":\"")
                     + local.toIso8601() + QStringLiteral("\"}"));
        // The comparison above accepts whatever toIso8601() returns, so the form is checked on its
        // own: no Z for local time, and a fraction even here, where 1700000000000 ms is a whole
        // second.
        QVERIFY(!local.toIso8601().endsWith(QLatin1Char('Z')));
        QVERIFY(local.toIso8601().contains(QLatin1Char('.')));
        // Only the device-approval family was written.
        QCOMPARE(m_secure->values.size(), 1);
        const auto record = await(store.getVerifiedDevice(QStringLiteral("alice"), 7));
        QVERIFY(record);
        // Compares the instant after a round trip through the text, so local time without a zone
        // mark must be read back as local time.
        QCOMPARE(record->verifiedAt.micros(), local.micros());
        // The last argument asks for the direct grant instead. An approval must not pass for one.
        QVERIFY(!await(store.getVerifiedDevice(QStringLiteral("alice"), 7, true)));
    }

    // Each text is planted under the key of alice's device 7. present says whether it counts as a
    // record of that device; verifiedAtMicros is looked at only when it does.
    void storedRecords_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("present");
        QTest::addColumn<qint64>("verifiedAtMicros");
        // Has no fingerprint fields, so the rows that are present also show that a record without
        // them is still accepted.
        const QString head = QStringLiteral("{\"userId\":\"alice\",\"identityPublicKeyB64\":\"k\",");
        // A numeric string is taken as the id, so "7" matches device 7. The time carries no zone,
        // and parsing the expected value the same way keeps the row independent of the machine's
        // zone.
        QTest::newRow("device id as text") << head + "\"deviceId\":\"7\",\"verifiedAt\":\"2024-01-02T03:04:05.000\"}" << true
                                           << Timestamp::parse(QStringLiteral("2024-01-02T03:04:05.000")).micros();
        QTest::newRow("device id not a number") << head + "\"deviceId\":\"seven\"}" << false << qint64(0);
        QTest::newRow("device id absent") << head + "\"verifiedAt\":\"x\"}" << false << qint64(0);
        // Valid in itself, but the id 8 inside contradicts the 7 in the key. The content has to
        // agree with the place where it was found.
        QTest::newRow("other device") << head + "\"deviceId\":8}" << false << qint64(0);
        QTest::newRow("other user") << "{\"userId\":\"bob\",\"deviceId\":7}" << false << qint64(0);
        QTest::newRow("not json") << "{\"userId\":" << false << qint64(0);
        QTest::newRow("not an object") << "[\"alice\",7]" << false << qint64(0);
        // An unreadable time does not cost the device its approval; it only turns into 0. A wrong
        // id or user, in the rows above, does make the record void.
        QTest::newRow("bad time is the epoch") << head + "\"deviceId\":7,\"verifiedAt\":\"yesterday\"}" << true << qint64(0);
        QTest::newRow("no time is the epoch") << head + "\"deviceId\":7}" << true << qint64(0);
    }
    void storedRecords()
    {
        QFETCH(QString, text);
        QFETCH(bool, present);
        QFETCH(qint64, verifiedAtMicros);
        // Planted past the store, since markVerified() would not write most of these texts.
        m_secure->values.insert(OskelLocalTrust::device(QStringLiteral("alice"), 7), text);
        const auto record = await(ctx().oskelVerificationStore().getVerifiedDevice(QStringLiteral("alice"), 7));
        QCOMPARE(bool(record), present);
        if (record) {
            QCOMPARE(record->deviceId, qint64(7));
            QCOMPARE(record->verifiedAt.micros(), verifiedAtMicros);
            // Missing fingerprint fields read as empty strings and do not make the record fail.
            QCOMPARE(record->displayableFingerprint, QString());
        }
        // A record that is no record of that device is kept aside verbatim
        // under its side key; a readable one is left where it is.
        const QString key = OskelLocalTrust::device(QStringLiteral("alice"), 7);
        // The side key is derived from the text as well as from the key, so the test needs the
        // exact bytes that were planted.
        const QString side = SetAside::sideKey(key, text.toUtf8());
        QCOMPARE(m_secure->values.value(present ? key : side), text);
        QCOMPARE(m_secure->values.contains(key), present);
        // One entry in both cases: a damaged record is moved, not copied, and reading a good one
        // adds nothing.
        QCOMPARE(m_secure->values.size(), 1);
        // A new approval of the device is stored beside the copy.
        await(ctx().oskelVerificationStore().markVerified(identity(QStringLiteral("alice"), 7, QStringLiteral("k")), fingerprint()));
        QVERIFY(await(ctx().oskelVerificationStore().getVerifiedDevice(QStringLiteral("alice"), 7)));
        // For damaged rows the copy must outlive the new approval; for readable rows there was
        // nothing to set aside, so no side key may appear.
        QCOMPARE(m_secure->values.contains(side), !present);
    }

    // Reads follow the stored text: a record replaced, damaged or removed by
    // another hand between two reads is read as it is now.
    void recordsFollowTheStoredText()
    {
        // One store object is used throughout, so anything it remembers from an earlier read would
        // show up in a later step.
        OskelVerificationStore &store = ctx().oskelVerificationStore();
        const QString key = OskelLocalTrust::device(QStringLiteral("alice"), 7);
        const QString head = QStringLiteral("{\"userId\":\"alice\",\"deviceId\":7,\"identityPublicKeyB64\":");
        m_secure->values.insert(key, head + QStringLiteral("\"a2V5MQ==\"}"));
        QCOMPARE(await(store.getVerifiedDevice(QStringLiteral("alice"), 7))->identityPublicKeyB64, QStringLiteral("a2V5MQ=="));
        // Repeating the read with unchanged text must give the same answer as the first time.
        QCOMPARE(await(store.getVerifiedDevice(QStringLiteral("alice"), 7))->identityPublicKeyB64, QStringLiteral("a2V5MQ=="));
        // Only the text in the map changes. A record remembered by user and device alone would
        // still return a2V5MQ== here.
        m_secure->values.insert(key, head + QStringLiteral("\"a2V5Mg==\"}"));
        QCOMPARE(await(store.getVerifiedDevice(QStringLiteral("alice"), 7))->identityPublicKeyB64, QStringLiteral("a2V5Mg=="));
        // What was just read for device 7 must not be handed out for device 8.
        QVERIFY(!await(store.getVerifiedDevice(QStringLiteral("alice"), 8)));
        m_secure->values.insert(key, QStringLiteral("{\"userId\":"));
        QVERIFY(!await(store.getVerifiedDevice(QStringLiteral("alice"), 7)));
        // The damaged text has left its key, so the next insert starts from an empty place.
        QVERIFY(!m_secure->values.contains(key));
        // The same text as two steps before, now after a failed read: neither the failure nor the
        // setting aside may stick to the key.
        m_secure->values.insert(key, head + QStringLiteral("\"a2V5Mg==\"}"));
        QCOMPARE(await(store.getVerifiedDevice(QStringLiteral("alice"), 7))->identityPublicKeyB64, QStringLiteral("a2V5Mg=="));
        // A removed record must be gone at the next read, even though it was read successfully a
        // moment ago.
        m_secure->values.remove(key);
        QVERIFY(!await(store.getVerifiedDevice(QStringLiteral("alice"), 7)));
    }

    // A direct chat reads the device approval first: a damaged one is set
    // aside and the direct grant still counts.
    void damagedApprovalLeavesTheGrant()
    {
        OskelVerificationStore &store = ctx().oskelVerificationStore();
        const OskelAddress alice{QStringLiteral("alice"), 7};
        // With true as the last argument this writes the direct grant, so the approval key is
        // still free for the damaged text planted below.
        await(store.markVerified(identity(QStringLiteral("alice"), 7, QStringLiteral("direct-key")), fingerprint(), true));
        const QString key = OskelLocalTrust::device(QStringLiteral("alice"), 7);
        m_secure->values.insert(key, QStringLiteral("{\"userId\":"));
        QCOMPARE(await(store.forChat(alice, true))->identityPublicKeyB64, QStringLiteral("direct-key"));
        // Outside a direct chat the grant does not count, and with the approval unreadable nothing
        // is left to return.
        QVERIFY(!await(store.forChat(alice, false)));
        QVERIFY(!m_secure->values.contains(key));
        QCOMPARE(m_secure->values.value(SetAside::sideKey(key, QByteArrayLiteral("{\"userId\":"))), QStringLiteral("{\"userId\":"));
    }

    // Trust records whose secure store does not answer fail the read; nothing
    // is set aside or written.
    void unansweringSecureStoreFails()
    {
        await(ctx().contactsStore().addContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
        const ChatThreadPtr chat = await(ctx().chatStore().createChat(QStringLiteral("Team")));
        // Both planted records are damaged on purpose. A store that answers would have them set
        // aside, so an unchanged map shows that a failed read is not mistaken for a damaged
        // record.
        m_secure->values.insert(OskelLocalTrust::device(QStringLiteral("alice"), 7), QStringLiteral("damaged"));
        m_secure->values.insert(OskelLocalTrust::group(QStringLiteral("me"), chat->id(), chat->createdAt().micros(),
                                                       QStringLiteral("bob")),
                                QStringLiteral("damaged"));
        const auto before = m_secure->values;
        // Wraps the same memory store, so the planted records stay in place while each read
        // through the wrapper can be made to fail.
        auto hooked = std::make_shared<HookedSecureStore>(m_secure);
        TestSupport::installSecureStore(hooked);
        hooked->onRead = [](const QString &, std::optional<QString> &) {
            throw StateError(QStringLiteral("The secure store does not answer."));
        };
        // The error has to reach the caller. Returning no record would make a silent store look
        // like a device that was not approved.
        QCOMPARE(failureOf(ctx().oskelVerificationStore().getVerifiedDevice(QStringLiteral("alice"), 7)),
                 QStringLiteral("Bad state: The secure store does not answer."));
        QCOMPARE(failureOf(ctx().oskelGroupTrustStore().allows(QStringLiteral("me"), chat, QStringLiteral("bob"))),
                 QStringLiteral("Bad state: The secure store does not answer."));
        // The wrapper's lists would show attempted changes, the comparison with before would show
        // changes to the map itself.
        QVERIFY(hooked->writes.isEmpty() && hooked->removes.isEmpty());
        QVERIFY(m_secure->values == before);
    }

    void forChatPrefersApproval()
    {
        OskelVerificationStore &store = ctx().oskelVerificationStore();
        const OskelAddress alice{QStringLiteral("alice"), 7};
        await(store.markVerified(identity(QStringLiteral("alice"), 7, QStringLiteral("direct-key")), fingerprint(), true));
        // A direct grant alone gives nothing to a chat that is not direct.
        QVERIFY(!await(store.forChat(alice, false)));
        QCOMPARE(await(store.forChat(alice, true))->identityPublicKeyB64, QStringLiteral("direct-key"));
        // The grant stays stored next to this approval. The different keys tell which of the two
        // forChat() returned.
        await(store.markVerified(identity(QStringLiteral("alice"), 7, QStringLiteral("approved-key")), fingerprint()));
        QCOMPARE(await(store.forChat(alice, true))->identityPublicKeyB64, QStringLiteral("approved-key"));
        QCOMPARE(await(store.forChat(alice, false))->identityPublicKeyB64, QStringLiteral("approved-key"));

        // One call has to clear both families. If only the approval went, the next line would find
        // direct-key again.
        await(store.clearVerified(QStringLiteral("alice"), 7));
        QVERIFY(!await(store.forChat(alice, true)));
        QVERIFY(m_secure->values.isEmpty());
    }

    // Each row spoils a single field and keeps the others valid, so a failure points to the check
    // that is missing.
    void invalidVerification_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<qint64>("device");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("scan");
        QTest::newRow("blank user") << "   " << qint64(7) << "k" << "1" << "s";
        QTest::newRow("device 0") << "alice" << qint64(0) << "k" << "1" << "s";
        QTest::newRow("no key") << "alice" << qint64(7) << "" << "1" << "s";
        QTest::newRow("no number") << "alice" << qint64(7) << "k" << "" << "s";
        QTest::newRow("no scan") << "alice" << qint64(7) << "k" << "1" << "";
    }
    void invalidVerification()
    {
        QFETCH(QString, user);
        QFETCH(qint64, device);
        QFETCH(QString, key);
        QFETCH(QString, number);
        QFETCH(QString, scan);
        OskelVerificationStore &store = ctx().oskelVerificationStore();
        // The approval and the direct grant go through the same checks; the second call repeats
        // the first with the grant flag set.
        QCOMPARE(failureOf(store.markVerified(identity(user, device, key), {number, scan})),
                 QStringLiteral("Invalid argument(s): Invalid device verification"));
        QCOMPARE(failureOf(store.markVerified(identity(user, device, key), {number, scan}, true)),
                 QStringLiteral("Invalid argument(s): Invalid device verification"));
        // The arguments are refused before anything is written, so no partial record remains from
        // either call.
        QVERIFY(m_secure->values.isEmpty());
        // A failed write does not stop the queue.
        await(store.markVerified(identity(QStringLiteral("alice"), 7, QStringLiteral("k")), fingerprint()));
        QCOMPARE(m_secure->values.size(), 1);
    }

    void matchesCurrentIdentity()
    {
        // The record is built by hand because the comparison is static and takes all it needs as
        // arguments.
        OskelVerifiedDevice record;
        record.userId = QStringLiteral("alice");
        record.deviceId = 7;
        record.identityPublicKeyB64 = QStringLiteral("key");
        record.displayableFingerprint = QStringLiteral("111");
        record.scannableFingerprintB64 = QStringLiteral("scan");
        const OskelDeviceIdentity same = identity(QStringLiteral("alice"), 7, QStringLiteral("key"));
        // Without a record there is nothing to match, so the answer is no.
        QVERIFY(!OskelVerificationStore::matchesCurrentIdentity(same, std::nullopt));
        QVERIFY(OskelVerificationStore::matchesCurrentIdentity(same, record));
        // Without a fingerprint the stored texts do not matter.
        OskelVerifiedDevice blank = record;
        blank.displayableFingerprint.clear();
        QVERIFY(OskelVerificationStore::matchesCurrentIdentity(same, blank));
        // Once a fingerprint is given, both of its texts must equal the stored ones. The two lines
        // after this change one at a time: 111 to 112, then scan to scan2.
        QVERIFY(OskelVerificationStore::matchesCurrentIdentity(same, record, OskelFingerprint{"111", "scan"}));
        QVERIFY(!OskelVerificationStore::matchesCurrentIdentity(same, record, OskelFingerprint{"112", "scan"}));
        QVERIFY(!OskelVerificationStore::matchesCurrentIdentity(same, record, OskelFingerprint{"111", "scan2"}));
        // Device, user and key are changed one by one; a single difference is enough to refuse the
        // match.
        QVERIFY(!OskelVerificationStore::matchesCurrentIdentity(identity(QStringLiteral("alice"), 8, QStringLiteral("key")), record));
        QVERIFY(!OskelVerificationStore::matchesCurrentIdentity(identity(QStringLiteral("bob"), 7, QStringLiteral("key")), record));
        QVERIFY(!OskelVerificationStore::matchesCurrentIdentity(identity(QStringLiteral("alice"), 7, QStringLiteral("kex")), record));
    }

    void groupApprovals()
    {
        OskelGroupTrustStore &groups = ctx().oskelGroupTrustStore();
        const ChatThreadPtr chat = await(ctx().chatStore().createChat(QStringLiteral("Team")));
        const QString me = QStringLiteral("me");
        QVERIFY(!await(groups.allows(me, chat, QStringLiteral("bob"))));
        // Approval is tied to a contact, so a user who is not in the contacts cannot be approved,
        // and the refusal leaves no trust key behind.
        QCOMPARE(failureOf(groups.setMember(true, QStringLiteral("bob"), chat, me)),
                 QStringLiteral("Bad state: Add this contact before approving group access"));
        QVERIFY(trustKeys(*m_secure).isEmpty());

        await(ctx().contactsStore().addContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
        await(groups.setMember(true, QStringLiteral("bob"), chat, me));
        QVERIFY(await(groups.allows(me, chat, QStringLiteral("bob"))));
        const QString key = OskelLocalTrust::group(me, chat->id(), chat->createdAt().micros(), QStringLiteral("bob"));
        // The stored value is the time the contact was added, in microseconds. It binds the
        // approval to this one entry in the contacts, which the steps on removing and adding bob
        // again depend on.
        QCOMPARE(m_secure->values.value(key),
                 QString::number(ctx().contactsStore().getById(NormalizedId(QStringLiteral("bob")))->addedAt().micros()));
        // Another local user, or the chat made again later, has no approval.
        QVERIFY(!await(groups.allows(QStringLiteral("other"), chat, QStringLiteral("bob"))));
        // The creation time is part of the key, so a copy of the chat that is one microsecond
        // younger leads to a different key and finds nothing.
        ChatThread::Fields again = chat->fields();
        again.createdAt = chat->createdAt().addMicros(1);
        QVERIFY(!await(groups.allows(me, std::make_shared<const ChatThread>(again), QStringLiteral("bob"))));

        // The contact removed and added again: no approval until approved again.
        await(ctx().contactsStore().removeContact(NormalizedId(QStringLiteral("bob"))));
        // Puts an approval with the old time back by hand. Removing the contact forgets the
        // approval, so without this line the check below would only show a missing key and not
        // that an outdated value is refused.
        m_secure->values.insert(key, QString::number(Timestamp::fromMillis(Q_INT64_C(1700000000000)).micros()));
        // The clock has to move. Otherwise bob would be added at the same instant as before and
        // the old value would match again.
        m_clock->advance(5000);
        await(ctx().contactsStore().addContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
        QVERIFY(!await(groups.allows(me, chat, QStringLiteral("bob"))));
        // Approving again replaces the outdated value with the time of the new contact entry.
        await(groups.setMember(true, QStringLiteral("bob"), chat, me));
        QVERIFY(await(groups.allows(me, chat, QStringLiteral("bob"))));

        await(groups.setMember(false, QStringLiteral("bob"), chat, me));
        QVERIFY(!await(groups.allows(me, chat, QStringLiteral("bob"))));
        // Withdrawing an approval removes its key; no refusal is stored in its place.
        QVERIFY(!m_secure->values.contains(key));
    }

    // A group approval that is no decimal number is kept aside and reads as
    // none; approving the member again stores a new one beside the copy.
    void damagedGroupApproval_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("a word") << "yesterday";
        // Without the leading blank this would be a plain number. The text is not trimmed before
        // it is judged.
        QTest::newRow("blanks around") << " 1700000000000000";
        // A fraction makes it damaged too, although the part before the point would be a usable
        // time.
        QTest::newRow("a real number") << "1700000000000000.5";
        QTest::newRow("json") << "{\"addedAt\":1}";
    }
    void damagedGroupApproval()
    {
        QFETCH(QString, text);
        OskelGroupTrustStore &groups = ctx().oskelGroupTrustStore();
        await(ctx().contactsStore().addContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
        const ChatThreadPtr chat = await(ctx().chatStore().createChat(QStringLiteral("Team")));
        const QString me = QStringLiteral("me");
        // Built from the chat's own id and creation time, so that the planted text lies exactly
        // where allows() looks for it.
        const QString key = OskelLocalTrust::group(me, chat->id(), chat->createdAt().micros(), QStringLiteral("bob"));
        const QString side = SetAside::sideKey(key, text.toUtf8());
        m_secure->values.insert(key, text);
        QVERIFY(!await(groups.allows(me, chat, QStringLiteral("bob"))));
        QCOMPARE(m_secure->values.value(side), text);
        QVERIFY(!m_secure->values.contains(key));

        // Bob is a contact, so this succeeds and shows that the damaged text did not block the key
        // for good.
        await(groups.setMember(true, QStringLiteral("bob"), chat, me));
        QVERIFY(await(groups.allows(me, chat, QStringLiteral("bob"))));
        QCOMPARE(m_secure->values.value(side), text);
    }

    // Only one thing is wrong in each row: the member, the local user or the kind of chat.
    void invalidParticipant_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("local");
        QTest::addColumn<bool>("direct");
        QTest::newRow("own id") << "me" << "me" << false;
        QTest::newRow("direct chat") << "bob" << "me" << true;
        // " bob" is refused and not trimmed to the contact bob. The row with "me " asks the same
        // of the local user.
        QTest::newRow("leading blanks") << " bob" << "me" << false;
        QTest::newRow("blank member") << "  " << "me" << false;
        QTest::newRow("local untrimmed") << "bob" << "me " << false;
    }
    void invalidParticipant()
    {
        QFETCH(QString, member);
        QFETCH(QString, local);
        QFETCH(bool, direct);
        // Bob is a contact in each row, so a refusal cannot come from the check for a missing
        // contact, which has a different message.
        await(ctx().contactsStore().addContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
        const ChatThreadPtr chat = direct
            ? await(ctx().chatStore().createChatForContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")))
            : await(ctx().chatStore().createChat(QStringLiteral("Team")));
        // Withdrawing is held to the same rules as approving, so false is refused with the same
        // error.
        for (bool allowed : {true, false})
            QCOMPARE(failureOf(ctx().oskelGroupTrustStore().setMember(allowed, member, chat, local)),
                     QStringLiteral("Invalid argument(s): Invalid group participant"));
        // Asking is milder than setting: for a direct chat allows() answers no and does not fail.
        if (direct)
            QVERIFY(!await(ctx().oskelGroupTrustStore().allows(local, chat, member)));
        QVERIFY(trustKeys(*m_secure).isEmpty());
    }

    void forgetting()
    {
        await(ctx().contactsStore().addContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
        await(ctx().contactsStore().addContact(NormalizedId(QStringLiteral("carol")), QStringLiteral("Carol")));
        const ChatThreadPtr team = await(ctx().chatStore().createChat(QStringLiteral("Team")));
        const ChatThreadPtr club = await(ctx().chatStore().createChat(QStringLiteral("Club")));
        OskelGroupTrustStore &groups = ctx().oskelGroupTrustStore();
        // Two chats with two members each give four group approvals.
        for (const ChatThreadPtr &chat : {team, club})
            for (const QString &member : {QStringLiteral("bob"), QStringLiteral("carol")})
                await(groups.setMember(true, member, chat, QStringLiteral("me")));
        OskelVerificationStore &devices = ctx().oskelVerificationStore();
        for (const QString &user : {QStringLiteral("bob"), QStringLiteral("carol")}) {
            // Each user gets an approval for device 1 and a direct grant for device 2, four
            // records in all, so both families are covered when a contact is removed.
            await(devices.markVerified(identity(user, 1, QStringLiteral("k")), fingerprint()));
            await(devices.markVerified(identity(user, 2, QStringLiteral("k")), fingerprint(), true));
        }
        // Planted directly as a bystander: its hash is made from bob's name, yet removing bob must
        // leave it alone.
        const QString request = QStringLiteral("oskel_local_message_request_v1_") + OskelLocalTrust::hash(Json::array({"bob"}));
        m_secure->values.insert(request, QStringLiteral("{}"));
        // Four group approvals, four device records and the message request.
        QCOMPARE(trustKeys(*m_secure).size(), 9);

        // Removing the contact (through the store's removal step) forgets
        // bob in every group and his devices; carol and the request stay.
        await(ctx().contactsStore().removeContact(NormalizedId(QStringLiteral("bob"))));
        // Bob had two group approvals and two device records, so 9 - 4 = 5 remain.
        QCOMPARE(trustKeys(*m_secure).size(), 5);
        QVERIFY(m_secure->values.contains(request));
        QVERIFY(await(devices.getVerifiedDevice(QStringLiteral("carol"), 1)));
        QVERIFY(await(devices.getVerifiedDevice(QStringLiteral("carol"), 2, true)));
        QVERIFY(await(groups.allows(QStringLiteral("me"), team, QStringLiteral("carol"))));
        QVERIFY(await(groups.allows(QStringLiteral("me"), club, QStringLiteral("carol"))));

        // Removing a group chat (through the chat store) forgets its approvals only.
        QVERIFY(await(ctx().chatStore().removeChatRecordForDeletion(NormalizedId(team->id()))));
        // The key is looked up directly, because asking allows() could not tell a deleted approval
        // from one that is merely refused.
        QVERIFY(!m_secure->values.contains(
            OskelLocalTrust::group(QStringLiteral("me"), team->id(), team->createdAt().micros(), QStringLiteral("carol"))));
        QVERIFY(await(groups.allows(QStringLiteral("me"), club, QStringLiteral("carol"))));
        // Only carol's approval in the removed chat is gone, 5 - 1 = 4: her approval in the other
        // chat, her two device records and the message request.
        QCOMPARE(trustKeys(*m_secure).size(), 4);
    }

private:
    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    // The same object the stores write to, which lets tests inspect and plant records without
    // going through them.
    std::shared_ptr<MemorySecureStore> m_secure;
    // Optional so that init() can create the clock for each test and cleanup() can end it at a
    // chosen point, before the fake stores are uninstalled.
    std::optional<FakeClock> m_clock;
};

// Runs the tests on a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TstOskelLocalTrust)
#include "tst_oskel_local_trust.moc"
