/*
 * Lays out and paints two widgets by hand, without Qt layouts: a profile card that scales in, and
 * a pager that slides between two pages. In the card, setContent pushes in texts and colours,
 * place() positions the children from the current scale, and heightForWidth adds up the same rows,
 * so those two have to change together. In the pager, a horizontal offset from 0 to 1 is written
 * by both the slide animation and the mouse drag, and place() turns it into page positions. The
 * page index is kept apart from that offset and decides which page's height is reported.
 */
#include "screens/profile/profile_screen_parts.h"

#include "widgets/kit/motion.h"
#include "widgets/kit/oskel_avatar.h"
#include "widgets/oskel_icons.h"
#include "widgets/settings_sections.h"

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadialGradient>
#include <QToolButton>

namespace {

constexpr double kAvatarRadius = 46;
constexpr int kPad = 22;
// A drag farther than this many pixels turns the page.
constexpr int kSwipeThreshold = 60;

// Word wrap lets a long name take several lines, so the layout code asks heightForWidth for the
// height instead of assuming one line.
QLabel *label(QWidget *parent, double pixels, int weight, const QString &key)
{
    auto *result = new QLabel(parent);
    result->setObjectName(key);
    result->setAlignment(Qt::AlignHCenter);
    result->setWordWrap(true);
    result->setFont(settingsFont(parent, pixels, weight));
    return result;
}

} // namespace

// ---- ProfileHeader

ProfileHeader::ProfileHeader(QWidget *parent)
    : QWidget(parent)
    , m_avatar(new OskelAvatar(QStringLiteral("A"), std::nullopt, kAvatarRadius, 0,
                               OskelAvatar::TextStyle{Qt::white, 34, 800}, this))
    , m_badge(new QToolButton(this))
    , m_name(label(this, 22, 700, QStringLiteral("profile-name")))
    , m_build(label(this, 12, 500, QStringLiteral("profile-build")))
    , m_changeTitle(new QPushButton(QStringLiteral("Change Title"), this))
    , m_entrance(new ClockAnimation(this))
{
    setObjectName(QStringLiteral("profile-header"));
    setMaximumWidth(kMaxWidth);
    m_avatar->setObjectName(QStringLiteral("profile-avatar"));
    m_badge->setObjectName(QStringLiteral("profile-photo-edit"));
    m_badge->setToolTip(QStringLiteral("Photo"));
    m_badge->setAccessibleName(QStringLiteral("Photo"));
    m_badge->setCursor(Qt::PointingHandCursor);
    m_badge->setFixedSize(30, 30);
    m_badge->setIconSize(QSize(16, 16));
    m_changeTitle->setObjectName(QStringLiteral("profile-change-title"));
    m_changeTitle->setCursor(Qt::PointingHandCursor);
    connect(m_badge, &QToolButton::clicked, this, &ProfileHeader::editPhotoRequested);
    connect(m_changeTitle, &QPushButton::clicked, this, &ProfileHeader::changeTitleRequested);
}

// The child widgets get their theme colours here, so a theme change reaches them only when this
// runs again; paintEvent reads the theme itself.
void ProfileHeader::setContent(const QString &name, const std::optional<QString> &photoPath, const QString &version, bool avatarBusy)
{
    const OskelThemeColors colors = settingsTheme(this);
    m_avatar->setInitial(OskelAvatar::initialOf(name, QStringLiteral("A")));
    m_avatar->setImagePath(photoPath);
    m_name->setText(name);
    m_name->setStyleSheet(QStringLiteral("color: %1;").arg(colors.text.name()));
    m_build->setText(version.isEmpty() ? QString() : QStringLiteral("Build ") + version);
    // An empty version drops the row altogether: heightForWidth and place() then skip both its
    // height and its 4 pixel gap.
    m_build->setVisible(!version.isEmpty());
    m_build->setStyleSheet(QStringLiteral("color: %1;").arg(colors.textSoft.name()));
    m_badge->setEnabled(!avatarBusy);
    m_badge->setIcon(OskelIcons::icon(QStringLiteral("edit"), colors.buttonText));
    m_badge->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: 2px solid %2; border-radius: 15px; }"
                                          "QToolButton:disabled { background: %3; }")
                               .arg(colors.accent.name(), colors.surface.name(), colors.border.name()));
    m_changeTitle->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 16px;"
                                                " padding: 8px 18px; font-weight: 600; }")
                                     .arg(colors.surfaceAlt.name(), colors.text.name(), colors.border.name()));
    // New text can change the row heights without a resize, so the children are placed right away,
    // and updateGeometry tells the surrounding layout that the size hint is stale.
    place();
    updateGeometry();
}

int ProfileHeader::heightForWidth(int width) const
{
    const int inner = std::max(0, width - 2 * kPad);
    // Without the build row the sum is 22 + 92 + 14 + name + 14 + button + 22, or 164 plus the
    // name and button heights.
    int height = kPad + int(2 * kAvatarRadius) + 14 + m_name->heightForWidth(inner);
    // isVisibleTo ignores whether the header itself is on screen; isVisible would be false before
    // the first show and leave the row out of the height.
    if (m_build->isVisibleTo(this))
        height += 4 + m_build->heightForWidth(inner);
    height += 14 + m_changeTitle->sizeHint().height() + kPad;
    return height;
}

QSize ProfileHeader::sizeHint() const
{
    return QSize(kMaxWidth, heightForWidth(kMaxWidth));
}

void ProfileHeader::place()
{
    // The content shrinks towards the middle while the header scales in.
    const int w = width();
    // At scale 0.94 and width 400, shrinkX is 12, so the labels start at 34 and are 332 wide. The
    // avatar, badge and button keep their size and only move.
    const int shrinkX = int((1 - m_scale) * w / 2);
    const int inner = std::max(0, w - 2 * kPad - 2 * shrinkX);
    const int left = kPad + shrinkX;
    int y = kPad + int((1 - m_scale) * height() / 2);
    const int side = int(2 * kAvatarRadius);
    m_avatar->setGeometry((w - side) / 2, y, side, side);
    m_badge->move((w - side) / 2 + side - m_badge->width() + 2, y + side - m_badge->height() + 2);
    // The badge overlaps the avatar's lower right corner by design of these offsets, so it has to
    // stay on top in the stacking order.
    m_badge->raise();
    y += side + 14;
    const int nameHeight = m_name->heightForWidth(inner);
    m_name->setGeometry(left, y, inner, nameHeight);
    y += nameHeight;
    if (m_build->isVisibleTo(this)) {
        const int buildHeight = m_build->heightForWidth(inner);
        m_build->setGeometry(left, y + 4, inner, buildHeight);
        y += 4 + buildHeight;
    }
    const QSize button = m_changeTitle->sizeHint();
    m_changeTitle->setGeometry((w - button.width()) / 2, y + 14, button.width(), button.height());
}

void ProfileHeader::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void ProfileHeader::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The entrance plays on the first show only; later shows keep the scale already reached.
    if (m_entered)
        return;
    m_entered = true;
    m_scale = 0.94;
    // Placing before the animation starts keeps the children from appearing at their full-size
    // positions first.
    place();
    m_entrance->start(kEntranceMs, Motion::easeOutCubic, [this](double t) {
        m_scale = 0.94 + 0.06 * t;
        place();
        // place() moves only the children; the painted panel follows m_scale only through a
        // repaint.
        update();
    });
}

void ProfileHeader::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const OskelThemeColors colors = settingsTheme(this);
    const QPointF centre = QRectF(rect()).center();
    // Moving the centre to the origin, scaling and moving back makes the panel grow from its
    // middle, matching the offsets in place().
    painter.translate(centre);
    painter.scale(m_scale, m_scale);
    painter.translate(-centre);
    const QRectF panel = QRectF(rect()).adjusted(1, 1, -1, -1);
    QLinearGradient ground(panel.topLeft(), panel.bottomRight());
    ground.setColorAt(0, colors.surface);
    ground.setColorAt(1, colors.surfaceAlt);
    painter.setPen(QPen(withOpacity(colors.border, 0.7), 1));
    painter.setBrush(ground);
    painter.drawRoundedRect(panel, 28, 28);
    // Two soft glows: the accents, behind the avatar.
    painter.setClipPath([&panel] {
        QPainterPath path;
        path.addRoundedRect(panel, 28, 28);
        return path;
    }());
    painter.setPen(Qt::NoPen);
    // Each glow fades to zero opacity at its radius, so the circle shows no edge; the clip set
    // above cuts it at the panel's rounded corners.
    const auto glow = [&painter](QPointF at, double radius, QColor color) {
        QRadialGradient gradient(at, radius);
        gradient.setColorAt(0, withOpacity(color, 0.28));
        gradient.setColorAt(1, withOpacity(color, 0));
        painter.setBrush(gradient);
        painter.drawEllipse(at, radius, radius);
    };
    glow(QPointF(panel.left() + panel.width() * 0.22, panel.top() + 40), panel.width() * 0.42, colors.accent);
    glow(QPointF(panel.right() - panel.width() * 0.18, panel.top() + 110), panel.width() * 0.36, colors.accent2);
}

// ---- ProfileQrPager

ProfileQrPager::ProfileQrPager(QWidget *first, QWidget *second, QWidget *parent)
    : QWidget(parent), m_first(first), m_second(second), m_slide(new ClockAnimation(this))
{
    setObjectName(QStringLiteral("profile-qr-pager"));
    // setParent hides a widget, so the place() call below is also what makes the current page
    // visible again.
    m_first->setParent(this);
    m_second->setParent(this);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    place();
}

bool ProfileQrPager::isSliding() const
{
    return m_slide->isRunning();
}

void ProfileQrPager::animateToPage(int page, int durationMs)
{
    page = std::clamp(page, 0, 1);
    const bool changed = page != m_page;
    // The index switches before the slide begins, so heightForWidth reports the target page from
    // the start. No pageChanged is emitted here; only a swipe does that.
    m_page = page;
    // Starting from the current offset lets a released drag carry on from where it was, for
    // example from 0.3 to 1.
    const double from = m_offset;
    const double to = page;
    if (changed)
        updateGeometry();
    m_slide->start(durationMs, Motion::easeOutCubic, [this, from, to](double t) {
        m_offset = from + (to - from) * t;
        place();
    });
}

int ProfileQrPager::heightForWidth(int width) const
{
    const QWidget *shown = pageWidget(m_page);
    return shown->hasHeightForWidth() ? shown->heightForWidth(width) : shown->sizeHint().height();
}

QSize ProfileQrPager::sizeHint() const
{
    const int w = width() > 0 ? width() : 480;
    return QSize(w, heightForWidth(w));
}

QSize ProfileQrPager::minimumSizeHint() const
{
    return QSize(0, 0);
}

void ProfileQrPager::place()
{
    const int w = width();
    const int h = height();
    // At width 400 and offset 0.25 the first page sits at -100 and the second at 300, edge to
    // edge.
    m_first->setGeometry(int(-m_offset * w), 0, w, h);
    m_second->setGeometry(int((1 - m_offset) * w), 0, w, h);
    // Only the page in view (or sliding into view) takes focus and paints.
    m_first->setVisible(m_offset < 0.999);
    m_second->setVisible(m_offset > 0.001);
}

void ProfileQrPager::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void ProfileQrPager::mousePressEvent(QMouseEvent *event)
{
    // A press during a slide starts no drag, since the animation and the drag would both write
    // m_offset.
    if (event->button() == Qt::LeftButton && !m_slide->isRunning()) {
        m_dragStartX = int(event->position().x());
        m_dragStartOffset = m_offset;
    }
    event->accept();
}

void ProfileQrPager::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragStartX || width() <= 0)
        return;
    const double dx = event->position().x() - *m_dragStartX;
    // Dragging 100 pixels left on a 400 wide pager adds 0.25. The clamp stops a drag past either
    // end, and m_page stays unchanged until release.
    m_offset = std::clamp(m_dragStartOffset - dx / width(), 0.0, 1.0);
    place();
}

void ProfileQrPager::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_dragStartX)
        return;
    const double dx = event->position().x() - *m_dragStartX;
    m_dragStartX.reset();
    int target = m_page;
    if (dx <= -kSwipeThreshold)
        target = 1;
    else if (dx >= kSwipeThreshold)
        target = 0;
    // Compared before animateToPage, which overwrites m_page. A drag shorter than the threshold
    // keeps the page and just slides back, without a signal.
    const bool changed = target != m_page;
    animateToPage(target, 220);
    if (changed)
        Q_EMIT pageChanged(target);
}

bool ProfileQrPager::event(QEvent *event)
{
    // A page whose contents changed height asks its parent to lay out again:
    // the pager passes that on to whatever holds it.
    if (event->type() == QEvent::LayoutRequest) {
        // The hint is measured from the current page alone, so a height change in the other page
        // does not alter it.
        updateGeometry();
        place();
    }
    return QWidget::event(event);
}
