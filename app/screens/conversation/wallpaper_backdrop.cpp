/*
 * Paints a chat's wallpaper behind its messages: a background colour, the blurred and darkened
 * picture, then a tint. Changes of look, size or visibility all lead to requestPicture, which
 * describes the wanted picture as a PictureKey and takes it from a cache shared by all backdrops
 * or starts decode. The decoding itself runs off the loop in renderPicture, which works only on
 * its arguments; the result comes back to decode, which stores it in the private state for
 * paintEvent. One decode runs at a time per backdrop, and a differing request made meanwhile is
 * remembered and run afterwards.
 */
#include "screens/conversation/wallpaper_backdrop.h"

#include "core/async/off_loop.h"
#include "core/async/task_scope.h"
#include "core/errors.h"
#include "models/chat_appearance.h"

#include <QCache>
#include <QDateTime>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPointer>
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

constexpr qreal kDefaultBrightness = 0.32;
constexpr qreal kMaxBlur = 12;
// The black laid over the picture at brightness 0; it falls in proportion to 0 at brightness 1.
constexpr qreal kDarkenScale = 0.72;
constexpr qreal kTintOverWallpaper = 0.18;
constexpr qreal kTintWithoutWallpaper = 0.65;
// How far the tint moves from the background colour to the surface colour.
constexpr qreal kTintTowardSurface = 0.45;
// Decoded wallpapers kept for the backdrops shown again (a re-opened chat, a
// size gone back to): at most this many KiB.
constexpr int kCacheKiB = 64 * 1024;

// A NaN would pass through std::clamp unchanged, so a value that is not finite gives the fallback,
// as a missing one does.
qreal clampedOr(const std::optional<double> &value, qreal low, qreal high, qreal fallback)
{
    if (!value || !std::isfinite(*value))
        return fallback;
    return std::clamp<qreal>(*value, low, high);
}

// One pass of a box blur over a line of premultiplied pixels, `stride`
// pixels apart, edges repeated.
void boxLine(const QRgb *source, QRgb *target, int count, qsizetype stride, int radius)
{
    // Source and target must be different buffers, since pixels already passed are read again when
    // they leave the window.
    const auto at = [&](int i) { return source[qsizetype(std::clamp(i, 0, count - 1)) * stride]; };
    std::array<int, 4> sums{};
    const auto add = [&sums](QRgb pixel, int sign) {
        sums[0] += sign * qAlpha(pixel);
        sums[1] += sign * qRed(pixel);
        sums[2] += sign * qGreen(pixel);
        sums[3] += sign * qBlue(pixel);
    };
    // The sums hold the window around pixel 0. After that each step drops one pixel and adds one,
    // so the cost per pixel does not grow with the radius.
    for (int k = -radius; k <= radius; ++k)
        add(at(k), 1);
    const int width = 2 * radius + 1;
    for (int i = 0; i < count; ++i) {
        // With radius 1 and values 10, 20, 30, the windows sum to 40, 60 and 80 and give 13, 20
        // and 26. Alpha and colours are averaged alike, which is correct only for premultiplied
        // pixels.
        target[qsizetype(i) * stride] = qRgba(sums[1] / width, sums[2] / width, sums[3] / width, sums[0] / width);
        add(at(i - radius), -1);
        add(at(i + radius + 1), 1);
    }
}

// A Gaussian blur of standard deviation `sigma` pixels, as three box blurs
// each way.
void blurImage(QImage &image, qreal sigma)
{
    if (sigma <= 0 || image.isNull())
        return;
    constexpr int passes = 3;
    // Box widths must be odd to have a centre pixel, so the ideal width is bracketed by two odd
    // ones, and lowerCount passes use the smaller. For sigma 4 the ideal is 8.06, giving 7 and 9;
    // lowerCount is 1.5 rounded to 2, so the passes are 7, 7 and 9 wide. For sigma 0.5 all three
    // are 1 wide and the image stays as it is.
    const qreal ideal = std::sqrt(12 * sigma * sigma / passes + 1);
    int lower = int(std::floor(ideal));
    if (lower % 2 == 0)
        --lower;
    const int upper = lower + 2;
    const int lowerCount = int(std::round((12 * sigma * sigma - passes * lower * lower - 4 * passes * lower - 3 * passes)
                                          / (-4.0 * lower - 4)));
    const int w = image.width();
    const int h = image.height();
    QImage scratch(image.size(), image.format());
    // Without memory for the second buffer the picture stays unblurred.
    if (scratch.isNull())
        return;
    // Counted in pixels, so the image must have a 32-bit format; renderPicture converts it first.
    // The scratch image has the same size and format and shares this stride.
    const qsizetype stride = image.bytesPerLine() / qsizetype(sizeof(QRgb));
    for (int pass = 0; pass < passes; ++pass) {
        const int radius = ((pass < lowerCount ? lower : upper) - 1) / 2;
        if (radius <= 0)
            continue;
        auto *pixels = reinterpret_cast<QRgb *>(image.bits());
        auto *spare = reinterpret_cast<QRgb *>(scratch.bits());
        // Rows go from the image to the scratch, columns back again, so each pass ends with its
        // result in the image.
        for (int y = 0; y < h; ++y)
            boxLine(pixels + y * stride, spare + y * stride, w, 1, radius);
        for (int x = 0; x < w; ++x)
            boxLine(spare + x, pixels + x, h, stride, radius);
    }
}

} // namespace

// What a decoded picture was made from: the file as it was and how it was
// drawn. Another modification time or size is another picture.
struct WallpaperBackdrop::PictureKey
{
    QString path;
    qint64 modified = 0;
    qint64 fileSize = -1;
    qreal blur = 0;
    qreal brightness = 0;
    qreal darkenAlpha = 0;
    qreal pixelRatio = 1;
    QSize pixelSize;

    bool operator==(const PictureKey &) const = default;
    // Leaves out the size and pixel ratio on purpose: a picture that differs only in these may
    // stay up, stretched, until the new one is ready.
    bool sameWallpaper(const PictureKey &other) const
    {
        return path == other.path && modified == other.modified && fileSize == other.fileSize && blur == other.blur
               && brightness == other.brightness;
    }
    QString cacheKey() const
    {
        return QStringLiteral("%1\n%2\n%3\n%4\n%5\n%6x%7")
            .arg(path)
            .arg(modified)
            .arg(fileSize)
            .arg(blur)
            .arg(brightness)
            .arg(pixelSize.width())
            .arg(pixelSize.height());
    }
};

namespace {

// Costs are counted in KiB. A 1920 x 1080 picture costs 8100, so eight of them fit before the
// least recently used is dropped.
QCache<QString, QImage> &pictureCache()
{
    static QCache<QString, QImage> cache(kCacheKiB);
    return cache;
}

} // namespace

struct WallpaperBackdrop::Private
{
    Look look;
    QColor background = Qt::black;
    QColor surface = Qt::black;
    QImage picture;
    // Set together with a null picture when decoding failed, so that the same request is not tried
    // over and over.
    std::optional<PictureKey> pictureKey;
    std::optional<PictureKey> decodingKey;
    // Another request came in while decodingKey was being decoded.
    bool again = false;
    TaskScope scope{QStringLiteral("Wallpaper")};
};

WallpaperBackdrop::Look WallpaperBackdrop::lookFor(const std::optional<ChatAppearance> &appearance)
{
    Look look;
    if (!appearance)
        return look;
    look.path = appearance->backgroundUri().value_or(QString()).trimmed();
    look.brightness = clampedOr(appearance->backgroundBrightness(), 0, 1, kDefaultBrightness);
    look.blur = clampedOr(appearance->backgroundBlur(), 0, kMaxBlur, 0);
    const bool wallpaper = !look.path.isEmpty();
    // Brightness 0.32 gives 0.68 * 0.72, a black layer of about 0.49.
    look.darkenAlpha = wallpaper ? (1 - look.brightness) * kDarkenScale : 0;
    look.tintAlpha = wallpaper ? kTintOverWallpaper : kTintWithoutWallpaper;
    return look;
}

QColor WallpaperBackdrop::tintColor(const QColor &background, const QColor &surface, qreal tintAlpha)
{
    const auto mix = [](qreal a, qreal b) { return std::clamp<qreal>(a + (b - a) * kTintTowardSurface, 0, 1); };
    return QColor::fromRgbF(float(mix(background.redF(), surface.redF())), float(mix(background.greenF(), surface.greenF())),
                            float(mix(background.blueF(), surface.blueF())), float(std::clamp<qreal>(tintAlpha, 0, 1)));
}

// Returns a null image on every failure. The result is exactly pixelSize, with blur and darkening
// already in its pixels.
QImage WallpaperBackdrop::renderPicture(const QString &path, QSize pixelSize, qreal blurPixels, qreal darkenAlpha,
                                        qint64 maxDecodeBytes)
{
    if (path.isEmpty() || pixelSize.isEmpty())
        return {};
    QImageReader reader(path);
    reader.setAutoTransform(true);
    // The size the file declares, read from its header: one too large to
    // decode is refused before a byte of it is decoded.
    const QSize stored = reader.size();
    if (!stored.isValid() || stored.isEmpty())
        return {};
    // Reckoned at 4 bytes a pixel and in 64 bits, so large dimensions do not overflow: 8000 x 6000
    // counts as 192,000,000 bytes.
    if (qint64(stored.width()) * stored.height() * 4 > maxDecodeBytes)
        return {};
    // The reader reports and scales the size as stored, before turning. Every quarter-turn
    // transformation contains this bit, and for those width and height swap when compared with the
    // backdrop.
    const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    const QSize upright = turned ? stored.transposed() : stored;
    // Decoded no larger than it takes to cover the backdrop.
    const qreal scale = std::max(qreal(pixelSize.width()) / upright.width(), qreal(pixelSize.height()) / upright.height());
    if (scale < 1) {
        const QSize scaled(std::max(1, int(std::ceil(stored.width() * scale))), std::max(1, int(std::ceil(stored.height() * scale))));
        reader.setScaledSize(scaled);
    }
    QImage image = reader.read();
    if (image.isNull())
        return {};
    image = image.scaled(pixelSize, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    if (image.isNull())
        return {};
    const QRect crop((image.width() - pixelSize.width()) / 2, (image.height() - pixelSize.height()) / 2, pixelSize.width(),
                     pixelSize.height());
    image = image.copy(crop).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Blurred after scaling and cropping, so that the radius counts in pixels of the backdrop and
    // not of the file.
    blurImage(image, blurPixels);
    if (darkenAlpha > 0) {
        QPainter painter(&image);
        painter.fillRect(image.rect(), QColor::fromRgbF(0, 0, 0, float(std::min<qreal>(darkenAlpha, 1))));
    }
    return image;
}

WallpaperBackdrop::WallpaperBackdrop(QWidget *parent) : QWidget(parent), d(std::make_unique<Private>())
{
    setObjectName(QStringLiteral("thread-wallpaper"));
    // Qt no longer clears the widget before painting, so paintEvent has to fill the whole
    // rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

// Defined here because unique_ptr needs the complete Private to delete it.
WallpaperBackdrop::~WallpaperBackdrop() = default;

void WallpaperBackdrop::setLook(const Look &look)
{
    if (look == d->look)
        return;
    d->look = look;
    // While hidden this leaves a new wallpaper for showEvent to request.
    requestPicture();
    update();
}

const WallpaperBackdrop::Look &WallpaperBackdrop::look() const
{
    return d->look;
}

// The colours are not part of the picture, so a repaint is enough.
void WallpaperBackdrop::setColors(const QColor &background, const QColor &surface)
{
    if (background == d->background && surface == d->surface)
        return;
    d->background = background;
    d->surface = surface;
    update();
}

bool WallpaperBackdrop::hasPicture() const
{
    return !d->picture.isNull();
}

bool WallpaperBackdrop::isDecoding() const
{
    return d->decodingKey.has_value();
}

void WallpaperBackdrop::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), d->background);
    if (!d->picture.isNull()) {
        // Until the picture for a new size is decoded, the last one stretches.
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(rect()), d->picture);
    }
    painter.fillRect(rect(), tintColor(d->background, d->surface, d->look.tintAlpha));
}

void WallpaperBackdrop::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    requestPicture();
}

void WallpaperBackdrop::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    requestPicture();
}

void WallpaperBackdrop::requestPicture()
{
    // Decoded for the size it is shown at, once it is shown.
    if (!isVisible() && !d->look.path.isEmpty())
        return;
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    // Clearing the path drops the picture, even while hidden; an empty size keeps it for when the
    // widget has a size again.
    if (d->look.path.isEmpty() || pixels.isEmpty()) {
        if (d->look.path.isEmpty()) {
            d->picture = QImage();
            d->pictureKey.reset();
        }
        return;
    }
    const QFileInfo file(d->look.path);
    PictureKey key;
    key.path = d->look.path;
    key.modified = file.exists() ? file.lastModified().toMSecsSinceEpoch() : 0;
    // A missing file gets -1, which tells it from an empty one, so the key changes once the file
    // appears.
    key.fileSize = file.exists() ? file.size() : -1;
    key.blur = d->look.blur;
    key.brightness = d->look.brightness;
    key.darkenAlpha = d->look.darkenAlpha;
    key.pixelRatio = ratio;
    key.pixelSize = pixels;

    // Also true for a picture that failed to decode: it is tried again only when the file, look or
    // size changes.
    if (d->pictureKey == key)
        return;
    // Another wallpaper (or the same one drawn otherwise) never shows the last one meanwhile.
    if (d->pictureKey && !d->pictureKey->sameWallpaper(key)) {
        d->picture = QImage();
        d->pictureKey.reset();
    }
    if (const QImage *cached = pictureCache().object(key.cacheKey())) {
        d->picture = *cached;
        d->pictureKey = key;
        update();
        return;
    }
    if (d->decodingKey) {
        // One decode at a time: the latest request runs when this one ends.
        d->again = d->decodingKey != key;
        return;
    }
    d->decodingKey = key;
    d->again = false;
    d->scope.start(decode(key), QStringLiteral("decode"));
}

// Takes the key by value, since the coroutine outlives the call that made it.
QCoro::Task<void> WallpaperBackdrop::decode(PictureKey key)
{
    const QPointer<WallpaperBackdrop> self(this);
    QImage image;
    try {
        // The worker gets its own copy of the key and touches no member. Blur is given in logical
        // pixels, so 12 at a pixel ratio of 2 blurs by 24.
        image = co_await d->scope.guard(Async::offLoop([key] {
            QImage picture = renderPicture(key.path, key.pixelSize, key.blur * key.pixelRatio, key.darkenAlpha, kMaxDecodeBytes);
            picture.setDevicePixelRatio(key.pixelRatio);
            return picture;
        }));
    } catch (const CancelledError &) {
        // Cancellation has to be caught before the general handler, which would take it for a
        // failed decode and go on.
        throw;
    } catch (...) {
        // Out of memory on the way: no picture, as for an unreadable file.
        image = QImage();
    }
    // The widget may have been destroyed during the wait, and d with it.
    if (!self)
        co_return;
    d->decodingKey.reset();
    // The size is not compared: after a resize this picture is still shown, stretched, until the
    // repeat delivers the right one.
    const bool stillWanted = d->look.path == key.path && d->look.blur == key.blur && d->look.brightness == key.brightness;
    if (stillWanted) {
        // The cache owns the new QImage and may drop it at any time; d->picture is a separate
        // object sharing the pixels. Failures are not cached.
        if (!image.isNull())
            pictureCache().insert(key.cacheKey(), new QImage(image), int(std::max<qint64>(1, image.sizeInBytes() / 1024)));
        d->picture = image;
        d->pictureKey = key;
        update();
    }
    // Read and cleared before the signal, because a receiver may change the look and so set it
    // anew, or delete the widget, which is why self is checked again. The repeat uses the look and
    // size of that moment.
    const bool again = d->again;
    d->again = false;
    Q_EMIT pictureSettled();
    if (again && self)
        requestPicture();
}
