#include "core/async/completer.h"
#include "core/bytes.h"
#include "core/security/secure_storage_service.h"
#include "security/secure_store_fixture.h"
#include "state/chat_draft_store.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

// Holds every storage operation at a gate until it is opened, so a test can
// line operations up behind one that is still running.
class GatedSecureStore : public HookedSecureStore
{
public:
    using HookedSecureStore::HookedSecureStore;
    std::optional<Completer<void>> gate;

    void close() { gate.emplace(); }
    void open()
    {
        if (gate)
            gate->complete();
    }

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        co_await waitAtGate();
        co_return co_await HookedSecureStore::read(key);
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        co_await waitAtGate();
        co_await HookedSecureStore::write(key, value);
    }
    QCoro::Task<void> remove(QString key) override
    {
        co_await waitAtGate();
        co_await HookedSecureStore::remove(key);
    }

private:
    QCoro::Task<void> waitAtGate()
    {
        if (gate) {
            SharedFuture<void> future = gate->future();
            co_await future;
        }
    }
};

std::optional<QString> stored(const QString &chatId)
{
    return await(SecureStorageService::read(ChatDraftStore::storageKey(chatId)));
}

QString save(const QString &chatId, const QString &text)
{
    return await(ChatDraftStore::save(chatId, text, ChatDraftStore::generationFor(chatId))) ? QStringLiteral("saved")
                                                                                              : QStringLiteral("refused");
}

} // namespace

class TstDrafts : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_fixture.emplace();
        ChatDraftStore::resetForTests();
    }
    void cleanup()
    {
        ChatDraftStore::resetForTests();
        m_fixture.reset();
    }

    void keyIsDigestOfTrimmedId()
    {
        const QString expected = QStringLiteral("oskel_chat_draft_v1_") + Bytes::sha256Hex("chat-1");
        QCOMPARE(ChatDraftStore::storageKey(QStringLiteral("  chat-1\n")), expected);
        QCOMPARE(save(QStringLiteral(" chat-1 "), QStringLiteral(" hello ")), QStringLiteral("saved"));
        QCOMPARE(await(SecureStorageService::read(expected)), std::optional(QStringLiteral(" hello ")));
        QCOMPARE(await(ChatDraftStore::read(QStringLiteral("chat-1"))), QStringLiteral(" hello "));
    }

    void savingUpdatesStorageAndPreview_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QString>>("storedValue");
        QTest::addColumn<QString>("preview");
        QTest::newRow("text") << "draft" << std::optional(QStringLiteral("draft")) << "draft";
        QTest::newRow("only spaces kept as typed") << "   " << std::optional(QStringLiteral("   ")) << "   ";
        QTest::newRow("empty deletes") << "" << std::optional<QString>() << "";
    }
    void savingUpdatesStorageAndPreview()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QString>, storedValue);
        QFETCH(QString, preview);
        const QString chat = QStringLiteral("c");
        QCOMPARE(save(chat, QStringLiteral("earlier")), QStringLiteral("saved"));
        QCOMPARE(save(chat, text), QStringLiteral("saved"));
        QCOMPARE(stored(chat), storedValue);
        QCOMPARE(ChatDraftStore::previewFor(chat), preview);
        QCOMPARE(ChatDraftStore::previewsNotifier().value().contains(chat), !preview.isEmpty());
    }

    void blankChatIdIsRefused()
    {
        QCOMPARE(save(QStringLiteral("  "), QStringLiteral("x")), QStringLiteral("refused"));
        QCOMPARE(await(ChatDraftStore::read(QStringLiteral(" "))), QString());
    }

    void tokenTakenBeforeRemovalIsStale()
    {
        const QString chat = QStringLiteral("c");
        const QString token = ChatDraftStore::generationFor(chat);
        QCOMPARE(save(chat, QStringLiteral("old")), QStringLiteral("saved"));
        await(ChatDraftStore::removeChat(QStringLiteral(" c ")));
        QVERIFY(ChatDraftStore::generationFor(chat) != token);
        QVERIFY(!await(ChatDraftStore::save(chat, QStringLiteral("late"), token)));
        QCOMPARE(stored(chat), std::optional<QString>());
        QCOMPARE(ChatDraftStore::previewFor(chat), QString());
        // A fresh token writes again.
        QCOMPARE(save(chat, QStringLiteral("new")), QStringLiteral("saved"));
        QCOMPARE(stored(chat), std::optional(QStringLiteral("new")));
    }

    void removalRacingAQueuedSaveLeavesNoDraft()
    {
        auto gated = std::make_shared<GatedSecureStore>(m_fixture->store);
        SecureStorageService::installBackend(gated);
        const QString chat = QStringLiteral("c");
        gated->close();
        auto blocker = ChatDraftStore::read(QStringLiteral("other"));
        auto late = ChatDraftStore::save(chat, QStringLiteral("typed"), ChatDraftStore::generationFor(chat));
        auto removal = ChatDraftStore::removeChat(chat);
        gated->open();
        await(std::move(blocker));
        QVERIFY(!await(std::move(late)));
        await(std::move(removal));
        QCOMPARE(stored(chat), std::optional<QString>());
        QCOMPARE(ChatDraftStore::previewFor(chat), QString());
    }

    void readOverlappingARemovalGivesNothing()
    {
        const QString chat = QStringLiteral("c");
        QCOMPARE(save(chat, QStringLiteral("old")), QStringLiteral("saved"));
        auto gated = std::make_shared<GatedSecureStore>(m_fixture->store);
        SecureStorageService::installBackend(gated);
        gated->close();
        auto reading = ChatDraftStore::read(chat);
        auto removal = ChatDraftStore::removeChat(chat);
        gated->open();
        QCOMPARE(await(std::move(reading)), QString());
        await(std::move(removal));
        QCOMPARE(ChatDraftStore::previewFor(chat), QString());
        QCOMPARE(stored(chat), std::optional<QString>());
    }

    void saveQueuedBeforeSuspensionWritesWithoutPreview()
    {
        auto gated = std::make_shared<GatedSecureStore>(m_fixture->store);
        SecureStorageService::installBackend(gated);
        const QString chat = QStringLiteral("c");
        gated->close();
        auto blocker = ChatDraftStore::read(QStringLiteral("other"));
        auto queued = ChatDraftStore::save(chat, QStringLiteral("queued"), ChatDraftStore::generationFor(chat));
        const QString tokenBefore = ChatDraftStore::generationFor(chat);
        auto suspension = ChatDraftStore::suspendAndDrain();
        QVERIFY(ChatDraftStore::isSuspended());
        gated->open();
        await(std::move(blocker));
        QVERIFY(await(std::move(queued)));
        await(std::move(suspension));
        QCOMPARE(stored(chat), std::optional(QStringLiteral("queued")));
        QCOMPARE(ChatDraftStore::previewFor(chat), QString());
        // Started while suspended: refused.
        QCOMPARE(save(chat, QStringLiteral("after")), QStringLiteral("refused"));
        await(ChatDraftStore::clearIfMatches(chat, QStringLiteral("queued"), ChatDraftStore::generationFor(chat)));
        QCOMPARE(stored(chat), std::optional(QStringLiteral("queued")));
        // Reads and removal still work while suspended, without previews.
        QCOMPARE(await(ChatDraftStore::read(chat)), QStringLiteral("queued"));
        QCOMPARE(ChatDraftStore::previewFor(chat), QString());

        const qint64 revision = ChatDraftStore::dataRevision().value();
        ChatDraftStore::resumeAfterDataMutation();
        QCOMPARE(ChatDraftStore::dataRevision().value(), revision + 1);
        QVERIFY(!await(ChatDraftStore::save(chat, QStringLiteral("stale"), tokenBefore)));
        QCOMPARE(save(chat, QStringLiteral("fresh")), QStringLiteral("saved"));
        QCOMPARE(ChatDraftStore::previewFor(chat), QStringLiteral("fresh"));
    }

    void clearIfMatchesNeedsTheExactText_data()
    {
        QTest::addColumn<QString>("sent");
        QTest::addColumn<std::optional<QString>>("left");
        QTest::newRow("same") << "hello" << std::optional<QString>();
        QTest::newRow("one character differs") << "hellO" << std::optional(QStringLiteral("hello"));
        QTest::newRow("trimmed is not the same") << "hello " << std::optional(QStringLiteral("hello"));
    }
    void clearIfMatchesNeedsTheExactText()
    {
        QFETCH(QString, sent);
        QFETCH(std::optional<QString>, left);
        const QString chat = QStringLiteral("c");
        QCOMPARE(save(chat, QStringLiteral("hello")), QStringLiteral("saved"));
        await(ChatDraftStore::clearIfMatches(chat, sent, ChatDraftStore::generationFor(chat)));
        QCOMPARE(stored(chat), left);
        QCOMPARE(ChatDraftStore::previewFor(chat), left.value_or(QString()));
    }

    void loadPreviewsReadsEachChatOnce()
    {
        await(SecureStorageService::write(ChatDraftStore::storageKey(QStringLiteral("a")), QStringLiteral("draft a")));
        await(SecureStorageService::write(ChatDraftStore::storageKey(QStringLiteral("b")), QStringLiteral("draft b")));
        auto hooked = installHooked(*m_fixture);
        int reads = 0;
        hooked->onRead = [&reads](const QString &, std::optional<QString> &) { ++reads; };
        int notifications = 0;
        const int listener = ChatDraftStore::previewsNotifier().addListener([&notifications] { ++notifications; });
        await(ChatDraftStore::loadPreviews({QStringLiteral("a"), QStringLiteral(" a "), QStringLiteral(""),
                                            QStringLiteral("b"), QStringLiteral("none"), QStringLiteral("a")}));
        await(ChatDraftStore::loadPreviews({QStringLiteral("a"), QStringLiteral("b")}));
        ChatDraftStore::previewsNotifier().removeListener(listener);
        QCOMPARE(reads, 3);
        QCOMPARE(notifications, 2);
        const QMap<QString, QString> expected{{QStringLiteral("a"), QStringLiteral("draft a")},
                                              {QStringLiteral("b"), QStringLiteral("draft b")}};
        QCOMPARE(ChatDraftStore::previewsNotifier().value(), expected);
    }

    void failuresOfSaveAreFalseOthersReachTheCaller()
    {
        auto hooked = installHooked(*m_fixture);
        hooked->onWrite = [](const QString &, const QString &) -> bool { throw StateError(QStringLiteral("disk full")); };
        hooked->onRead = [](const QString &, std::optional<QString> &) { throw StateError(QStringLiteral("unreadable")); };
        QCOMPARE(save(QStringLiteral("c"), QStringLiteral("x")), QStringLiteral("refused"));
        QVERIFY_THROWS_EXCEPTION(StateError, await(ChatDraftStore::read(QStringLiteral("c"))));
        // A failed step does not block the queue.
        hooked->onWrite = nullptr;
        QCOMPARE(save(QStringLiteral("c"), QStringLiteral("x")), QStringLiteral("saved"));
    }

    void blankRemovalInvalidatesTheEmptyId()
    {
        const QString token = ChatDraftStore::generationFor(QString());
        await(SecureStorageService::write(ChatDraftStore::storageKey(QString()), QStringLiteral("x")));
        await(ChatDraftStore::removeChat(QStringLiteral("  ")));
        QVERIFY(ChatDraftStore::generationFor(QString()) != token);
        QCOMPARE(stored(QString()), std::optional<QString>());
    }

private:
    std::optional<SecureStoreFixture> m_fixture;
};

QTEST_GUILESS_MAIN(TstDrafts)
#include "tst_drafts.moc"
