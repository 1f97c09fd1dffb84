#include "core/errors.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/security/replay_protection_store.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "core/oskel/envelope_test_fakes.h"
#include "support/mailbox_fakes.h"
#include "support/secure_store_fixture.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/message_store.h"
#include "state/conversation_refresh_service.h"
#include "state/notification_delivery_journal.h"
#include "support/gated_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

// A mailbox page is committed as a group: the envelopes' changes are made
// in memory, each store the page touched is saved once, and only then are
// the envelopes marked in the journal and acknowledged.
namespace {

const QString kMailbox = QStringLiteral("mailbox-1");
const OskelAddress kMe{QStringLiteral("me"), 1};
const OskelAddress kPeer{QStringLiteral("peer"), 4};
const QString kChat = QStringLiteral("direct:peer");

// Counts writes by key and refuses those of one key while told to; tells
// the test of every read and change before it happens.
class FailingPreferencesStore : public GatedPreferencesStore
{
public:
    QString failing;
    std::function<void()> beforeOperation;
    // The member names of each batch of changes made as one write.
    QList<QStringList> batches;

    QCoro::Task<bool> applyChanges(QList<PreferenceChange> changes) override
    {
        QStringList names;
        for (const PreferenceChange &change : std::as_const(changes))
            names.append(change.memberName);
        batches.append(names);
        return GatedPreferencesStore::applyChanges(std::move(changes));
    }

    QCoro::Task<std::map<QString, PreferenceValue>> getAll() override
    {
        if (beforeOperation)
            beforeOperation();
        co_return co_await GatedPreferencesStore::getAll();
    }
    QCoro::Task<bool> setValue(QString name, PreferenceValue value) override
    {
        if (beforeOperation)
            beforeOperation();
        if (!failing.isEmpty() && name == Preferences::keyPrefix() + failing) {
            ++writes;
            ++writesByName[name];
            co_return false;
        }
        co_return co_await GatedPreferencesStore::setValue(std::move(name), std::move(value));
    }
    QCoro::Task<bool> remove(QString name) override
    {
        if (beforeOperation)
            beforeOperation();
        co_return co_await GatedPreferencesStore::remove(std::move(name));
    }
};

OskelInboundEnvelope envelopeAt(int index)
{
    OskelInboundEnvelope e;
    e.envelopeId = QStringLiteral("env-%1").arg(index);
    e.source = kPeer;
    // Not a type a message request stages: admission answers `normal`.
    e.ciphertext = OskelCiphertext{QStringLiteral("1"), QStringLiteral("AAAA")};
    e.serverTimestampMs = 1700000000000 + index;
    return e;
}

RelayMessage messageFor(const OskelInboundEnvelope &envelope)
{
    const int index = envelope.envelopeId.mid(4).toInt();
    RelayMessage message = textMessage(kChat, kPeer.userId, QStringLiteral("message %1").arg(index));
    message.messageId = QStringLiteral("m-%1").arg(index);
    message.createdAt = Timestamp::fromMillis(1700000000000 + index * 1000, true);
    return message;
}

} // namespace

class TstMailboxGroupCommit : public QObject
{
    Q_OBJECT

    // Nothing of a run reaches the user's folders (nor another test's).
    std::unique_ptr<TestSupport::TempHome> m_home;
    std::shared_ptr<FailingPreferencesStore> m_prefs;
    std::optional<SecureStoreFixture> m_secure;
    QList<OskelInboundEnvelope> m_page;
    // Every acknowledgement request, and the store writes made before it.
    QList<QStringList> m_acks;
    QList<std::map<QString, int>> m_writesAtAck;
    int m_decoded = 0;
    // When set, every message carries this payload instead of a text.
    std::optional<RelayPayload> m_payload;
    // When set, every message carries this id.
    QString m_repeatMessageId;
    // Decoding the envelope of this index first starts a reload of the
    // conversation stores, as the window's return to the foreground does.
    int m_reloadAt = -1;
    // At each acknowledgement, the acknowledged messages that memory did not
    // hold as saved.
    QStringList m_ackedUnsaved;
    // The relay as a mailbox: an acknowledged envelope is not handed out
    // again.
    bool m_mailbox = false;
    QSet<QString> m_acknowledged;
    // Every storage operation and relay or engine call of a pass is a step;
    // at step `m_stepAt` the pass is cut there (the step fails as a
    // cancelled one does), or the conversation stores start a reload.
    enum class AtStep { cut, reload };
    AtStep m_atStep = AtStep::cut;
    int m_stepAt = -1;
    int m_steps = 0;

    void step()
    {
        if (++m_steps != m_stepAt)
            return;
        if (m_atStep == AtStep::cut)
            throw CancelledError();
        Async::startLogged(context().conversationRefreshService().refreshFromDisk(), QStringLiteral("Test"),
                           QStringLiteral("reload"));
    }

    AppContext &context() { return TestSupport::context(); }
    OskelMailboxSyncService &sync() { return context().oskelMailboxSyncService(); }

    int writesOf(const QString &key) const { return m_prefs->writesOf(key); }

    OskelMailboxSyncResult runPass()
    {
        return await(sync().syncOnce(Timestamp::now().addMillis(20000), 1, true));
    }

    // The relay, the engine and the steps of the test.
    void installFakes()
    {
        m_prefs->beforeOperation = [this] { step(); };

        auto relay = std::make_shared<ScriptedMailboxRelay>();
        relay->onFetch = [this](QString, int) -> QCoro::Task<OskelMailboxFetch> {
            step();
            OskelMailboxFetch fetch;
            for (const OskelInboundEnvelope &e : std::as_const(m_page)) {
                if (!m_mailbox || !m_acknowledged.contains(e.envelopeId))
                    fetch.envelopes.append(e);
            }
            co_return fetch;
        };
        relay->onAcknowledge = [this](QString, QStringList ids) -> QCoro::Task<bool> {
            step();
            m_acknowledged.unite(QSet<QString>(ids.cbegin(), ids.cend()));
            m_acks.append(ids);
            m_writesAtAck.append(m_prefs->writesByName);
            const MessageStore &messages = context().messageStore();
            for (const QString &id : std::as_const(ids)) {
                if (!messages.getMessageById(id) || messages.hasUnsavedChanges())
                    m_ackedUnsaved.append(id);
            }
            co_return true;
        };
        sync().setRelay(relay);
        sync().setRegistration(std::make_shared<FixedMailboxRegistration>(kMe, kMailbox));
        sync().setTiming(OskelMailboxSyncService::Timing::system());
        sync().setDecoding(std::make_shared<ScriptedEnvelopeDecoding>(
            [this](OskelInboundEnvelope envelope, OskelAddress, QString) -> QCoro::Task<OskelDeliveryDecodeResult> {
                step();
                ++m_decoded;
                if (envelope.envelopeId == QStringLiteral("env-%1").arg(m_reloadAt))
                    Async::startLogged(context().conversationRefreshService().refreshFromDisk(),
                                       QStringLiteral("Test"), QStringLiteral("reload"));
                RelayMessage message = messageFor(envelope);
                if (m_payload)
                    message.payload = *m_payload;
                if (!m_repeatMessageId.isEmpty())
                    message.messageId = m_repeatMessageId;
                co_return OskelDeliveryDecodeResult{message, false};
            }));
    }

private slots:
    void init()
    {
        m_home = std::make_unique<TestSupport::TempHome>();
        m_secure.emplace();
        m_prefs = std::make_shared<FailingPreferencesStore>();
        TestSupport::installPreferences(m_prefs);
        TestSupport::resetContext();
        await(context().preferences().reload());
        await(context().identityStore().init());
        await(context().chatStore().init());
        await(context().chatUnreadStore().init());
        await(context().messageStore().init());
        m_page.clear();
        m_acks.clear();
        m_writesAtAck.clear();
        m_decoded = 0;
        m_repeatMessageId.clear();
        m_payload.reset();
        m_reloadAt = -1;
        m_ackedUnsaved.clear();
        m_mailbox = false;
        m_acknowledged.clear();
        m_stepAt = -1;
        m_steps = 0;
        installFakes();
    }
    void cleanup()
    {
        TestSupport::resetContext();
        TestSupport::uninstallPreferences();
        m_prefs.reset();
        m_secure.reset();
        m_home.reset();
    }

    // A page of N new messages writes the history, the replay guard and the
    // unread counts once each, and acknowledges all N in one request after
    // those writes.
    void pageSharesOneSavePerStore_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("one envelope") << 1;
        QTest::newRow("a few") << 7;
        QTest::newRow("a full page") << OskelMailboxSyncService::kPageLimit;
    }
    void pageSharesOneSavePerStore()
    {
        QFETCH(int, count);
        for (int i = 0; i < count; ++i)
            m_page.append(envelopeAt(i));
        const QString history = QStringLiteral("am_messages_v1");
        const QString replay = ReplayProtectionStore::preferenceKey();
        const QString unread = ChatUnreadStore::preferenceKey();
        const int historyBefore = writesOf(history);
        const int replayBefore = writesOf(replay);
        const int unreadBefore = writesOf(unread);
        const qsizetype batchesBefore = m_prefs->batches.size();

        const OskelMailboxSyncResult result = runPass();
        QVERIFY(result.completed);
        QCOMPARE(result.envelopesSeen, count);
        QCOMPARE(writesOf(history) - historyBefore, 1);
        QCOMPARE(writesOf(replay) - replayBefore, 1);
        QCOMPARE(writesOf(unread) - unreadBefore, 1);
        // The three saves are one write of the preferences file.
        QCOMPARE(m_prefs->batches.size() - batchesBefore, 1);
        for (const QString &key : {history, replay, unread})
            QVERIFY2(m_prefs->batches.last().contains(Preferences::keyPrefix() + key), qPrintable(key));

        QCOMPARE(m_acks.size(), 1);
        QStringList ids;
        for (const OskelInboundEnvelope &e : std::as_const(m_page))
            ids << e.envelopeId;
        QCOMPARE(m_acks.first(), ids);
        // Each store was written before the acknowledgement went out.
        const std::map<QString, int> &atAck = m_writesAtAck.first();
        for (const QString &key : {history, replay, unread}) {
            const auto it = atAck.find(Preferences::keyPrefix() + key);
            QVERIFY2(it != atAck.end() && it->second >= 1, qPrintable(key));
        }

        QCOMPARE(context().messageStore().getMessagesForChat(kChat).size(), count);
        QCOMPARE(context().chatUnreadStore().unreadForChat(NormalizedId(kChat)), qint64(count));
        QVERIFY(!context().messageStore().hasUnsavedChanges());
        QVERIFY(!context().chatUnreadStore().hasUnsavedChanges());
        for (const QString &id : std::as_const(ids)) {
            const auto entry = await(context().notificationDeliveryJournal().find(id, kMailbox));
            QVERIFY(entry);
            QVERIFY(entry->notificationCommitted);
            QVERIFY(entry->acknowledged);
        }
    }

    // A save that fails fails the whole page: nothing is marked or
    // acknowledged (so no receipt either). The next pass takes the page
    // again and stores each message once, counted once.
    void failedSaveAcknowledgesNothing_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::newRow("history") << QStringLiteral("am_messages_v1");
        QTest::newRow("replay guard") << ReplayProtectionStore::preferenceKey();
        QTest::newRow("unread counts") << ChatUnreadStore::preferenceKey();
    }
    void failedSaveAcknowledgesNothing()
    {
        QFETCH(QString, failing);
        constexpr int kCount = 5;
        for (int i = 0; i < kCount; ++i)
            m_page.append(envelopeAt(i));

        m_prefs->failing = failing;
        bool failed = false;
        try {
            runPass();
        } catch (const OskelError &) {
            failed = true;
        }
        QVERIFY(failed);
        QVERIFY(m_acks.isEmpty());
        for (const OskelInboundEnvelope &e : std::as_const(m_page)) {
            const auto entry = await(context().notificationDeliveryJournal().find(e.envelopeId, kMailbox));
            QVERIFY(!entry || (!entry->stored && !entry->unreadCommitted && !entry->notificationCommitted));
        }
        QVERIFY(await(context().notificationDeliveryJournal().pendingAckIds(kMailbox)).isEmpty());

        m_prefs->failing.clear();
        const OskelMailboxSyncResult result = runPass();
        QVERIFY(result.completed);
        QCOMPARE(m_acks.size(), 1);
        QCOMPARE(m_acks.first().size(), kCount);
        QCOMPARE(context().messageStore().getMessagesForChat(kChat).size(), kCount);
        QCOMPARE(context().chatUnreadStore().unreadForChat(NormalizedId(kChat)), qint64(kCount));
        QVERIFY(!context().messageStore().hasUnsavedChanges());
        QVERIFY(!context().chatUnreadStore().hasUnsavedChanges());

        // What memory holds is what storage holds: a fresh load finds every
        // message and the counts.
        await(context().messageStore().reloadFromDisk());
        await(context().chatUnreadStore().reloadFromDisk());
        QCOMPARE(context().messageStore().getMessagesForChat(kChat).size(), kCount);
        QCOMPARE(context().chatUnreadStore().unreadForChat(NormalizedId(kChat)), qint64(kCount));

        // The page again, as after a lost acknowledgement: nothing new.
        const int decodedBefore = m_decoded;
        runPass();
        QCOMPARE(m_decoded, decodedBefore);
        QCOMPARE(context().messageStore().getMessagesForChat(kChat).size(), kCount);
        QCOMPARE(context().chatUnreadStore().unreadForChat(NormalizedId(kChat)), qint64(kCount));
    }

    // The conversation stores reload from storage while a page is under
    // way (the window comes back to the foreground): the page's messages,
    // in memory only until the page's save, are kept, saved and only then
    // acknowledged.
    void reloadDuringThePageKeepsItsMessages_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("reloadAt");
        QTest::newRow("at the second envelope") << 5 << 1;
        QTest::newRow("at the last envelope") << 5 << 4;
        QTest::newRow("half-way through a full page") << OskelMailboxSyncService::kPageLimit << 25;
    }
    void reloadDuringThePageKeepsItsMessages()
    {
        QFETCH(int, count);
        QFETCH(int, reloadAt);
        for (int i = 0; i < count; ++i)
            m_page.append(envelopeAt(i));
        m_reloadAt = reloadAt;

        QVERIFY(runPass().completed);
        QCOMPARE(m_acks.size(), 1);
        QCOMPARE(m_acks.first().size(), count);
        QCOMPARE(m_ackedUnsaved, QStringList());
        QCOMPARE(context().messageStore().getMessagesForChat(kChat).size(), count);
        await(context().conversationRefreshService().refreshFromDisk());
        await(context().messageStore().reloadFromDisk());
        QCOMPARE(context().messageStore().getMessagesForChat(kChat).size(), count);
        QCOMPARE(context().chatUnreadStore().unreadForChat(NormalizedId(kChat)), qint64(count));

        // A fresh start finds them all in storage.
        TestSupport::resetContext();
        await(context().messageStore().init());
        QCOMPARE(context().messageStore().getMessagesForChat(kChat).size(), count);
    }

    // A pass cut short at any one of its steps (the window closes, the
    // pass is cancelled), or with the conversation stores reloading from
    // that step on: whatever was acknowledged was stored by then, and after
    // a fresh start the next passes store every message exactly once.
    void passCutOrReloadedAtAnyStep_data()
    {
        QTest::addColumn<bool>("reload");
        QTest::newRow("cut") << false;
        QTest::newRow("reload") << true;
    }
    void passCutOrReloadedAtAnyStep()
    {
        QFETCH(bool, reload);
        constexpr int kCount = 3;
        for (int at = 1;; ++at) {
            QVERIFY(at < 5000);
            // A fresh profile and mailbox for each step.
            cleanup();
            init();
            for (int i = 0; i < kCount; ++i)
                m_page.append(envelopeAt(i));
            m_mailbox = true;
            m_atStep = reload ? AtStep::reload : AtStep::cut;
            m_stepAt = at;
            bool cut = false;
            try {
                runPass();
            } catch (const CancelledError &) {
                cut = true;
            }
            const bool reached = m_steps >= at;
            m_stepAt = -1;
            QVERIFY2(!cut || !reload, qPrintable(QStringLiteral("step %1").arg(at)));

            // A fresh start over what storage holds, then passes until the
            // mailbox is empty.
            TestSupport::resetContext();
            await(context().identityStore().init());
            await(context().chatStore().init());
            await(context().chatUnreadStore().init());
            await(context().messageStore().init());
            installFakes();
            for (int pass = 0; pass < 3 && m_acknowledged.size() < kCount; ++pass)
                runPass();

            const QString where = QStringLiteral("step %1").arg(at);
            QVERIFY2(m_ackedUnsaved.isEmpty(), qPrintable(where + QStringLiteral(": ") + m_ackedUnsaved.join(',')));
            QCOMPARE(m_acknowledged.size(), kCount);
            QStringList bodies;
            for (const ChatMessagePtr &m : context().messageStore().getMessagesForChat(kChat))
                bodies.append(m->body());
            QVERIFY2(bodies == (QStringList{"message 0", "message 1", "message 2"}),
                     qPrintable(where + QStringLiteral(": ") + bodies.join(',')));
            // Never counted twice. (A start after a cut between the history's
            // save and the unread counts' finds no record of the delivery
            // steps and leaves the stored message uncounted.)
            QVERIFY2(context().chatUnreadStore().unreadForChat(NormalizedId(kChat)) <= kCount, qPrintable(where));
            QVERIFY(await(context().notificationDeliveryJournal().pendingAckIds(kMailbox)).isEmpty());
            if (!reached)
                break;
        }
    }

    // Two envelopes on one page carrying the same message id from the same
    // sender with different bodies: what the replay guard will remember for
    // the page counts before the page is saved, so the second is not stored
    // (both are acknowledged, the guard written once).
    void repeatOnOnePageIsCaughtBeforeTheSave()
    {
        m_page << envelopeAt(1) << envelopeAt(2);
        m_repeatMessageId = QStringLiteral("m-same");
        const int replayBefore = writesOf(ReplayProtectionStore::preferenceKey());
        QCOMPARE(runPass().envelopesSeen, 2);
        QCOMPARE(context().messageStore().getMessagesForChat(kChat).size(), 1);
        QCOMPARE(context().chatUnreadStore().unreadForChat(NormalizedId(kChat)), qint64(1));
        QCOMPARE(m_acks, QList<QStringList>{(QStringList{QStringLiteral("env-1"), QStringLiteral("env-2")})});
        QCOMPARE(writesOf(ReplayProtectionStore::preferenceKey()) - replayBefore, 1);
    }

    // A page writes the stores its messages changed and no other, in one
    // write: the history only for what it stores or marks, the unread counts
    // only for what it stores, the replay guard for whatever it took.
    void pageWritesOnlyTheStoresItChanged_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("history");
        QTest::addColumn<bool>("replay");
        QTest::addColumn<bool>("unread");
        QTest::newRow("text") << QStringLiteral("text") << true << true << true;
        QTest::newRow("reaction") << QStringLiteral("reaction") << true << true << false;
        QTest::newRow("profile photo request") << QStringLiteral("profile") << false << true << false;
        QTest::newRow("typing") << QStringLiteral("typing") << false << false << false;
    }
    void pageWritesOnlyTheStoresItChanged()
    {
        QFETCH(QString, kind);
        QFETCH(bool, history);
        QFETCH(bool, replay);
        QFETCH(bool, unread);
        // The message the reaction is for, stored by an earlier page.
        m_page << envelopeAt(0);
        QVERIFY(runPass().completed);
        QCOMPARE(context().messageStore().getMessagesForChat(kChat).size(), 1);
        const ChatMessagePtr target = context().messageStore().getMessagesForChat(kChat).first();
        if (kind == QLatin1String("reaction"))
            m_payload = RelayReactionPayload{target->protocolMessageId().value_or(target->id()), QStringLiteral("👍"),
                                             ReactionAction::Add};
        else if (kind == QLatin1String("profile"))
            m_payload = RelayProfilePhotoRequestPayload{};
        else if (kind == QLatin1String("typing"))
            m_payload = RelayTypingPayload{true};

        m_page = {envelopeAt(1)};
        const QString historyKey = Preferences::keyPrefix() + QStringLiteral("am_messages_v1");
        const QString replayKey = Preferences::keyPrefix() + ReplayProtectionStore::preferenceKey();
        const QString unreadKey = Preferences::keyPrefix() + ChatUnreadStore::preferenceKey();
        const qsizetype batchesBefore = m_prefs->batches.size();
        QVERIFY(runPass().completed);
        QCOMPARE(m_acks.last(), QStringList{QStringLiteral("env-1")});
        const bool anyWrite = history || replay || unread;
        QCOMPARE(m_prefs->batches.size() - batchesBefore, anyWrite ? 1 : 0);
        const QStringList written = anyWrite ? m_prefs->batches.last() : QStringList();
        QCOMPARE(written.contains(historyKey), history);
        QCOMPARE(written.contains(replayKey), replay);
        QCOMPARE(written.contains(unreadKey), unread);
        QVERIFY(!context().messageStore().hasUnsavedChanges());
        QVERIFY(!context().chatUnreadStore().hasUnsavedChanges());
    }
};

QTEST_GUILESS_MAIN(TstMailboxGroupCommit)
#include "tst_mailbox_group_commit.moc"
