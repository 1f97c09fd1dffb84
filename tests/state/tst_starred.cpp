#include "core/bytes.h"
#include "core/errors.h"
#include "core/security/secure_storage_service.h"
#include "security/secure_store_fixture.h"
#include "state/starred_message_store.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

const QString kChat = QStringLiteral("chat");

std::optional<QString> stored()
{
    return await(SecureStorageService::read(StarredMessageStore::storageKey(kChat)));
}

void store(const QString &value)
{
    await(SecureStorageService::write(StarredMessageStore::storageKey(kChat), value));
}

std::optional<bool> toggle(const QString &messageId)
{
    return await(StarredMessageStore::toggleStarred(kChat, messageId, StarredMessageStore::generationFor(kChat)));
}

std::optional<bool> unstar(const QString &messageId)
{
    return await(StarredMessageStore::setStarred(kChat, messageId, StarredMessageStore::generationFor(kChat)));
}

} // namespace

class TstStarred : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_fixture.emplace();
        StarredMessageStore::resetForTests();
    }
    void cleanup()
    {
        StarredMessageStore::resetForTests();
        m_fixture.reset();
    }

    void togglingStarsAndUnstars()
    {
        QCOMPARE(StarredMessageStore::storageKey(QStringLiteral(" chat ")),
                 QStringLiteral("oskel_starred_messages_v1_") + Bytes::sha256Hex("chat"));
        QCOMPARE(toggle(QStringLiteral("m2")), std::optional(true));
        QCOMPARE(toggle(QStringLiteral(" m10 ")), std::optional(true));
        QCOMPARE(toggle(QStringLiteral("M1")), std::optional(true));
        // Sorted by UTF-16 code units, compact.
        QCOMPARE(stored(), std::optional(QStringLiteral("[\"M1\",\"m10\",\"m2\"]")));
        QCOMPARE(await(StarredMessageStore::read(kChat)),
                 (QSet<QString>{QStringLiteral("M1"), QStringLiteral("m10"), QStringLiteral("m2")}));
        QVERIFY(await(StarredMessageStore::hasChatState(QStringLiteral(" chat "))));

        QCOMPARE(toggle(QStringLiteral("m10")), std::optional(false));
        QCOMPARE(toggle(QStringLiteral("M1")), std::optional(false));
        QCOMPARE(stored(), std::optional(QStringLiteral("[\"m2\"]")));
        QCOMPARE(toggle(QStringLiteral("m2")), std::optional(false));
        QCOMPARE(stored(), std::optional<QString>());
        QVERIFY(!await(StarredMessageStore::hasChatState(kChat)));
        QCOMPARE(StarredMessageStore::dataRevision().value(), qint64(6));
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
        QCOMPARE(await(StarredMessageStore::toggleStarred(QStringLiteral(" "), QStringLiteral("m"), StarredMessageStore::generationFor(QString()))),
                 std::optional<bool>());
        QCOMPARE(toggle(QStringLiteral("  ")), std::optional<bool>());
        QCOMPARE(await(StarredMessageStore::read(QStringLiteral(" "))), QSet<QString>());
        QVERIFY(!await(StarredMessageStore::hasChatState(QString())));
        await(StarredMessageStore::removeChat(QStringLiteral("  ")));
        QCOMPARE(StarredMessageStore::dataRevision().value(), qint64(0));
    }

    void invalidStoredValues_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("message");
        QTest::newRow("object") << "{\"a\":\"m1\"}" << "Saved message references are invalid.";
        QTest::newRow("number in list") << "[\"m1\",2]" << "Saved message references are invalid.";
        QTest::newRow("text") << "\"m1\"" << "Saved message references are invalid.";
        QTest::newRow("not json") << "[\"m1\"" << "";
    }
    void invalidStoredValues()
    {
        QFETCH(QString, value);
        QFETCH(QString, message);
        store(value);
        try {
            await(StarredMessageStore::read(kChat));
            QFAIL("read accepted an invalid value");
        } catch (const FormatError &e) {
            if (!message.isEmpty())
                QCOMPARE(e.message(), message);
        }
        QCOMPARE(toggle(QStringLiteral("m3")), std::optional<bool>());
        QCOMPARE(stored(), std::optional(value));
        QCOMPARE(StarredMessageStore::dataRevision().value(), qint64(0));
    }

    void blankEntriesAreDroppedOnTheNextChange()
    {
        store(QStringLiteral("[\"m1\",\" \",\"\",\"m1\",\" m2\"]"));
        QCOMPARE(await(StarredMessageStore::read(kChat)), (QSet<QString>{QStringLiteral("m1"), QStringLiteral(" m2")}));
        QCOMPARE(toggle(QStringLiteral("m3")), std::optional(true));
        QCOMPARE(stored(), std::optional(QStringLiteral("[\" m2\",\"m1\",\"m3\"]")));
    }

    void staleTokensChangeNothing()
    {
        const QString token = StarredMessageStore::generationFor(kChat);
        QCOMPARE(toggle(QStringLiteral("m1")), std::optional(true));
        await(StarredMessageStore::removeChat(QStringLiteral(" chat ")));
        QCOMPARE(stored(), std::optional<QString>());
        QCOMPARE(await(StarredMessageStore::toggleStarred(kChat, QStringLiteral("m1"), token)), std::optional<bool>());
        QCOMPARE(stored(), std::optional<QString>());

        const QString beforeSuspension = StarredMessageStore::generationFor(kChat);
        await(StarredMessageStore::suspendAndDrain());
        QCOMPARE(toggle(QStringLiteral("m1")), std::optional<bool>());
        // Reads and removal still work while suspended.
        store(QStringLiteral("[\"m9\"]"));
        QCOMPARE(await(StarredMessageStore::read(kChat)), QSet<QString>{QStringLiteral("m9")});
        await(StarredMessageStore::removeChat(kChat));
        QVERIFY(!await(StarredMessageStore::hasChatState(kChat)));

        StarredMessageStore::resumeAfterDataMutation();
        QCOMPARE(await(StarredMessageStore::toggleStarred(kChat, QStringLiteral("m1"), beforeSuspension)), std::optional<bool>());
        QCOMPARE(toggle(QStringLiteral("m1")), std::optional(true));
    }

    void storageFailuresGiveNone()
    {
        auto hooked = installHooked(*m_fixture);
        hooked->onWrite = [](const QString &, const QString &) -> bool { throw StateError(QStringLiteral("disk full")); };
        QCOMPARE(toggle(QStringLiteral("m1")), std::optional<bool>());
        hooked->onWrite = nullptr;
        QCOMPARE(toggle(QStringLiteral("m1")), std::optional(true));
    }

private:
    std::optional<SecureStoreFixture> m_fixture;
};

QTEST_GUILESS_MAIN(TstStarred)
#include "tst_starred.moc"
