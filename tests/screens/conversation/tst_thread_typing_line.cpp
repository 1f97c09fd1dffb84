// The typing line under the history: who is typing, in the order given,
// shown as written, and no space at all while nobody types.
#include "screens/conversation/thread_typing_line.h"

#include <QVBoxLayout>
#include <QtTest>

// Sets labels on the line directly, with no screen or store around it, and checks both its text
// and its place in a layout.
class TstThreadTypingLine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void text_data()
    {
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QString>("line"); // empty: hidden

        QTest::newRow("nobody") << QStringList() << QString();
        QTest::newRow("one") << QStringList{QStringLiteral("Ana")} << QStringLiteral("Ana is typing\u2026");
        QTest::newRow("two") << QStringList{QStringLiteral("Ana"), QStringLiteral("Ben")} << QStringLiteral("Ana, Ben are typing\u2026");
        // From the third person on the names stop: Ana and Ben are kept and Cy becomes "others",
        // even though that is one person. Five labels give the same text as three.
        QTest::newRow("three") << QStringList{QStringLiteral("Ana"), QStringLiteral("Ben"), QStringLiteral("Cy")}
                               << QStringLiteral("Ana, Ben and others are typing\u2026");
        QTest::newRow("five") << QStringList{QStringLiteral("Ana"), QStringLiteral("Ben"), QStringLiteral("Cy"), QStringLiteral("Dee"),
                                             QStringLiteral("Eve")}
                              << QStringLiteral("Ana, Ben and others are typing\u2026");
        // A name is chosen by its owner, so tags in it must appear as typed characters. The plain
        // text format checked in text() is what keeps the label from rendering them.
        QTest::newRow("markup in a name") << QStringList{QStringLiteral("<img src=x><b>Bo</b>")}
                                          << QStringLiteral("<img src=x><b>Bo</b> is typing\u2026");
    }
    void text()
    {
        QFETCH(QStringList, labels);
        QFETCH(QString, line);

        QWidget column;
        auto *layout = new QVBoxLayout(&column);
        auto *typing = new ThreadTypingLine;
        layout->addWidget(typing);
        // Someone typed before: the line must follow the latest labels.
        typing->setTypingLabels({QStringLiteral("Zed")});
        typing->setTypingLabels(labels);
        column.show();

        QCOMPARE(typing->text(), line);
        QCOMPARE(typing->textFormat(), Qt::PlainText);
        // Asks whether the line itself is hidden inside the column, whatever the state of the
        // window. Empty labels must hide it, not just blank it.
        QCOMPARE(typing->isVisibleTo(&column), !line.isEmpty());
    }

    // Hidden, the line takes no height in the column.
    void noSpaceWhileNobodyTypes()
    {
        QWidget column;
        auto *layout = new QVBoxLayout(&column);
        // Without margins and spacing the column's height is the sum of its visible widgets, so
        // 100 can only be the history alone.
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto *history = new QWidget;
        history->setFixedHeight(100);
        layout->addWidget(history);
        auto *typing = new ThreadTypingLine;
        layout->addWidget(typing);
        column.show();

        QCOMPARE(column.sizeHint().height(), 100);
        typing->setTypingLabels({QStringLiteral("Ana")});
        QVERIFY(column.sizeHint().height() > 100);
        // Going back to nobody has to give the height back, which a line that was merely emptied
        // would not do.
        typing->setTypingLabels({});
        QCOMPARE(column.sizeHint().height(), 100);
    }
};

QTEST_MAIN(TstThreadTypingLine)
#include "tst_thread_typing_line.moc"
