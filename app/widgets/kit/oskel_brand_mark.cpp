/*
 * Draws an image centred in the widget, or a text in its place when the image did not load, and
 * presents either to assistive technology as a heading. The pixmap is loaded once, in the
 * constructor, so the choice is fixed for the widget's life; shownText(), sizeHint() and
 * paintEvent() take it from imageShown(). The accessible interface comes from a factory that
 * recognises the widget by its class name.
 */
#include "widgets/kit/oskel_brand_mark.h"

#include <QAccessibleWidget>
#include <QPainter>

namespace {

// Assistive technology reads the mark as one heading: "The Oskel", with the
// maker's line as its value; the image itself is not exposed.
class BrandMarkAccessible : public QAccessibleWidget
{
public:
    explicit BrandMarkAccessible(QWidget *widget) : QAccessibleWidget(widget, QAccessible::Heading) { }
    // Name, value and description come from constants, so changing the accessible name on the
    // widget does not alter what is read here.
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return QStringLiteral("The Oskel");
        if (t == QAccessible::Value || t == QAccessible::Description)
            return QString::fromLatin1(OskelBrandMark::kMakerLine);
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return 0; }
};

QAccessibleInterface *brandMarkAccessible(const QString &className, QObject *object)
{
    // The string must match the class name in the meta-object, so renaming the class means
    // changing it here too. Null for other classes lets Qt go on to its other factories.
    if (className == QLatin1String("OskelBrandMark") && object && object->isWidgetType())
        return new BrandMarkAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

// Registered once when the library loads, like Qt's own accessibility plug-ins.
void registerBrandMarkAccessible()
{
    QAccessible::installFactory(brandMarkAccessible);
}
Q_CONSTRUCTOR_FUNCTION(registerBrandMarkAccessible)

} // namespace

OskelBrandMark::OskelBrandMark(QWidget *parent) : OskelBrandMark(QString::fromLatin1(kAssetPath), parent) { }

OskelBrandMark::OskelBrandMark(const QString &assetPath, QWidget *parent) : QWidget(parent), m_image(assetPath)
{
    setObjectName(QStringLiteral("oskel-brand-mark"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(QStringLiteral("The Oskel"));
    setAccessibleDescription(QString::fromLatin1(kMakerLine));
}

QString OskelBrandMark::shownText() const
{
    return imageShown() ? QString() : QStringLiteral("The Oskel");
}

QSize OskelBrandMark::sizeHint() const
{
    if (imageShown())
        return m_image.size() / m_image.devicePixelRatio();
    return QSize(220, 48);
}

void OskelBrandMark::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (imageShown()) {
        QSizeF size = QSizeF(m_image.size()) / m_image.devicePixelRatio();
        // An image that fits keeps its natural size. One of 400 x 100 in a 200 x 100 widget
        // shrinks to 200 x 50, and the target below then starts at y = 25.
        if (size.width() > width() || size.height() > height())
            size.scale(QSizeF(size.boundedTo(QSizeF(width(), height()))), Qt::KeepAspectRatio);
        const QRectF target(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
        painter.drawPixmap(target, m_image, QRectF(m_image.rect()));
        return;
    }
    QFont font = this->font();
    font.setPixelSize(36);
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(QColor(0xFF, 0x91, 0xC6));
    painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("The Oskel"));
}
