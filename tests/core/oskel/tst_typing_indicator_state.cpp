/*
 * Drives the typing state through accept, prune and clear, and reads the result back through
 * typingByChat, a map from chat id to the set of users typing there. The helpers build a chat and
 * a message that fits it, and the tests then spoil, age or repeat that message. Time moves by
 * hand: a test advances the FakeClock and then calls prune before it looks for an expired entry.
 * The state is not handed the clock, but it ages by it, so the tests create the clock first.
 */
#include "core/oskel/typing_indicator_state.h"
#include "support/fake_clock.h"

#include <QtTest>

namespace {

const QString kLocal = QStringLiteral("me");

// The chat id is derived from the contact, so the default is "direct:alice". The state files its
// typing users under this id, whatever chat id the message carries.
ChatThread directChat(const QString &contact = QStringLiteral("alice"))
{
    return ChatThread(ChatThread::Fields{QStringLiteral("direct:") + contact, QStringLiteral("Alice"), Timestamp::fromMillis(0, true),
                                         QString(), std::nullopt, contact, false, false});
}

ChatThread groupChat()
{
    return ChatThread(ChatThread::Fields{QStringLiteral("g1"), QStringLiteral("Group"), Timestamp::fromMillis(0, true), QString(),
                                         std::nullopt, std::nullopt, false, false});
}

// The message names the chat as its sender sees it, "direct:me", while the receiving side knows
// the same chat as "direct:alice". Acceptance of a direct message therefore rests on the sender
// and the peer, not on equal chat ids.
RelayMessage typing(bool active = true, const QString &sender = QStringLiteral("alice"))
{
    RelayMessage message;
    message.messageId = QStringLiteral("t1");
    message.chatId = QStringLiteral("direct:") + kLocal;
    message.senderId = sender;
    message.directPeerId = kLocal;
    message.payload = RelayTypingPayload{active};
    return message;
}

// A group has one id on both sides, and a group message names no contact, so the peer set by
// typing() has to be taken off again.
RelayMessage groupTyping(const QString &sender = QStringLiteral("alice"))
{
    RelayMessage message = typing(true, sender);
    message.chatId = QStringLiteral("g1");
    message.directPeerId.reset();
    return message;
}

const OskelAddress kAlice{QStringLiteral("alice"), 2};

} // namespace

class TestTypingIndicatorState : public QObject
{
    Q_OBJECT

private slots:
    void acceptRules_data()
    {
        QTest::addColumn<bool>("group");
        QTest::addColumn<qint64>("ageUs");
        QTest::addColumn<QString>("senderUser");
        QTest::addColumn<qint64>("senderDevice");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<QString>("groupId"); // "-": none
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("taken");

        QTest::newRow("direct") << false << qint64(1000) << "alice" << qint64(2) << true << "-" << "" << true;
        QTest::newRow("age zero") << false << qint64(0) << "alice" << qint64(2) << true << "-" << "" << true;
        QTest::newRow("age 7.999999 s") << false << qint64(7999999) << "alice" << qint64(2) << true << "-" << "" << true;
        // The limit itself is already too old: 7999999 us is taken and 8000000 us is not. Below, a
        // negative age is refused too, so the accepted range runs from 0 up to but not including 8
        // s.
        QTest::newRow("age exactly 8 s") << false << qint64(8000000) << "alice" << qint64(2) << true << "-" << "" << false;
        QTest::newRow("negative age") << false << qint64(-1) << "alice" << qint64(2) << true << "-" << "" << false;
        QTest::newRow("not ready") << false << qint64(1000) << "alice" << qint64(2) << false << "-" << "" << false;
        QTest::newRow("not typing") << false << qint64(1000) << "alice" << qint64(2) << true << "-" << "type" << false;
        QTest::newRow("no typing flag") << false << qint64(1000) << "alice" << qint64(2) << true << "-" << "flag" << false;
        QTest::newRow("non-empty body") << false << qint64(1000) << "alice" << qint64(2) << true << "-" << "body" << false;
        QTest::newRow("device 0") << false << qint64(1000) << "alice" << qint64(0) << true << "-" << "" << false;
        QTest::newRow("sender not the envelope's") << false << qint64(1000) << "alice" << qint64(2) << true << "-" << "sender" << false;
        // The words "local" here and "bob" in the next row match no branch in acceptRules. These
        // rows work through the senderUser column, which sets both the envelope and the message,
        // so the two agree with each other.
        QTest::newRow("from the local user") << false << qint64(1000) << "me" << qint64(2) << true << "-" << "local" << false;
        QTest::newRow("direct: another contact") << false << qint64(1000) << "bob" << qint64(2) << true << "-" << "bob" << false;
        QTest::newRow("direct: contact names another user") << false << qint64(1000) << "alice" << qint64(2) << true << "-" << "peer" << false;
        QTest::newRow("direct: arrived for a group") << false << qint64(1000) << "alice" << qint64(2) << true << "direct:alice" << "" << false;
        QTest::newRow("group") << true << qint64(1000) << "alice" << qint64(2) << true << "g1" << "" << true;
        QTest::newRow("group: no group id") << true << qint64(1000) << "alice" << qint64(2) << true << "-" << "" << false;
        QTest::newRow("group: another group id") << true << qint64(1000) << "alice" << qint64(2) << true << "g2" << "" << false;
        QTest::newRow("group: message for another chat") << true << qint64(1000) << "alice" << qint64(2) << true << "g1" << "chat" << false;
        QTest::newRow("group: names a contact") << true << qint64(1000) << "alice" << qint64(2) << true << "g1" << "peer" << false;
        // A contact that is present but empty counts as no contact, unlike the row above, where a
        // named contact makes the group message refused.
        QTest::newRow("group: empty contact") << true << qint64(1000) << "alice" << qint64(2) << true << "g1" << "emptypeer" << true;
    }
    // Builds a message that fits the row's chat, applies the one named change, and checks both the
    // answer of accept and the map behind it.
    void acceptRules()
    {
        QFETCH(bool, group);
        QFETCH(qint64, ageUs);
        QFETCH(QString, senderUser);
        QFETCH(qint64, senderDevice);
        QFETCH(bool, ready);
        QFETCH(QString, groupId);
        QFETCH(QString, change);
        QFETCH(bool, taken);
        FakeClock clock;
        TypingIndicatorState state;
        RelayMessage message = group ? groupTyping(senderUser) : typing(true, senderUser);
        if (change == QLatin1String("type"))
            message.payload = RelayTextPayload{};
        else if (change == QLatin1String("flag"))
            message.payload = RelayOtherPayload{QStringLiteral("typing")}; // "typing" without its flag
        else if (change == QLatin1String("body"))
            message.body = QStringLiteral("x");
        else if (change == QLatin1String("sender"))
            message.senderId = QStringLiteral("carol");
        else if (change == QLatin1String("peer"))
            message.directPeerId = QStringLiteral("carol");
        else if (change == QLatin1String("emptypeer"))
            message.directPeerId = QString();
        else if (change == QLatin1String("chat"))
            message.chatId = QStringLiteral("g2");
        const ChatThread chat = group ? groupChat() : directChat();
        // The table writes "-" for a message that arrived without a group id, because a column of
        // QString cannot hold an absent optional.
        const std::optional<QString> delivered = groupId == QLatin1String("-") ? std::nullopt : std::optional<QString>(groupId);
        const bool answer = state.accept(chat, ageUs, OskelAddress{senderUser, senderDevice}, ready, delivered, kLocal,
                                         message, 5000);
        QCOMPARE(answer, taken);
        // Looking up a chat that is not in the map yields an empty set, so the same comparison
        // serves accepted and refused rows. The check after it is stricter: a refusal may not even
        // leave an empty set under the chat.
        QCOMPARE(state.typingByChat().value().value(chat.id()).contains(senderUser), taken);
        if (!taken)
            QVERIFY(state.typingByChat().value().isEmpty());
    }

    // The age at arrival counts towards the 8 s limit, so an observation lives only for what is
    // left of it. One that arrives at 7999999 us is gone after a single tick.
    void observationsExpireWithTheirAge()
    {
        FakeClock clock;
        TypingIndicatorState state;
        QVERIFY(state.accept(directChat(), 7999999, kAlice, true, std::nullopt, kLocal, typing(), 5000));
        QVERIFY(state.typingByChat().value().contains(QStringLiteral("direct:alice")));
        clock.advance(1);
        state.prune();
        QVERIFY(state.typingByChat().value().isEmpty());

        // Arriving 3 s old leaves 5 s, which is 5000 clock steps of 1 ms: still there after 4999,
        // gone after one more.
        QVERIFY(state.accept(directChat(), 3000000, kAlice, true, std::nullopt, kLocal, typing(), 6000));
        clock.advance(4999);
        state.prune();
        QVERIFY(!state.typingByChat().value().isEmpty());
        clock.advance(1);
        state.prune();
        QVERIFY(state.typingByChat().value().isEmpty());
    }

    // The last argument of accept orders the messages of one device. After 5000, another 5000 or a
    // 4999 is refused even though it says "stopped", and 5001 is taken.
    void newestMessageOfEachDeviceCounts()
    {
        FakeClock clock;
        TypingIndicatorState state;
        const ChatThread chat = directChat();
        QVERIFY(state.accept(chat, 1000, kAlice, true, std::nullopt, kLocal, typing(), 5000));
        // A repeat and an older message are refused.
        QVERIFY(!state.accept(chat, 1000, kAlice, true, std::nullopt, kLocal, typing(false), 5000));
        QVERIFY(!state.accept(chat, 1000, kAlice, true, std::nullopt, kLocal, typing(false), 4999));
        // Another device of the same user keeps her typing while it types.
        const OskelAddress otherDevice{QStringLiteral("alice"), 3};
        // Device 3 is also at 5000 and is still accepted, so the order is kept per device and not
        // per user.
        QVERIFY(state.accept(chat, 1000, otherDevice, true, std::nullopt, kLocal, typing(), 5000));
        QVERIFY(state.accept(chat, 1000, kAlice, true, std::nullopt, kLocal, typing(false), 5001));
        // Device 2 has stopped, but the set names users, and device 3 still holds alice in it.
        QCOMPARE(state.typingByChat().value().value(chat.id()), QSet<QString>{QStringLiteral("alice")});
        // Her last typing device stops: she leaves at once.
        QVERIFY(state.accept(chat, 1000, otherDevice, true, std::nullopt, kLocal, typing(false), 5002));
        QVERIFY(state.typingByChat().value().isEmpty());
    }

    // Listeners hear of a change in the sets, not of every accepted message: one call when alice
    // appears, none for two prunes and a renewal, and a second when clear empties the map.
    void unchangedSetsWakeNobody()
    {
        FakeClock clock;
        TypingIndicatorState state;
        int notified = 0;
        state.typingByChat().addListener([&notified] { ++notified; });
        QVERIFY(state.accept(directChat(), 1000, kAlice, true, std::nullopt, kLocal, typing(), 5000));
        QCOMPARE(notified, 1);
        state.prune();
        clock.advance(100);
        state.prune();
        // A newer active message of the same device changes no set.
        QVERIFY(state.accept(directChat(), 1000, kAlice, true, std::nullopt, kLocal, typing(), 5100));
        QCOMPARE(notified, 1);
        state.clear();
        QCOMPARE(notified, 2);
        QVERIFY(state.typingByChat().value().isEmpty());
    }
};

// Runs the tests under a QCoreApplication without a GUI. The class with Q_OBJECT is declared in a
// .cpp, so its moc output has to be included after it, as below.
QTEST_GUILESS_MAIN(TestTypingIndicatorState)
#include "tst_typing_indicator_state.moc"
