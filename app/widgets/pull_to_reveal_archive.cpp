/*
 * Feeds the mouse drags and scrolls of a list to ArchivePullDetector, which decides whether the
 * archive row is shown. An application-wide event filter follows the drag and moves the scroll bar
 * itself, while other scrolls arrive through the bar's valueChanged signal. Both paths end in
 * feed(), which rebuilds when the detector asks for it. rebuild() makes a fresh row or none and
 * passes it to the list builder, so the detector's state must be up to date before it runs.
 */
#include "widgets/pull_to_reveal_archive.h"

#include "widgets/oskel_icons.h"
#include "widgets/unread_badge.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

// The row's circular archive icon.
class ArchiveIcon : public QWidget
{
public:
    explicit ArchiveIcon(OskelThemeColors colors) : m_colors(colors) { setFixedSize(42, 42); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withOpacity(m_colors.accent, 0.14));
        painter.drawEllipse(QRectF(rect()));
        // An inset of 11 on both sides leaves a 20 px icon in the 42 px circle.
        OskelIcons::paint(painter, QStringLiteral("archive"), QRectF(rect()).adjusted(11, 11, -11, -11), m_colors.accent);
    }

private:
    OskelThemeColors m_colors;
};

// The reveal row's dismissible: a swipe upwards of a third of its height
// takes the row away; a tap opens the archive.
class ArchiveRow : public QWidget
{
public:
    ArchiveRow(std::function<void()> onTap, std::function<void()> onDismiss)
        : m_onTap(std::move(onTap)), m_onDismiss(std::move(onDismiss))
    {
        setObjectName(QStringLiteral("chat-archive-reveal-dismiss"));
        setCursor(Qt::PointingHandCursor);
    }

protected:
    // The position is global, so the distance stays right even if the row itself moves under the
    // pointer.
    void mousePressEvent(QMouseEvent *event) override
    {
        m_pressY = event->globalPosition().y();
        m_pressed = event->button() == Qt::LeftButton;
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        // A row 60 px high goes after more than 20 px upwards; a downward move gives a negative
        // distance and does nothing. Clearing the flag first makes the dismissal happen once per
        // press and keeps the release from counting as a tap.
        if (m_pressed && m_pressY - event->globalPosition().y() > height() / 3.0) {
            m_pressed = false;
            if (m_onDismiss)
                m_onDismiss();
        }
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // A tap ends inside the row, less than 8 px up or down from the press. On a 60 px row, a
        // swipe of 12 px is therefore neither a tap nor a dismissal.
        const bool tap = m_pressed && std::abs(event->globalPosition().y() - m_pressY) < 8
            && rect().contains(event->position().toPoint());
        m_pressed = false;
        if (tap && m_onTap)
            m_onTap();
    }

private:
    std::function<void()> m_onTap;
    std::function<void()> m_onDismiss;
    double m_pressY = 0;
    bool m_pressed = false;
};

} // namespace

PullToRevealArchive::PullToRevealArchive(qint64 archivedCount, qint64 archivedUnreadCount, bool showingArchived,
                                         std::function<void()> onToggleArchived, ListBuilder listBuilder,
                                         OskelThemeColors colors, QWidget *parent)
    : QWidget(parent)
    , m_archivedCount(archivedCount)
    , m_archivedUnreadCount(archivedUnreadCount)
    , m_showingArchived(showingArchived)
    , m_onToggleArchived(std::move(onToggleArchived))
    , m_listBuilder(std::move(listBuilder))
    , m_colors(colors)
{
    setObjectName(QStringLiteral("pull-to-reveal-archive"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    m_detector.setInputs(m_archivedCount, m_showingArchived);
    // Installed on the application because presses may land on children of the viewport, including
    // ones the builder adds later.
    qApp->installEventFilter(this);
    rebuild();
}

PullToRevealArchive::~PullToRevealArchive()
{
    qApp->removeEventFilter(this);
}

QString PullToRevealArchive::conversationsText(qint64 archivedCount)
{
    return QString::number(archivedCount) + (archivedCount == 1 ? QStringLiteral(" conversation") : QStringLiteral(" conversations"));
}

// Rebuilds even when the detector's inputs stay the same, since the row's texts and badge are set
// only when it is built.
void PullToRevealArchive::setInputs(qint64 archivedCount, qint64 archivedUnreadCount, bool showingArchived)
{
    m_archivedCount = archivedCount;
    m_archivedUnreadCount = archivedUnreadCount;
    m_showingArchived = showingArchived;
    m_detector.setInputs(archivedCount, showingArchived);
    rebuild();
}

QWidget *PullToRevealArchive::buildRow()
{
    QPointer<PullToRevealArchive> self(this);
    auto *dismissible = new ArchiveRow(
        [self] {
            if (self && self->m_onToggleArchived)
                self->m_onToggleArchived();
        },
        [self] {
            if (!self)
                return;
            // The detector learns of the dismissal at once; only the change of widgets waits for
            // the event loop.
            self->m_detector.dismiss();
            // Not from inside the row's own event.
            QMetaObject::invokeMethod(self, [self] { if (self) self->rebuild(); }, Qt::QueuedConnection);
        });
    auto *entry = new QWidget(dismissible);
    entry->setObjectName(QStringLiteral("chat-archive-entry"));
    // Lets presses on the icon, labels and badge through to the ArchiveRow underneath, which
    // handles the tap and the swipe.
    entry->setAttribute(Qt::WA_TransparentForMouseEvents);
    entry->setAccessibleName(QStringLiteral("Archived Chats"));
    auto *wrap = new QVBoxLayout(dismissible);
    wrap->setContentsMargins(0, 0, 0, 0);
    wrap->addWidget(entry);
    auto *row = new QHBoxLayout(entry);
    row->setContentsMargins(12, 8, 14, 8);
    row->setSpacing(12);
    row->addWidget(new ArchiveIcon(m_colors));
    auto *lines = new QVBoxLayout;
    lines->setSpacing(2);
    auto *title = new QLabel(QStringLiteral("Archived Chats"));
    QFont bold = title->font();
    bold.setPixelSize(15);
    bold.setWeight(QFont::Bold);
    title->setFont(bold);
    QPalette titlePalette = title->palette();
    titlePalette.setColor(QPalette::WindowText, m_colors.text);
    title->setPalette(titlePalette);
    auto *subtitle = new QLabel(conversationsText(m_archivedCount));
    QPalette softPalette = subtitle->palette();
    softPalette.setColor(QPalette::WindowText, m_colors.textSoft);
    subtitle->setPalette(softPalette);
    lines->addWidget(title);
    lines->addWidget(subtitle);
    row->addLayout(lines, 1);
    if (m_archivedUnreadCount >= 1) {
        auto *badge = new UnreadBadge(m_archivedUnreadCount, m_colors.accent);
        badge->setObjectName(QStringLiteral("chat-archive-unread"));
        badge->setAccessibleName(QString::number(m_archivedUnreadCount) + (m_archivedUnreadCount == 1 ? QStringLiteral(" unread archived conversation") : QStringLiteral(" unread archived conversations")));
        row->addWidget(badge, 0, Qt::AlignVCenter);
    }
    return dismissible;
}

void PullToRevealArchive::rebuild()
{
    QWidget *row = m_detector.rowShown() ? buildRow() : nullptr;
    // Deleted later because a rebuild can start inside the old row's own event, for instance when
    // a tap's callback leads to setInputs().
    if (m_row && m_row != row)
        m_row->deleteLater();
    m_row = row;
    QAbstractScrollArea *list = m_listBuilder ? m_listBuilder(row) : nullptr;
    // The builder may return the list it gave before. That one keeps its place and its connection;
    // connecting again would report each scroll twice.
    if (list != m_list) {
        if (m_list) {
            m_list->verticalScrollBar()->disconnect(this);
            m_list->deleteLater();
        }
        m_list = list;
        if (m_list) {
            layout()->addWidget(m_list);
            // Scrolls that no drag causes (wheel, keys, code) count nothing
            // but still tell whether the list left its top.
            connect(m_list->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
                if (!m_settingScroll)
                    feed(at(ArchivePullDetector::Kind::ScrollUpdate, 0, false));
            });
        }
    }
}

// Reads the bar as it stands now, so for a scroll it must be called after the bar has moved.
ArchivePullDetector::Notification PullToRevealArchive::at(ArchivePullDetector::Kind kind, double delta, bool byDrag) const
{
    ArchivePullDetector::Notification n;
    n.kind = kind;
    n.delta = delta;
    n.byDrag = byDrag;
    if (m_list) {
        n.position = m_list->verticalScrollBar()->value();
        n.minExtent = m_list->verticalScrollBar()->minimum();
    }
    return n;
}

void PullToRevealArchive::feed(ArchivePullDetector::Notification notification)
{
    if (m_detector.notify(notification))
        rebuild();
}

// Only watches: every path returns false, so the widgets still get their events. It runs for all
// events of the application, hence the cheap test of the type first.
bool PullToRevealArchive::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
        return false;
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!m_list || !widget || !widget->isWidgetType())
        return false;
    QWidget *viewport = m_list->viewport();
    if (widget != viewport && !viewport->isAncestorOf(widget))
        return false;
    auto *mouse = static_cast<QMouseEvent *>(event);
    const double y = mouse->globalPosition().y();
    if (type == QEvent::MouseButtonPress) {
        // Qt offers an unhandled press to the parent widgets too, so one press can come by several
        // times; only the first starts the drag. Repeated moves drop out below with a distance of
        // 0.
        if (mouse->button() != Qt::LeftButton || m_dragging)
            return false;
        // The reveal row takes its own swipe.
        if (m_row && (widget == m_row || m_row->isAncestorOf(widget)))
            return false;
        m_dragging = true;
        m_lastY = y;
        feed(at(ArchivePullDetector::Kind::ScrollStart, 0, true));
        return false;
    }
    if (!m_dragging)
        return false;
    if (type == QEvent::MouseButtonRelease) {
        if (mouse->button() == Qt::LeftButton) {
            m_dragging = false;
            feed(at(ArchivePullDetector::Kind::ScrollEnd, 0, true));
        }
        return false;
    }
    // A move of the drag: the list follows the pointer; what lies beyond its
    // top is an overscroll of a list that clamps.
    const double dy = y - m_lastY;
    m_lastY = y;
    if (dy == 0)
        return false;
    QScrollBar *bar = m_list->verticalScrollBar();
    const int before = bar->value();
    // With the bar at 10, a minimum of 0 and the pointer 25 px further down, wanted is -15. The
    // bar stops at 0, and the detector gets a ScrollUpdate of -10 and then an Overscroll of -15.
    const double wanted = before - dy;
    // Keeps the valueChanged handler quiet during setValue(); otherwise this move would also be
    // reported as a scroll without a drag.
    m_settingScroll = true;
    bar->setValue(int(std::lround(std::clamp<double>(wanted, bar->minimum(), bar->maximum()))));
    m_settingScroll = false;
    if (bar->value() != before)
        feed(at(ArchivePullDetector::Kind::ScrollUpdate, bar->value() - before, true));
    // Only the top counts: pulling past the bottom is clamped and reports no overscroll.
    if (wanted < bar->minimum())
        feed(at(ArchivePullDetector::Kind::Overscroll, wanted - bar->minimum(), true));
    return false;
}
