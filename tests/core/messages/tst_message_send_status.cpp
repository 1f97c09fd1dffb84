/*
 * Checks how the marks on a message, its retry count and its direction are reduced to one send
 * status with a kind, a label and an actionable flag. Each data row spells its marks as letters,
 * withMarks turns them into a ChatMessage, and fromMessage compares the resulting status with the
 * row. Together the rows fix a precedence: read, then delivered, then failed, then an attempt in
 * progress, which in turn hides submitted and queued.
 */
#include "core/messages/message_send_status.h"

#include <QtTest>

namespace {

// Marks by letter: q queued, r retrying, f failed, s submitted, d delivered, R read.
ChatMessage withMarks(const QString &marks, std::optional<qint64> retryCount)
{
    // Every mark gets the same instant, so a result can depend on which marks are present but not
    // on which one is latest.
    const Timestamp at = Timestamp::fromMillis(1700000000000, true);
    ChatMessage::Fields fields{.id = QStringLiteral("m"), .chatId = QStringLiteral("c"), .senderId = QStringLiteral("local"),
                               .body = QStringLiteral("hi"), .createdAt = at};
    if (marks.contains(u'q'))
        fields.queuedAt = at;
    if (marks.contains(u'r'))
        fields.retryingAt = at;
    if (marks.contains(u'f'))
        fields.failedAt = at;
    if (marks.contains(u's'))
        fields.submittedAt = at;
    if (marks.contains(u'd'))
        fields.deliveredAt = at;
    if (marks.contains(u'R'))
        fields.readAt = at;
    fields.retryCount = retryCount;
    return ChatMessage(fields);
}

} // namespace

class TestMessageSendStatus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs this first and then calls fromMessage once for each row.
    void fromMessage_data()
    {
        QTest::addColumn<QString>("marks");
        QTest::addColumn<int>("retryCount"); // -1: absent
        QTest::addColumn<bool>("outgoing");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("actionable");

        QTest::newRow("incoming with marks") << "qrfsdR" << 3 << false << "none" << "" << false;
        QTest::newRow("read wins") << "qrfsdR" << 3 << true << "read" << "Read" << false;
        QTest::newRow("delivered over failed") << "fd" << 1 << true << "delivered" << "Delivered" << false;
        QTest::newRow("failed over attempt") << "qrfs" << 2 << true << "failed" << "Failed" << true;
        // A missing count is treated like a first attempt, and the attempt still hides the
        // submitted mark.
        QTest::newRow("first attempt, count absent") << "rs" << -1 << true << "sending" << "Sending" << false;
        QTest::newRow("first attempt") << "qr" << 1 << true << "sending" << "Sending" << false;
        QTest::newRow("second attempt") << "qr" << 2 << true << "retrying" << "Retrying" << false;
        QTest::newRow("submitted") << "s" << 0 << true << "sent" << "Sent" << false;
        QTest::newRow("queued") << "q" << -1 << true << "queued" << "Queued" << false;
        QTest::newRow("no mark") << "" << -1 << true << "unconfirmed" << "Send unconfirmed" << true;
    }
    void fromMessage()
    {
        QFETCH(QString, marks);
        QFETCH(int, retryCount);
        QFETCH(bool, outgoing);
        QFETCH(QString, kind);
        QFETCH(QString, label);
        QFETCH(bool, actionable);
        // The int column cannot hold an absent value, so a negative number becomes nullopt here,
        // while 0 stays a real count.
        const MessageSendStatus status = MessageSendStatus::fromMessage(
            withMarks(marks, retryCount < 0 ? std::nullopt : std::optional<qint64>(retryCount)), outgoing);
        QCOMPARE(messageSendStatusKindName(status.kind), kind);
        QCOMPARE(status.label, label);
        QCOMPARE(status.actionable, actionable);
    }

    void kindText()
    {
        // This text form puts the enum's type name in front, unlike messageSendStatusKindName,
        // which yields the bare "unconfirmed".
        QCOMPARE(messageSendStatusKindText(MessageSendStatusKind::unconfirmed), QStringLiteral("MessageSendStatusKind.unconfirmed"));
    }
};

QTEST_GUILESS_MAIN(TestMessageSendStatus)
#include "tst_message_send_status.moc"
