#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <memory>
#include <vector>

class QPainter;

// An encoded QR symbol: N x N modules, each dark or light. Shared between
// painters as one object, so a repaint can tell a new symbol from the same one.
class OskelQrSymbol
{
public:
    OskelQrSymbol(int size, std::vector<bool> modules);

    enum class ErrorCorrection { L, M, Q, H };

    // One byte-mode segment of the UTF-8 bytes of `data` at `level`, the
    // smallest version that holds them, the encoder's mask. Null when the
    // data does not fit the largest version.
    static std::shared_ptr<const OskelQrSymbol> encode(const QString &data, ErrorCorrection level = ErrorCorrection::H);

    int size() const { return m_size; }
    int version() const { return (m_size - 21) / 4 + 1; }
    // Positions outside the symbol are light.
    bool isDark(int row, int column) const;

private:
    int m_size;
    std::vector<bool> m_modules;
};

enum class OskelQrModuleShape { connectedPills };
enum class OskelQrEyeMotif { marskCrown };

// One filled or stroked shape of a painted symbol, in the order drawn.
struct OskelQrShape
{
    enum class Kind {
        Background,
        Dot,
        ModuleSquare,
        Bridge,
        EyeFrame,
        EyeLight,
        EyeCore,
        CrownShadow,
        Crown,
        CrownBand,
        EmblemShadow,
        EmblemPlate,
        ShieldFill,
        ShieldOutline,
        ChevronShadow,
        Chevron,
    };
    Kind kind;
    // Rectangles and rounded rectangles: `rect` and `radius`; a dot: its
    // bounding square; other shapes: `path`.
    QRectF rect;
    qreal radius = 0;
    QPainterPath path;
    QColor color;
    // Gradient fill (shield): from `color` at the path's top left to
    // `gradientEnd` at its bottom right.
    QColor gradientEnd;
    qreal strokeWidth = 0; // > 0: stroked with round caps and joins
    qreal opacity = 1;
    qreal blurSigma = 0; // > 0: drawn as a blurred mask
};

class OskelQrPainter
{
public:
    struct Style
    {
        QColor moduleColor;
        QColor frameColor;
        QColor coreColor;
        QColor accentColor;
        QColor backgroundColor = Qt::white;
        bool emblem = true;
        qreal emblemScale = 0.18;
    };

    OskelQrPainter(std::shared_ptr<const OskelQrSymbol> symbol, Style style);

    static qreal clampedEmblemScale(qreal scale);

    // Everything drawn into `area`, in order. Without a symbol: the
    // background square only.
    std::vector<OskelQrShape> shapes(const QRectF &area) const;
    void paint(QPainter &painter, const QRectF &area) const;
    QImage toImage(int side, qreal devicePixelRatio = 1.0) const;
    bool shouldRepaint(const OskelQrPainter &previous) const;

    const std::shared_ptr<const OskelQrSymbol> &symbol() const { return m_symbol; }
    const Style &style() const { return m_style; }

    static void paintShape(QPainter &painter, const OskelQrShape &shape);

private:
    bool isDarkData(int row, int column) const;
    int darkNeighbours(int row, int column) const;

    std::shared_ptr<const OskelQrSymbol> m_symbol;
    Style m_style;
};

// The QR symbol of `data` in the product's style on a `size` x `size` square.
class OskelQrCode : public QWidget
{
    Q_OBJECT

public:
    struct Params
    {
        QString data;
        int size = 200;
        QColor moduleColor;
        QColor frameColor;
        QColor coreColor;
        QColor accentColor;
        QColor backgroundColor = Qt::white;
        int quietZone = 4;
        OskelQrModuleShape moduleShape = OskelQrModuleShape::connectedPills;
        OskelQrEyeMotif eyeMotif = OskelQrEyeMotif::marskCrown;
        bool emblem = true;
        qreal emblemScale = 0.18;
        QString semanticLabel = QStringLiteral("Oskel contact QR code");
    };

    explicit OskelQrCode(Params params, QWidget *parent = nullptr);

    const Params &params() const { return m_params; }
    const OskelQrPainter &painter() const { return *m_painter; }

    static OskelQrPainter::Style styleOf(const Params &params);

private:
    class Canvas;
    Params m_params;
    std::unique_ptr<OskelQrPainter> m_painter;
};
