/*
 * Opens the single-photo caption sheet in a test frame and checks what its task returns: a trimmed
 * caption, which may be empty, when the photo is sent, and no value when the sheet is cancelled or
 * dismissed. The bytes passed in decide which kind of preview appears, but do not decide whether
 * sending is possible. The last test works on the caption field alone and checks its length limit
 * for typing and for pasting.
 */
#include "support/ui_frame_fixture.h"

#include "widgets/caption_field.h"
#include "widgets/photo_caption_sheet.h"

#include <QBuffer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using TestSupport::drainEvents;
using UiTest::Frame;

namespace {

// Encodes a small picture in memory, so the sheet gets bytes that really decode and no image file
// is needed.
QByteArray pngBytes()
{
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

class TstPhotoCaptionSheet : public QObject
{
    Q_OBJECT

private slots:
    void sendReturnsTheTrimmedCaption_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("caption");
        QTest::newRow("empty") << "" << "";
        // Tabs and line breaks count as blanks too, so this row ends up equal to the empty one.
        QTest::newRow("spaces only") << "   \n\t " << "";
        QTest::newRow("trimmed at both ends") << "  At the lake \n" << "At the lake";
    }
    void sendReturnsTheTrimmedCaption()
    {
        QFETCH(QString, typed);
        QFETCH(QString, caption);
        Frame frame(QSize(600, 700));
        auto task = PhotoCaptionSheet::show(frame.page(), pngBytes(), QStringLiteral("lake.png"));
        drainEvents();
        auto *sheet = frame.findChild<PhotoCaptionSheet *>();
        QVERIFY(sheet);
        QCOMPARE(sheet->previewKind(), QStringLiteral("image"));
        // The field is named by the label above it.
        QCOMPARE(sheet->captionField()->editor()->accessibleName(), QStringLiteral("Add a caption (optional)"));
        sheet->captionField()->editor()->setFocus();
        // The text goes in at the cursor as one insertion, so the line breaks and the tab arrive
        // as characters and not as key presses.
        sheet->captionField()->editor()->insertPlainText(typed);
        sheet->sendButton()->click();
        const std::optional<QString> result = TestSupport::await(std::move(task));
        // An empty caption is still a value. Only a sheet that was not sent gives an empty
        // optional.
        QVERIFY(result.has_value());
        QCOMPARE(*result, caption);
    }

    void cancelOrDismissGivesNoResult()
    {
        Frame frame(QSize(600, 700));
        // With no bytes at all the preview falls back to a placeholder kind, which differs from
        // the one for bytes that cannot be decoded.
        auto cancelled = PhotoCaptionSheet::show(frame.page(), {}, QStringLiteral("a.png"));
        drainEvents();
        auto *sheet = frame.findChild<PhotoCaptionSheet *>();
        QCOMPARE(sheet->previewKind(), QStringLiteral("photo"));
        QTest::keyClicks(sheet->captionField()->editor(), QStringLiteral("words"));
        sheet->cancelButton()->click();
        QVERIFY(!TestSupport::await(std::move(cancelled)).has_value());

        auto dismissed = PhotoCaptionSheet::show(frame.page(), {}, QStringLiteral("a.png"));
        drainEvents();
        // Closes the layer from outside, without using the sheet's own buttons.
        frame.layer->close();
        QVERIFY(!TestSupport::await(std::move(dismissed)).has_value());
    }

    void undecodablePreviewStillSends()
    {
        Frame frame(QSize(600, 700));
        auto task = PhotoCaptionSheet::show(frame.page(), QByteArray("not an image"), QStringLiteral("b.heic"));
        drainEvents();
        auto *sheet = frame.findChild<PhotoCaptionSheet *>();
        QCOMPARE(sheet->previewKind(), QStringLiteral("unsupported"));
        sheet->sendButton()->click();
        // The expected value is an optional that holds an empty string, not an empty optional.
        QCOMPARE(TestSupport::await(std::move(task)), std::optional<QString>(QString()));
    }

    void captionIsLimitedTo2000Characters()
    {
        CaptionField field(1, 4);
        QPlainTextEdit *editor = field.editor();
        // One character below the limit, so of the two typed next the b fits and the c is refused.
        editor->setPlainText(QString(1999, QLatin1Char('a')));
        QCOMPARE(field.counterText(), QStringLiteral("1999/2000"));
        editor->moveCursor(QTextCursor::End);
        QTest::keyClicks(editor, QStringLiteral("bc"));
        QCOMPARE(field.text().size(), 2000);
        QVERIFY(field.text().endsWith(QLatin1Char('b')));
        QCOMPARE(field.counterText(), QStringLiteral("2000/2000"));
        // A paste in the middle keeps what fits and the existing text.
        editor->setPlainText(QStringLiteral("start end"));
        QTextCursor cursor = editor->textCursor();
        // Position 6 lies just before "end". The 9 existing characters leave room for 2000 - 9 =
        // 1991 of the 3000 pasted ones, and "end" stays behind them.
        cursor.setPosition(6);
        cursor.insertText(QString(3000, QLatin1Char('x')));
        QCOMPARE(field.text().size(), 2000);
        QVERIFY(field.text().startsWith(QStringLiteral("start x")));
        QVERIFY(field.text().endsWith(QStringLiteral("xend")));
    }
};

QTEST_MAIN(TstPhotoCaptionSheet)
#include "tst_photo_caption_sheet.moc"
