#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QWidget>
#include <optional>

class CaptionField;
class QLabel;
class QPushButton;

// The last step before a single photo is sent: its preview, its file name
// and an optional caption. The result is the trimmed caption (possibly
// empty) when the user sends, none when the sheet is cancelled or dismissed.
// It sends nothing itself.
class PhotoCaptionSheet : public QWidget
{
    Q_OBJECT

public:
    static constexpr double kMaxHeightFactor = 0.9;

    PhotoCaptionSheet(QByteArray imageBytes, QString fileName, QWidget *parent = nullptr);

    CaptionField *captionField() const { return m_caption; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *sendButton() const { return m_send; }
    // "image", "unsupported" or "photo": what the preview shows.
    QString previewKind() const { return m_previewKind; }

    // Opens the sheet over the frame holding `context`; the caption on send.
    static QCoro::Task<std::optional<QString>> show(QWidget *context, QByteArray imageBytes, QString fileName);

Q_SIGNALS:
    // The sheet asks to close: the caption on send, none on cancel.
    void finished(std::optional<QString> caption);

private:
    void finish(std::optional<QString> caption);

    CaptionField *m_caption;
    QPushButton *m_cancel;
    QPushButton *m_send;
    QString m_previewKind;
};

// The preview of a picked photo scaled to show the whole image in `height`
// px: the image, an "image not supported" icon when the bytes do not decode,
// or an image icon of `iconSize` px when there are none.
class PhotoPreviewLabel : public QWidget
{
    Q_OBJECT

public:
    PhotoPreviewLabel(const QByteArray &bytes, int height, int iconSize, QWidget *parent = nullptr);
    QString kind() const { return m_kind; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_image;
    QString m_kind;
    int m_height;
    int m_iconSize;
};
