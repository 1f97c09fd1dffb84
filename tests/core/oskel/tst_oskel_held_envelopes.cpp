/*
 * Checks the holding of envelopes for one local device and mailbox on top of an in-memory secure
 * store whose raw values the tests can read and overwrite. Envelopes go in through hold, come back
 * through entries in the order they arrived, and leave through remove; the outcome of hold tells
 * held, approved and dropped apart. The damage test reaches below that interface, replaces a
 * stored record under its key and lets the next listing find it. Every test starts with freshly
 * installed stores.
 */
#include "core/bytes.h"
#include "core/oskel/oskel_held_envelopes.h"
#include "core/oskel/oskel_message_requests.h"
#include "core/oskel/oskel_verification_store.h"
#include "core/store/set_aside.h"
#include "main/app_context.h"
#include "core/oskel/trust_test_support.h"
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

// The defaults give an envelope that can be held: it comes from another user than kLocal, with a
// short ciphertext. Tests change just the part they are about.
OskelInboundEnvelope envelope(const QString &id, const QString &user = QStringLiteral("bob"), qint64 device = 1,
                              qint64 at = 1000, qsizetype ciphertextChars = 44)
{
    return OskelInboundEnvelope{
        id, {user, device}, {QStringLiteral("prekey"), QString(ciphertextChars, QLatin1Char('A'))}, at};
}

// Raw keys in the secure store are built from this, so it must name the same device and mailbox
// that hold and heldIds use.
QString owner()
{
    return OskelMessageRequests::ownerKey(kLocal, kMailbox);
}

} // namespace

// The holding store of envelopes the message requests could not stage:
// arrival order, its bounds, a repeat delivery, an approval meanwhile, and
// damaged records kept aside.
class TstOskelHeldEnvelopes : public QObject
{
    Q_OBJECT

    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    std::shared_ptr<MemorySecureStore> m_secure;
    std::unique_ptr<OskelHeldEnvelopes> m_held;

    OskelHeldEnvelopes::Outcome hold(const OskelInboundEnvelope &e)
    {
        return await(m_held->hold(kLocal, kMailbox, e));
    }
    QStringList heldIds()
    {
        QStringList ids;
        for (const OskelInboundEnvelope &e : await(m_held->entries(kLocal, kMailbox)))
            ids.append(e.envelopeId);
        return ids;
    }

private slots:
    void init()
    {
        m_prefs = MemoryPreferencesStore::install();
        m_secure = MemorySecureStore::install();
        TestSupport::resetContext();
        m_held = std::make_unique<OskelHeldEnvelopes>(ctx().secureStorageService(), ctx().oskelVerificationStore());
    }
    void cleanup()
    {
        // The held store was built on services of the context, so it goes first, before the
        // context is reset.
        m_held.reset();
        TestSupport::resetContext();
        TestSupport::uninstallSecureStore();
        TestSupport::uninstallPreferences();
    }

    // Listed in the order held (not by server time), each once; a repeat
    // delivery is held already, another envelope under a held id is not;
    // removing the last one leaves no marker behind.
    void keepsArrivalOrder()
    {
        using O = OskelHeldEnvelopes::Outcome;
        // The server times 3000, 1000 and 2000 disagree with the order of arrival, so a listing
        // sorted by time would give e1, e2, e3 and fail below.
        QCOMPARE(hold(envelope(QStringLiteral("e3"), QStringLiteral("bob"), 1, 3000)), O::held);
        QCOMPARE(hold(envelope(QStringLiteral("e1"), QStringLiteral("carol"), 2, 1000)), O::held);
        QCOMPARE(hold(envelope(QStringLiteral("e2"), QStringLiteral("bob"), 1, 2000)), O::held);
        QCOMPARE(hold(envelope(QStringLiteral("e3"), QStringLiteral("bob"), 1, 3000)), O::held);
        // One millisecond of server time differs from the e1 already held. That makes it another
        // envelope under a taken id: it is dropped, and the first one stays.
        QCOMPARE(hold(envelope(QStringLiteral("e1"), QStringLiteral("carol"), 2, 1001)), O::dropped);
        QCOMPARE(heldIds(), (QStringList{"e3", "e1", "e2"}));
        // Another mailbox of this device holds none of them.
        QVERIFY(await(m_held->entries(kLocal, QStringLiteral("mbx-other"))).isEmpty());

        await(m_held->remove(kLocal, kMailbox, {QStringLiteral("e1")}));
        // Held after a removal from the middle and with the earliest server time of all, e4 must
        // still come last and not fill the gap e1 left.
        QCOMPARE(hold(envelope(QStringLiteral("e4"), QStringLiteral("bob"), 1, 500)), O::held);
        QCOMPARE(heldIds(), (QStringList{"e3", "e2", "e4"}));
        await(m_held->remove(kLocal, kMailbox, {QStringLiteral("e2"), QStringLiteral("e3"), QStringLiteral("e4")}));
        QVERIFY(heldIds().isEmpty());
        // Looked up in the raw values, since an empty listing would not show a marker that stayed
        // behind.
        QVERIFY(!m_secure->values.contains(OskelHeldEnvelopes::markerKey(owner())));
    }

    // A device approved since admission answered is never held nor dropped;
    // an envelope the requests could never stage is dropped.
    void approvedOrNotStageable()
    {
        // Written to the verification store that m_held was given, so the next hold for carol's
        // device 2 finds the approval.
        await(ctx().oskelVerificationStore().markVerified(
            OskelDeviceIdentity{{QStringLiteral("carol"), 2}, 7, QStringLiteral("a2V5")},
            OskelFingerprint{QStringLiteral("1234"), QStringLiteral("c2Nhbg==")}, true));
        QCOMPARE(hold(envelope(QStringLiteral("e1"), QStringLiteral("carol"), 2)), OskelHeldEnvelopes::Outcome::approved);
        // alice is the local user herself, and an envelope from a device of her own is not one the
        // message requests can stage.
        QCOMPARE(hold(envelope(QStringLiteral("e2"), QStringLiteral("alice"), 2)), OskelHeldEnvelopes::Outcome::dropped);
        QVERIFY(heldIds().isEmpty());
    }

    void bounds_data()
    {
        QTest::addColumn<int>("devices");
        QTest::addColumn<int>("perDevice");
        QTest::addColumn<qsizetype>("ciphertextChars");
        QTest::addColumn<int>("held");
        QTest::newRow("per device") << 1 << OskelHeldEnvelopes::kMaxPerDevice + 1 << qsizetype(44)
                                    << OskelHeldEnvelopes::kMaxPerDevice;
        // Three devices send 180 each, 540 in all, which has to be more than kMaxHeld for this
        // bound to be met. If the bounds are raised, these numbers must grow too, or fewer
        // envelopes are held than the row expects.
        QTest::newRow("in all") << 3 << 180 << qsizetype(44) << OskelHeldEnvelopes::kMaxHeld;
        // Four envelopes of the largest size fit and the fifth does not, so the bound on all
        // ciphertext lies between four and five times that size.
        QTest::newRow("ciphertext in all")
            << 1 << 5 << qsizetype(OskelMessageRequests::kMaxEnvelopeCiphertextChars) << 4;
    }
    // Past a bound an envelope is dropped; other devices' envelopes are
    // still held until the bound in all is reached.
    void bounds()
    {
        QFETCH(int, devices);
        QFETCH(int, perDevice);
        QFETCH(qsizetype, ciphertextChars);
        QFETCH(int, held);
        int heldNow = 0;
        for (int device = 1; device <= devices; ++device) {
            for (int i = 0; i < perDevice; ++i) {
                // Ids such as "d2-7" are unique across devices, so no envelope counts as a repeat
                // delivery of another.
                const OskelHeldEnvelopes::Outcome outcome = hold(envelope(QStringLiteral("d%1-%2").arg(device).arg(i),
                                                                          QStringLiteral("bob"), device, i, ciphertextChars));
                // Both bounds are followed at once. In the ciphertext row heldNow is 4 when i
                // reaches 4, so the fifth is expected to be dropped; in the per device row it is i
                // reaching kMaxPerDevice that ends it.
                const bool expected = heldNow < held && i < OskelHeldEnvelopes::kMaxPerDevice;
                QCOMPARE(outcome, expected ? OskelHeldEnvelopes::Outcome::held : OskelHeldEnvelopes::Outcome::dropped);
                heldNow += expected ? 1 : 0;
            }
        }
        QCOMPARE(heldIds().size(), held);
    }

    // A record that no longer reads as a held envelope of its key is kept
    // aside verbatim; the others are listed and holding goes on.
    void damagedRecordIsSetAside_data()
    {
        QTest::addColumn<QString>("damage");
        const QString other = JsonCodec::encodeToString(envelope(QStringLiteral("zz")).toJson());
        QTest::newRow("another envelope's id") << QStringLiteral("{\"sequence\":0,\"envelope\":") + other + QLatin1Char('}');
        QTest::newRow("not json") << QStringLiteral("{oops");
        QTest::newRow("truncated") << QStringLiteral("{\"sequence\":0,\"envelope\":{\"envelopeId\":\"e1\"");
        QTest::newRow("not an object") << QStringLiteral("[1]");
        QTest::newRow("sequence a text") << QStringLiteral("{\"sequence\":\"0\",\"envelope\":") + other + QLatin1Char('}');
        // Apart from the added x this record is a right one for e1, so the extra key alone makes
        // it damaged.
        QTest::newRow("extra key") << QStringLiteral("{\"sequence\":0,\"envelope\":")
                + JsonCodec::encodeToString(envelope(QStringLiteral("e1")).toJson()) + QStringLiteral(",\"x\":1}");
        QTest::newRow("not stageable") << QStringLiteral("{\"sequence\":0,\"envelope\":")
                + JsonCodec::encodeToString(envelope(QStringLiteral("e1"), QStringLiteral("alice"), 3).toJson())
                + QLatin1Char('}');
    }
    void damagedRecordIsSetAside()
    {
        QFETCH(QString, damage);
        QCOMPARE(hold(envelope(QStringLiteral("e1"))), OskelHeldEnvelopes::Outcome::held);
        QCOMPARE(hold(envelope(QStringLiteral("e2"))), OskelHeldEnvelopes::Outcome::held);
        const QString key = OskelHeldEnvelopes::entryKey(owner(), QStringLiteral("e1"));
        m_secure->values.insert(key, damage);
        // Listing is what moves the damaged record, so it has to come before the checks of the raw
        // values below.
        QCOMPARE(heldIds(), QStringList{"e2"});
        QVERIFY(!m_secure->values.contains(key));
        // The side key is derived from both the old key and the damaged bytes, and the value under
        // it is the damaged text unchanged.
        QCOMPARE(m_secure->values.value(SetAside::sideKey(key, damage.toUtf8())), damage);
        QCOMPARE(hold(envelope(QStringLiteral("e3"))), OskelHeldEnvelopes::Outcome::held);
        QCOMPARE(heldIds(), (QStringList{"e2", "e3"}));
    }
};

QTEST_GUILESS_MAIN(TstOskelHeldEnvelopes)
#include "tst_oskel_held_envelopes.moc"
