/*
 * Checks the line of text and icon shown for a message: its time, edit note, send label, tap
 * behaviour, icon and colours. Each row describes a message by mark letters, retry count and last
 * error, plus its direction and whether its media was removed. withMarks builds the message,
 * build() passes it to MessageStatusLine::build, and every field of the result is compared. The
 * line must also carry the same status that MessageSendStatus::fromMessage gives for the message,
 * so the two cannot drift apart.
 */
#include "core/messages/message_status_line.h"

#include <QtTest>

namespace {

using Icon = MessageStatusLine::Icon;

// Marks by letter: q queued, r retrying, f failed, s submitted, d delivered,
// R read, e edited, p edit pending.
ChatMessage withMarks(const QString &marks, std::optional<qint64> retryCount, const QString &lastError)
{
    const Timestamp at = Timestamp::fromMillis(1700000000000, true);
    ChatMessage::Fields f{.id = QStringLiteral("m"), .chatId = QStringLiteral("c"), .senderId = QStringLiteral("local"),
                          .body = QStringLiteral("hi"), .createdAt = at};
    // The search is case-sensitive, which keeps 'r' for retrying apart from 'R' for read.
    const auto mark = [&marks](char letter) { return marks.contains(QLatin1Char(letter)); };
    if (mark('q'))
        f.queuedAt = at;
    if (mark('r'))
        f.retryingAt = at;
    if (mark('f'))
        f.failedAt = at;
    if (mark('s'))
        f.submittedAt = at;
    if (mark('d'))
        f.deliveredAt = at;
    if (mark('R'))
        f.readAt = at;
    if (mark('e'))
        f.editedAt = at;
    // A plain flag with no time of its own, so a row can set it without 'e' and describe a pending
    // edit that has no edit time.
    f.editPending = mark('p');
    f.retryCount = retryCount;
    // An empty column means no error at all: the optional stays unset and does not hold an empty
    // text.
    if (!lastError.isEmpty())
        f.lastSendError = lastError;
    return ChatMessage(f);
}

} // namespace

class TestMessageStatusLine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void build_data()
    {
        QTest::addColumn<QString>("marks");
        QTest::addColumn<int>("retryCount"); // -1: absent
        QTest::addColumn<QString>("lastError");
        QTest::addColumn<bool>("outgoing");
        QTest::addColumn<bool>("mediaRemoved");
        QTest::addColumn<QString>("edited");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("tappable");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QColor>("iconColour");  // invalid: the metadata colour
        QTest::addColumn<QColor>("labelColour"); // invalid: the metadata colour

        // A default-constructed QColor is invalid and does not equal any real colour, black
        // included. A row that uses it therefore demands that the line leave the colour unset.
        const QColor metadata;
        const QColor blue(0x4A, 0xA3, 0xFF);
        const QColor failIcon(0xFF, 0x8A, 0x65);
        const QColor failLabel(0xFF, 0xB1, 0x99);
        const QString retry = QStringLiteral("Failed · Tap to retry");

        // Only the icon turns blue for a read message; the label keeps the metadata colour.
        QTest::newRow("read") << "qsdR" << -1 << "" << true << false << "" << "Read" << false << int(Icon::DoubleCheck) << blue
                              << metadata;
        QTest::newRow("read wins over failed") << "fR" << -1 << "" << true << false << "" << "Read" << false
                                               << int(Icon::DoubleCheck) << blue << metadata;
        QTest::newRow("delivered") << "sd" << -1 << "" << true << false << "" << "Delivered" << false << int(Icon::DoubleCheck)
                                   << metadata << metadata;
        QTest::newRow("failed") << "qf" << 3 << "network down" << true << false << "" << retry << true << int(Icon::Error)
                                << failIcon << failLabel;
        // An error text that mentions the safety number replaces the retry wording, but the line
        // stays tappable and keeps the failure colours.
        QTest::newRow("failed, safety number") << "f" << -1 << "the safety number changed" << true << false << ""
                                               << "Contact approval needed" << true << int(Icon::Error) << failIcon << failLabel;
        // Removed media outranks the safety number text: the label falls back to plain "Failed"
        // and the line can no longer be tapped.
        QTest::newRow("failed, media removed") << "f" << -1 << "the safety number changed" << true << true << "" << "Failed"
                                               << false << int(Icon::Error) << failIcon << failLabel;
        // The wording changes at a count of 2: with 1, or with no count, the attempt still reads
        // "Sending". The icon is Sync in either case.
        QTest::newRow("retrying once reads sending") << "qr" << 1 << "" << true << false << "" << "Sending" << false
                                                     << int(Icon::Sync) << metadata << metadata;
        QTest::newRow("no count reads sending") << "r" << -1 << "" << true << false << "" << "Sending" << false << int(Icon::Sync)
                                                << metadata << metadata;
        QTest::newRow("second retry") << "qr" << 2 << "" << true << false << "" << "Retrying" << false << int(Icon::Sync)
                                      << metadata << metadata;
        // The submitted mark wins over the queued one, which may still be set on the same message.
        QTest::newRow("sent") << "qs" << -1 << "" << true << false << "" << "Sent" << false << int(Icon::SingleCheck) << metadata
                              << metadata;
        QTest::newRow("queued") << "q" << -1 << "" << true << false << "" << "Queued" << false << int(Icon::Clock) << metadata
                                << metadata;
        // Unconfirmed is actionable: it reads as a failure but keeps the
        // metadata colours.
        QTest::newRow("no marks") << "" << -1 << "" << true << false << "" << retry << true << int(Icon::Question) << metadata
                                  << metadata;
        QTest::newRow("no marks, safety number") << "" << -1 << "safety number" << true << false << ""
                                                 << "Contact approval needed" << true << int(Icon::Question) << metadata << metadata;
        // As with a failed message, removed media takes away the tap. The label is then the
        // status's own "Send unconfirmed" and not the retry wording.
        QTest::newRow("no marks, media removed") << "" << -1 << "" << true << true << "" << "Send unconfirmed" << false
                                                 << int(Icon::Question) << metadata << metadata;
        QTest::newRow("own edited") << "se" << -1 << "" << true << false << "Edited" << "Sent" << false << int(Icon::SingleCheck)
                                    << metadata << metadata;
        // A pending edit changes only the edit note. The send label still describes the message
        // itself and stays "Sent".
        QTest::newRow("own edit pending") << "sep" << -1 << "" << true << false << "Edited - Sending..." << "Sent" << false
                                          << int(Icon::SingleCheck) << metadata << metadata;
        // Without an edit time the pending flag has no effect, so the edit note stays empty.
        QTest::newRow("pending without an edit time") << "sp" << -1 << "" << true << false << "" << "Sent" << false
                                                      << int(Icon::SingleCheck) << metadata << metadata;
        // For an incoming message the edit note ends in a separator and ignores the pending flag,
        // while the send label stays empty.
        QTest::newRow("incoming edited") << "ep" << -1 << "" << false << false << "Edited · " << "" << false << int(Icon::None)
                                         << metadata << metadata;
        // Send marks on an incoming message mean nothing here.
        QTest::newRow("incoming with marks") << "fR" << -1 << "safety number" << false << false << "" << "" << false
                                             << int(Icon::None) << metadata << metadata;
    }
    void build()
    {
        QFETCH(QString, marks);
        QFETCH(int, retryCount);
        QFETCH(QString, lastError);
        QFETCH(bool, outgoing);
        QFETCH(bool, mediaRemoved);
        QFETCH(QString, edited);
        QFETCH(QString, label);
        QFETCH(bool, tappable);
        QFETCH(int, icon);
        QFETCH(QColor, iconColour);
        QFETCH(QColor, labelColour);

        // A retryCount of -1 becomes nullopt; 0 and above are passed on as real counts.
        const ChatMessage message = withMarks(marks, retryCount < 0 ? std::nullopt : std::optional<qint64>(retryCount), lastError);
        const MessageStatusLine line = MessageStatusLine::build(message, outgoing, mediaRemoved, QStringLiteral("2023-11-14 22:13"));
        // The caller supplies the time already formatted, and the line must carry it unchanged.
        // The text matches the fixture's 1700000000000 ms, which is 22:13:20 UTC on that day, with
        // the seconds dropped.
        QCOMPARE(line.time, QStringLiteral("2023-11-14 22:13"));
        QCOMPARE(line.edited, edited);
        QCOMPARE(line.label, label);
        QCOMPARE(line.tappable, tappable);
        QCOMPARE(int(line.icon), icon);
        QCOMPARE(line.iconColour, iconColour);
        QCOMPARE(line.labelColour, labelColour);
        // Even where the label is reworded, as in the retry rows, the status must stay the one
        // fromMessage gives, with its original label.
        QCOMPARE(line.status, MessageSendStatus::fromMessage(message, outgoing));
    }
};

// QColor is a plain value type and needs no GUI application, so a core application is enough.
QTEST_GUILESS_MAIN(TestMessageStatusLine)
#include "tst_message_status_line.moc"
