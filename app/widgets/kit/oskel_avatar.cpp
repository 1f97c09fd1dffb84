/*
 * Paints a round picture from an image file, or a letter when the file gives no image. Each paint
 * asks look() which form applies, and both look() and the painting get the image from photo().
 * That method keeps its last decode in mutable members, keyed by path, modification time and size,
 * so repainting an unchanged file does not decode it again. The widget is a fixed square whose
 * side follows the radius.
 */
#include "widgets/kit/oskel_avatar.h"

#include <QFileInfo>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>
#include <cmath>

OskelAvatar::OskelAvatar(QString initial, std::optional<QString> imagePath, double radius, double borderWidth,
                         std::optional<TextStyle> textStyle, QWidget *parent)
    : QWidget(parent)
    , m_initial(std::move(initial))
    , m_imagePath(std::move(imagePath))
    , m_radius(radius)
    , m_borderWidth(borderWidth)
    , m_textStyle(textStyle)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // Rounded up so that a fractional diameter still fits: a radius of 20.3 gives 40.6 and a side
    // of 41.
    const int side = int(std::ceil(2 * m_radius));
    setFixedSize(side, side);
}

void OskelAvatar::setInitial(QString initial)
{
    if (initial == m_initial)
        return;
    m_initial = std::move(initial);
    update();
}

void OskelAvatar::setImagePath(std::optional<QString> imagePath)
{
    // An equal path still leads to a repaint, which picks up a file that was changed in place.
    m_imagePath = std::move(imagePath);
    update();
}

void OskelAvatar::setRadius(double radius)
{
    m_radius = radius;
    const int side = int(std::ceil(2 * m_radius));
    setFixedSize(side, side);
    update();
}

QSize OskelAvatar::sizeHint() const
{
    const int side = int(std::ceil(2 * m_radius));
    return QSize(side, side);
}

QString OskelAvatar::initialOf(const QString &text, const QString &fallback)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return fallback;
    // One visible character can span several UTF-16 units, so a letter with a combining accent or
    // an emoji stays whole where left(1) could cut it.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, trimmed);
    const qsizetype end = finder.toNextBoundary();
    return trimmed.left(end > 0 ? end : trimmed.size()).toUpper();
}

QImage OskelAvatar::photo() const
{
    const QString path = m_imagePath.value_or(QString()).trimmed();
    if (path.isEmpty())
        return {};
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        return {};
    // A failed decode is kept too: the null image is returned until the path, time or size
    // changes.
    if (path != m_cachedPath || info.lastModified() != m_cachedModified || info.size() != m_cachedSize) {
        QImageReader reader(path);
        // Applies the rotation stored in the file's metadata; without it a photo taken sideways
        // would be shown sideways.
        reader.setAutoTransform(true);
        m_cachedImage = reader.read();
        m_cachedPath = path;
        m_cachedModified = info.lastModified();
        m_cachedSize = info.size();
    }
    return m_cachedImage;
}

OskelAvatar::Look OskelAvatar::look() const
{
    const QString path = m_imagePath.value_or(QString()).trimmed();
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return Look::GradientLetter;
    return photo().isNull() ? Look::Letter : Look::Photo;
}

QString OskelAvatar::shownText() const
{
    return look() == Look::Photo ? QString() : m_initial;
}

OskelAvatar::TextStyle OskelAvatar::effectiveTextStyle() const
{
    if (m_textStyle)
        return *m_textStyle;
    // A radius of 20 gives a letter of 14 pixels.
    return TextStyle{Qt::white, 0.7 * m_radius, 800};
}

void OskelAvatar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF circle(0, 0, 2 * m_radius, 2 * m_radius);
    QPainterPath clip;
    clip.addEllipse(circle);
    painter.setClipPath(clip);

    const Look shown = look();
    if (shown == Look::Photo) {
        const QImage image = photo();
        const QSize target = circle.size().toSize();
        // Scaled to cover the circle in device pixels, which keeps it sharp on dense screens. For
        // a 40-pixel circle at ratio 2, a 400 x 200 image becomes 160 x 80.
        const QImage scaled = image.scaled(target * devicePixelRatioF(), Qt::KeepAspectRatioByExpanding,
                                           Qt::SmoothTransformation);
        // Crops around the centre: in that example the source starts at x = (160 - 80) / 2 = 40,
        // so 40 device pixels are lost on each side.
        const QRectF source((scaled.width() - target.width() * devicePixelRatioF()) / 2,
                            (scaled.height() - target.height() * devicePixelRatioF()) / 2,
                            target.width() * devicePixelRatioF(), target.height() * devicePixelRatioF());
        painter.drawImage(circle, scaled, source);
    } else {
        if (shown == Look::GradientLetter) {
            QLinearGradient gradient(circle.topLeft(), circle.bottomRight());
            gradient.setColorAt(0, QColor(0xFF, 0x2D, 0xAA));
            gradient.setColorAt(1, QColor(0xB9, 0x7B, 0xFF));
            painter.fillRect(circle, gradient);
        }
        const TextStyle style = effectiveTextStyle();
        QFont font = this->font();
        // A font's pixel size must be above zero, hence the floor of 1 for tiny radii.
        font.setPixelSize(std::max(1, int(std::lround(style.pixels))));
        font.setWeight(QFont::Weight(style.weight));
        painter.setFont(font);
        painter.setPen(style.color);
        painter.drawText(circle, Qt::AlignCenter, m_initial);
    }
    if (m_borderWidth > 0) {
        // The clip runs along the ring's outer edge; lifting it leaves that edge smooth.
        painter.setClipping(false);
        QPen pen(QColor(255, 255, 255, int(std::lround(0.14 * 255))), m_borderWidth);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // A pen is centred on its path, so moving the path in by half the width keeps the whole
        // ring inside the circle: a border of 2 is inset by 1.
        const double inset = m_borderWidth / 2;
        painter.drawEllipse(circle.adjusted(inset, inset, -inset, -inset));
    }
}
