#pragma once

#include <QColor>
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

    explicit WallpaperBackdrop(QWidget *parent = nullptr);
    ~WallpaperBackdrop() override;

    void setLook(const Look &look);
    const Look &look() const;
    void setColors(const QColor &background, const QColor &surface);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
