/*
 * Exercises the unsent text kept for each chat in secure storage, with previews held in memory. A
 * save carries a token from generationFor(); removing the chat or resuming after a suspension
 * makes earlier tokens stale, so a late save cannot bring old text back. Operations wait their
 * turn in a queue. A gated secure store holds the first one, so that a test can line up others
 * behind it and decide when they proceed.
 */
#include "core/async/completer.h"
#include "core/bytes.h"
#include "core/security/secure_storage_service.h"
#include "main/app_context.h"
#include "support/secure_store_fixture.h"
#include "state/chat_draft_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

ChatDraftStore &drafts()
{
    return TestSupport::context().chatDraftStore();
}

// Holds every storage operation at a gate until it is opened, so a test can
// line operations up behind one that is still running.
class GatedSecureStore : public HookedSecureStore
{
public:
    using HookedSecureStore::HookedSecureStore;
    // Empty until the first close(). After open() the completed one stays in place, so later
    // operations pass without waiting.
    std::optional<Completer<void>> gate;

    void close() { gate.emplace(); }
    void open()
    {
        if (gate)
            gate->complete();
    }

    // Like the other two overrides, it waits before it reaches the underlying store, so nothing is
    // read or changed while the gate is closed.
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

// Asks secure storage directly, bypassing the draft store with its queue and previews, so it shows
// what was really written.
std::optional<QString> stored(const QString &chatId)
{
    return await(TestSupport::context().secureStorageService().read(ChatDraftStore::storageKey(NormalizedId(chatId))));
}

// Takes its token just before saving, so a refusal here does not come from a token that went stale
// earlier in the test.
QString save(const QString &chatId, const QString &text)
{
    return await(drafts().save(NormalizedId(chatId), text, drafts().generationFor(NormalizedId(chatId)))) ? QStringLiteral("saved")
                                                                                              : QStringLiteral("refused");
}

} // namespace

class TstDrafts : public QObject
{
    Q_OBJECT

private slots:
    // The secure store has to be in place before the new context uses it; cleanup() drops the two
    // in the opposite order.
    void init()
    {
        m_fixture.emplace();
        TestSupport::resetContext();
    }
    void cleanup()
    {
        TestSupport::resetContext();
        m_fixture.reset();
    }

    void keyIsDigestOfTrimmedId()
    {
        // The digest covers the trimmed id, so "  chat-1" with a newline after it and "chat-1"
        // share one entry. Spelling out the prefix makes a changed key fail here, as drafts
        // already stored would no longer be found.
        const QString expected = QStringLiteral("oskel_chat_draft_v1_") + Bytes::sha256Hex("chat-1");
        QCOMPARE(ChatDraftStore::storageKey(NormalizedId(QStringLiteral("  chat-1\n"))), expected);
        // Only the id is trimmed. The text keeps its spaces both in storage and when read back.
        QCOMPARE(save(QStringLiteral(" chat-1 "), QStringLiteral(" hello ")), QStringLiteral("saved"));
        QCOMPARE(await(TestSupport::context().secureStorageService().read(expected)), std::optional(QStringLiteral(" hello ")));
        QCOMPARE(await(drafts().read(NormalizedId(QStringLiteral("chat-1")))), QStringLiteral(" hello "));
    }

    void savingUpdatesStorageAndPreview_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QString>>("storedValue");
        QTest::addColumn<QString>("preview");
        QTest::newRow("text") << "draft" << std::optional(QStringLiteral("draft")) << "draft";
        // Three spaces count as a draft, while empty text removes the entry instead of storing an
        // empty one.
        QTest::newRow("only spaces kept as typed") << "   " << std::optional(QStringLiteral("   ")) << "   ";
        QTest::newRow("empty deletes") << "" << std::optional<QString>() << "";
    }
    void savingUpdatesStorageAndPreview()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QString>, storedValue);
        QFETCH(QString, preview);
        const QString chat = QStringLiteral("c");
        // Something is saved first, so that the row with empty text has an entry to delete.
        QCOMPARE(save(chat, QStringLiteral("earlier")), QStringLiteral("saved"));
        QCOMPARE(save(chat, text), QStringLiteral("saved"));
        QCOMPARE(stored(chat), storedValue);
        QCOMPARE(drafts().previewFor(NormalizedId(chat)), preview);
        // Without a draft the chat has no key in the preview map at all, not a key with an empty
        // value.
        QCOMPARE(drafts().previewsNotifier().value().contains(chat), !preview.isEmpty());
    }

    // A blank id trims to nothing. Saving under it gives false, and reading gives empty text
    // instead of an error.
    void blankChatIdIsRefused()
    {
        QCOMPARE(save(QStringLiteral("  "), QStringLiteral("x")), QStringLiteral("refused"));
        QCOMPARE(await(drafts().read(NormalizedId(QStringLiteral(" ")))), QString());
    }

    void tokenTakenBeforeRemovalIsStale()
    {
        const QString chat = QStringLiteral("c");
        const QString token = drafts().generationFor(NormalizedId(chat));
        QCOMPARE(save(chat, QStringLiteral("old")), QStringLiteral("saved"));
        // Removal moves the chat on to a new token, and the padded id reaches the same chat as
        // "c".
        await(drafts().removeChat(NormalizedId(QStringLiteral(" c "))));
        QVERIFY(drafts().generationFor(NormalizedId(chat)) != token);
        // Without the token check this save would bring back the draft of a chat that has just
        // been removed.
        QVERIFY(!await(drafts().save(NormalizedId(chat), QStringLiteral("late"), token)));
        QCOMPARE(stored(chat), std::optional<QString>());
        QCOMPARE(drafts().previewFor(NormalizedId(chat)), QString());
        // A fresh token writes again.
        QCOMPARE(save(chat, QStringLiteral("new")), QStringLiteral("saved"));
        QCOMPARE(stored(chat), std::optional(QStringLiteral("new")));
    }

    void removalRacingAQueuedSaveLeavesNoDraft()
    {
        auto gated = std::make_shared<GatedSecureStore>(m_fixture->store);
        TestSupport::installSecureStore(gated);
        const QString chat = QStringLiteral("c");
        gated->close();
        // This read of another chat heads the queue and stops at the gate, so the save and the
        // removal are both still waiting when the test opens it.
        auto blocker = drafts().read(NormalizedId(QStringLiteral("other")));
        auto late = drafts().save(NormalizedId(chat), QStringLiteral("typed"), drafts().generationFor(NormalizedId(chat)));
        // Requested after the save, yet it makes the token of that save stale before either has
        // run. When its turn comes the save is therefore refused, and no text is left behind.
        auto removal = drafts().removeChat(NormalizedId(chat));
        gated->open();
        await(std::move(blocker));
        QVERIFY(!await(std::move(late)));
        await(std::move(removal));
        QCOMPARE(stored(chat), std::optional<QString>());
        QCOMPARE(drafts().previewFor(NormalizedId(chat)), QString());
    }

    void readOverlappingARemovalGivesNothing()
    {
        const QString chat = QStringLiteral("c");
        // Saved before the gated store is installed, so this step does not wait at the gate.
        QCOMPARE(save(chat, QStringLiteral("old")), QStringLiteral("saved"));
        auto gated = std::make_shared<GatedSecureStore>(m_fixture->store);
        TestSupport::installSecureStore(gated);
        gated->close();
        auto reading = drafts().read(NormalizedId(chat));
        auto removal = drafts().removeChat(NormalizedId(chat));
        gated->open();
        // The read started first, while "old" was still stored. It gives empty text all the same,
        // because a removal was requested before it finished.
        QCOMPARE(await(std::move(reading)), QString());
        await(std::move(removal));
        QCOMPARE(drafts().previewFor(NormalizedId(chat)), QString());
        QCOMPARE(stored(chat), std::optional<QString>());
    }

    void saveQueuedBeforeSuspensionWritesWithoutPreview()
    {
        auto gated = std::make_shared<GatedSecureStore>(m_fixture->store);
        TestSupport::installSecureStore(gated);
        const QString chat = QStringLiteral("c");
        gated->close();
        auto blocker = drafts().read(NormalizedId(QStringLiteral("other")));
        auto queued = drafts().save(NormalizedId(chat), QStringLiteral("queued"), drafts().generationFor(NormalizedId(chat)));
        // Kept to show at the end that resuming makes tokens from before the suspension stale.
        const QString tokenBefore = drafts().generationFor(NormalizedId(chat));
        // The suspension holds from the call itself, before the returned task is awaited; that
        // task ends once the queued work is done.
        auto suspension = drafts().suspendAndDrain();
        QVERIFY(drafts().isSuspended());
        gated->open();
        await(std::move(blocker));
        // Accepted before the suspension, so the text is still written, but no preview appears for
        // it.
        QVERIFY(await(std::move(queued)));
        await(std::move(suspension));
        QCOMPARE(stored(chat), std::optional(QStringLiteral("queued")));
        QCOMPARE(drafts().previewFor(NormalizedId(chat)), QString());
        // Started while suspended: refused.
        QCOMPARE(save(chat, QStringLiteral("after")), QStringLiteral("refused"));
        // The text matches, but clearing is ignored during a suspension, so the entry stays.
        await(drafts().clearIfMatches(NormalizedId(chat), QStringLiteral("queued"), drafts().generationFor(NormalizedId(chat))));
        QCOMPARE(stored(chat), std::optional(QStringLiteral("queued")));
        // Reads and removal still work while suspended, without previews.
        QCOMPARE(await(drafts().read(NormalizedId(chat))), QStringLiteral("queued"));
        QCOMPARE(drafts().previewFor(NormalizedId(chat)), QString());

        const qint64 revision = drafts().dataRevision().value();
        // Resuming raises the revision by one and ends the old tokens. The save with tokenBefore
        // is refused, while one with a new token writes and shows a preview again.
        drafts().resumeAfterDataMutation();
        QCOMPARE(drafts().dataRevision().value(), revision + 1);
        QVERIFY(!await(drafts().save(NormalizedId(chat), QStringLiteral("stale"), tokenBefore)));
        QCOMPARE(save(chat, QStringLiteral("fresh")), QStringLiteral("saved"));
        QCOMPARE(drafts().previewFor(NormalizedId(chat)), QStringLiteral("fresh"));
    }

    // Clearing compares the stored text exactly, without trimming or ignoring case, so a draft
    // that was changed after its text was sent is kept.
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
        await(drafts().clearIfMatches(NormalizedId(chat), sent, drafts().generationFor(NormalizedId(chat))));
        QCOMPARE(stored(chat), left);
        // The preview follows the entry: both go or both stay.
        QCOMPARE(drafts().previewFor(NormalizedId(chat)), left.value_or(QString()));
    }

    void loadPreviewsReadsEachChatOnce()
    {
        // Written past the draft store, so it has no previews of these two chats yet.
        await(TestSupport::context().secureStorageService().write(ChatDraftStore::storageKey(NormalizedId(QStringLiteral("a"))), QStringLiteral("draft a")));
        await(TestSupport::context().secureStorageService().write(ChatDraftStore::storageKey(NormalizedId(QStringLiteral("b"))), QStringLiteral("draft b")));
        auto hooked = installHooked(*m_fixture);
        int reads = 0;
        hooked->onRead = [&reads](const QString &, std::optional<QString> &) { ++reads; };
        int notifications = 0;
        const int listener = drafts().previewsNotifier().addListener([&notifications] { ++notifications; });
        // Trimming and dropping the empty id and the repeats leaves a, b and none, which makes
        // three reads. Only a and b have drafts to add to the map, hence two notifications.
        await(drafts().loadPreviews({QStringLiteral("a"), QStringLiteral(" a "), QStringLiteral(""),
                                            QStringLiteral("b"), QStringLiteral("none"), QStringLiteral("a")}));
        // Both chats are loaded already, so this adds neither a read nor a notification.
        await(drafts().loadPreviews({QStringLiteral("a"), QStringLiteral("b")}));
        drafts().previewsNotifier().removeListener(listener);
        QCOMPARE(reads, 3);
        QCOMPARE(notifications, 2);
        const QMap<QString, QString> expected{{QStringLiteral("a"), QStringLiteral("draft a")},
                                              {QStringLiteral("b"), QStringLiteral("draft b")}};
        QCOMPARE(drafts().previewsNotifier().value(), expected);
    }

    void failuresOfSaveAreFalseOthersReachTheCaller()
    {
        auto hooked = installHooked(*m_fixture);
        // The same kind of error ends differently: save() turns it into false, whereas read() lets
        // it through to the caller.
        hooked->onWrite = [](const QString &, const QString &) -> bool { throw StateError(QStringLiteral("disk full")); };
        hooked->onRead = [](const QString &, std::optional<QString> &) { throw StateError(QStringLiteral("unreadable")); };
        QCOMPARE(save(QStringLiteral("c"), QStringLiteral("x")), QStringLiteral("refused"));
        QVERIFY_THROWS_EXCEPTION(StateError, await(drafts().read(NormalizedId(QStringLiteral("c")))));
        // A failed step does not block the queue.
        hooked->onWrite = nullptr;
        // The read hook still throws at this point, so the result also shows that saving does not
        // depend on reading the old entry.
        QCOMPARE(save(QStringLiteral("c"), QStringLiteral("x")), QStringLiteral("saved"));
    }

    void blankRemovalInvalidatesTheEmptyId()
    {
        const QString token = drafts().generationFor(NormalizedId(QString()));
        // Put there directly, because save() refuses a blank id and could not create this entry.
        await(TestSupport::context().secureStorageService().write(ChatDraftStore::storageKey(NormalizedId(QString())), QStringLiteral("x")));
        // Unlike a save, a removal goes ahead for a blank id: the token changes and the entry
        // under the key of the empty id is deleted.
        await(drafts().removeChat(NormalizedId(QStringLiteral("  "))));
        QVERIFY(drafts().generationFor(NormalizedId(QString())) != token);
        QCOMPARE(stored(QString()), std::optional<QString>());
    }

private:
    // Optional so that each test gets its own secure store, which cleanup() can end at a chosen
    // point, after the context.
    std::optional<SecureStoreFixture> m_fixture;
};

QTEST_GUILESS_MAIN(TstDrafts)
#include "tst_drafts.moc"
