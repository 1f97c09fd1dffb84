#include "core/messages/history_scroll_rules.h"

#include <QtTest>

using HistoryScrollRules::StickyAction;
using HistoryScrollRules::StickyRecord;

Q_DECLARE_METATYPE(StickyRecord)
Q_DECLARE_METATYPE(StickyAction)

// When the history counts as at its end, and when it follows new messages.
class TstHistoryScrollRules : public QObject
{
    Q_OBJECT

private slots:
    void nearTheEnd_data()
    {
        QTest::addColumn<qreal>("distance"); // negative: no position yet
        QTest::addColumn<qreal>("viewport");
        QTest::addColumn<bool>("nearBottom");
        QTest::addColumn<bool>("follow");

        QTest::newRow("no position") << -1.0 << 800.0 << true << true;
        QTest::newRow("at the end") << 0.0 << 800.0 << true << true;
        // A small viewport: the floors of 96 and 220 px hold.
        QTest::newRow("small, 96") << 96.0 << 100.0 << true << true;
        QTest::newRow("small, 97") << 97.0 << 100.0 << false << true;
        QTest::newRow("small, 220") << 220.0 << 100.0 << false << true;
        QTest::newRow("small, 221") << 221.0 << 100.0 << false << false;
        // A tall viewport: 18 % and 35 % of it.
        QTest::newRow("tall, 144") << 144.0 << 800.0 << true << true;
        QTest::newRow("tall, 145") << 145.0 << 800.0 << false << true;
        QTest::newRow("tall, 280") << 280.0 << 800.0 << false << true;
        QTest::newRow("tall, 281") << 281.0 << 800.0 << false << false;
    }
    void nearTheEnd()
    {
        QFETCH(qreal, distance);
        QFETCH(qreal, viewport);
        QFETCH(bool, nearBottom);
        QFETCH(bool, follow);
        const std::optional<qreal> d = distance < 0 ? std::nullopt : std::optional<qreal>(distance);
        QCOMPARE(HistoryScrollRules::isNearBottom(d, viewport), nearBottom);
        QCOMPARE(HistoryScrollRules::isNearEnoughToFollow(d, viewport), follow);
    }

    void sticky_data()
    {
        QTest::addColumn<StickyRecord>("before");
        QTest::addColumn<qsizetype>("count");
        QTest::addColumn<QString>("lastId");
        QTest::addColumn<bool>("hasTarget");
        QTest::addColumn<bool>("anchoredAtEnd");
        QTest::addColumn<StickyAction>("action");
        QTest::addColumn<StickyRecord>("after");

        const StickyRecord three{true, 3, QStringLiteral("m3")};
        QTest::newRow("empty resets") << three << qsizetype(0) << "" << false << false << StickyAction::None
                                      << StickyRecord();
        QTest::newRow("first messages jump") << StickyRecord() << qsizetype(3) << " m3 " << false << false
                                             << StickyAction::JumpToEnd << three;
        QTest::newRow("first messages, even centred")
            << StickyRecord() << qsizetype(3) << "m3" << true << false << StickyAction::JumpToEnd << three;
        QTest::newRow("one more") << three << qsizetype(4) << "m4" << false << false << StickyAction::FollowIfNear
                                  << StickyRecord{true, 4, QStringLiteral("m4")};
        QTest::newRow("newest replaced") << three << qsizetype(3) << "m9" << false << false
                                         << StickyAction::FollowIfNear << StickyRecord{true, 3, QStringLiteral("m9")};
        QTest::newRow("unchanged") << three << qsizetype(3) << " m3" << false << false << StickyAction::None << three;
        QTest::newRow("an older one removed") << three << qsizetype(2) << "m3" << false << false << StickyAction::None
                                              << StickyRecord{true, 2, QStringLiteral("m3")};
        // Centred on the unread anchor or a jump target: the view stays.
        QTest::newRow("centred") << three << qsizetype(4) << "m4" << true << false << StickyAction::None
                                 << StickyRecord{true, 4, QStringLiteral("m4")};
        // Centred by "latest messages": new ones are followed again.
        QTest::newRow("centred at the end") << three << qsizetype(4) << "m4" << true << true
                                            << StickyAction::FollowIfNear << StickyRecord{true, 4, QStringLiteral("m4")};
        // A jump marks the record initialised before any build: no jump to
        // the end follows it.
        QTest::newRow("after a jump") << StickyRecord{true, 0, QString()} << qsizetype(5) << "m5" << true << false
                                      << StickyAction::None << StickyRecord{true, 5, QStringLiteral("m5")};
    }
    void sticky()
    {
        QFETCH(StickyRecord, before);
        QFETCH(qsizetype, count);
        QFETCH(QString, lastId);
        QFETCH(bool, hasTarget);
        QFETCH(bool, anchoredAtEnd);
        QFETCH(StickyAction, action);
        QFETCH(StickyRecord, after);
        StickyRecord record = before;
        QCOMPARE(HistoryScrollRules::stickyStep(record, count, lastId, hasTarget, anchoredAtEnd), action);
        QCOMPARE(record.initialised, after.initialised);
        QCOMPARE(record.count, after.count);
        QCOMPARE(record.lastId, after.lastId);
    }

    // A chat's life: opened, a message arrives, the reader jumps away, more
    // arrive, "latest messages" brings the view back, the chat is emptied.
    void stickyThroughAChat()
    {
        StickyRecord record;
        QCOMPARE(HistoryScrollRules::stickyStep(record, 2, QStringLiteral("m2"), false, false), StickyAction::JumpToEnd);
        QCOMPARE(HistoryScrollRules::stickyStep(record, 2, QStringLiteral("m2"), false, false), StickyAction::None);
        QCOMPARE(HistoryScrollRules::stickyStep(record, 3, QStringLiteral("m3"), false, false), StickyAction::FollowIfNear);
        QCOMPARE(HistoryScrollRules::stickyStep(record, 4, QStringLiteral("m4"), true, false), StickyAction::None);
        QCOMPARE(HistoryScrollRules::stickyStep(record, 4, QStringLiteral("m4"), true, true), StickyAction::None);
        QCOMPARE(HistoryScrollRules::stickyStep(record, 5, QStringLiteral("m5"), true, true), StickyAction::FollowIfNear);
        QCOMPARE(HistoryScrollRules::stickyStep(record, 0, QString(), true, true), StickyAction::None);
        QCOMPARE(HistoryScrollRules::stickyStep(record, 1, QStringLiteral("m6"), true, true), StickyAction::JumpToEnd);
    }
};

QTEST_GUILESS_MAIN(TstHistoryScrollRules)
#include "tst_history_scroll_rules.moc"
