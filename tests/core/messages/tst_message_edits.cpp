/*
 * Tests the static rules behind message edits without a store or an outbox: which text and which
 * messages may be edited, how an edit gets its id and time, what goes into the outgoing message
 * and which incoming edits are accepted. Two builders supply a valid message and a valid incoming
 * edit, and a case passes a function that spoils or alters one. An expected refusal therefore
 * comes from that change or from the other arguments of the row. Resolving a target is
 * asynchronous and is awaited with a callback that records which messages it was asked about.
 */
#include "core/messages/message_edit_service.h"
#include "support/test_support.h"

#include <QRegularExpression>
#include <QtTest>

using TestSupport::await;

namespace {

// The second argument marks the timestamp as UTC; the edit time tests below pass false to get one
// that is not.
const Timestamp kSent = Timestamp::fromMillis(1700000000000, true);

// Builds an own text message that has been submitted, which is editable as it stands. The change
// runs after the defaults, so it can override or reset each of them.
ChatMessagePtr message(std::function<void(ChatMessage::Fields &)> change = {})
{
    ChatMessage::Fields fields;
    fields.id = QStringLiteral("m1");
    fields.chatId = QStringLiteral("chat");
    fields.senderId = QStringLiteral("me");
    fields.body = QStringLiteral("hello");
    fields.createdAt = kSent;
    fields.submittedAt = kSent;
    // Calling an empty std::function throws, so the default argument has to be skipped.
    if (change)
        change(fields);
    return std::make_shared<const ChatMessage>(fields);
}

// The target id has spaces around it on purpose, so that an accepted edit also shows that the id
// is trimmed.
RelayMessage incoming(std::function<void(RelayMessage &)> change = {})
{
    RelayMessage edit;
    edit.messageId = QStringLiteral("edit_x");
    edit.chatId = QStringLiteral("chat");
    edit.senderId = QStringLiteral("bob");
    edit.payload = RelayEditPayload{QStringLiteral(" target "), QStringLiteral("new")};
    if (change)
        change(edit);
    return edit;
}

} // namespace

class TstMessageEdits : public QObject
{
    Q_OBJECT

private slots:
    void editableText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QString>>("expected");
        QTest::newRow("trimmed") << "  new text \n" << std::optional(QStringLiteral("new text"));
        QTest::newRow("blank") << " \t " << std::optional<QString>();
        // The text is 16003 units long as typed and 16000 after trimming. It passes, so the limit
        // is applied to the trimmed text and 16000 itself is allowed.
        QTest::newRow("16000 after trimming") << QStringLiteral("  ") + QString(16000, QLatin1Char('x')) + QStringLiteral(" ")
                                              << std::optional(QString(16000, QLatin1Char('x')));
        QTest::newRow("16001") << QString(16001, QLatin1Char('x')) << std::optional<QString>();
        // Lengths count UTF-16 units: 8001 characters outside the BMP are 16002 units.
        QString wide;
        // Each round adds one character that takes two units. A limit counted in characters would
        // see 8001 and wrongly accept the text.
        for (int i = 0; i < 8001; ++i)
            wide += QString::fromUtf8("\xf0\x9f\x98\x80");
        QTest::newRow("16002 units") << wide << std::optional<QString>();
    }
    void editableText()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(MessageEditService::editableText(text), expected);
    }

    void isEditable_data()
    {
        using Change = std::function<void(ChatMessage::Fields &)>;
        // The column holds a function and not a message, so each row builds its own message from
        // the same defaults when it runs.
        QTest::addColumn<Change>("change");
        QTest::addColumn<QString>("localUser");
        QTest::addColumn<bool>("chatKnown");
        QTest::addColumn<bool>("editable");
        QTest::newRow("submitted own text") << Change() << "me" << true << true;
        QTest::newRow("local user id trimmed") << Change() << " me " << true << true;
        // Clears the submission time, so the delivery time alone has to prove that the message
        // left this device. The next row does the same with the read time.
        QTest::newRow("delivered only") << Change([](auto &f) { f.submittedAt.reset(); f.deliveredAt = kSent; }) << "me" << true << true;
        QTest::newRow("read only") << Change([](auto &f) { f.submittedAt.reset(); f.readAt = kSent; }) << "me" << true << true;
        // Being queued proves nothing about the relay, so a message with no later time than this
        // is not editable yet.
        QTest::newRow("only queued") << Change([](auto &f) { f.submittedAt.reset(); f.queuedAt = kSent; }) << "me" << true << false;
        QTest::newRow("failed, never submitted")
            << Change([](auto &f) { f.submittedAt.reset(); f.failedAt = kSent; f.retryCount = 3; }) << "me" << true << false;
        QTest::newRow("someone else's") << Change([](auto &f) { f.senderId = QStringLiteral("bob"); }) << "me" << true << false;
        // Ids are trimmed but compared with case: "Me" and "me" are different users.
        QTest::newRow("sender differs by case") << Change([](auto &f) { f.senderId = QStringLiteral("Me"); }) << "me" << true << false;
        QTest::newRow("sticker") << Change([](auto &f) { f.type = QStringLiteral("sticker"); }) << "me" << true << false;
        QTest::newRow("attachment") << Change([](auto &f) { f.type = QStringLiteral("attachment"); }) << "me" << true << false;
        // Both ids are blank and would match each other after trimming. An empty local id has to
        // be refused before the comparison, or a message without a sender would count as one's
        // own.
        QTest::newRow("no local identity") << Change([](auto &f) { f.senderId = QString(); }) << " " << true << false;
        QTest::newRow("unknown chat") << Change() << "me" << false << false;
        // Created at the epoch and still editable, so there is no age limit.
        QTest::newRow("years old") << Change([](auto &f) { f.createdAt = Timestamp::fromMillis(0, true); }) << "me" << true << true;
    }
    void isEditable()
    {
        using Change = std::function<void(ChatMessage::Fields &)>;
        QFETCH(Change, change);
        QFETCH(QString, localUser);
        QFETCH(bool, chatKnown);
        QFETCH(bool, editable);
        QCOMPARE(MessageEditService::isEditable(*message(change), NormalizedId(localUser), chatKnown), editable);
    }

    void editTimesAlwaysIncrease()
    {
        // In microseconds and not UTC, to show both conversions: 1800000000123456 becomes
        // 1800000000123 milliseconds, and the last 456 microseconds are dropped.
        const Timestamp now = Timestamp::fromMicros(1800000000123456, false);
        const Timestamp nowMs = Timestamp::fromMillis(1800000000123, true);
        // Never edited, created earlier: now, cut to whole milliseconds, in UTC.
        QCOMPARE(MessageEditService::editTime(*message(), now), nowMs);
        // Edited in this same millisecond already: one millisecond later.
        const ChatMessagePtr edited = message([&](auto &f) { f.editedAt = nowMs; });
        // The clock still gives the millisecond of the last edit, so the result has to step past
        // it. Without the step two edits would share a time and could not be put in order.
        const Timestamp second = MessageEditService::editTime(*edited, now);
        QCOMPARE(second, nowMs.addMillis(1));
        const ChatMessagePtr again = message([&](auto &f) { f.editedAt = second; });
        // The last edit is now one millisecond ahead of the clock. The step is taken from that
        // edit and not from the clock, which gives two milliseconds and not one.
        QCOMPARE(MessageEditService::editTime(*again, now), nowMs.addMillis(2));
        // A skewed clock on the other side put the last edit in the future.
        const Timestamp future = Timestamp::fromMicros(1900000000000500, false);
        const ChatMessagePtr skewed = message([&](auto &f) { f.editedAt = future; });
        // The clock is far behind the last edit, so it plays no part: the result is the last edit
        // time plus one millisecond, converted to UTC.
        QCOMPARE(MessageEditService::editTime(*skewed, now), future.addMillis(1).toUtc());
        // Without an edit the creation time is the base.
        const ChatMessagePtr created = message([&](auto &f) { f.createdAt = future; });
        QCOMPARE(MessageEditService::editTime(*created, now), future.addMillis(1).toUtc());
        // Checked apart from the value, because the creation time it is derived from was not UTC.
        QVERIFY(MessageEditService::editTime(*created, now).isUtc());
    }

    void editIdentifiersAndTargets()
    {
        const QString first = MessageEditService::newEditId();
        // The anchors make this the whole id: the prefix and exactly 24 characters from letters,
        // digits, underscore and hyphen.
        QVERIFY(QRegularExpression(QStringLiteral("^edit_[A-Za-z0-9_-]{24}$")).match(first).hasMatch());
        QVERIFY(first != MessageEditService::newEditId());

        // An edit names its target by the protocol id if there is one, trimmed, and falls back to
        // the message's own id when that is absent or blank.
        QCOMPARE(MessageEditService::editTargetId(*message()), QStringLiteral("m1"));
        QCOMPARE(MessageEditService::editTargetId(*message([](auto &f) { f.protocolMessageId = QStringLiteral(" p1 "); })),
                 QStringLiteral("p1"));
        QCOMPARE(MessageEditService::editTargetId(*message([](auto &f) { f.protocolMessageId = QStringLiteral("  "); })),
                 QStringLiteral("m1"));
    }

    void madeEditCarriesTheNewText()
    {
        const Timestamp at = Timestamp::fromMillis(1800000000000, true);
        // The peer id has spaces around it and must come out trimmed. The last argument is the
        // display name; the sender id is taken from the message.
        const RelayMessage direct = MessageEditService::makeEdit(*message(), QStringLiteral("new"), QStringLiteral("edit_a"), at,
                                                                 QStringLiteral(" bob "), QStringLiteral("Me"));
        QCOMPARE(direct.kindText(), QStringLiteral("message_edit"));
        QCOMPARE(direct.messageId, QStringLiteral("edit_a"));
        QCOMPARE(direct.chatId, QStringLiteral("chat"));
        QCOMPARE(direct.senderId, QStringLiteral("me"));
        QCOMPARE(direct.senderName, QStringLiteral("Me"));
        QCOMPARE(direct.directPeerId, std::optional(QStringLiteral("bob")));
        // The new text travels in the payload alone. The receiving check below refuses an edit
        // whose ordinary body is not empty, so text placed here would get the edit rejected.
        QCOMPARE(direct.body, QString());
        // Tested before the next lines dereference it, since a different payload type has to end
        // the test here.
        QVERIFY(direct.as<RelayEditPayload>());
        QCOMPARE(direct.as<RelayEditPayload>()->targetMessageId, QStringLiteral("m1"));
        QCOMPARE(direct.as<RelayEditPayload>()->body, QStringLiteral("new"));
        QCOMPARE(direct.createdAt, at);
        const RelayMessage group = MessageEditService::makeEdit(*message(), QStringLiteral("new"), QStringLiteral("edit_a"), at,
                                                                QStringLiteral("  "), QStringLiteral("Me"));
        // A blank peer id means a group edit, and the field is then absent and not an empty
        // string.
        QCOMPARE(group.directPeerId, std::optional<QString>());
    }

    void incomingChecks_data()
    {
        using Change = std::function<void(RelayMessage &)>;
        QTest::addColumn<Change>("change");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<std::optional<QString>>("target");
        QTest::newRow("accepted, target trimmed") << Change() << " bob " << std::optional(QStringLiteral("target"));
        // The row above has the spaces in the authenticated sender, this one in the message's own
        // sender field; either side may carry them.
        QTest::newRow("relay sender trimmed") << Change([](auto &m) { m.senderId = QStringLiteral(" bob "); }) << "bob"
                                              << std::optional(QStringLiteral("target"));
        QTest::newRow("non-empty body") << Change([](auto &m) { m.body = QStringLiteral("x"); }) << "bob" << std::optional<QString>();
        // The body is not trimmed before the check, so a single space already counts as content.
        // The target id is treated the other way: one of spaces counts as missing.
        QTest::newRow("body of spaces") << Change([](auto &m) { m.body = QStringLiteral(" "); }) << "bob" << std::optional<QString>();
        QTest::newRow("another sender") << Change() << "mallory" << std::optional<QString>();
        // Two blank senders would be equal after trimming, so equality alone is not enough to
        // accept an edit.
        QTest::newRow("blank authenticated sender") << Change([](auto &m) { m.senderId = QString(); }) << " " << std::optional<QString>();
        QTest::newRow("other type") << Change([](auto &m) { m.payload = RelayTextPayload{}; }) << "bob" << std::optional<QString>();
        // std::get throws if the variant holds another payload. It is valid here because
        // incoming() sets an edit payload before it runs the change.
        QTest::newRow("no target") << Change([](auto &m) { std::get<RelayEditPayload>(m.payload).targetMessageId.clear(); }) << "bob" << std::optional<QString>();
        QTest::newRow("blank target") << Change([](auto &m) { std::get<RelayEditPayload>(m.payload).targetMessageId = QStringLiteral(" "); }) << "bob"
                                      << std::optional<QString>();
    }
    void incomingChecks()
    {
        using Change = std::function<void(RelayMessage &)>;
        QFETCH(Change, change);
        QFETCH(QString, sender);
        QFETCH(std::optional<QString>, target);
        QCOMPARE(MessageEditService::incomingTarget(incoming(change), NormalizedId(sender)), target);
    }

    // A target may be an id that the sender learned from a read receipt, which need not be the id
    // stored here. Resolving maps it back to the stored message, and a target without a match is
    // returned unchanged.
    void incomingTargetByReadReceiptId()
    {
        // The inner lambda refers to the arguments, which is fine because message() calls it
        // before returning.
        const auto from = [](const QString &id, const QString &sender, std::optional<QString> protocolId = {}) {
            return message([&](auto &f) {
                f.id = id;
                f.senderId = sender;
                f.protocolMessageId = protocolId;
            });
        };
        // One message from another sender, one from bob with a protocol id and two from bob
        // without. The order matters for the checks on who was asked.
        const QList<ChatMessagePtr> chat{
            from(QStringLiteral("a"), QStringLiteral("mallory")),
            from(QStringLiteral("b"), QStringLiteral("bob"), QStringLiteral("pb")),
            from(QStringLiteral("envelope-c"), QStringLiteral("bob")),
            from(QStringLiteral("envelope-d"), QStringLiteral("bob")),
        };
        QStringList asked;
        // This device reported "payload-c" in its receipts for envelope-c; every
        // other message is reported under its own id.
        const auto reported = [&asked](ChatMessagePtr m) -> QCoro::Task<QString> {
            // The message is a by-value parameter, so the coroutine keeps its own pointer to it
            // for as long as it runs.
            asked.append(m->id());
            co_return m->id() == QLatin1String("envelope-c") ? QStringLiteral("payload-c") : m->id();
        };
        QCOMPARE(await(MessageEditService::resolveIncomingTarget(chat, QStringLiteral("bob"), QStringLiteral("payload-c"), reported)),
                 QStringLiteral("envelope-c"));
        // mallory's message and the one with a protocol id are passed over. The search ends at the
        // first match, so envelope-d is not asked about either.
        QCOMPARE(asked, QStringList{"envelope-c"});
        asked.clear();
        // A target that names a message directly is kept without asking for it.
        QCOMPARE(await(MessageEditService::resolveIncomingTarget(chat, QStringLiteral("bob"), QStringLiteral("envelope-d"), reported)),
                 QStringLiteral("envelope-d"));
        // envelope-c stands before the target in the list and is still asked about; it reports
        // payload-c, which does not match, and the search goes on to envelope-d.
        QCOMPARE(asked, QStringList{"envelope-c"});
        // Another sender's message is never a match.
        QCOMPARE(await(MessageEditService::resolveIncomingTarget(chat, QStringLiteral("mallory"), QStringLiteral("payload-c"), reported)),
                 QStringLiteral("payload-c"));
    }
};

QTEST_GUILESS_MAIN(TstMessageEdits)
#include "tst_message_edits.moc"
