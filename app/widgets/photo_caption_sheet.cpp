/*
 * Asks for a caption to one photo and hands the answer back through the modal layer. show() builds
 * the sheet, gives it to the nearest ModalLayer and stays suspended until a result arrives. Either
 * button leads to finish(), which emits the signal and then closes the sheet with a QVariant;
 * whether that value is valid, not whether its text is empty, tells sending from cancelling.
 * PhotoPreviewLabel decodes its bytes once, in its constructor, and what it found there decides
 * what a paint draws.
 */
#include "widgets/photo_caption_sheet.h"

#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "widgets/caption_field.h"
#include "widgets/oskel_icons.h"
#include "widgets/settings_sections.h"

#include <QBuffer>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The 2 px pen is centred on the outline, so the inset of 2 keeps the stroke inside the area. The
// slash stops 6 px short of both corners: in a 48 px area it runs from (6, 6) to (42, 42).
void paintBrokenImage(QPainter &painter, const QRectF &area, const QColor &color)
{
    painter.setPen(QPen(color, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(area.adjusted(2, 2, -2, -2), 4, 4);
    painter.drawLine(area.topLeft() + QPointF(6, 6), area.bottomRight() - QPointF(6, 6));
}

void paintImageIcon(QPainter &painter, const QRectF &area, const QColor &color)
{
    painter.setPen(QPen(color, 2));
    painter.setBrush(Qt::NoBrush);
    // The margins scale with the area, a tenth at the sides and 15% above and below: a 64 px
    // square leaves a frame of 51.2 by 44.8. The hills and the circle are placed relative to this
    // frame.
    const QRectF frame = area.adjusted(area.width() * 0.1, area.height() * 0.15, -area.width() * 0.1, -area.height() * 0.15);
    painter.drawRoundedRect(frame, 4, 4);
    QPolygonF hills;
    hills << QPointF(frame.left() + 4, frame.bottom() - 4) << QPointF(frame.left() + frame.width() * 0.4, frame.center().y())
          << QPointF(frame.left() + frame.width() * 0.6, frame.bottom() - frame.height() * 0.3)
          << QPointF(frame.left() + frame.width() * 0.75, frame.center().y() + 2)
          << QPointF(frame.right() - 4, frame.bottom() - 4);
    painter.drawPolyline(hills);
    painter.drawEllipse(QPointF(frame.left() + frame.width() * 0.7, frame.top() + frame.height() * 0.3),
                        frame.width() * 0.07, frame.width() * 0.07);
}

} // namespace

PhotoPreviewLabel::PhotoPreviewLabel(const QByteArray &bytes, int height, int iconSize, QWidget *parent)
    : QWidget(parent)
    , m_height(height)
    , m_iconSize(iconSize)
{
    setFixedHeight(height);
    if (bytes.isEmpty()) {
        m_kind = QStringLiteral("photo");
    } else {
        QBuffer buffer;
        buffer.setData(bytes);
        // No format is named, so the reader detects it from the content. A failed read gives a
        // null image, which paintEvent() tests again before drawing.
        QImageReader reader(&buffer);
        m_image = reader.read();
        m_kind = m_image.isNull() ? QStringLiteral("unsupported") : QStringLiteral("image");
    }
    setObjectName(QStringLiteral("photo-preview-") + m_kind);
}

QSize PhotoPreviewLabel::sizeHint() const
{
    return QSize(200, m_height);
}

void PhotoPreviewLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QColor muted = palette().color(QPalette::PlaceholderText);
    if (!m_image.isNull()) {
        // Fits the whole image and centres it: 4000x3000 in a 400x180 label becomes 240x180 at x =
        // 80. An image smaller than the label is enlarged the same way.
        const QSize scaled = m_image.size().scaled(size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled);
        painter.drawImage(target, m_image);
        return;
    }
    // The caller's icon size applies only when there were no bytes; the icon for undecodable ones
    // stays at 48 px.
    const int side = m_kind == QLatin1String("photo") ? m_iconSize : 48;
    const QRectF icon((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    if (m_kind == QLatin1String("photo"))
        paintImageIcon(painter, icon, muted);
    else
        paintBrokenImage(painter, icon, muted);
}

PhotoCaptionSheet::PhotoCaptionSheet(QByteArray imageBytes, QString fileName, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("photo-caption-sheet"));
    auto *column = new QVBoxLayout(this);
    // The desktop has no on-screen keyboard: 16 px above the bottom edge.
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(12);
    auto *title = new QLabel(QStringLiteral("Send photo"));
    title->setObjectName(QStringLiteral("photo-caption-title"));
    title->setFont(settingsFont(this, 18, 700));
    column->addWidget(title);
    auto *preview = new PhotoPreviewLabel(imageBytes, 180, 64);
    // Copied now because the label is not kept as a member.
    m_previewKind = preview->kind();
    column->addWidget(preview);
    auto *name = new QLabel;
    name->setObjectName(QStringLiteral("photo-caption-file-name"));
    name->setWordWrap(true);
    // Room for two lines and 2 px more: a line spacing of 17 gives 36. What does not fit is cut
    // off, so the tooltip carries the full name.
    name->setMaximumHeight(2 * name->fontMetrics().lineSpacing() + 2);
    name->setText(fileName);
    name->setToolTip(fileName);
    column->addWidget(name);
    m_caption = new CaptionField(1, 4);
    m_caption->setObjectName(QStringLiteral("photo-caption-field"));
    column->addWidget(m_caption);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"));
    m_cancel->setObjectName(QStringLiteral("photo-caption-cancel"));
    // A pill like the send button beside it, outlined in the theme's colours.
    m_cancel->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 16px; min-height: 18px;"
                                           " padding: 8px 16px; font-weight: 600; }"
                                           " QPushButton:disabled { color: %3; }")
                                .arg(settingsTheme(this).text.name(), settingsTheme(this).border.name(), settingsTheme(this).textSoft.name()));
    m_send = new QPushButton(QStringLiteral("Send photo"));
    m_send->setObjectName(QStringLiteral("photo-caption-send"));
    m_send->setDefault(true);
    QPixmap icon(18, 18);
    // A new pixmap has undefined content, so it must be cleared before the arrow is drawn.
    icon.fill(Qt::transparent);
    {
        // The block ends the painter before the pixmap is copied into the icon.
        QPainter painter(&icon);
        painter.setRenderHint(QPainter::Antialiasing);
        QPolygonF arrow;
        arrow << QPointF(2, 2) << QPointF(16, 9) << QPointF(2, 16) << QPointF(4, 9);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawPolygon(arrow);
    }
    m_send->setIcon(QIcon(icon));
    m_send->setStyleSheet(QStringLiteral("QPushButton { background: #8e3b5f; color: white; border: none; border-radius: 16px; min-height: 18px;"
                                         " padding: 8px 16px; font-weight: 700; }"));
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_send);
    column->addLayout(buttons);
    column->addStretch(1);
    connect(m_cancel, &QPushButton::clicked, this, [this] { finish(std::nullopt); });
    connect(m_send, &QPushButton::clicked, this, [this] { finish(m_caption->trimmedText()); });
}

// The signal goes out even when no layer holds the sheet. An empty caption still becomes a valid
// QVariant, while a missing one becomes an invalid QVariant; show() relies on that difference.
void PhotoCaptionSheet::finish(std::optional<QString> caption)
{
    Q_EMIT finished(caption);
    if (ModalLayer *layer = ViewFrame::nearestModalLayer(this))
        layer->close(this, caption ? QVariant(*caption) : QVariant());
}

QCoro::Task<std::optional<QString>> PhotoCaptionSheet::show(QWidget *context, QByteArray imageBytes, QString fileName)
{
    ModalLayer *layer = ViewFrame::nearestModalLayer(context);
    // Without a layer there is nowhere to show the sheet, and the caller gets the same answer as
    // for a cancel.
    if (!layer)
        co_return std::nullopt;
    auto *sheet = new PhotoCaptionSheet(std::move(imageBytes), std::move(fileName));
    const QVariant result = co_await layer->showSheet(sheet, true, kMaxHeightFactor);
    // Tests validity and not the text, so that sending without a caption is not taken for a
    // cancel.
    if (!result.isValid())
        co_return std::nullopt;
    co_return result.toString();
}
