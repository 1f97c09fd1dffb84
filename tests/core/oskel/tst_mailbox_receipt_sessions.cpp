/*
 * Sends two pages of encrypted messages through the mailbox sync and counts what their receipts
 * ask of the relay. One helper bridge plays both ends: the test encrypts with it as the peer, and
 * the sync service of the same context takes the messages in. The scripted relay works on a shared
 * list, from which a fetch copies and only an acknowledgement removes. The peer's session has to
 * be set up before the first page is encrypted, and the receipts drained before the counters are
 * read.
 */
#include "core/oskel/desktop_oskel_helper_bridge.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/oskel/oskel_verification_store.h"
#include "core/relay/relay_client.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "oskel_config.h"
#include "support/mailbox_fakes.h"
#include "support/secure_store_fixture.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/contacts_store.h"
#include "state/message_store.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/prekey_bundle.h"
#include "support/test_support.h"

#include <QFileInfo>
#include <QtTest>

using TestSupport::await;

// Delivered receipts of one page, over the helper stand-in on real
// libsignal: the receipts of a page run side by side and share one set-up
// of the peer's session, so the session the peer's messages arrive under
// stays, and the peer's next page still decrypts.
namespace {

const OskelAddress kPeer{QStringLiteral("alice"), 2};
const QString kMailbox = QStringLiteral("mailbox-1");

} // namespace

class TstMailboxReceiptSessions : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestSupport::TempHome> m_home;
    std::optional<SecureStoreFixture> m_secure;

    // Asked for anew at each use, because init() and cleanup() reset the context; a reference kept
    // across a reset would be stale.
    AppContext &context() { return TestSupport::context(); }

private slots:
    void initTestCase()
    {
        // The macro is joined to the path as adjacent string literals, so it has to be a literal
        // itself. A failure here makes Qt Test skip the test functions, instead of each failing
        // later in the helper.
        const QString script = QString::fromUtf8(OSKEL_SOURCE_DIR "/stand-ins/helper/node_modules/@signalapp/libsignal-client");
        if (!QFileInfo(script).isDir())
            QFAIL("stand-ins/helper dependencies are missing: run scripts/install-deps.sh");
    }
    void init()
    {
        m_home = std::make_unique<TestSupport::TempHome>();
        m_secure.emplace();
        // Installed before the context is reset and the stores are initialised, so that they load
        // from this test's empty preferences.
        MemoryPreferencesStore::install();
        TestSupport::resetContext();
        await(context().preferences().reload());
        await(context().identityStore().init());
        await(context().chatStore().init());
        await(context().contactsStore().init());
        await(context().chatUnreadStore().init());
        await(context().messageStore().init());
    }
    void cleanup()
    {
        // Comes first, as the bridge is reached through the context that the next line resets.
        await(context().desktopOskelHelperBridge().restartHelper());
        TestSupport::resetContext();
        TestSupport::uninstallPreferences();
        m_secure.reset();
        m_home.reset();
    }

    void receiptsOfOnePageShareOneSessionSetUp()
    {
        DesktopOskelHelperBridge &bridge = context().desktopOskelHelperBridge();
        const QString localUser = context().identityStore().identity().userId;
        const OskelAddress local{localUser, 1};
        await(bridge.getOrCreateIdentity(localUser, 1));
        const OskelDeviceIdentity peer = await(bridge.getOrCreateIdentity(kPeer.userId, kPeer.deviceId));
        // The first address is the side that acts: here the peer takes up a bundle of the local
        // user's keys, which lets it write first.
        await(bridge.processPreKeyBundle(kPeer, TestSupport::bundleFromUpload(await(bridge.generatePreKeyUpload(localUser, 1, 1)))));
        // One message each way: the peer's later messages are ordinary ones.
        await(bridge.decrypt(local, {QStringLiteral("first"), kPeer, await(bridge.encrypt(kPeer, local, "hello")), 1}));
        // In the Signal protocol the side that opened a session sends pre-key messages until it
        // has decrypted an answer; this decrypt is that answer.
        await(bridge.decrypt(kPeer, {QStringLiteral("reply"), local, await(bridge.encrypt(local, kPeer, "hi")), 2}));
        const OskelPreKeyBundle peerBundle = TestSupport::bundleFromUpload(await(bridge.generatePreKeyUpload(kPeer.userId, kPeer.deviceId, 1)));

        await(context().contactsStore().addContact(NormalizedId(kPeer.userId), QStringLiteral("Alice")));
        await(context().chatStore().createChatForContact(NormalizedId(kPeer.userId), QStringLiteral("Alice")));
        await(context().oskelVerificationStore().markVerified(peer, await(bridge.generateFingerprint(local, peer))));

        // Two pages of the peer's messages.
        auto mailbox = std::make_shared<QList<OskelInboundEnvelope>>();
        const Timestamp start = Timestamp::now();
        constexpr int kPerPage = 12;
        // Encrypts at the moment of the call, so the second page must be queued after the first
        // pass to show which session the peer holds by then. enqueue(12) makes m-12 to m-23.
        const auto enqueue = [&](int from) {
            for (int i = from; i < from + kPerPage; ++i) {
                RelayMessage message;
                message.messageId = QStringLiteral("m-%1").arg(i);
                message.chatId = QStringLiteral("direct-with-me");
                message.senderId = kPeer.userId;
                message.senderName = QStringLiteral("Alice");
                message.body = QStringLiteral("message %1").arg(i);
                message.createdAt = start.addMillis(i);
                const QByteArray payload = RelayClient::encodePaddedClearPayloadBytes(message, localUser);
                mailbox->append(OskelInboundEnvelope{QStringLiteral("env-%1").arg(i), kPeer,
                                                     await(bridge.encrypt(kPeer, local, payload)), start.millis() + i});
            }
        };
        enqueue(0);

        int bundles = 0;
        int sent = 0;
        auto relay = std::make_shared<ScriptedMailboxRelay>();
        relay->onFetch = [mailbox](QString, int limit) -> QCoro::Task<OskelMailboxFetch> {
            OskelMailboxFetch fetch;
            fetch.envelopes = mailbox->mid(0, limit);
            co_return fetch;
        };
        relay->onAcknowledge = [mailbox](QString, QStringList ids) -> QCoro::Task<bool> {
            // Only acknowledged envelopes leave, so an empty mailbox later proves that the whole
            // page was acknowledged.
            mailbox->removeIf([&](const OskelInboundEnvelope &e) { return ids.contains(e.envelopeId); });
            co_return true;
        };
        // The counters are locals captured by reference, so no receipt may still be running when
        // the test function returns.
        relay->onPreKeyBundle = [&bundles, peerBundle](OskelAddress) -> QCoro::Task<std::optional<OskelPreKeyBundle>> {
            ++bundles;
            co_return peerBundle;
        };
        relay->onSend = [&sent](QString, QList<OskelOutboundEnvelope> envelopes,
                                OskelAddress) -> QCoro::Task<std::optional<OskelSendResult>> {
            // Counts requests, not the envelopes within them.
            ++sent;
            OskelSendResult result;
            result.ok = true;
            for (const OskelOutboundEnvelope &envelope : envelopes)
                result.accepted.append(envelope.destination);
            co_return result;
        };
        OskelMailboxSyncService &sync = context().oskelMailboxSyncService();
        sync.setRelay(relay);
        sync.setRegistration(std::make_shared<FixedMailboxRegistration>(local, kMailbox));
        sync.setTiming(OskelMailboxSyncService::Timing::system());

        await(sync.syncOnce(Timestamp::now().addMillis(60000), 1, true));
        await(sync.drainReceipts());
        QVERIFY(mailbox->isEmpty());
        // Twelve receipts for one device, one bundle: a set-up for each receipt would have raised
        // this above 1.
        QCOMPARE(bundles, 1);
        QCOMPARE(sent, kPerPage);

        // The peer writes on under the session its messages came under.
        enqueue(kPerPage);
        await(sync.syncOnce(Timestamp::now().addMillis(60000), 1, true));
        await(sync.drainReceipts());
        QVERIFY(mailbox->isEmpty());
        // 24 messages: "hello" and "hi" went straight through the bridge and are not stored. A
        // second page that failed to decrypt would leave 12.
        QCOMPARE(context().messageStore().messages().size(), 2 * kPerPage);
        QCOMPARE(bundles, 1);
        QCOMPARE(sent, 2 * kPerPage);
    }
};

// Runs on QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TstMailboxReceiptSessions)
#include "tst_mailbox_receipt_sessions.moc"
