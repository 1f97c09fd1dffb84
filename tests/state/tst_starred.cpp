/*
 * Checks the starred message ids of a chat, which are kept as a JSON list in secure storage under
 * a key made from the chat id. Changes go through the store, while small helpers read or plant the
 * raw value beneath it, so the two can be compared. A change needs a generation token fetched
 * beforehand, and removing the chat or suspending the store makes earlier tokens void. A change
 * gives the new state as true or false, or no value when it was not carried out.
 */
#include "core/bytes.h"
#include "core/errors.h"
#include "core/security/secure_storage_service.h"
#include "main/app_context.h"
#include "support/secure_store_fixture.h"
#include "state/starred_message_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

StarredMessageStore &starred()
{
    return TestSupport::context().starredMessageStore();
}

const QString kChat = QStringLiteral("chat");

// The raw text as saved; no value means there is no entry for the chat at all.
std::optional<QString> stored()
{
    return await(TestSupport::context().secureStorageService().read(StarredMessageStore::storageKey(NormalizedId(kChat))));
}

// Goes round the starred store, so a test can plant damaged lists, and the data revision does not
// move.
void store(const QString &value)
{
    await(TestSupport::context().secureStorageService().write(StarredMessageStore::storageKey(NormalizedId(kChat)), value));
}

// Fetches the token at the moment of the call, so a missing result is not caused by an old token.
// Tests of old tokens call the store directly.
std::optional<bool> toggle(const QString &messageId)
{
    return await(starred().toggleStarred(NormalizedId(kChat), NormalizedId(messageId), starred().generationFor(NormalizedId(kChat))));
}

// There is no argument for the wanted state, as the call can only remove. It gives false both for
// a star removed and for one that was not there.
std::optional<bool> unstar(const QString &messageId)
{
    return await(starred().setStarred(NormalizedId(kChat), NormalizedId(messageId), starred().generationFor(NormalizedId(kChat))));
}

} // namespace

class TstStarred : public QObject
{
    Q_OBJECT

private slots:
    // The context is reset while the fixture is in place, here and in cleanup; keep it after
    // emplace and before reset.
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

    void togglingStarsAndUnstars()
    {
        // The id is trimmed before it is hashed, so " chat " and "chat" share one entry.
        QCOMPARE(StarredMessageStore::storageKey(NormalizedId(QStringLiteral(" chat "))),
                 QStringLiteral("oskel_starred_messages_v1_") + Bytes::sha256Hex("chat"));
        QCOMPARE(toggle(QStringLiteral("m2")), std::optional(true));
        QCOMPARE(toggle(QStringLiteral(" m10 ")), std::optional(true));
        QCOMPARE(toggle(QStringLiteral("M1")), std::optional(true));
        // Sorted by UTF-16 code units, compact.
        QCOMPARE(stored(), std::optional(QStringLiteral("[\"M1\",\"m10\",\"m2\"]")));
        QCOMPARE(await(starred().read(NormalizedId(kChat))),
                 (QSet<QString>{QStringLiteral("M1"), QStringLiteral("m10"), QStringLiteral("m2")}));
        QVERIFY(await(starred().hasChatState(NormalizedId(QStringLiteral(" chat ")))));

        QCOMPARE(toggle(QStringLiteral("m10")), std::optional(false));
        QCOMPARE(toggle(QStringLiteral("M1")), std::optional(false));
        QCOMPARE(stored(), std::optional(QStringLiteral("[\"m2\"]")));
        QCOMPARE(toggle(QStringLiteral("m2")), std::optional(false));
        // Taking away the last star deletes the entry instead of leaving an empty list behind.
        QCOMPARE(stored(), std::optional<QString>());
        QVERIFY(!await(starred().hasChatState(NormalizedId(kChat))));
        // One step for each of the six toggles above; the reads added none.
        QCOMPARE(starred().dataRevision().value(), qint64(6));
    }

    void setStarredOnlyRemoves()
    {
        QCOMPARE(unstar(QStringLiteral("m1")), std::optional(false));
        QCOMPARE(stored(), std::optional<QString>());
        QCOMPARE(toggle(QStringLiteral("m1")), std::optional(true));
        QCOMPARE(unstar(QStringLiteral("m2")), std::optional(false));
        QCOMPARE(stored(), std::optional(QStringLiteral("[\"m1\"]")));
        QCOMPARE(unstar(QStringLiteral("m1")), std::optional(false));
        QCOMPARE(stored(), std::optional<QString>());
    }

    void blankIdsChangeNothing()
    {
        QCOMPARE(await(starred().toggleStarred(NormalizedId(QStringLiteral(" ")), NormalizedId(QStringLiteral("m")), starred().generationFor(NormalizedId(QString())))),
                 std::optional<bool>());
        QCOMPARE(toggle(QStringLiteral("  ")), std::optional<bool>());
        QCOMPARE(await(starred().read(NormalizedId(QStringLiteral(" ")))), QSet<QString>());
        QVERIFY(!await(starred().hasChatState(NormalizedId(QString()))));
        await(starred().removeChat(NormalizedId(QStringLiteral("  "))));
        // None of the calls with blank ids, the removal included, counts as a change.
        QCOMPARE(starred().dataRevision().value(), qint64(0));
    }

    void invalidStoredValues_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("message");
        QTest::newRow("object") << "{\"a\":\"m1\"}" << "Saved message references are invalid.";
        // A single wrong element makes the whole list invalid, even with a good one before it.
        QTest::newRow("number in list") << "[\"m1\",2]" << "Saved message references are invalid.";
        QTest::newRow("text") << "\"m1\"" << "Saved message references are invalid.";
        // An empty message means that only the exception type is checked, not its text.
        QTest::newRow("not json") << "[\"m1\"" << "";
    }
    void invalidStoredValues()
    {
        QFETCH(QString, value);
        QFETCH(QString, message);
        store(value);
        try {
            await(starred().read(NormalizedId(kChat)));
            QFAIL("read accepted an invalid value");
        } catch (const FormatError &e) {
            if (!message.isEmpty())
                QCOMPARE(e.message(), message);
        }
        // A list that cannot be read is not replaced: the toggle gives no value and the stored
        // text stays as it was.
        QCOMPARE(toggle(QStringLiteral("m3")), std::optional<bool>());
        QCOMPARE(stored(), std::optional(value));
        QCOMPARE(starred().dataRevision().value(), qint64(0));
    }

    void blankEntriesAreDroppedOnTheNextChange()
    {
        store(QStringLiteral("[\"m1\",\" \",\"\",\"m1\",\" m2\"]"));
        // Both blank entries are dropped and the repeated m1 counts once. " m2" keeps its blank,
        // because stored ids are not trimmed as arguments are, and so it sorts first below.
        QCOMPARE(await(starred().read(NormalizedId(kChat))), (QSet<QString>{QStringLiteral("m1"), QStringLiteral(" m2")}));
        QCOMPARE(toggle(QStringLiteral("m3")), std::optional(true));
        QCOMPARE(stored(), std::optional(QStringLiteral("[\" m2\",\"m1\",\"m3\"]")));
    }

    void staleTokensChangeNothing()
    {
        const QString token = starred().generationFor(NormalizedId(kChat));
        QCOMPARE(toggle(QStringLiteral("m1")), std::optional(true));
        await(starred().removeChat(NormalizedId(QStringLiteral(" chat "))));
        QCOMPARE(stored(), std::optional<QString>());
        // The token is from before the removal, so a late toggle cannot bring the star back.
        QCOMPARE(await(starred().toggleStarred(NormalizedId(kChat), NormalizedId(QStringLiteral("m1")), token)), std::optional<bool>());
        QCOMPARE(stored(), std::optional<QString>());

        const QString beforeSuspension = starred().generationFor(NormalizedId(kChat));
        await(starred().suspendAndDrain());
        // Even a token fetched just now is refused while the store is suspended.
        QCOMPARE(toggle(QStringLiteral("m1")), std::optional<bool>());
        // Reads and removal still work while suspended.
        store(QStringLiteral("[\"m9\"]"));
        QCOMPARE(await(starred().read(NormalizedId(kChat))), QSet<QString>{QStringLiteral("m9")});
        await(starred().removeChat(NormalizedId(kChat)));
        QVERIFY(!await(starred().hasChatState(NormalizedId(kChat))));

        starred().resumeAfterDataMutation();
        // Resuming does not revive tokens from before the suspension; a fresh one works.
        QCOMPARE(await(starred().toggleStarred(NormalizedId(kChat), NormalizedId(QStringLiteral("m1")), beforeSuspension)), std::optional<bool>());
        QCOMPARE(toggle(QStringLiteral("m1")), std::optional(true));
    }

    void storageFailuresGiveNone()
    {
        auto hooked = installHooked(*m_fixture);
        // Stands for a failing disk. The toggle must turn the exception into a missing result and
        // not let it out.
        hooked->onWrite = [](const QString &, const QString &) -> bool { throw StateError(QStringLiteral("disk full")); };
        QCOMPARE(toggle(QStringLiteral("m1")), std::optional<bool>());
        hooked->onWrite = nullptr;
        // True shows that the failed attempt left no star behind in memory, since a second toggle
        // would otherwise have removed it.
        QCOMPARE(toggle(QStringLiteral("m1")), std::optional(true));
    }

private:
    std::optional<SecureStoreFixture> m_fixture;
};

QTEST_GUILESS_MAIN(TstStarred)
#include "tst_starred.moc"
