/*
 * Checks how a message's times and send failures are put into words, first through the plain
 * functions and then through the widget that shows them. The table tests pass one row at a time to
 * the functions and compare the result with literal text, while the sheet test builds the widget
 * and finds its parts by object name. Local times depend on the process-wide TZ variable, so the
 * zone has to be set before a time is formatted. The last test runs two of the functions in a
 * child process, which gets its zone through its own environment.
 */
#include "core/messages/message_details_text.h"
#include "models/chat_message.h"
#include "support/test_support.h"
#include "widgets/message_details_sheet.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QtTest>
#include <ctime>

namespace {

// Sets TZ for its lifetime.
class Zone
{
public:
    // Both members are initialised before the body runs, so they hold the caller's zone and not
    // the new one.
    explicit Zone(const QByteArray &tz) : m_saved(qgetenv("TZ")), m_had(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", tz);
        // The C library may go on using the zone it has already read; tzset makes it read TZ
        // again, so later conversions to local time use the new value.
        tzset();
    }
    ~Zone()
    {
        // qgetenv gives an empty array both for an unset and for an empty variable. Writing that
        // back would leave TZ set but empty where it was absent before, so the absent case removes
        // it instead.
        if (m_had)
            qputenv("TZ", m_saved);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    QByteArray m_saved;
    bool m_had;
};

Timestamp at(const char *iso)
{
    return Timestamp::parse(QString::fromLatin1(iso));
}

const char *const kCreated = "2025-03-07T13:05:09Z";

// Overwrites the id, the chat and the creation time, so a caller sets just the times its case is
// about; whatever it puts in these three is lost.
ChatMessage message(ChatMessage::Fields fields)
{
    fields.id = QStringLiteral("m1");
    fields.chatId = QStringLiteral("c");
    fields.createdAt = at(kCreated);
    return ChatMessage(fields);
}

// Turns each row into one string, so a whole list is compared at once, order included. A row
// without a time keeps its label and gains a suffix, as in "Read (none)", which tells it apart
// from a row that is not there.
QStringList labels(const QList<MessageDetailsRow> &rows)
{
    QStringList out;
    for (const MessageDetailsRow &row : rows)
        out << row.label + (row.time ? QString() : QStringLiteral(" (none)"));
    return out;
}

} // namespace

class TstMessageDetails : public QObject
{
    Q_OBJECT

private slots:
    void exactTime_data()
    {
        // Qt Test calls this before exactTime() and then runs exactTime() once per row. QFETCH
        // looks a column up by name and type, so both have to agree with the declarations here.
        QTest::addColumn<QByteArray>("tz");
        QTest::addColumn<QString>("time");
        QTest::addColumn<QString>("expected");
        QTest::newRow("utc") << QByteArray("UTC") << QString::fromLatin1(kCreated) << QStringLiteral("2025-03-07 13:05:09 (UTC+00:00)");
        QTest::newRow("half-hour zone ahead") << QByteArray("Asia/Kolkata") << QString::fromLatin1(kCreated)
                                              << QStringLiteral("2025-03-07 18:35:09 (UTC+05:30)");
        // A POSIX zone string counts hours west of UTC as positive, so XST5:30 lies behind UTC:
        // 13:05:09 less 5:30 is 07:35:09. The minutes of a negative offset must not bring a second
        // sign into the text.
        QTest::newRow("minus five and a half") << QByteArray("XST5:30") << QString::fromLatin1(kCreated)
                                               << QStringLiteral("2025-03-07 07:35:09 (UTC-05:30)");
        // Five hours back from 03:04:05 crosses midnight, so the day, the month and the year all
        // change with the hour.
        QTest::newRow("negative, day before") << QByteArray("America/New_York") << QStringLiteral("2025-01-01T03:04:05Z")
                                              << QStringLiteral("2024-12-31 22:04:05 (UTC-05:00)");
        // The offset must be the one in force on the date shown, not on the day the test runs:
        // Berlin is two hours ahead in July.
        QTest::newRow("summer time at that date") << QByteArray("Europe/Berlin") << QStringLiteral("2025-07-01T00:00:00Z")
                                                  << QStringLiteral("2025-07-01 02:00:00 (UTC+02:00)");
        // Month, day and clock fields keep two digits, but the year is printed as a plain number,
        // so 0999 comes out as 999.
        QTest::newRow("year not padded") << QByteArray("UTC") << QStringLiteral("0999-02-03T04:05:06Z")
                                         << QStringLiteral("999-02-03 04:05:06 (UTC+00:00)");
        // The offset in the input fixes the instant and is not shown: 14:05:09+01:00 is 13:05:09
        // UTC, which is 18:35:09 in Kolkata.
        QTest::newRow("a local time is the same instant") << QByteArray("Asia/Kolkata") << QStringLiteral("2025-03-07T14:05:09+01:00")
                                                          << QStringLiteral("2025-03-07 18:35:09 (UTC+05:30)");
    }
    void exactTime()
    {
        QFETCH(QByteArray, tz);
        QFETCH(QString, time);
        QFETCH(QString, expected);
        // Has to exist before the time is formatted. QCOMPARE returns from the function on a
        // mismatch, and the destructor restores the zone on that path too.
        Zone zone(tz);
        QCOMPARE(exactMessageTime(Timestamp::parse(time)), expected);
    }

    void failureExplanation_data()
    {
        QTest::addColumn<std::optional<QString>>("error");
        QTest::addColumn<QString>("expected");
        // The fallback for an absent, an empty and an unrecognised error alike, so the user gets a
        // sentence and not the raw error text.
        const QString generic = QStringLiteral("The message could not be sent. Check your connection and try again.");
        QTest::newRow("none") << std::optional<QString>() << generic;
        QTest::newRow("empty") << std::optional<QString>(QString()) << generic;
        QTest::newRow("unknown") << std::optional<QString>(QStringLiteral("boom")) << generic;
        QTest::newRow("safety number, any case")
            << std::optional<QString>(QStringLiteral("Safety Number changed"))
            << QStringLiteral("This contact\u2019s device needs approval. Add their current Oskel link or compare safety numbers in their profile.");
        // The text contains both "network" and "timeout", which have different explanations. The
        // connection one must win, so the order in which the phrases are tried is part of the
        // behaviour.
        QTest::newRow("first row wins") << std::optional<QString>(QStringLiteral("network timeout"))
                                        << QStringLiteral("Waiting for a connection. The Oskel will retry.");
        QTest::newRow("timeout") << std::optional<QString>(QStringLiteral("Relay TIMEOUT"))
                                 << QStringLiteral("The server did not respond in time. The Oskel will retry.");
        QTest::newRow("come online") << std::optional<QString>(QStringLiteral("Waiting to come online"))
                                     << QStringLiteral("Waiting for a connection. The Oskel will retry.");
        QTest::newRow("bounded retry") << std::optional<QString>(QStringLiteral("Stopped after bounded retry window"))
                                       << QStringLiteral("Attachment retries have stopped. Tap Retry to try again.");
        QTest::newRow("recipient address") << std::optional<QString>(QStringLiteral("Bad recipient address"))
                                           << QStringLiteral("The recipient address could not be used.");
        QTest::newRow("not supported") << std::optional<QString>(QStringLiteral("Message type not supported"))
                                       << QStringLiteral("This message type cannot be sent by this version.");
    }
    void failureExplanation()
    {
        QFETCH(std::optional<QString>, error);
        QFETCH(QString, expected);
        QCOMPARE(messageFailureExplanation(error), expected);
    }

    void rows_data()
    {
        QTest::addColumn<bool>("outgoing");
        QTest::addColumn<bool>("group");
        QTest::addColumn<bool>("edited");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<bool>("read");
        QTest::addColumn<QStringList>("expected");
        // rows() sets a queued and a submitted time for incoming messages as well, yet neither may
        // appear here: one row stands for the sending.
        QTest::newRow("incoming") << false << false << false << false << false << QStringList{QStringLiteral("Sent by sender")};
        QTest::newRow("incoming edited, group") << false << true << true << false << false
                                                << QStringList{QStringLiteral("Sent by sender"), QStringLiteral("Edited")};
        QTest::newRow("direct, sent, not delivered")
            << true << false << false << false << false
            << QStringList{QStringLiteral("Created"), QStringLiteral("Queued"), QStringLiteral("Sent"),
                           QStringLiteral("Delivered (none)"), QStringLiteral("Read (none)")};
        // In a group the two receipt rows get other labels, since one receipt does not speak for
        // all members. A read time without a delivered time is allowed and leaves the delivery row
        // empty.
        QTest::newRow("group receipts")
            << true << true << false << false << true
            << QStringList{QStringLiteral("Created"), QStringLiteral("Queued"), QStringLiteral("Sent"),
                           QStringLiteral("First delivery receipt (none)"), QStringLiteral("First read receipt")};
        QTest::newRow("failed")
            << true << false << false << true << false
            << QStringList{QStringLiteral("Created"), QStringLiteral("Queued"), QStringLiteral("Sent"),
                           QStringLiteral("Delivered (none)"), QStringLiteral("Read (none)"), QStringLiteral("Last failed attempt")};
        // failedAt is still set here, but the read receipt takes the failure row away. The edit
        // row comes last.
        QTest::newRow("failed, then read")
            << true << false << true << true << true
            << QStringList{QStringLiteral("Created"), QStringLiteral("Queued"), QStringLiteral("Sent"),
                           QStringLiteral("Delivered (none)"), QStringLiteral("Read"), QStringLiteral("Edited")};
    }
    void rows()
    {
        QFETCH(bool, outgoing);
        QFETCH(bool, group);
        QFETCH(bool, edited);
        QFETCH(bool, failed);
        QFETCH(bool, read);
        QFETCH(QStringList, expected);
        ChatMessage::Fields fields;
        fields.queuedAt = at("2025-03-07T13:05:10Z");
        fields.submittedAt = at("2025-03-07T13:05:11Z");
        if (edited)
            fields.editedAt = at("2025-03-07T13:06:00Z");
        if (failed)
            fields.failedAt = at("2025-03-07T13:05:12Z");
        if (read)
            fields.readAt = at("2025-03-07T13:07:00Z");
        const ChatMessage m = message(fields);
        QCOMPARE(labels(messageDetailsRows(m, outgoing, group)), expected);
        // Takes no direction or group flag: a failure counts until a read time is present,
        // whichever labels the rows have.
        QCOMPARE(messageDetailsShowsFailure(m), failed && !read);
    }

    // The sheet: the explanation and Retry only for a failure that was
    // never read, Retry only when given, the group note only for own
    // messages in a group.
    void sheet_data()
    {
        QTest::addColumn<bool>("outgoing");
        QTest::addColumn<bool>("group");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<bool>("read");
        QTest::addColumn<bool>("retry");
        QTest::newRow("failed with retry") << true << false << true << false << true;
        QTest::newRow("failed without retry") << true << false << true << false << false;
        // A retry callback is passed and the failure time is set, but the read time removes both
        // the explanation and the button. This is also the one row that expects the group note.
        QTest::newRow("failed, then read") << true << true << true << true << true;
        QTest::newRow("incoming group") << false << true << false << false << false;
    }
    void sheet()
    {
        QFETCH(bool, outgoing);
        QFETCH(bool, group);
        QFETCH(bool, failed);
        QFETCH(bool, read);
        QFETCH(bool, retry);
        // Declared before the sheet, so the zone is in force while the sheet builds its texts and
        // is restored after the sheet is destroyed.
        Zone zone("Asia/Kolkata");
        ChatMessage::Fields fields;
        if (failed)
            fields.failedAt = at("2025-03-07T13:05:12Z");
        if (read)
            fields.readAt = at("2025-03-07T13:07:00Z");
        int retries = 0;
        // An empty std::function stands for "no retry offered". The other one refers to the
        // counter, which is declared earlier and so outlives the sheet.
        MessageDetailsSheet sheet(message(fields), QStringLiteral("You"), outgoing, group,
                                  retry ? std::function<void()>([&retries] { ++retries; }) : std::function<void()>());
        // Gives an empty string both for a label that does not exist and for one without text, so
        // the checks below accept either as "not shown".
        const auto labelText = [&sheet](const char *key) {
            auto *label = sheet.findChild<QLabel *>(QLatin1String(key));
            return label ? label->text() : QString();
        };
        QCOMPARE(labelText("message-details-title"), QStringLiteral("Message details"));
        QCOMPARE(labelText("message-details-from"), QStringLiteral("From You"));
        QCOMPARE(labelText("message-details-group-note").isEmpty(), !(outgoing && group));
        const bool explains = failed && !read;
        QCOMPARE(labelText("message-details-failure"),
                 explains ? QStringLiteral("The message could not be sent. Check your connection and try again.") : QString());
        // Looks for the button itself and not its visibility: a button that is merely hidden or
        // disabled would fail the check.
        auto *button = sheet.findChild<QPushButton *>(QStringLiteral("message-details-retry"));
        QCOMPARE(button != nullptr, explains && retry);
        if (button) {
            button->click();
            QCOMPARE(retries, 1);
        }
        // The object name follows the label of the first row, which depends on the direction of
        // the message.
        auto *created = sheet.findChild<QWidget *>(outgoing ? QStringLiteral("message-details-created")
                                                            : QStringLiteral("message-details-sent-by-sender"));
        QVERIFY(created);
        QStringList texts;
        for (QLabel *label : created->findChildren<QLabel *>())
            texts << label->text();
        QVERIFY(texts.contains(QStringLiteral("2025-03-07 18:35:09 (UTC+05:30)")));
        QCOMPARE(labelText("message-details-note"),
                 QStringLiteral("Times use this device\u2019s time zone. A missing receipt does not prove the message was unread."));
    }

    void devtoolFunctions()
    {
        // The zone goes into a copy of the environment that is handed to the child, so this
        // process keeps its own TZ and needs no Zone.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TZ"), QStringLiteral("XST5:30"));
        TestSupport::ProcessResult time =
            TestSupport::runDevtool({QStringLiteral("fn"), QStringLiteral("exactMessageTime")}, "{\"time\":\"2025-03-07T13:05:09Z\"}", env);
        QCOMPARE(time.exitCode, 0);
        QCOMPARE(JsonCodec::decode(time.out.trimmed()).at("result").get<std::string>(), std::string("2025-03-07 07:35:09 (UTC-05:30)"));
        TestSupport::ProcessResult failure = TestSupport::runDevtool(
            {QStringLiteral("fn"), QStringLiteral("messageFailureExplanation")}, "{\"error\":\"Rate limited by relay\"}", env);
        QCOMPARE(failure.exitCode, 0);
        QCOMPARE(JsonCodec::decode(failure.out.trimmed()).at("result").get<std::string>(),
                 std::string("Too many requests. The Oskel will retry shortly."));
        // An object without the "error" key is a failed call with exit code 1, whereas the
        // function itself accepts an absent error and gives the general text.
        QCOMPARE(TestSupport::runDevtool({QStringLiteral("fn"), QStringLiteral("messageFailureExplanation")}, "{}", env).exitCode, 1);
    }
};

// sheet() builds widgets, so the test needs the full application object and not the guiless one.
// The class is declared in a source file, which is why its moc output is included below.
QTEST_MAIN(TstMessageDetails)
#include "tst_message_details.moc"
