#pragma once

#include <QCoro/QCoroTask>
#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

class ChatAppearance;

// The conversation's backdrop: the chat's wallpaper (blurred and darkened
// as its appearance says), then a tint of the theme's background toward its
// surface. The picture is decoded off the event loop, scaled to the
// backdrop; one that cannot be read draws nothing, and the tint remains.
class WallpaperBackdrop : public QWidget
{
    Q_OBJECT

public:
    // How the backdrop is drawn for an appearance.
    struct Look
    {
        QString path;          // empty: no wallpaper
        qreal brightness = 0.32;
        qreal blur = 0;
        qreal darkenAlpha = 0;  // black over the picture
        qreal tintAlpha = 0.65;

        bool operator==(const Look &) const = default;
    };
    static Look lookFor(const std::optional<ChatAppearance> &appearance);

    // The tint over everything: the background 45 % of the way to the
    // surface, at the look's tint alpha.
    static QColor tintColor(const QColor &background, const QColor &surface, qreal tintAlpha);

    // The wallpaper as drawn for a backdrop of `pixelSize` device pixels:
    // the file covering the area (cropped at the centre), blurred and
    // darkened. A null image when the file cannot be read or would take
    // more than `maxDecodeBytes` to decode. Pure CPU work, for any thread.
    static QImage renderPicture(const QString &path, QSize pixelSize, qreal blurPixels, qreal darkenAlpha,
                                qint64 maxDecodeBytes);
    // The most a wallpaper may take decoded.
    static constexpr qint64 kMaxDecodeBytes = 128LL * 1024 * 1024;

    explicit WallpaperBackdrop(QWidget *parent = nullptr);
    ~WallpaperBackdrop() override;

    void setLook(const Look &look);
    const Look &look() const;
    void setColors(const QColor &background, const QColor &surface);

    // Whether a decoded picture is drawn, and whether a decode is running.
    bool hasPicture() const;
    bool isDecoding() const;

Q_SIGNALS:
    // A decode ended (with a picture or without one).
    void pictureSettled();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    struct PictureKey;
    void requestPicture();
    QCoro::Task<void> decode(PictureKey key);

    struct Private;
    std::unique_ptr<Private> d;
};
