#pragma once

#include "screens/conversation/attachment_content.h"

#include <QColor>
#include <QFont>
#include <QRect>
#include <QStringList>

class AttachmentPreviews;
class QPainter;

// The content of an attachment bubble, painted inside the bubble's frame:
// an image (a spinner while it loads, the picture fitted into media width
// by image height with a "View" pill, or "Image unavailable"), a video card
// (thumbnail or a faint gradient under a dim layer, a play symbol and a
// "Video" pill; the name on at most two lines; the size and "Tap to play")
// or a file card (a file symbol, the name on one line, the size). Every
// dark backing is translucent black, and opaque black with readability on.
class AttachmentBubblePainter
{
public:
    static constexpr int kCardPad = 10;
    static constexpr int kFileIcon = 28;
    static constexpr int kMinFileCard = 140;

    // Where the content's pieces go, relative to its top left corner, and
    // the texts it shows (worked out once per layout, never per paint).
    struct Measured
    {
        QSize size;
        QRect media;        // the image box or the thumbnail area
        QRect name;
        QRect detail;
        QStringList nameLines;
        QString detailText;
    };
    // `screenWidth` sizes media; `maxWidth` bounds a file card.
    static Measured measure(const AttachmentContent &content, qreal screenWidth, int maxWidth, const QFont &base);

    struct Look
    {
        QColor text;
        bool readability = false;
    };
    // Paints at `rect`'s top left; `previews` gives the frames (none: as
    // still loading).
    static void paint(QPainter &painter, const QRect &rect, const AttachmentContent &content, const Measured &measured,
                      AttachmentPreviews *previews, const Look &look, const QFont &base);

    // The accessible text of the content ("View", "Image unavailable", the
    // name of a video or file).
    static QString accessibleText(const AttachmentContent &content, AttachmentPreviews *previews);

    enum class Symbol { Play, Pause, Expand, Camera, File, BrokenImage };
    static void paintSymbol(QPainter &painter, Symbol symbol, const QRectF &box, const QColor &color);
    static void paintSpinner(QPainter &painter, const QPointF &centre, qreal radius, const QColor &color);
    // Black at `alpha`, or opaque with readability on.
    static QColor backing(qreal alpha, bool readability);
};
