#include "core/chat/thread_titles.h"

#include <QtTest>

// How a conversation names itself and its people: the title, the category
// pill, the user's own sender id, sender labels and the typing line.
namespace {

// "-" in a column below means: no such record.
const QString kNone = QStringLiteral("-");

std::optional<Contact> contactOf(const QString &displayName, const QString &localName = QString(),
                                 const QString &category = QString())
{
    if (displayName == kNone)
        return std::nullopt;
    Contact::Fields fields;
    fields.id = QStringLiteral("bob");
    fields.displayName = displayName;
    if (!localName.isEmpty())
        fields.localDisplayName = localName;
    fields.category = category;
    return Contact(fields);
}

std::optional<ChatThread> chatOf(const QString &title, const QString &category = QString())
{
    if (title == kNone)
        return std::nullopt;
    ChatThread::Fields fields;
    fields.id = QStringLiteral("chat-1");
    fields.title = title;
    fields.category = category;
    return ChatThread(fields);
}

template <typename T>
const T *pointer(const std::optional<T> &value)
{
    return value ? &*value : nullptr;
}

} // namespace

class TstThreadTitles : public QObject
{
    Q_OBJECT

private slots:
    void displayTitle_data()
    {
        QTest::addColumn<bool>("direct");
        QTest::addColumn<QString>("contactName");
        QTest::addColumn<QString>("contactLocalName");
        QTest::addColumn<QString>("chatTitle");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("expected");

        QTest::newRow("contact's own name") << true << " Bob " << "" << "Chat" << "Given" << "Bob";
        QTest::newRow("contact's local name") << true << "Bob" << " Bobby " << "Chat" << "Given" << "Bobby";
        QTest::newRow("contact without names") << true << "  " << "" << "Chat" << "Given" << "Unknown";
        QTest::newRow("contact gone") << true << kNone << "" << " Chat " << "Given" << "Chat";
        QTest::newRow("contact and chat gone") << true << kNone << "" << kNone << " Given " << "Given";
        QTest::newRow("blank stored title") << true << kNone << "" << "  " << "Given" << "Given";
        QTest::newRow("nothing at all") << true << kNone << "" << kNone << "  " << "Radivaz Uzerovo";
        // A group never takes a contact's name.
        QTest::newRow("group") << false << "Bob" << "" << "Team" << "Given" << "Team";
        QTest::newRow("group without chat") << false << "Bob" << "" << kNone << "" << "Radivaz Uzerovo";
    }
    void displayTitle()
    {
        QFETCH(bool, direct);
        QFETCH(QString, contactName);
        QFETCH(QString, contactLocalName);
        QFETCH(QString, chatTitle);
        QFETCH(QString, title);
        QFETCH(QString, expected);
        const auto contact = contactOf(contactName, contactLocalName);
        const auto chat = chatOf(chatTitle);
        QCOMPARE(ThreadTitles::displayTitle(pointer(contact), pointer(chat), title, direct), expected);
    }

    void categoryLabel_data()
    {
        QTest::addColumn<bool>("direct");
        QTest::addColumn<QString>("contactCategory");
        QTest::addColumn<QString>("chatCategory");
        // "-" for no pill.
        QTest::addColumn<QString>("expected");

        QTest::newRow("contact's category") << true << " Work " << "Family" << "Work";
        // A direct chat never falls back to the chat's own category.
        QTest::newRow("contact without category") << true << "" << "Family" << kNone;
        QTest::newRow("contact gone") << true << kNone << "Family" << kNone;
        QTest::newRow("contact in All") << true << "All" << "" << kNone;
        QTest::newRow("contact Uncategorized") << true << " Uncategorized " << "" << kNone;
        QTest::newRow("group's category") << false << "Work" << " Family " << "Family";
        QTest::newRow("group Uncategorized") << false << "Work" << "Uncategorized" << kNone;
        QTest::newRow("group blank") << false << "Work" << "   " << kNone;
        // Only a contact's category treats "All" as none.
        QTest::newRow("group All") << false << "" << "All" << "All";
        QTest::newRow("group without chat") << false << "Work" << kNone << kNone;
    }
    void categoryLabel()
    {
        QFETCH(bool, direct);
        QFETCH(QString, contactCategory);
        QFETCH(QString, chatCategory);
        QFETCH(QString, expected);
        const auto contact = contactCategory == kNone ? std::nullopt : contactOf(QStringLiteral("Bob"), {}, contactCategory);
        const auto chat = chatCategory == kNone ? std::nullopt : chatOf(QStringLiteral("Chat"), chatCategory);
        QCOMPARE(ThreadTitles::categoryLabel(pointer(contact), pointer(chat), direct).value_or(kNone), expected);
    }

    void currentSenderId_data()
    {
        QTest::addColumn<QString>("localUserId");
        QTest::addColumn<QString>("expected");
        QTest::newRow("user id") << " alice " << "alice";
        QTest::newRow("none") << "" << "local";
        QTest::newRow("blank") << "   " << "local";
    }
    void currentSenderId()
    {
        QFETCH(QString, localUserId);
        QFETCH(QString, expected);
        QCOMPARE(ThreadTitles::currentSenderId(localUserId), expected);
    }

    void senderLabel_data()
    {
        QTest::addColumn<QString>("senderId");
        QTest::addColumn<QString>("localUserId");
        QTest::addColumn<QString>("contactName");
        QTest::addColumn<bool>("direct");
        QTest::addColumn<QString>("expected");

        QTest::newRow("blank sender") << "  " << "alice" << "Bob" << true << "Unknown";
        QTest::newRow("own id") << " alice " << "alice" << kNone << false << "You";
        QTest::newRow("own id, padded") << "alice" << " alice " << kNone << true << "You";
        QTest::newRow("local without user id") << "local" << "" << kNone << false << "You";
        // "local" is someone else once the user has an id of their own.
        QTest::newRow("local with user id") << "local" << "alice" << kNone << false << "local";
        QTest::newRow("contact") << "bob" << "alice" << " Bob " << false << "Bob";
        QTest::newRow("contact without names") << "bob" << "alice" << "" << false << "Unknown";
        QTest::newRow("stranger in direct chat") << "carol" << "alice" << kNone << true << "Direct Title";
        QTest::newRow("stranger in group") << " carol " << "alice" << kNone << false << "carol";
    }
    void senderLabel()
    {
        QFETCH(QString, senderId);
        QFETCH(QString, localUserId);
        QFETCH(QString, contactName);
        QFETCH(bool, direct);
        QFETCH(QString, expected);
        const auto contact = contactOf(contactName);
        QCOMPARE(ThreadTitles::senderLabel(senderId, localUserId, pointer(contact), direct, QStringLiteral("Direct Title")),
                 expected);
    }

    void typingLine_data()
    {
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("expected");

        QTest::newRow("nobody") << QStringList() << 0 << "";
        QTest::newRow("one") << QStringList{"Ann"} << 1 << QStringLiteral("Ann is typing\u2026");
        QTest::newRow("two") << QStringList{"Ann", "Bob"} << 2 << QStringLiteral("Ann, Bob are typing\u2026");
        QTest::newRow("three") << QStringList{"Ann", "Bob"} << 3 << QStringLiteral("Ann, Bob and others are typing\u2026");
        // Only the first two are named, however many labels come.
        QTest::newRow("more labels") << QStringList{"Ann", "Bob", "Cy"} << 3
                                     << QStringLiteral("Ann, Bob and others are typing\u2026");
    }
    void typingLine()
    {
        QFETCH(QStringList, labels);
        QFETCH(int, count);
        QFETCH(QString, expected);
        const QString line = ThreadTitles::typingLine(labels, count);
        QCOMPARE(line, expected);
        // One ellipsis character, never three dots.
        QVERIFY(!line.contains(QLatin1String("...")));
    }
};

QTEST_GUILESS_MAIN(TstThreadTitles)
#include "tst_thread_titles.moc"
