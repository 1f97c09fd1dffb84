#include "core/messages/composer_text.h"

#include <QtTest>

class TestComposerText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void insertEmoji_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("caret");

        const QString e = QString::fromUtf8("\xF0\x9F\x98\x82"); // two units
        QTest::newRow("caret in the middle") << "hello" << 2 << 2 << "he" + e + "llo" << 4;
        QTest::newRow("selection replaced") << "hello world" << 6 << 11 << "hello " + e << 8;
        QTest::newRow("reversed selection") << "hello world" << 11 << 6 << "hello " + e << 8;
        QTest::newRow("no selection appends") << "hi" << -1 << -1 << "hi" + e << 4;
        QTest::newRow("negative start appends") << "hi" << -1 << 1 << "hi" + e << 4;
        QTest::newRow("negative end appends") << "hi" << 0 << -1 << "hi" + e << 4;
        QTest::newRow("past the end clamped") << "hi" << 1 << 99 << "h" + e << 3;
        QTest::newRow("both past the end") << "hi" << 7 << 9 << "hi" + e << 4;
        QTest::newRow("empty text") << "" << 0 << 0 << e << 2;
    }
    void insertEmoji()
    {
        QFETCH(QString, text);
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(QString, result);
        QFETCH(int, caret);
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x82");
        const ComposerText::Edit edit = ComposerText::insertEmoji(text, start, end, emoji);
        QCOMPARE(edit.text, result);
        QCOMPARE(edit.caret, caret);
    }

    void sendFailureText_data()
    {
        QTest::addColumn<bool>("direct");
        QTest::addColumn<bool>("helperConfigured");
        QTest::addColumn<QString>("text");

        const QString noDesktop = QStringLiteral("Direct Oskel messaging is not available on this desktop build yet. Use "
                                                 "Android, iPhone, or a supported Windows build for now.");
        QTest::newRow("direct, no helper") << true << false << noDesktop;
        QTest::newRow("direct") << true << true
                                << "Direct message not sent yet. Ask them to open The Oskel, then try again in a moment.";
        QTest::newRow("group") << false << true << "Message could not be sent. Try again in a moment.";
        QTest::newRow("group, no helper") << false << false << "Message could not be sent. Try again in a moment.";
    }
    void sendFailureText()
    {
        QFETCH(bool, direct);
        QFETCH(bool, helperConfigured);
        QFETCH(QString, text);
        QCOMPARE(ComposerText::sendFailureText(direct, helperConfigured), text);
    }
};

QTEST_GUILESS_MAIN(TestComposerText)
#include "tst_composer_text.moc"
