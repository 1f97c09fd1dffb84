/*
 * Checks how the reactions stored on a message are gathered into one group per emoji, and whether
 * a tap on an emoji should add or remove the user's own reaction. Rows write reactions as short
 * "emoji/sender" texts, which withReactions turns into a message. described turns the groups back
 * into texts, so that one list comparison covers emoji, count, ownership and order.
 */
#include "core/messages/reaction_groups.h"

#include "models/chat_message.h"

#include <QtTest>

namespace {

const Timestamp kAt = Timestamp::fromMillis(1700000000000, true);

// Reactions as "emoji/sender" pairs, in stored order.
ChatMessage withReactions(const QStringList &pairs)
{
    QList<MessageReaction> reactions;
    for (const QString &pair : pairs) {
        // The split is at the first slash and trims nothing, so "/ me " yields the sender " me "
        // with its spaces. A pair needs its slash: without one indexOf gives -1, and both parts
        // would be the whole text.
        const qsizetype slash = pair.indexOf(QLatin1Char('/'));
        reactions.append(MessageReaction(pair.left(slash), pair.mid(slash + 1), kAt));
    }
    return ChatMessage({.id = QStringLiteral("m1"), .chatId = QStringLiteral("c"), .senderId = QStringLiteral("bob"),
                        .body = QStringLiteral("hi"), .reactions = reactions, .createdAt = kAt});
}

// Differs from kHeartBare only by its last three bytes, the variation selector, which is hard to
// see when the emoji is written out directly.
const QString kHeart = QString::fromUtf8("\xE2\x9D\xA4\xEF\xB8\x8F");
const QString kHeartBare = QString::fromUtf8("\xE2\x9D\xA4");
const QString kThumbs = QString::fromUtf8("\xF0\x9F\x91\x8D");
const QString kFire = QString::fromUtf8("\xF0\x9F\x94\xA5");

// Groups as "emoji count [mine]" texts.
QStringList described(const QList<ReactionGroup> &groups)
{
    QStringList out;
    for (const ReactionGroup &g : groups)
        out.append(g.emoji + QLatin1Char(' ') + QString::number(g.count) + (g.mine ? QStringLiteral(" mine") : QString()));
    return out;
}

} // namespace

class TestReactionGroups : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void group_data()
    {
        QTest::addColumn<QStringList>("reactions");
        QTest::addColumn<QString>("ownId");
        QTest::addColumn<QStringList>("groups");

        QTest::newRow("none") << QStringList() << "me" << QStringList();
        // The sender " me " counts as the user, so ids are compared without their surrounding
        // spaces.
        QTest::newRow("three on one emoji, one mine, spaced id")
            << QStringList{kHeart + "/alice", kHeart + "/ me ", kHeart + "/carol"} << "me" << QStringList{kHeart + " 3 mine"};
        QTest::newRow("own id given with spaces") << QStringList{kFire + "/me"} << " me " << QStringList{kFire + " 1 mine"};
        // A group keeps the place of its first reaction. Fire comes first through alice and stays
        // there when "me" raises it to 2, thumbs reaches 2 through bob and carol, and the heart
        // seen fourth comes last.
        QTest::newRow("order of first appearance")
            << QStringList{kFire + "/alice", kThumbs + "/bob", kFire + "/me", kHeart + "/bob", kThumbs + "/carol"} << "me"
            << QStringList{kFire + " 2 mine", kThumbs + " 2", kHeart + " 1"};
        // A heart with and without its variation selector are two emoji.
        QTest::newRow("emoji compared exactly") << QStringList{kHeart + "/alice", kHeartBare + "/bob"} << "me"
                                                << QStringList{kHeart + " 1", kHeartBare + " 1"};
        QTest::newRow("others only") << QStringList{kThumbs + "/alice", kThumbs + "/bob"} << "local" << QStringList{kThumbs + " 2"};
        // An own id of spaces only must not mark a group as mine; the reaction itself is still
        // counted.
        QTest::newRow("blank own id owns nothing") << QStringList{kThumbs + "/alice"} << "  " << QStringList{kThumbs + " 1"};
    }
    void group()
    {
        QFETCH(QStringList, reactions);
        QFETCH(QString, ownId);
        QFETCH(QStringList, groups);
        QCOMPARE(described(ReactionGroups::group(withReactions(reactions), ownId)), groups);
    }

    void toggleAction_data()
    {
        QTest::addColumn<QStringList>("reactions");
        QTest::addColumn<QString>("emoji");
        QTest::addColumn<QString>("action");

        QTest::newRow("no reactions") << QStringList() << kThumbs << "add";
        QTest::newRow("own reaction") << QStringList{kThumbs + "/me"} << kThumbs << "remove";
        // Spaces around both the sender and the requested emoji are ignored.
        QTest::newRow("own reaction, spaced sender and emoji") << QStringList{kThumbs + "/ me"} << " " + kThumbs + " " << "remove";
        QTest::newRow("someone else's") << QStringList{kThumbs + "/alice"} << kThumbs << "add";
        QTest::newRow("own, another emoji") << QStringList{kFire + "/me"} << kThumbs << "add";
        // Apart from outer spaces the emoji must match exactly, as in grouping. A reaction without
        // the selector is a different one, so the action is "add".
        QTest::newRow("own, same base without selector") << QStringList{kHeartBare + "/me"} << kHeart << "add";
    }
    void toggleAction()
    {
        QFETCH(QStringList, reactions);
        QFETCH(QString, emoji);
        QFETCH(QString, action);
        QCOMPARE(ReactionGroups::toggleAction(withReactions(reactions), emoji, QStringLiteral("me")), action);
    }
};

QTEST_GUILESS_MAIN(TestReactionGroups)
#include "tst_reaction_groups.moc"
