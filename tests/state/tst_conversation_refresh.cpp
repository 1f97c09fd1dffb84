/*
 * Checks that overlapping requests to reread chats, messages and unread counts share one run, that
 * its failure reaches those waiting for it, and that suspending waits for it to end. The first
 * three tests swap the reloads for fakes that log their names and stop at a gate, so a second call
 * can be made while the first is still running. The last test puts the real stores on a
 * preferences store that counts reads and can hold them back.
 */
#include "core/errors.h"
#include "main/app_context.h"
#include "support/secure_store_fixture.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/conversation_refresh_service.h"
#include "state/message_store.h"
#include "support/gated_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;
using TestSupport::failureOf;

namespace {

ConversationRefreshService &refreshService()
{
    return TestSupport::context().conversationRefreshService();
}

ChatUnreadStore &unreadStore()
{
    return TestSupport::context().chatUnreadStore();
}

MessageStore &messageStore()
{
    return TestSupport::context().messageStore();
}

ChatStore &chatStore()
{
    return TestSupport::context().chatStore();
}

// A gate that a fake reload or a slow disk waits at until the test opens it.
class Gate
{
public:
    // A closed gate is a completer that has not completed yet. Without one, pass() returns without
    // waiting.
    void close() { m_completer.emplace(); }
    // Needs a close() before it, since the optional is dereferenced unchecked. The member is
    // cleared before completing, so that a reload which resumes at once and leads to the next one
    // finds the gate open.
    void open()
    {
        Completer<void> completer = *m_completer;
        m_completer.reset();
        completer.complete();
    }
    QCoro::Task<void> pass() const
    {
        if (!m_completer)
            co_return;
        // The future is a local in the coroutine frame, so the wait does not depend on
        // m_completer, which open() clears.
        SharedFuture<void> opened = m_completer->future();
        co_await opened;
    }

private:
    std::optional<Completer<void>> m_completer;
};

// Stands for the three stores: each reload logs its name, may wait at the
// gate and may fail.
struct FakeStores
{
    QStringList log;
    Gate gate;
    QString failing;

    QList<ConversationRefreshService::Reload> reloads()
    {
        QList<ConversationRefreshService::Reload> out;
        for (const QString &name : {QStringLiteral("chats"), QStringLiteral("messages"), QStringLiteral("unread")})
            out << [this, name]() { return reload(this, name); };
        return out;
    }
    // Static, with everything passed as parameters: a coroutine copies those into its frame,
    // whereas lambda captures last only as long as the lambda object.
    static QCoro::Task<void> reload(FakeStores *self, QString name)
    {
        self->log << name;
        co_await self->gate.pass();
        if (name == self->failing)
            throw StateError(QStringLiteral("Could not read ") + name);
    }
};

} // namespace

class TstConversationRefresh : public QObject
{
    Q_OBJECT

    FakeStores m_fakes;

private slots:
    void init()
    {
        m_fakes = {};
        TestSupport::resetContext();
        // Set after the reset, because the fakes belong on the service of the new context. They
        // point to m_fakes, a member, so the address stays valid for the test.
        refreshService().setReloadsForTests(m_fakes.reloads());
    }
    void cleanup()
    {
        // Pending continuations get to run while the context still exists.
        TestSupport::drainEvents();
        TestSupport::resetContext();
    }

    void concurrentRefreshesShareOne()
    {
        m_fakes.gate.close();
        auto first = refreshService().refreshFromDisk();
        auto second = refreshService().refreshFromDisk();
        // The first call runs up to the gate before it returns. The second joins it, so "chats" is
        // logged once.
        QCOMPARE(m_fakes.log, QStringList{QStringLiteral("chats")});
        m_fakes.gate.open();
        await(std::move(second));
        await(std::move(first));
        QCOMPARE(m_fakes.log, (QStringList{QStringLiteral("chats"), QStringLiteral("messages"), QStringLiteral("unread")}));

        // Once it has ended, the next call starts a new refresh.
        await(refreshService().refreshFromDisk());
        QCOMPARE(m_fakes.log.size(), 6);
    }

    void failureReachesEveryWaiter()
    {
        m_fakes.failing = QStringLiteral("messages");
        m_fakes.gate.close();
        auto first = refreshService().refreshFromDisk();
        auto second = refreshService().refreshFromDisk();
        m_fakes.gate.open();
        const QString failure = QStringLiteral("Bad state: Could not read messages");
        QCOMPARE(failureOf(std::move(first)), failure);
        QCOMPARE(failureOf(std::move(second)), failure);
        // The reloads run one after another and a failure ends the run, so "unread" is not
        // reached.
        QCOMPARE(m_fakes.log, (QStringList{QStringLiteral("chats"), QStringLiteral("messages")}));

        m_fakes.failing.clear();
        await(refreshService().refreshFromDisk());
        // Two entries from the failed run and three from the full one that follows: the failure is
        // not remembered.
        QCOMPARE(m_fakes.log.size(), 5);
    }

    void suspendWaitsForTheRunningRefresh()
    {
        m_fakes.failing = QStringLiteral("unread");
        m_fakes.gate.close();
        auto running = refreshService().refreshFromDisk();
        auto drained = refreshService().suspendAndDrain();
        QVERIFY(refreshService().isSuspended());
        // While suspended a refresh does nothing, also while one still drains.
        await(refreshService().refreshFromDisk());
        // Only "chats" has been logged. The call made while suspended returned at once instead of
        // joining the run held at the gate.
        QCOMPARE(m_fakes.log.size(), 1);
        m_fakes.gate.open();
        // Draining passes on the failure of the run it waited for, and the service stays suspended
        // after it.
        QCOMPARE(failureOf(std::move(drained)), QStringLiteral("Bad state: Could not read unread"));
        QVERIFY(!failureOf(std::move(running)).isEmpty());
        await(refreshService().refreshFromDisk());
        // "unread" comes last, so the failed run logged all three names and the suspended call
        // added none.
        QCOMPARE(m_fakes.log.size(), 3);

        m_fakes.failing.clear();
        refreshService().resumeRefreshes();
        QVERIFY(!refreshService().isSuspended());
        await(refreshService().refreshFromDisk());
        QCOMPARE(m_fakes.log.size(), 6);
    }

    void concurrentRefreshesReadTheDiskOnce()
    {
        // An empty list puts the real reloads back in place of the fakes.
        refreshService().setReloadsForTests({});
        SecureStoreFixture secure;
        auto disk = std::make_shared<GatedPreferencesStore>();
        TestSupport::installPreferences(disk);
        await(TestSupport::context().preferences().reload());
        TestSupport::resetContext();
        await(chatStore().init());
        await(messageStore().init());
        await(unreadStore().init());
        const ChatThreadPtr chat = await(chatStore().createChat(QStringLiteral("Team")));

        int reads = disk->reads;
        await(refreshService().refreshFromDisk());
        // Measured instead of written as a fixed number, so the comparison does not depend on how
        // many reads one refresh takes.
        const int readsOfOne = disk->reads - reads;
        QVERIFY(readsOfOne > 0);

        // Put straight into the backing values, behind the stores, so only a reread can bring the
        // count of 3 into the unread store.
        disk->values[Preferences::keyPrefix() + ChatUnreadStore::preferenceKey()] =
            QStringLiteral("{\"") + chat->id() + QStringLiteral("\":3}");
        reads = disk->reads;
        disk->holdReads();
        auto first = refreshService().refreshFromDisk();
        auto second = refreshService().refreshFromDisk();
        disk->release();
        await(std::move(first));
        await(std::move(second));
        QCOMPARE(disk->reads - reads, readsOfOne);
        QCOMPARE(unreadStore().unreadForChat(NormalizedId(chat->id())), qint64(3));
        QCOMPARE(chatStore().chats().size(), 1);
        QVERIFY(chatStore().loadedCleanly());
        QVERIFY(messageStore().loadedCleanly());

        // The secure fixture and the disk are locals of this test, so the context is reset here,
        // before they go, and not left to cleanup().
        TestSupport::resetContext();
        TestSupport::uninstallPreferences();
    }
};

QTEST_GUILESS_MAIN(TstConversationRefresh)
#include "tst_conversation_refresh.moc"
