/*
 * Runs the devtool's listing commands on preferences seeded as text and compares the JSON they
 * print. Both tests share one home, so what one run stores is there for the next; the empty
 * listing is therefore checked before anything is seeded. The chat test also reads the store back
 * after listing, because the first listing rewrites what it finds.
 */
#include "core/json/json_codec.h"
#include "support/test_support.h"

#include <QDir>
#include <QtTest>

// The devtool's chat and contact listings over the real storage root of a
// temporary home, with the secure store's master key in the key file.
class TstChatStoreDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    std::pair<int, Json> run(const QStringList &args, const QByteArray &input = {}) { return m_home.run(args, input); }

    void setPreference(const QString &key, const QString &text)
    {
        // The text is wrapped as a JSON string, so a list is stored as text and not as a nested
        // array.
        const auto saved = run({QStringLiteral("prefs-set"), key, JsonCodec::encodeToString(JsonCodec::str(text))});
        QCOMPARE(saved.second, JsonCodec::decode(QByteArray("{\"saved\":true}")));
    }

private slots:
    void chatsList()
    {
        QCOMPARE(run({QStringLiteral("chats-list")}).second,
                 JsonCodec::decode(QByteArray("{\"chats\":[],\"loadedCleanly\":true}")));

        setPreference(QStringLiteral("am_chats_v1"),
                      QStringLiteral("[{\"id\":\"a\",\"title\":\" \",\"createdAt\":\"2024-01-01T10:00:00.000Z\","
                                     "\"sharedSecret\":\"secret-a\",\"pinned\":true}]"));
        // The blank title is replaced by the fallback, the missing category becomes empty, and
        // sharedSecret does not appear.
        const QByteArray expected("{\"chats\":[{\"id\":\"a\",\"title\":\"Radivaz Uzerovo\","
                                  "\"createdAt\":\"2024-01-01T10:00:00.000Z\",\"category\":\"\",\"pinned\":true}],"
                                  "\"loadedCleanly\":true}");
        QCOMPARE(run({QStringLiteral("chats-list")}), std::make_pair(0, JsonCodec::decode(expected)));
        // The first listing moved the list into its sealed form and the secret apart.
        const auto stored = run({QStringLiteral("prefs-get"), QStringLiteral("am_chats_v1")}).second;
        QVERIFY(JsonCodec::toQString(stored["value"]).startsWith(QStringLiteral("{\"version\":2,\"sealed\":")));
        // The secret is filed under the chat's id: chat "a" gives oskel_chat_secret_a.
        QCOMPARE(run({QStringLiteral("secure-get"), QStringLiteral("oskel_chat_secret_a")}).second,
                 JsonCodec::decode(QByteArray("{\"value\":\"secret-a\"}")));
        // Reading the sealed form must give the same answer as reading the plain list did.
        QCOMPARE(run({QStringLiteral("chats-list")}).second, JsonCodec::decode(expected));
    }

    void contactsList()
    {
        setPreference(QStringLiteral("am_contacts_v1"),
                      QStringLiteral("[{\"id\":\"b\",\"displayName\":\"B\",\"handle\":\"b\","
                                     "\"addedAt\":\"2024-01-01T00:00:00.000Z\",\"category\":\" Work \"}]"));
        // "All" is not listed as a category, while "Work" is added from the contact, trimmed from
        // " Work ".
        setPreference(QStringLiteral("am_contact_categories_v1"), QStringLiteral("[\"alpha\",\"All\"]"));
        QCOMPARE(run({QStringLiteral("contacts-list")}),
                 std::make_pair(0, JsonCodec::decode(QByteArray(
                                       "{\"contacts\":[{\"id\":\"b\",\"displayName\":\"B\",\"handle\":\"b\","
                                       "\"addedAt\":\"2024-01-01T00:00:00.000Z\",\"category\":\"Work\"}],"
                                       "\"categories\":[\"alpha\",\"Work\"]}"))));
    }
};

QTEST_GUILESS_MAIN(TstChatStoreDevtool)
#include "tst_chat_store_devtool.moc"
