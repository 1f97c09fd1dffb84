/*
 * Builds one chat entry from its inputs and keeps it up to date in place: the constructor lays out
 * the parts, and setInputs compares new inputs with m_inputs and touches what differs. The helpers
 * that make the pin, badge, avatar and accessible name read m_inputs, so it must hold the new
 * values before they run. Mouse, menu and keyboard events end in m_onTap or m_onActions. Selection
 * is an underlay the row paints itself, with m_underlay as its animated opacity. Focus is shared
 * between rows, which find each other through the parent's layout.
 */
#include "widgets/desktop_conversation_row.h"

#include "core/async/async.h"
#include "widgets/kit/focus_ring.h"
#include "widgets/kit/motion.h"
#include "widgets/kit/oskel_avatar.h"
#include "widgets/contact_avatar.h"
#include "widgets/elided_label.h"
#include "widgets/oskel_icon_view.h"
#include "widgets/oskel_icons.h"
#include "widgets/unread_badge.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QScrollArea>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>
#include <utility>

namespace {

constexpr double kSelectedUnderlay = 0.10;

// The 42 px circle a row shows without a photo: a group icon, or the initial in the accent colour.
class RowFallback : public QWidget
{
public:
    RowFallback(bool group, QString initial, OskelThemeColors colors)
        : m_group(group), m_initial(std::move(initial)), m_colors(colors)
    {
        setAttribute(Qt::WA_TranslucentBackground);
        setFixedSize(42, 42);
        // The initial is painted and not held by a label, so the property is what exposes it; a
        // group draws no letter and leaves it empty.
        setProperty("oskelText", m_group ? QString() : m_initial);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_colors.surfaceAlt);
        painter.drawEllipse(QRectF(rect()));
        if (m_group) {
            OskelIcons::paint(painter, QStringLiteral("group"), QRectF(rect()).adjusted(10, 10, -10, -10), m_colors.accent);
            return;
        }
        QFont f = font();
        f.setPixelSize(17);
        f.setWeight(QFont::Bold);
        painter.setFont(f);
        painter.setPen(m_colors.accent);
        painter.drawText(rect(), Qt::AlignCenter, m_initial);
    }

private:
    bool m_group;
    QString m_initial;
    OskelThemeColors m_colors;
};

// WindowText is the role ElidedLabel::paintEvent takes its pen from, so another role would not
// change the text.
void setColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

QFont sized(QFont font, int pixels, int weight)
{
    font.setPixelSize(pixels);
    font.setWeight(QFont::Weight(weight));
    return font;
}

} // namespace

DesktopConversationRow::DesktopConversationRow(ChatListSummaries::ConversationRowInputs inputs, ContactPhotoStore &photos,
                                               OskelThemeColors colors, std::function<void()> onTap,
                                               std::function<void()> onActions, QWidget *parent)
    : QWidget(parent)
    , m_inputs(std::move(inputs))
    , m_colors(colors)
    , m_onTap(std::move(onTap))
    , m_onActions(std::move(onActions))
    , m_photos(photos)
    , m_animation(new ClockAnimation(this))
{
    // The chat id is part of the object name, so setInputs has to rename the row and its parts
    // when the id changes.
    setObjectName(QStringLiteral("desktop-chat-") + m_inputs.chatId);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(kHeight);
    // The list makes one of its rows the stop of Tab.
    setFocusPolicy(Qt::ClickFocus);
    FocusRing::setRadius(this, 14);
    updateAccessibleName();

    m_avatar = makeAvatar();

    m_title = new ElidedLabel(m_inputs.title);
    m_title->setObjectName(QStringLiteral("desktop-chat-title-") + m_inputs.chatId);
    m_title->setFont(sized(font(), 15, m_inputs.unreadCount >= 1 ? 600 : 500));
    setColor(m_title, m_colors.text);
    m_time = new ElidedLabel(m_inputs.timeLabel);
    m_time->setFont(sized(font(), 12, 400));
    // ElidedLabel ignores its text's width by default, which would let the layout squeeze the
    // time. The width is fixed to the text plus two spare pixels instead, so the title is what
    // gets cut in a narrow row.
    m_time->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_time->setFixedWidth(m_time->fontMetrics().horizontalAdvance(m_inputs.timeLabel) + 2);
    setColor(m_time, m_colors.textSoft);
    m_preview = new ElidedLabel(m_inputs.preview);
    m_preview->setFont(sized(font(), 13, 400));
    setColor(m_preview, m_colors.textSoft);

    m_firstLine = new QHBoxLayout;
    m_firstLine->setSpacing(6);
    m_firstLine->addWidget(m_title, 1);
    m_firstLine->addWidget(m_time);
    // Both lines must already hold their labels here: showPin looks up the position of m_time in
    // the first line.
    if (m_inputs.pinned)
        showPin();
    m_secondLine = new QHBoxLayout;
    m_secondLine->setSpacing(6);
    m_secondLine->addWidget(m_preview, 1);
    if (m_inputs.unreadCount > 0)
        showBadge();
    auto *lines = new QVBoxLayout;
    lines->setSpacing(3);
    lines->addStretch(1);
    lines->addLayout(m_firstLine);
    lines->addLayout(m_secondLine);
    lines->addStretch(1);

    m_options = new QToolButton;
    m_options->setObjectName(QStringLiteral("desktop-chat-options-") + m_inputs.chatId);
    m_options->setToolTip(QStringLiteral("Conversation options"));
    m_options->setAccessibleName(QStringLiteral("Conversation options"));
    m_options->setAutoRaise(true);
    m_options->setFixedSize(32, 32);
    // The keyboard reaches the actions through the row (menu key).
    m_options->setFocusPolicy(Qt::NoFocus);
    m_options->setCursor(Qt::PointingHandCursor);
    auto *dots = new OskelIconView(QStringLiteral("more_vert"), m_colors.textSoft, 20, m_options);
    // Centres the icon: (32 - 20) / 2 = 6.
    dots->move(6, 6);
    connect(m_options, &QToolButton::clicked, this, [this] {
        if (m_onActions)
            m_onActions();
    });

    m_rowLayout = new QHBoxLayout(this);
    m_rowLayout->setContentsMargins(12, 6, 6, 6);
    m_rowLayout->setSpacing(12);
    m_rowLayout->addWidget(m_avatar, 0, Qt::AlignVCenter);
    m_rowLayout->addLayout(lines, 1);
    m_rowLayout->addWidget(m_options, 0, Qt::AlignVCenter);

    // Set directly, so a row built as selected shows the full underlay at once; later changes fade
    // through setSelected.
    m_underlay = m_inputs.selected ? kSelectedUnderlay : 0;
}

// A group gets no contact id even if the inputs carry one. The avatar has no parent yet; inserting
// it into m_rowLayout gives it to the row.
ContactAvatar *DesktopConversationRow::makeAvatar() const
{
    const QString initial = OskelAvatar::initialOf(m_inputs.title, QStringLiteral("O"));
    return new ContactAvatar(m_photos, m_inputs.group ? std::nullopt : m_inputs.contactId, initial, 21,
                             new RowFallback(m_inputs.group, initial, m_colors));
}

// The pin goes between the title and the time.
void DesktopConversationRow::showPin()
{
    m_pin = new OskelIconView(QStringLiteral("pin"), m_colors.textSoft, 14);
    m_pin->setObjectName(QStringLiteral("desktop-chat-pinned-") + m_inputs.chatId);
    m_pin->setAccessibleName(QStringLiteral("Pinned chat"));
    // Inserting at the index of m_time pushes the time one place right. Callers check that no pin
    // exists, as a second call would lose the pointer to the first.
    m_firstLine->insertWidget(m_firstLine->indexOf(m_time), m_pin);
}

void DesktopConversationRow::showBadge()
{
    m_badge = new UnreadBadge(m_inputs.unreadCount, m_colors.accent);
    m_badge->setObjectName(QStringLiteral("desktop-chat-unread-") + m_inputs.chatId);
    m_secondLine->addWidget(m_badge);
}

// Selection is taken out of the comparison: the incoming flag is kept aside and replaced by the
// current one. If just the selection differs, the inputs compare equal and setSelected alone runs.
void DesktopConversationRow::setInputs(ChatListSummaries::ConversationRowInputs inputs)
{
    const bool selected = inputs.selected;
    inputs.selected = m_inputs.selected;
    if (inputs == m_inputs) {
        setSelected(selected);
        return;
    }
    // From here the helpers see the new values, while old serves the comparisons below.
    const ChatListSummaries::ConversationRowInputs old = std::exchange(m_inputs, std::move(inputs));
    bool restack = false;
    // A pin or badge created further down takes its name from the new m_inputs, so only those that
    // exist now need renaming.
    if (m_inputs.chatId != old.chatId) {
        setObjectName(QStringLiteral("desktop-chat-") + m_inputs.chatId);
        m_title->setObjectName(QStringLiteral("desktop-chat-title-") + m_inputs.chatId);
        m_options->setObjectName(QStringLiteral("desktop-chat-options-") + m_inputs.chatId);
        if (m_pin)
            m_pin->setObjectName(QStringLiteral("desktop-chat-pinned-") + m_inputs.chatId);
        if (m_badge)
            m_badge->setObjectName(QStringLiteral("desktop-chat-unread-") + m_inputs.chatId);
    }
    if (m_inputs.title != old.title)
        m_title->setText(m_inputs.title);
    updateAccessibleName();
    // The avatar follows the contact, the kind of chat and the initial.
    if (m_inputs.group != old.group || m_inputs.contactId != old.contactId
        || OskelAvatar::initialOf(m_inputs.title, QStringLiteral("O")) != OskelAvatar::initialOf(old.title, QStringLiteral("O"))) {
        // Deleting the old avatar also removes it from the layout, so the new one goes in at index
        // 0, before the text lines.
        ContactAvatar *avatar = makeAvatar();
        delete m_avatar;
        m_avatar = avatar;
        m_rowLayout->insertWidget(0, m_avatar, 0, Qt::AlignVCenter);
        restack = true;
    }
    // The weight changes only when the count crosses between none and some: 0 to 3 sets 600, 3 to
    // 5 leaves the font alone.
    if ((m_inputs.unreadCount >= 1) != (old.unreadCount >= 1))
        m_title->setFont(sized(font(), 15, m_inputs.unreadCount >= 1 ? 600 : 500));
    if (m_inputs.timeLabel != old.timeLabel) {
        m_time->setText(m_inputs.timeLabel);
        // The width was fixed for the old label, so it has to be measured again or a longer time
        // would be cut.
        m_time->setFixedWidth(m_time->fontMetrics().horizontalAdvance(m_inputs.timeLabel) + 2);
    }
    if (m_inputs.preview != old.preview)
        m_preview->setText(m_inputs.preview);
    if (m_inputs.pinned && !m_pin) {
        showPin();
        restack = true;
    } else if (!m_inputs.pinned && m_pin) {
        delete m_pin;
        // The null pointer tells a later call that showPin may run again, and lets
        // raiseInLayoutOrder skip the pin.
        m_pin = nullptr;
    }
    // A count going from 3 to 5 reuses the badge, 0 to 2 creates one, and 2 to 0 deletes it.
    if (m_inputs.unreadCount > 0) {
        if (m_badge) {
            m_badge->setCount(m_inputs.unreadCount);
        } else {
            showBadge();
            restack = true;
        }
    } else if (m_badge) {
        delete m_badge;
        m_badge = nullptr;
    }
    if (restack)
        raiseInLayoutOrder();
    // m_inputs.selected still holds the old flag, so setSelected can see the change and animate
    // it.
    setSelected(selected);
}

// Parts added after the row was built are painted in layout order, as the
// parts of a row built with them are.
void DesktopConversationRow::raiseInLayoutOrder()
{
    // Each raise puts a part above its siblings, so the last one listed ends on top. The pin and
    // the badge may be null.
    for (QWidget *part : {static_cast<QWidget *>(m_avatar), static_cast<QWidget *>(m_title), static_cast<QWidget *>(m_pin),
                          static_cast<QWidget *>(m_time), static_cast<QWidget *>(m_preview), static_cast<QWidget *>(m_badge),
                          static_cast<QWidget *>(m_options)}) {
        if (part)
            part->raise();
    }
}

DesktopConversationRow::~DesktopConversationRow() = default;

QSize DesktopConversationRow::sizeHint() const
{
    return QSize(320, kHeight);
}

QString DesktopConversationRow::badgeText() const
{
    return m_badge ? m_badge->text() : QString();
}

// The unread weight of 600 equals DemiBold and passes; the normal 500 does not.
bool DesktopConversationRow::titleBold() const
{
    return m_title->font().weight() >= QFont::DemiBold;
}

void DesktopConversationRow::setSelected(bool selected)
{
    if (selected == m_inputs.selected)
        return;
    m_inputs.selected = selected;
    // Starts from the opacity reached so far, so a change during a fade does not jump: deselecting
    // at 0.05 runs from 0.05 to 0.
    const double from = m_underlay;
    const double to = selected ? kSelectedUnderlay : 0;
    m_animation->start(
        200, [](double t) { return t; },
        [this, from, to](double t) {
            m_underlay = from + (to - from) * t;
            update();
        });
}

void DesktopConversationRow::paintEvent(QPaintEvent *)
{
    if (m_underlay <= 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(m_colors.accent, m_underlay));
    painter.drawRoundedRect(QRectF(rect()).adjusted(2, 1, -2, -1), 14, 14);
}

void DesktopConversationRow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // The base class is not called for the left button, because it would ignore the event and the
    // matching release would go elsewhere.
    m_pressed = true;
    m_longPressed = false;
    watchLongPress(++m_press);
}

// Waits kLongPressMs and opens the actions if the same press is still held. The lambda captures
// nothing and takes its values as parameters, since those are copied into the coroutine while the
// lambda object is gone after this statement.
void DesktopConversationRow::watchLongPress(quint64 press)
{
    QPointer<DesktopConversationRow> self(this);
    Async::startLogged(
        [](QPointer<DesktopConversationRow> row, quint64 press) -> QCoro::Task<void> {
            co_await Async::delay(kLongPressMs);
            // The row may have been deleted during the wait, or the button released and pressed
            // again. Press 1, release 2, press 3: the first wait finds 3 instead of 1 and stops,
            // though m_pressed is true.
            if (!row || !row->m_pressed || row->m_press != press)
                co_return;
            // Set before the callback, so the release that follows does not also count as a tap.
            row->m_longPressed = true;
            if (row->m_onActions)
                row->m_onActions();
        }(self, press),
        QStringLiteral("ChatList"), QStringLiteral("long_press"));
}

void DesktopConversationRow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_pressed) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    m_pressed = false;
    ++m_press;
    // A release outside the row cancels the tap, as does a long press that has already opened the
    // actions.
    if (!m_longPressed && rect().contains(event->position().toPoint()) && m_onTap)
        m_onTap();
    m_longPressed = false;
}

void DesktopConversationRow::contextMenuEvent(QContextMenuEvent *event)
{
    event->accept();
    if (m_onActions)
        m_onActions();
}

// Title, unread count, preview and time, as the row shows them.
void DesktopConversationRow::updateAccessibleName()
{
    // Empty parts are left out so the name has no stray commas, for example "Team, 2 unread
    // messages, 9:41" without a preview.
    QStringList parts{m_inputs.title};
    if (m_inputs.unreadCount > 0)
        parts << QString::number(m_inputs.unreadCount)
                + (m_inputs.unreadCount == 1 ? QStringLiteral(" unread message") : QStringLiteral(" unread messages"));
    if (!m_inputs.preview.isEmpty())
        parts << m_inputs.preview;
    if (!m_inputs.timeLabel.isEmpty())
        parts << m_inputs.timeLabel;
    setAccessibleName(parts.join(QStringLiteral(", ")));
}

// The rows of the same list, in the list's order.
QList<DesktopConversationRow *> DesktopConversationRow::siblings() const
{
    QList<DesktopConversationRow *> rows;
    QWidget *list = parentWidget();
    QLayout *layout = list ? list->layout() : nullptr;
    if (!layout)
        return {const_cast<DesktopConversationRow *>(this)};
    // Spacers have no widget and fail the cast; hidden rows are skipped so the arrows do not stop
    // on them.
    for (int i = 0; i < layout->count(); ++i) {
        if (auto *row = qobject_cast<DesktopConversationRow *>(layout->itemAt(i)->widget()); row && !row->isHidden())
            rows.append(row);
    }
    return rows;
}

void DesktopConversationRow::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    // Keys of the numeric pad carry KeypadModifier; without the mask its Enter and arrows would
    // not count as unmodified.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::NoModifier && (key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_Home || key == Qt::Key_End)) {
        const QList<DesktopConversationRow *> rows = siblings();
        const qsizetype at = rows.indexOf(this);
        // The target is clamped and does not wrap: with three rows, Down at index 2 gives min(2,
        // 3) = 2 and the focus stays. The key is consumed even then, so it does not reach the
        // scroll area.
        qsizetype to = at;
        if (key == Qt::Key_Up)
            to = std::max<qsizetype>(0, at - 1);
        else if (key == Qt::Key_Down)
            to = std::min<qsizetype>(rows.size() - 1, at + 1);
        else if (key == Qt::Key_Home)
            to = 0;
        else
            to = rows.size() - 1;
        if (to >= 0 && to != at)
            rows.at(to)->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (modifiers == Qt::NoModifier && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
        if (m_onTap)
            m_onTap();
        return;
    }
    if ((modifiers == Qt::NoModifier && key == Qt::Key_Menu) || (modifiers == Qt::ShiftModifier && key == Qt::Key_F10)) {
        if (m_onActions)
            m_onActions();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Gives this row StrongFocus and the other listed rows ClickFocus, so Tab finds one row while a
// click can still focus another. The nearest scroll area then brings the row into view, which is
// how arrow keys scroll the list.
void DesktopConversationRow::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    // This row is now the list's stop of Tab.
    for (DesktopConversationRow *row : siblings())
        row->setFocusPolicy(row == this ? Qt::StrongFocus : Qt::ClickFocus);
    for (QWidget *up = parentWidget(); up; up = up->parentWidget()) {
        if (auto *area = qobject_cast<QScrollArea *>(up)) {
            area->ensureWidgetVisible(this, 0, 0);
            break;
        }
    }
}
