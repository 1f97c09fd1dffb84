#include "screens/conversation/wallpaper_backdrop.h"

#include "models/chat_appearance.h"

struct WallpaperBackdrop::Private
{
    Look look;
};

WallpaperBackdrop::Look WallpaperBackdrop::lookFor(const std::optional<ChatAppearance> &appearance)
{
    Q_UNUSED(appearance);
    return {};
}

WallpaperBackdrop::WallpaperBackdrop(QWidget *parent) : QWidget(parent), d(std::make_unique<Private>()) { }

WallpaperBackdrop::~WallpaperBackdrop() = default;

void WallpaperBackdrop::setLook(const Look &look)
{
    d->look = look;
}

const WallpaperBackdrop::Look &WallpaperBackdrop::look() const
{
    return d->look;
}

void WallpaperBackdrop::setColors(const QColor &background, const QColor &surface)
{
    Q_UNUSED(background);
    Q_UNUSED(surface);
}

void WallpaperBackdrop::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
}

void WallpaperBackdrop::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
}
