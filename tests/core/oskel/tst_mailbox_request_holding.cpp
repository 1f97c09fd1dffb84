#include "core/async/completer.h"
#include "core/bytes.h"
#include "core/oskel/oskel_held_envelopes.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/oskel/oskel_message_requests.h"
#include "core/oskel/oskel_verification_store.h"
#include "core/store/set_aside.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "core/oskel/envelope_test_fakes.h"
#include "core/oskel/trust_test_support.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/contacts_store.h"
#include "state/message_store.h"
#include "state/stand_ins/notification_health.h"
#include "support/mailbox_fakes.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

// Envelopes of a device not approved, past what the message requests stage,
// are held on this device and acknowledged, so that the mailbox (read oldest
// first, a page at a time) never stalls behind them; they follow in order
// once a request is accepted or declined.
namespace {

AppContext &ctx()
{
    return TestSupport::context();
}

const QString kMailbox = QStringLiteral("mbx-me-1");
const OskelAddress kMe{QStringLiteral("me"), 1};
const OskelAddress kContact{QStringLiteral("peer"), 4};
const OskelAddress kStranger{QStringLiteral("stranger"), 3};
const OskelAddress kOther{QStringLiteral("other"), 2};
const OskelAddress kThird{QStringLiteral("third"), 6};

QString chatOf(const OskelAddress &sender)
{
    return QStringLiteral("direct:") + sender.userId;
}

QString idOf(const OskelAddress &sender, int index)
{
    return sender.userId + QLatin1Char('-') + QString::number(index);
}

} // namespace

class TstMailboxRequestHolding : public QObject
{
    Q_OBJECT

    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    std::shared_ptr<MemorySecureStore> m_secure;
    // The relay's mailbox: oldest first, a page at a time, until acknowledged.
    QList<OskelInboundEnvelope> m_mailbox;
    qint64 m_serverTime = 1700000000000;
    QStringList m_decoded;

    OskelMailboxSyncService &sync() { return ctx().oskelMailboxSyncService(); }
    OskelHeldEnvelopes &held() { return sync().heldEnvelopes(); }

    void post(const OskelAddress &sender, int from, int count)
    {
        for (int i = from; i < from + count; ++i)
            m_mailbox.append(OskelInboundEnvelope{
                idOf(sender, i), sender,
                {QStringLiteral("whisper"), Bytes::toBase64NonSecret(QByteArray(32, char('a' + i % 26)))},
                m_serverTime++});
    }
    void approve(const OskelAddress &address)
    {
        await(ctx().oskelVerificationStore().markVerified(
            OskelDeviceIdentity{address, 1, QStringLiteral("a2V5")},
            OskelFingerprint{QStringLiteral("1234"), QStringLiteral("c2Nhbg==")}, true));
    }
    OskelMailboxSyncResult pass()
    {
        const OskelMailboxSyncResult result = await(
            sync().syncOnce(Timestamp::now().addMillis(20000), OskelMailboxSyncService::kAutomaticPages));
        await(sync().drainReceipts());
        return result;
    }
    QStringList ids(const QList<OskelInboundEnvelope> &envelopes)
    {
        QStringList out;
        for (const OskelInboundEnvelope &e : envelopes)
            out.append(e.envelopeId);
        return out;
    }
    QStringList staged() { return ids(await(ctx().oskelMessageRequests().entries(kMe, kMailbox))); }
    QStringList heldIds() { return ids(await(held().entries(kMe, kMailbox))); }
    static QStringList range(const OskelAddress &sender, int from, int count)
    {
        QStringList out;
        for (int i = from; i < from + count; ++i)
            out.append(idOf(sender, i));
        return out;
    }
    QStringList bodies(const OskelAddress &sender)
    {
        QStringList out;
        for (const ChatMessagePtr &m : ctx().messageStore().getMessagesForChat(chatOf(sender)))
            out.append(m->body());
        return out;
    }
    // The stranger's 150: 64 staged as a request, the other 86 held, and
    // the contact's one message stored, all in one pass.
    void strangerFloodsThenContactWrites()
    {
        post(kStranger, 0, 150);
        post(kContact, 0, 1);
        pass();
    }

    // What the application's start does for the mailbox, over whatever
    // storage holds.
    void start()
    {
        await(ctx().identityStore().init());
        await(ctx().chatStore().init());
        await(ctx().contactsStore().init());
        await(ctx().chatUnreadStore().init());
        await(ctx().messageStore().init());
        approve(kContact);

        auto relay = std::make_shared<ScriptedMailboxRelay>();
        relay->onFetch = [this](QString mailboxId, int limit) -> QCoro::Task<OskelMailboxFetch> {
            co_return OskelMailboxFetch{mailboxId, m_mailbox.mid(0, limit), 0};
        };
        relay->onAcknowledge = [this](QString, QStringList acked) -> QCoro::Task<bool> {
            const QSet<QString> gone(acked.cbegin(), acked.cend());
            m_mailbox.removeIf([&gone](const OskelInboundEnvelope &e) { return gone.contains(e.envelopeId); });
            co_return true;
        };
        // Nothing is sent and no bundle is found: the scripted relay's own
        // answers.
        sync().setRelay(relay);
        sync().setRegistration(std::make_shared<FixedMailboxRegistration>(kMe, kMailbox));
        OskelMailboxSyncService::Timing timing = OskelMailboxSyncService::Timing::system();
        timing.timer = [](qint64) -> QCoro::Task<void> { co_await Completer<void>().future(); };
        sync().setTiming(timing);
        sync().setDecoding(std::make_shared<ScriptedEnvelopeDecoding>(
            [this](OskelInboundEnvelope envelope, OskelAddress, QString) -> QCoro::Task<OskelDeliveryDecodeResult> {
                m_decoded.append(envelope.envelopeId);
                RelayMessage message =
                    textMessage(chatOf(envelope.source), envelope.source.userId, envelope.envelopeId);
                message.messageId = QStringLiteral("m-") + envelope.envelopeId;
                message.createdAt = Timestamp::fromMillis(envelope.serverTimestampMs, true);
                co_return OskelDeliveryDecodeResult{message, false};
            }));
    }

private slots:
    void init()
    {
        m_prefs = MemoryPreferencesStore::install();
        m_secure = MemorySecureStore::install();
        TestSupport::resetContext();
        m_mailbox.clear();
        m_decoded.clear();
        start();
    }
    void cleanup()
    {
        TestSupport::resetContext();
        TestSupport::uninstallSecureStore();
        TestSupport::uninstallPreferences();
    }

    // 150 envelopes of one unapproved device ahead of one of a contact: the
    // contact's message arrives in the first pass; the stranger's first 64
    // wait as a request, the rest are held, and the mailbox is empty.
    void contactIsNotHeldBackByAStranger()
    {
        strangerFloodsThenContactWrites();
        QCOMPARE(m_decoded, QStringList{idOf(kContact, 0)});
        QCOMPARE(bodies(kContact), QStringList{idOf(kContact, 0)});
        QVERIFY(m_mailbox.isEmpty());
        QCOMPARE(staged(), range(kStranger, 0, OskelMessageRequests::kMaxPerDevice));
        QCOMPARE(heldIds(), range(kStranger, 64, 86));
        await(ctx().oskelMessageRequests().refresh(kMe, kMailbox));
        QCOMPARE(ctx().oskelMessageRequests().requests().value(0).envelopeCount, 64);
        // Held is not dropped: nothing was given up.
        QCOMPARE(ctx().notificationHealth().count(NotificationHealthEvent::envelopeQuarantined), 0);
    }

    // Accepted: the staged envelopes, then the held ones, are stored in the
    // order they arrived, each once; requests and hold end empty.
    void acceptedRequestBringsTheHeldInOrder()
    {
        strangerFloodsThenContactWrites();
        approve(kStranger);
        m_decoded.clear();
        for (int i = 0; i < 6 && (!heldIds().isEmpty() || !staged().isEmpty()); ++i)
            pass();
        QCOMPARE(m_decoded, range(kStranger, 0, 150));
        QCOMPARE(bodies(kStranger), range(kStranger, 0, 150));
        QVERIFY(staged().isEmpty());
        QVERIFY(heldIds().isEmpty());
        QVERIFY(!m_secure->values.contains(
            OskelHeldEnvelopes::markerKey(OskelMessageRequests::ownerKey(kMe, kMailbox))));
    }

    // Declined: that device's held envelopes go; a slot freed in the
    // requests takes another device's held envelopes, in order, while a
    // device still at its own limit keeps waiting. Later envelopes of a
    // device with held ones are held behind them.
    void declinedRequestFreesSlots()
    {
        post(kStranger, 0, 70); // 64 staged, 6 held (its own limit)
        post(kOther, 0, 64);    // the requests are full
        post(kThird, 0, 5);     // held (the limit in all)
        pass();
        QCOMPARE(staged().size(), OskelMessageRequests::kMaxStaged);
        QCOMPARE(heldIds(), range(kStranger, 64, 6) + range(kThird, 0, 5));

        await(ctx().oskelMessageRequests().decline(kMe, kMailbox, kOther));
        post(kThird, 5, 2);
        pass();
        QCOMPARE(staged(), range(kStranger, 0, 64) + range(kThird, 0, 7));
        QCOMPARE(heldIds(), range(kStranger, 64, 6));

        await(ctx().oskelMessageRequests().decline(kMe, kMailbox, kStranger));
        pass();
        QVERIFY(heldIds().isEmpty());
        QCOMPARE(staged(), range(kThird, 0, 7));
        QVERIFY(m_decoded.isEmpty());
    }

    // Past the hold's bound for a device, its envelopes are acknowledged,
    // dropped and counted; an approved contact's are never.
    void pastTheBoundIsDroppedAndCounted()
    {
        const int beyond = OskelMessageRequests::kMaxPerDevice + OskelHeldEnvelopes::kMaxPerDevice;
        post(kStranger, 0, beyond + 3);
        post(kContact, 0, 2);
        for (int i = 0; i < 3 && !m_mailbox.isEmpty(); ++i)
            pass();
        QVERIFY(m_mailbox.isEmpty());
        QCOMPARE(heldIds().size(), OskelHeldEnvelopes::kMaxPerDevice);
        QCOMPARE(ctx().notificationHealth().count(NotificationHealthEvent::envelopeQuarantined), 3);
        QCOMPARE(ctx().notificationHealth().lastReason(NotificationHealthEvent::envelopeQuarantined),
                 QStringLiteral("request_hold_full"));
        QCOMPARE(bodies(kContact), range(kContact, 0, 2));
    }

    // A damaged held record is kept aside; the start and the passes go on:
    // the contact's messages arrive, the stranger's are still held, and once
    // accepted the undamaged ones follow.
    void damagedHoldIsSetAsideAndMailFlows_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("garbage") << QStringLiteral("garbage{");
        QTest::newRow("wrong type") << QStringLiteral("[\"sequence\",0]");
        QTest::newRow("another envelope")
            << QStringLiteral("{\"sequence\":0,\"envelope\":{\"envelopeId\":\"zz\",\"source\":{\"userId\":\"stranger\","
                              "\"deviceId\":3},\"ciphertext\":{\"messageType\":\"whisper\",\"ciphertextB64\":\"eA==\"},"
                              "\"serverTimestampMs\":1}}");
    }
    void damagedHoldIsSetAsideAndMailFlows()
    {
        QFETCH(QString, damage);
        post(kStranger, 0, 66);
        pass();
        QCOMPARE(heldIds(), range(kStranger, 64, 2));
        const QString key = OskelHeldEnvelopes::entryKey(OskelMessageRequests::ownerKey(kMe, kMailbox), idOf(kStranger, 64));
        m_secure->values.insert(key, damage);

        // A fresh start over the same storage.
        TestSupport::resetContext();
        start();
        post(kContact, 0, 1);
        post(kStranger, 66, 1);
        pass();
        QCOMPARE(bodies(kContact), QStringList{idOf(kContact, 0)});
        QCOMPARE(heldIds(), (QStringList{idOf(kStranger, 65), idOf(kStranger, 66)}));
        QCOMPARE(m_secure->values.value(SetAside::sideKey(key, damage.toUtf8())), damage);
        QVERIFY(m_mailbox.isEmpty());

        approve(kStranger);
        for (int i = 0; i < 4 && !heldIds().isEmpty(); ++i)
            pass();
        QCOMPARE(bodies(kStranger), range(kStranger, 0, 64) + range(kStranger, 65, 2));
    }
};

QTEST_GUILESS_MAIN(TstMailboxRequestHolding)
#include "tst_mailbox_request_holding.moc"
