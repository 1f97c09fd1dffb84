/*
 * Checks how envelopes from devices that are not yet approved are held back, listed by sender,
 * declined or let through. Each test stages envelopes with stage() for one local address and
 * mailbox, looks at the verdict, and reads back with stagedIds() what was really kept. The two
 * damage tests write into the secure store directly, under keys built by the service's own key
 * functions, and then check that the service moves the broken value aside. init() installs empty
 * stores and a clock before it resets the context, and cleanup() takes them away again.
 */
#include "core/bytes.h"
#include "core/errors.h"
#include "core/oskel/oskel_message_requests.h"
#include "core/oskel/oskel_verification_store.h"
#include "core/store/set_aside.h"
#include "main/app_context.h"
#include "core/oskel/trust_test_support.h"
#include "support/fake_clock.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

AppContext &ctx()
{
    return TestSupport::context();
}

const OskelAddress kLocal{QStringLiteral("alice"), 1};
const QString kMailbox = QStringLiteral("mbx-alice-1");

// Gives the base64 text of the given number of equal bytes. The default of 32 is long enough for
// stage() to accept, while 15 is the refused length in notStageable_data().
QString ciphertext(int bytes = 32)
{
    return Bytes::toBase64NonSecret(QByteArray(bytes, 'x'));
}

// The defaults make an envelope that stage() saves, so a test spells out just what it is about.
// Arguments are positional: a row that changes the text must also repeat user, device, time and
// type.
OskelInboundEnvelope envelope(const QString &id, const QString &user = QStringLiteral("bob"), qint64 device = 1,
                              qint64 at = 1000, const QString &type = QStringLiteral("prekey"),
                              const QString &text = ciphertext())
{
    return OskelInboundEnvelope{id, {user, device}, {type, text}, at};
}

} // namespace

// The data columns hold envelopes in a QVariant, which needs the type known to Qt's metatype
// system. The macro specialises a Qt template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(OskelInboundEnvelope)

class TstOskelMessageRequests : public QObject
{
    Q_OBJECT

    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    std::shared_ptr<MemorySecureStore> m_secure;
    std::optional<FakeClock> m_clock;

    OskelMessageRequests &requests() { return ctx().oskelMessageRequests(); }
    // Runs the service's stage() to its end and returns the verdict. The callback handed over
    // counts its own runs in *firstCalls, if a counter was given.
    RequestAdmission stage(const OskelInboundEnvelope &e, int *firstCalls = nullptr)
    {
        return await(requests().stage(kLocal, kMailbox, e, [firstCalls]() -> QCoro::Task<void> {
            if (firstCalls)
                ++*firstCalls;
            co_return;
        }));
    }
    // Keeps the order in which entries() returns the envelopes, because the tests compare that
    // order and not merely the set of ids.
    QStringList stagedIds()
    {
        QStringList ids;
        for (const OskelInboundEnvelope &e : await(requests().entries(kLocal, kMailbox)))
            ids.append(e.envelopeId);
        return ids;
    }

private slots:
    // The stores go in before the context is reset, so that the services start out on empty ones.
    void init()
    {
        m_prefs = MemoryPreferencesStore::install();
        m_secure = MemorySecureStore::install();
        m_clock.emplace(Timestamp::fromMillis(Q_INT64_C(1700000000000), true));
        TestSupport::resetContext();
    }
    void cleanup()
    {
        m_clock.reset();
        TestSupport::uninstallSecureStore();
        TestSupport::uninstallPreferences();
    }

    // Each row spoils one property and leaves the others acceptable, so a failing row points at
    // the check concerned. The "own device" row is alice:2, another device of the user in kLocal.
    void notStageable_data()
    {
        QTest::addColumn<OskelInboundEnvelope>("envelope");
        QTest::newRow("own device") << envelope(QStringLiteral("e1"), QStringLiteral("alice"), 2);
        QTest::newRow("device 0") << envelope(QStringLiteral("e1"), QStringLiteral("bob"), 0);
        QTest::newRow("long sender") << envelope(QStringLiteral("e1"), QString(129, QLatin1Char('b')));
        QTest::newRow("slash in sender") << envelope(QStringLiteral("e1"), QStringLiteral("bo/b"));
        QTest::newRow("type text") << envelope(QStringLiteral("e1"), QStringLiteral("bob"), 1, 1, QStringLiteral("text"));
        QTest::newRow("no envelope id") << envelope(QString());
        QTest::newRow("bad base64") << envelope(QStringLiteral("e1"), QStringLiteral("bob"), 1, 1,
                                                QStringLiteral("prekey"), QStringLiteral("!!!!"));
        // This text is valid base64, unlike the row before it: what is refused is the decoded
        // length.
        QTest::newRow("15 bytes") << envelope(QStringLiteral("e1"), QStringLiteral("bob"), 1, 1,
                                              QStringLiteral("prekey"), ciphertext(15));
    }
    void notStageable()
    {
        QFETCH(OskelInboundEnvelope, envelope);
        // The verdict is normal and not wait: an envelope that cannot be staged takes the usual
        // path.
        QCOMPARE(stage(envelope), RequestAdmission::normal);
        QVERIFY(stagedIds().isEmpty());
        // A mailbox in which nothing was ever staged has no revision, so a refused envelope must
        // not create one.
        QVERIFY(!await(requests().revision(kLocal, kMailbox)));
    }

    void stagesOnceAndListsBySender()
    {
        int first = 0;
        QCOMPARE(stage(envelope(QStringLiteral("e2"), QStringLiteral("bob"), 1, 2000), &first), RequestAdmission::saved);
        // Staging the same envelope again reports saved but adds no second entry and does not run
        // the callback again.
        QCOMPARE(stage(envelope(QStringLiteral("e2"), QStringLiteral("bob"), 1, 2000), &first), RequestAdmission::saved);
        QCOMPARE(stage(envelope(QStringLiteral("e1"), QStringLiteral("bob"), 1, 1000), &first), RequestAdmission::saved);
        QCOMPARE(stage(envelope(QStringLiteral("e3"), QStringLiteral("carol"), 4, 1500), &first), RequestAdmission::saved);
        // The first e2 counts for bob:1 and e3 counts for carol:4. The repeated e2 and the later
        // e1 come from a device already seen, so the sum is 1 + 0 + 0 + 1 = 2.
        QCOMPARE(first, 2); // once per sending device
        // Entries come by timestamp and not in staging order: 1000 (e1), 1500 (e3), 2000 (e2).
        QCOMPARE(stagedIds(), (QStringList{"e1", "e3", "e2"}));
        await(requests().refresh(kLocal, kMailbox));
        const QList<OskelMessageRequest> listed = requests().requests();
        QCOMPARE(listed.size(), 2);
        QCOMPARE(listed.at(0).sender.userId, QStringLiteral("bob"));
        QCOMPARE(listed.at(0).envelopeCount, 2);
        QCOMPARE(listed.at(1).sender.userId, QStringLiteral("carol"));
        // Another record under the same envelope id waits.
        QCOMPARE(stage(envelope(QStringLiteral("e1"), QStringLiteral("bob"), 1, 1001)), RequestAdmission::wait);
        // Another mailbox of this device sees none of them.
        QVERIFY(await(requests().entries(kLocal, QStringLiteral("mbx-other"))).isEmpty());
    }

    // Fills one device of bob up to the per-device limit, then the rest of the total with a new
    // carol device each time. That way dave's envelope can be stopped by the total alone, as his
    // device has nothing staged. Device numbers start at i + 1 because device 0 is not stageable.
    void limits()
    {
        for (int i = 0; i < OskelMessageRequests::kMaxPerDevice; ++i)
            QCOMPARE(stage(envelope(QStringLiteral("b%1").arg(i), QStringLiteral("bob"), 1, i)), RequestAdmission::saved);
        QCOMPARE(stage(envelope(QStringLiteral("b64"), QStringLiteral("bob"), 1, 64)), RequestAdmission::wait);
        for (int i = 0; i < OskelMessageRequests::kMaxStaged - OskelMessageRequests::kMaxPerDevice; ++i)
            QCOMPARE(stage(envelope(QStringLiteral("c%1").arg(i), QStringLiteral("carol"), i + 1, i)), RequestAdmission::saved);
        QCOMPARE(stage(envelope(QStringLiteral("d0"), QStringLiteral("dave"), 1, 0)), RequestAdmission::wait);
        QCOMPARE(stagedIds().size(), OskelMessageRequests::kMaxStaged);
    }

    void approvedAndDeclined()
    {
        QCOMPARE(stage(envelope(QStringLiteral("e1"))), RequestAdmission::saved);
        QCOMPARE(stage(envelope(QStringLiteral("f1"), QStringLiteral("carol"), 2)), RequestAdmission::saved);
        // Declining removes what the device has already staged, and the request list read below is
        // current without a refresh() here.
        await(requests().decline(kLocal, kMailbox, {QStringLiteral("bob"), 1}));
        QCOMPARE(stagedIds(), QStringList{"f1"});
        QCOMPARE(requests().requests().size(), 1);
        // The decline is remembered for the device, so a new envelope id does not bring bob:1
        // back.
        QCOMPARE(stage(envelope(QStringLiteral("e2"))), RequestAdmission::declined);
        // An approved device's envelopes are processed as usual.
        await(ctx().oskelVerificationStore().markVerified(OskelDeviceIdentity{{QStringLiteral("carol"), 2}, 7, QStringLiteral("a2V5")},
                                                          OskelFingerprint{QStringLiteral("1234"), QStringLiteral("c2Nhbg==")}, true));
        // The approval above is a direct-only one (its last argument is true), and that is enough
        // for the verdict.
        QCOMPARE(stage(envelope(QStringLiteral("f2"), QStringLiteral("carol"), 2)), RequestAdmission::normal);
    }

    // A declined marker other than "1" is kept aside verbatim and read as no
    // decline: the device's envelopes are staged again.
    void damagedDeclineIsSetAside()
    {
        const OskelAddress bob{QStringLiteral("bob"), 1};
        const QString key = OskelMessageRequests::declinedKey(OskelMessageRequests::ownerKey(kLocal, kMailbox), bob);
        const QString damage = QStringLiteral("{not a marker");
        m_secure->values.insert(key, damage);
        // admissionOf() asks without storing anything. An answer of wait shows that the damaged
        // marker is not taken for a decline.
        QCOMPARE(await(requests().admissionOf(kLocal, kMailbox, envelope(QStringLiteral("e1")))), RequestAdmission::wait);
        QCOMPARE(stage(envelope(QStringLiteral("e1"))), RequestAdmission::saved);
        QVERIFY(!m_secure->values.contains(key));
        // The side key is derived from the original key and the damaged bytes, so the old text can
        // still be found after the original key is gone.
        QCOMPARE(m_secure->values.value(SetAside::sideKey(key, damage.toUtf8())), damage);
        await(requests().decline(kLocal, kMailbox, bob));
        QCOMPARE(await(requests().admissionOf(kLocal, kMailbox, envelope(QStringLiteral("e2")))),
                 RequestAdmission::declined);
        QVERIFY(stagedIds().isEmpty());
    }

    // A record that no longer reads as the envelope of its key is kept
    // aside verbatim; staging and listing go on for the others.
    void damagedRecordIsSetAside_data()
    {
        // The first row is well-formed JSON with the members of an envelope, but it names zz while
        // it is stored under the key of e1. The other two fail earlier, as text that does not
        // parse and as a list.
        QTest::addColumn<QString>("damage");
        QTest::newRow("other envelope id") << QStringLiteral("{\"envelopeId\":\"zz\",\"source\":{\"userId\":\"bob\",\"deviceId\":1},"
                                                             "\"ciphertext\":{\"messageType\":\"prekey\",\"ciphertextB64\":\"eA==\"},"
                                                             "\"serverTimestampMs\":1}");
        QTest::newRow("not json") << QStringLiteral("{oops");
        QTest::newRow("not an object") << QStringLiteral("[1]");
    }
    void damagedRecordIsSetAside()
    {
        QFETCH(QString, damage);
        QCOMPARE(stage(envelope(QStringLiteral("e1"), QStringLiteral("bob"), 1, 1)), RequestAdmission::saved);
        QCOMPARE(stage(envelope(QStringLiteral("e2"), QStringLiteral("bob"), 1, 2)), RequestAdmission::saved);
        const QString key = OskelMessageRequests::entryKey(OskelMessageRequests::ownerKey(kLocal, kMailbox), QStringLiteral("e1"));
        m_secure->values.insert(key, damage);
        // Reading the entries is what moves the damaged record aside, so this call has to come
        // before the checks of the store.
        QCOMPARE(stagedIds(), QStringList{"e2"});
        QVERIFY(!m_secure->values.contains(key));
        QCOMPARE(m_secure->values.value(SetAside::sideKey(key, damage.toUtf8())), damage);
        QCOMPARE(stage(envelope(QStringLiteral("e3"), QStringLiteral("bob"), 1, 3)), RequestAdmission::saved);
        QCOMPARE(stagedIds(), (QStringList{"e2", "e3"}));
        await(requests().refresh(kLocal, kMailbox));
        // Counts e2 and e3, as the record set aside no longer belongs to bob's request. value(0)
        // yields a default entry for an empty list, which fails the comparison instead of
        // asserting on an index.
        QCOMPARE(requests().requests().value(0).envelopeCount, 2);
    }
};

// Runs the tests on a QCoreApplication, so no display is needed. The moc file has to be included
// below because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TstOskelMessageRequests)
#include "tst_oskel_message_requests.moc"
