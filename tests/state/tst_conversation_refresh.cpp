#include "core/errors.h"
#include "security/secure_store_fixture.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/conversation_refresh_service.h"
#include "state/message_store.h"
#include "support/gated_preferences_store.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;
using TestSupport::failureOf;

namespace {

// A gate that a fake reload or a slow disk waits at until the test opens it.
class Gate
{
public:
    void close() { m_completer.emplace(); }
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
        ConversationRefreshService::resetForTests();
        ConversationRefreshService::setReloadsForTests(m_fakes.reloads());
    }
    void cleanup()
    {
        TestSupport::drainEvents();
        ConversationRefreshService::resetForTests();
    }

    void concurrentRefreshesShareOne()
    {
        m_fakes.gate.close();
        auto first = ConversationRefreshService::refreshFromDisk();
        auto second = ConversationRefreshService::refreshFromDisk();
        QCOMPARE(m_fakes.log, QStringList{QStringLiteral("chats")});
        m_fakes.gate.open();
        await(std::move(second));
        await(std::move(first));
        QCOMPARE(m_fakes.log, (QStringList{QStringLiteral("chats"), QStringLiteral("messages"), QStringLiteral("unread")}));

        // Once it has ended, the next call starts a new refresh.
        await(ConversationRefreshService::refreshFromDisk());
        QCOMPARE(m_fakes.log.size(), 6);
    }

    void failureReachesEveryWaiter()
    {
        m_fakes.failing = QStringLiteral("messages");
        m_fakes.gate.close();
        auto first = ConversationRefreshService::refreshFromDisk();
        auto second = ConversationRefreshService::refreshFromDisk();
        m_fakes.gate.open();
        const QString failure = QStringLiteral("Bad state: Could not read messages");
        QCOMPARE(failureOf(std::move(first)), failure);
        QCOMPARE(failureOf(std::move(second)), failure);
        QCOMPARE(m_fakes.log, (QStringList{QStringLiteral("chats"), QStringLiteral("messages")}));

        m_fakes.failing.clear();
        await(ConversationRefreshService::refreshFromDisk());
        QCOMPARE(m_fakes.log.size(), 5);
    }

    void suspendWaitsForTheRunningRefresh()
    {
        m_fakes.failing = QStringLiteral("unread");
        m_fakes.gate.close();
        auto running = ConversationRefreshService::refreshFromDisk();
        auto drained = ConversationRefreshService::suspendAndDrain();
        QVERIFY(ConversationRefreshService::isSuspended());
        // While suspended a refresh does nothing, also while one still drains.
        await(ConversationRefreshService::refreshFromDisk());
        QCOMPARE(m_fakes.log.size(), 1);
        m_fakes.gate.open();
        QCOMPARE(failureOf(std::move(drained)), QStringLiteral("Bad state: Could not read unread"));
        QVERIFY(!failureOf(std::move(running)).isEmpty());
        await(ConversationRefreshService::refreshFromDisk());
        QCOMPARE(m_fakes.log.size(), 3);

        m_fakes.failing.clear();
        ConversationRefreshService::resumeRefreshes();
        QVERIFY(!ConversationRefreshService::isSuspended());
        await(ConversationRefreshService::refreshFromDisk());
        QCOMPARE(m_fakes.log.size(), 6);
    }

    void concurrentRefreshesReadTheDiskOnce()
    {
        ConversationRefreshService::setReloadsForTests({});
        SecureStoreFixture secure;
        auto disk = std::make_shared<GatedPreferencesStore>();
        Preferences::install(disk);
        await(Preferences::instance().reload());
        ChatStore::resetForTests();
        MessageStore::resetForTests();
        ChatUnreadStore::resetForTests();
        await(ChatStore::init());
        await(MessageStore::init());
        await(ChatUnreadStore::init());
        const ChatThreadPtr chat = await(ChatStore::createChat(QStringLiteral("Team")));

        int reads = disk->reads;
        await(ConversationRefreshService::refreshFromDisk());
        const int readsOfOne = disk->reads - reads;
        QVERIFY(readsOfOne > 0);

        disk->values[Preferences::keyPrefix() + ChatUnreadStore::preferenceKey()] =
            QStringLiteral("{\"") + chat->id() + QStringLiteral("\":3}");
        reads = disk->reads;
        disk->holdReads();
        auto first = ConversationRefreshService::refreshFromDisk();
        auto second = ConversationRefreshService::refreshFromDisk();
        disk->release();
        await(std::move(first));
        await(std::move(second));
        QCOMPARE(disk->reads - reads, readsOfOne);
        QCOMPARE(ChatUnreadStore::unreadForChat(chat->id()), qint64(3));
        QCOMPARE(ChatStore::chats().size(), 1);
        QVERIFY(ChatStore::loadedCleanly());
        QVERIFY(MessageStore::loadedCleanly());

        ChatStore::resetForTests();
        MessageStore::resetForTests();
        ChatUnreadStore::resetForTests();
        Preferences::uninstallForTests();
    }
};

QTEST_GUILESS_MAIN(TstConversationRefresh)
#include "tst_conversation_refresh.moc"
