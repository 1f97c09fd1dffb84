/*
 * Turns text into a styled QR code in three steps: the qrencode library yields a grid of modules,
 * a painter lays that grid out as an ordered list of shapes, and the shapes are drawn in turn,
 * later ones over earlier ones. The grid is shared and constant, while the layout is worked out
 * anew for the area of each paint. The widget encodes once, in its constructor, and leaves the
 * drawing to a child canvas that refers to the widget's painter.
 */
#include "widgets/oskel_qr_code.h"

#include "core/log.h"

#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <qrencode.h>

OskelQrSymbol::OskelQrSymbol(int size, std::vector<bool> modules) : m_size(size), m_modules(std::move(modules))
{
    // Pads with light modules or cuts, so the vector matches the size and isDark can index it
    // after its range check alone.
    m_modules.resize(static_cast<size_t>(size) * static_cast<size_t>(size), false);
}

// Encodes the UTF-8 bytes and returns null for empty text or when the library gives no symbol, as
// with more data than the largest symbol holds at that level. Callers must handle null.
std::shared_ptr<const OskelQrSymbol> OskelQrSymbol::encode(const QString &data, ErrorCorrection level)
{
    QRecLevel ecLevel = QR_ECLEVEL_H;
    switch (level) {
    case ErrorCorrection::L: ecLevel = QR_ECLEVEL_L; break;
    case ErrorCorrection::M: ecLevel = QR_ECLEVEL_M; break;
    case ErrorCorrection::Q: ecLevel = QR_ECLEVEL_Q; break;
    case ErrorCorrection::H: ecLevel = QR_ECLEVEL_H; break;
    }
    const QByteArray bytes = data.toUtf8();
    if (bytes.isEmpty())
        return nullptr;
    // Version 0 lets the library choose the smallest symbol that fits the data.
    QRcode *code = QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char *>(bytes.constData()),
                                     0, ecLevel);
    if (code == nullptr)
        return nullptr;
    const int n = code->width;
    std::vector<bool> modules(static_cast<size_t>(n) * static_cast<size_t>(n));
    // The library keeps several flags in each byte; the lowest bit alone tells dark from light.
    for (int i = 0; i < n * n; ++i)
        modules[static_cast<size_t>(i)] = (code->data[i] & 1) != 0;
    // The modules have been copied by now. The symbol was allocated by the library and must go
    // back through its own function.
    QRcode_free(code);
    return std::make_shared<const OskelQrSymbol>(n, std::move(modules));
}

// Positions outside the grid count as light. Storage is row by row: with size 21, row 2 and column
// 3 are index 45.
bool OskelQrSymbol::isDark(int row, int column) const
{
    if (row < 0 || column < 0 || row >= m_size || column >= m_size)
        return false;
    return m_modules[static_cast<size_t>(row) * static_cast<size_t>(m_size) + static_cast<size_t>(column)];
}

namespace {

using Kind = OskelQrShape::Kind;

// Covers the 7 by 7 finder patterns in three corners; the bottom right has none. With n = 21 the
// far ones start at 14.
bool inFinderArea(int r, int c, int n)
{
    return (r < 7 && c < 7) || (r < 7 && c >= n - 7) || (r >= n - 7 && c < 7);
}

// Leaves the path empty, which makes paintShape draw the rectangle instead.
OskelQrShape filled(Kind kind, const QRectF &rect, qreal radius, const QColor &color)
{
    OskelQrShape shape{kind, rect, radius, {}, color, {}, 0, 1, 0};
    return shape;
}

OskelQrShape pathShape(Kind kind, const QPainterPath &path, const QColor &color)
{
    OskelQrShape shape{kind, path.boundingRect(), 0, path, color, {}, 0, 1, 0};
    return shape;
}

// Appends shadow, crown and band, in the order they must cover each other. The points are
// fractions of `box`: the middle tip touches its top, the side tips start 42 % down.
void addCrown(std::vector<OskelQrShape> &out, const QRectF &box, const QColor &fill, const QColor &shadowTint)
{
    const qreal l = box.left(), t = box.top(), r = box.right(), b = box.bottom();
    const qreal w = box.width(), h = box.height();
    QPainterPath outline;
    outline.moveTo(l + 0.08 * w, b);
    outline.lineTo(l + 0.16 * w, t + 0.42 * h);
    outline.lineTo(l + 0.34 * w, t + 0.68 * h);
    outline.lineTo(l + 0.5 * w, t);
    outline.lineTo(l + 0.66 * w, t + 0.68 * h);
    outline.lineTo(l + 0.84 * w, t + 0.42 * h);
    outline.lineTo(r - 0.08 * w, b);
    outline.closeSubpath();

    OskelQrShape shadow = pathShape(Kind::CrownShadow, outline.translated(0, 0.05 * h), shadowTint);
    shadow.opacity = 0.24;
    out.push_back(shadow);
    out.push_back(pathShape(Kind::Crown, outline, fill));
    out.push_back(filled(Kind::CrownBand, QRectF(QPointF(l + 0.08 * w, b - 0.23 * h), QPointF(r - 0.08 * w, b)), 0.12 * h, fill));
}

// The lower edge is one curve with its control point at the bottom middle. A quadratic curve
// passes only halfway towards that point, so the tip lies at 0.82 of the height, not at the box's
// bottom.
QPainterPath shieldOutline(const QRectF &box)
{
    const qreal l = box.left(), t = box.top(), r = box.right(), b = box.bottom();
    const qreal w = box.width(), h = box.height();
    QPainterPath path;
    path.moveTo(l + w / 2, t);
    path.lineTo(r, t + 0.2 * h);
    path.lineTo(r - 0.07 * w, t + 0.64 * h);
    path.quadTo(QPointF(l + w / 2, b), QPointF(l + 0.07 * w, t + 0.64 * h));
    path.lineTo(l, t + 0.2 * h);
    path.closeSubpath();
    return path;
}

// Three box blurs over a premultiplied image approximate a Gaussian of `sigma` pixels.
void blurImage(QImage &image, qreal sigma)
{
    if (sigma <= 0)
        return;
    const int boxes = 3;
    // A box of width w has variance (w * w - 1) / 12, so three of them reach sigma squared at w =
    // sqrt(4 * sigma * sigma + 1). Sigma 6 gives w = 12.04 and a radius of 5.52, rounded to 6: a
    // box of 13 pixels.
    const int radius = std::max(1, static_cast<int>(std::lround((std::sqrt(12.0 * sigma * sigma / boxes + 1.0) - 1.0) / 2.0)));
    const int w = image.width(), h = image.height();
    std::vector<QRgb> line(static_cast<size_t>(std::max(w, h)));
    auto pass = [&](bool horizontal) {
        const int lines = horizontal ? h : w;
        const int length = horizontal ? w : h;
        for (int i = 0; i < lines; ++i) {
            auto at = [&](int j) -> QRgb & {
                return horizontal ? reinterpret_cast<QRgb *>(image.scanLine(i))[j] : reinterpret_cast<QRgb *>(image.scanLine(j))[i];
            };
            // Copied first, because the pixels are overwritten while the window still has to
            // subtract their old values.
            for (int j = 0; j < length; ++j)
                line[static_cast<size_t>(j)] = at(j);
            int sum[4] = {0, 0, 0, 0};
            auto add = [&](int j, int sign) {
                // Pixels beyond the ends count as transparent while the divisor stays the full
                // span, so the blur fades out at the edges.
                if (j < 0 || j >= length)
                    return;
                const QRgb p = line[static_cast<size_t>(j)];
                sum[0] += sign * qAlpha(p);
                sum[1] += sign * qRed(p);
                sum[2] += sign * qGreen(p);
                sum[3] += sign * qBlue(p);
            };
            for (int j = -radius; j <= radius; ++j)
                add(j, 1);
            const int span = 2 * radius + 1;
            for (int j = 0; j < length; ++j) {
                // The window slides by dropping one pixel and adding one, so the cost does not
                // grow with the radius. Averaging the channels separately is right only because
                // they are premultiplied.
                at(j) = qRgba(sum[1] / span, sum[2] / span, sum[3] / span, sum[0] / span);
                add(j - radius, -1);
                add(j + radius + 1, 1);
            }
        }
    };
    for (int k = 0; k < boxes; ++k) {
        pass(true);
        pass(false);
    }
}

} // namespace

OskelQrPainter::OskelQrPainter(std::shared_ptr<const OskelQrSymbol> symbol, Style style)
    : m_symbol(std::move(symbol)), m_style(std::move(style))
{
}

qreal OskelQrPainter::clampedEmblemScale(qreal scale)
{
    return std::clamp(scale, 0.12, 0.22);
}

// Finder modules read as light, since shapes draws the eyes separately and no bridge may reach
// into them. Needs a symbol; shapes returns before calling this without one.
bool OskelQrPainter::isDarkData(int row, int column) const
{
    const int n = m_symbol->size();
    if (row < 0 || column < 0 || row >= n || column >= n || inFinderArea(row, column, n))
        return false;
    return m_symbol->isDark(row, column);
}

int OskelQrPainter::darkNeighbours(int row, int column) const
{
    return int(isDarkData(row, column - 1)) + int(isDarkData(row, column + 1)) + int(isDarkData(row - 1, column))
        + int(isDarkData(row + 1, column));
}

std::vector<OskelQrShape> OskelQrPainter::shapes(const QRectF &area) const
{
    std::vector<OskelQrShape> out;
    const qreal a = std::min(area.width(), area.height());
    const QRectF square(area.center().x() - a / 2, area.center().y() - a / 2, a, a);
    out.push_back(filled(Kind::Background, square, 0, m_style.backgroundColor));
    if (!m_symbol)
        return out;

    const int n = m_symbol->size();
    // The side is shared by n modules and a quiet zone of four on each side: n = 21 and a = 290
    // give m = 10, with the first module 40 in from the edge.
    const qreal m = a / (n + 8);
    const QPointF origin = square.topLeft() + QPointF(4 * m, 4 * m);

    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            if (!isDarkData(r, c))
                continue;
            const QPointF centre(origin.x() + c * m + m / 2, origin.y() + r * m + m / 2);
            const int neighbours = darkNeighbours(r, c);
            if (neighbours == 0) {
                out.push_back(filled(Kind::Dot, QRectF(centre.x() - 0.34 * m, centre.y() - 0.34 * m, 0.68 * m, 0.68 * m),
                                     0.34 * m, m_style.moduleColor));
                continue;
            }
            out.push_back(filled(Kind::ModuleSquare, QRectF(centre.x() - 0.34 * m, centre.y() - 0.34 * m, 0.68 * m, 0.68 * m),
                                 0.68 * m * 0.34, m_style.moduleColor));
            // A bridge spans the gap of 0.32 modules between two squares, but only if both have at
            // most two dark neighbours, so thin lines join and dense areas stay separate. Looking
            // only right and down joins a pair once.
            if (neighbours <= 2 && isDarkData(r, c + 1) && darkNeighbours(r, c + 1) <= 2)
                out.push_back(filled(Kind::Bridge, QRectF(centre.x(), centre.y() - 0.11 * m, m, 0.22 * m), 0.11 * m,
                                     m_style.moduleColor));
            if (neighbours <= 2 && isDarkData(r + 1, c) && darkNeighbours(r + 1, c) <= 2)
                out.push_back(filled(Kind::Bridge, QRectF(centre.x() - 0.11 * m, centre.y(), 0.22 * m, m), 0.11 * m,
                                     m_style.moduleColor));
        }
    }

    // The eyes keep the finder's 1:1:3:1:1 proportions (dark ring, light
    // ring, dark core), so a standard decoder still finds them.
    const int eyes[3][2] = {{0, 0}, {0, n - 7}, {n - 7, 0}};
    for (const auto &eye : eyes) {
        // The pairs are row, column, so the second value gives x. The rings are really stacked
        // filled squares, about 7, 5 and 3 modules wide, so their order matters.
        const QRectF e(origin.x() + eye[1] * m, origin.y() + eye[0] * m, 7 * m, 7 * m);
        out.push_back(filled(Kind::EyeFrame, e.adjusted(0.08 * m, 0.08 * m, -0.08 * m, -0.08 * m), 2.25 * m, m_style.frameColor));
        out.push_back(filled(Kind::EyeLight, e.adjusted(m, m, -m, -m), 1.48 * m, m_style.backgroundColor));
        out.push_back(filled(Kind::EyeCore, e.adjusted(2 * m, 2 * m, -2 * m, -2 * m), 0.96 * m, m_style.moduleColor));
        const QPointF crownCentre = e.center() + QPointF(0, 0.04 * m);
        addCrown(out, QRectF(crownCentre.x() - 1.36 * m, crownCentre.y() - 0.89 * m, 2.72 * m, 1.78 * m), m_style.frameColor,
                 m_style.frameColor);
    }

    if (!m_style.emblem)
        return out;
    const qreal s = clampedEmblemScale(m_style.emblemScale);
    // At least 5.2 modules: for n = 21 even the top scale gives just 4.62, while for n = 41 it
    // gives 9.02.
    const qreal b = std::max(5.2 * m, s * n * m);
    const QPointF centre = origin + QPointF(n * m / 2, n * m / 2);
    const QRectF plate(centre.x() - 0.59 * b, centre.y() - 0.64 * b, 1.18 * b, 1.28 * b);
    const QRectF shield = plate.adjusted(0.1 * b, 0.1 * b, -0.1 * b, -0.1 * b);
    const QPainterPath outline = shieldOutline(shield);

    OskelQrShape shadow = pathShape(Kind::EmblemShadow, outline.translated(0, 0.22 * m), Qt::black);
    shadow.opacity = 0.14;
    // In the painter's logical units, unlike the sizes around it, which follow the module.
    shadow.blurSigma = 6;
    out.push_back(shadow);
    // Appended after the modules, so it covers those beneath it.
    out.push_back(filled(Kind::EmblemPlate, plate, 0.18 * b, m_style.backgroundColor));

    OskelQrShape fill = pathShape(Kind::ShieldFill, outline, m_style.frameColor);
    // The gradient runs across `rect`. The path's own bounds end higher, at the curve's tip, so
    // the full box is set instead.
    fill.rect = shield;
    fill.gradientEnd = m_style.moduleColor;
    out.push_back(fill);
    OskelQrShape stroke = pathShape(Kind::ShieldOutline, outline, m_style.accentColor);
    stroke.strokeWidth = 0.07 * shield.width();
    out.push_back(stroke);

    const qreal w = shield.width(), h = shield.height();
    addCrown(out, QRectF(shield.center().x() - 0.24 * w, shield.top() + 0.33 * h - 0.12 * h, 0.48 * w, 0.24 * h), m_style.accentColor,
             m_style.frameColor);

    QPainterPath chevron;
    chevron.moveTo(shield.left() + 0.32 * w, shield.top() + 0.48 * h);
    chevron.lineTo(shield.left() + w / 2, shield.top() + 0.78 * h);
    chevron.lineTo(shield.right() - 0.32 * w, shield.top() + 0.48 * h);
    // Same line as the chevron but wider, 0.12 against 0.09, so it shows as a thin rim on both
    // sides.
    OskelQrShape chevronShadow = pathShape(Kind::ChevronShadow, chevron, Qt::black);
    chevronShadow.opacity = 0.22;
    chevronShadow.strokeWidth = 0.12 * w;
    out.push_back(chevronShadow);
    OskelQrShape chevronLine = pathShape(Kind::Chevron, chevron, m_style.coreColor);
    chevronLine.strokeWidth = 0.09 * w;
    out.push_back(chevronLine);
    return out;
}

// Tries blur, then stroke, then fill; the first that applies draws the shape and returns, so each
// exit needs its own restore. The shape's opacity multiplies the painter's.
void OskelQrPainter::paintShape(QPainter &painter, const OskelQrShape &shape)
{
    painter.save();
    painter.setOpacity(painter.opacity() * shape.opacity);
    if (shape.blurSigma > 0) {
        // Renders the mask at device resolution; sigma is scaled alike below, so the shadow keeps
        // its logical size.
        const qreal scale = std::max<qreal>(1.0, painter.deviceTransform().m11());
        // Room for the blur to spread: at scale 1, sigma 6 gives 18, the reach of three passes of
        // radius 6.
        const qreal margin = 3 * shape.blurSigma;
        const QRectF bounds = shape.path.boundingRect().adjusted(-margin, -margin, margin, margin);
        QImage mask(QSize(int(std::ceil(bounds.width() * scale)), int(std::ceil(bounds.height() * scale))),
                    QImage::Format_ARGB32_Premultiplied);
        mask.fill(Qt::transparent);
        {
            // The block ends this painter before blurImage touches the pixels.
            QPainter maskPainter(&mask);
            maskPainter.setRenderHint(QPainter::Antialiasing);
            maskPainter.scale(scale, scale);
            maskPainter.translate(-bounds.topLeft());
            maskPainter.fillPath(shape.path, shape.color);
        }
        blurImage(mask, shape.blurSigma * scale);
        painter.drawImage(bounds, mask);
        painter.restore();
        return;
    }
    if (shape.strokeWidth > 0) {
        QPen pen(shape.color, shape.strokeWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(shape.path);
        painter.restore();
        return;
    }
    painter.setPen(Qt::NoPen);
    if (shape.gradientEnd.isValid()) {
        QLinearGradient gradient(shape.rect.topLeft(), shape.rect.bottomRight());
        gradient.setColorAt(0, shape.color);
        gradient.setColorAt(1, shape.gradientEnd);
        painter.setBrush(gradient);
    } else {
        painter.setBrush(shape.color);
    }
    if (!shape.path.isEmpty())
        painter.drawPath(shape.path);
    else if (shape.kind == Kind::Dot)
        painter.drawEllipse(shape.rect);
    else if (shape.radius > 0)
        painter.drawRoundedRect(shape.rect, shape.radius, shape.radius);
    else
        painter.drawRect(shape.rect);
    painter.restore();
}

void OskelQrPainter::paint(QPainter &painter, const QRectF &area) const
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (const OskelQrShape &shape : shapes(area))
        paintShape(painter, shape);
    painter.restore();
}

QImage OskelQrPainter::toImage(int side, qreal devicePixelRatio) const
{
    // Rounded up: side 101 at ratio 1.25 is 126.25, so 127 pixels. The fill below covers the strip
    // that the painted square does not fully reach.
    const int pixels = int(std::ceil(side * devicePixelRatio));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(m_style.backgroundColor);
    QPainter painter(&image);
    paint(painter, QRectF(0, 0, side, side));
    return image;
}

// Symbols are compared by pointer, so encoding the same text again counts as a change.
bool OskelQrPainter::shouldRepaint(const OskelQrPainter &previous) const
{
    return m_symbol != previous.m_symbol || m_style.moduleColor != previous.m_style.moduleColor
        || m_style.frameColor != previous.m_style.frameColor || m_style.coreColor != previous.m_style.coreColor
        || m_style.accentColor != previous.m_style.accentColor;
}

class OskelQrCode::Canvas : public QWidget
{
public:
    Canvas(const OskelQrPainter &painter, QWidget *parent) : QWidget(parent), m_painter(painter)
    {
        setObjectName(QStringLiteral("oskel-qr-code-painter"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        m_painter.paint(painter, QRectF(rect()));
    }

private:
    // Refers to the object held by OskelQrCode::m_painter, so that object must not be replaced
    // while the canvas lives. The owner's members go before its child widgets, so a destructor
    // here could not use it.
    const OskelQrPainter &m_painter;
};

// Copies field by field; a new style field needs its line here to take effect.
OskelQrPainter::Style OskelQrCode::styleOf(const Params &params)
{
    OskelQrPainter::Style style;
    style.moduleColor = params.moduleColor;
    style.frameColor = params.frameColor;
    style.coreColor = params.coreColor;
    style.accentColor = params.accentColor;
    style.backgroundColor = params.backgroundColor;
    style.emblem = params.emblem;
    style.emblemScale = params.emblemScale;
    return style;
}

OskelQrCode::OskelQrCode(Params params, QWidget *parent) : QWidget(parent), m_params(std::move(params))
{
    auto symbol = OskelQrSymbol::encode(m_params.data);
    if (!symbol) {
        // The view then shows its background square only.
        OskelLog::debug(OskelLog::Area::Main, QStringLiteral("QrCode"), QStringLiteral("encode_failed"),
                        m_params.data.isEmpty() ? QStringLiteral("empty") : QStringLiteral("too_long"));
    }
    m_painter = std::make_unique<OskelQrPainter>(std::move(symbol), styleOf(m_params));
    setFixedSize(m_params.size, m_params.size);
    setAccessibleName(m_params.semanticLabel);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The canvas binds to *m_painter, so this has to come after the painter is made.
    layout->addWidget(new Canvas(*m_painter, this));
}
