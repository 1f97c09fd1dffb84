/*
 * Supplies the parts from which settings screens are assembled: a scaffold with a title bar, a
 * scrolling body, and the cards, tiles, labels and pills placed in it. The scaffold positions the
 * title bar and the body by hand, and the body centres its column, putting a panel behind it when
 * there is enough width. Cards and hero cards share SettingsShell, which derives their height from
 * their width and plays an entrance animation once. Painted grounds and icons ask for the theme as
 * they paint, whereas labels keep their colour in a palette and get it again on show.
 */
#include "widgets/settings_sections.h"

#include "core/navigation/navigator.h"
#include "widgets/kit/desktop_overlay_card.h"
#include "widgets/kit/motion.h"
#include "widgets/kit/oskel_theme_scope.h"
#include "widgets/kit/view_frame.h"
#include "widgets/oskel_icons.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Shared by applyForm() and paintEvent(): the body starts where the bar ends, and the bar's line
// is drawn on its last pixel row.
constexpr int kTitleBarHeight = 56;
constexpr int kEntranceMillis = 240;

// Works through the palette, so it can be repeated on every show and leaves the label's font
// alone.
void setTextColor(QLabel *label, const QColor &color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    label->setPalette(palette);
}

QLabel *makeLabel(QWidget *owner, const QString &text, double pixels, int weight, Qt::Alignment align = Qt::AlignLeft)
{
    auto *label = new QLabel(text, owner);
    label->setFont(settingsFont(owner, pixels, weight));
    label->setAlignment(align | Qt::AlignVCenter);
    label->setWordWrap(true);
    // Markup in a title or subtitle is shown as typed: "<b>" stays three visible characters.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A round badge holding an icon.
class IconBadge : public QWidget
{
public:
    // The fill and icon colours are functions called during painting, so a badge built before it
    // has its final place still uses the right theme. The border colour is fixed.
    IconBadge(QString icon, std::function<QColor()> fill, std::function<QColor()> iconColor, std::optional<QColor> border,
              QWidget *parent)
        : QWidget(parent), m_icon(std::move(icon)), m_fill(std::move(fill)), m_iconColor(std::move(iconColor)), m_border(border)
    {
        setFixedSize(40, 40);
        // Clicks on the badge go to the widget below it, so they count as clicks on the tile.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(m_border ? QPen(*m_border, 1) : Qt::NoPen);
        painter.setBrush(m_fill());
        // The half-pixel inset keeps the 1 px outline inside the widget; at 40 px the circle runs
        // from 0.5 to 39.5.
        painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        // A margin of 10 px on each side leaves 20 px for the icon.
        OskelIcons::paint(painter, m_icon, QRectF(rect()).adjusted(10, 10, -10, -10), m_iconColor());
    }

private:
    QString m_icon;
    std::function<QColor()> m_fill;
    std::function<QColor()> m_iconColor;
    std::optional<QColor> m_border;
};

// A painted icon of a fixed size.
class IconView : public QWidget
{
public:
    IconView(QString icon, int side, std::function<QColor()> color, QWidget *parent)
        : QWidget(parent), m_icon(std::move(icon)), m_color(std::move(color))
    {
        setFixedSize(side, side);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        OskelIcons::paint(painter, m_icon, QRectF(rect()), m_color());
    }

private:
    QString m_icon;
    std::function<QColor()> m_color;
};

// A button showing a painted icon (the scaffold's close and back buttons).
class IconButton : public QToolButton
{
public:
    IconButton(QString icon, QString tip, QString key, QWidget *parent) : QToolButton(parent), m_icon(std::move(icon))
    {
        setObjectName(key);
        setToolTip(tip);
        setAccessibleName(tip);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(40, 40);
        // An auto-raised tool button repaints when the pointer enters or leaves, which the hover
        // disc in paintEvent() depends on.
        setAutoRaise(true);
    }

protected:
    // Replaces the tool button's own painting completely, so the style draws no frame or focus
    // mark here.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const OskelThemeColors colors = settingsTheme(this);
        if (underMouse()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(withOpacity(colors.textSoft, 0.12));
            painter.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
        }
        const QColor color = m_icon == QStringLiteral("close") ? colors.textSoft : colors.header;
        OskelIcons::paint(painter, m_icon, QRectF(rect()).adjusted(10, 10, -10, -10), color);
    }

private:
    QString m_icon;
};

// Small views in centred rows that wrap.
class WrapRow : public QWidget
{
public:
    WrapRow(QList<QWidget *> items, QWidget *parent) : QWidget(parent), m_items(std::move(items))
    {
        for (QWidget *item : m_items)
            item->setParent(this);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // Tells layouts to ask heightForWidth(); the number of rows, and so the height, depends on
        // the width.
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return place(width, false); }
    QSize sizeHint() const override { return QSize(200, heightForWidth(200)); }

protected:
    void resizeEvent(QResizeEvent *) override { place(width(), true); }

private:
    // Breaks the items into rows, then places the rows, and returns the total height. Measuring
    // and arranging both use it, with `apply` deciding whether geometry is set, so the two results
    // agree. Without items the height is 0.
    int place(int width, bool apply) const
    {
        constexpr int kGap = 8;
        QList<QList<QWidget *>> rows;
        QList<int> rowWidths;
        int x = 0;
        for (QWidget *item : m_items) {
            // An item wider than the row is narrowed to the row's width.
            const int w = std::min(width, item->sizeHint().width());
            // Example for width 200 and items of 90, 90 and 60: the second fits, as 90 + 8 + 90 is
            // 188; the third would need 188 + 8 + 60 = 256 and starts a new row.
            if (!rows.isEmpty() && x > 0 && x + kGap + w > width) {
                x = 0;
            }
            if (x == 0) {
                rows.append(QList<QWidget *>());
                rowWidths.append(0);
            }
            rows.last().append(item);
            x += (x > 0 ? kGap : 0) + w;
            rowWidths.last() = x;
        }
        int y = 0;
        for (qsizetype r = 0; r < rows.size(); ++r) {
            int rowHeight = 0;
            for (QWidget *item : rows[r])
                rowHeight = std::max(rowHeight, item->sizeHint().height());
            // Centres the row: 188 px of items in a width of 200 start at 6.
            int left = std::max(0, (width - rowWidths[r]) / 2);
            for (QWidget *item : rows[r]) {
                const int w = std::min(width, item->sizeHint().width());
                if (apply)
                    item->setGeometry(left, y + (rowHeight - item->sizeHint().height()) / 2, w, item->sizeHint().height());
                left += w + kGap;
            }
            // The gap goes between rows only, so the last one adds none to the height.
            y += rowHeight + (r + 1 < rows.size() ? kGap : 0);
        }
        return y;
    }

    QList<QWidget *> m_items;
};

// The ground of a card or hero card inside its shell.
class CardSurface : public QWidget
{
public:
    enum class Look { Card, Hero };
    CardSurface(Look look, QWidget *parent) : QWidget(parent), m_look(look) { }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const OskelThemeColors colors = settingsTheme(this);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (m_look == Look::Card) {
            painter.setPen(QPen(withOpacity(colors.border, 0.65), 1));
            painter.setBrush(colors.surface);
            painter.drawRoundedRect(r, 24, 24);
        } else {
            QLinearGradient gradient(r.topLeft(), r.bottomRight());
            gradient.setColorAt(0, colors.backgroundAlt);
            gradient.setColorAt(1, colors.surface);
            // A faint accent glow around the panel.
            painter.setPen(Qt::NoPen);
            for (int i = 3; i >= 1; --i) {
                painter.setBrush(withOpacity(colors.accent, 0.025));
                painter.drawRoundedRect(r.adjusted(-i, -i + 1, i, i + 1), 24 + i, 24 + i);
            }
            painter.setPen(QPen(withOpacity(colors.border, 0.6), 1));
            painter.setBrush(gradient);
            painter.drawRoundedRect(r, 24, 24);
        }
    }
    // The mask is in the widget's own pixels and has to be made again for each size. Hero cards
    // get none.
    void resizeEvent(QResizeEvent *) override
    {
        if (m_look == Look::Card) {
            // The children are clipped to the rounded shape.
            QPainterPath path;
            path.addRoundedRect(QRectF(rect()), 24, 24);
            setMask(QRegion(path.toFillPolygon().toPolygon()));
        }
    }

private:
    Look m_look;
};

} // namespace

OskelThemeColors settingsTheme(const QWidget *view)
{
    return OskelThemeScope::colorsFor(view);
}

// 72 points equal 96 pixels, so 14 pixels become 10.5 points. Family and style come from `view`,
// or from the application's default font when it is null.
QFont settingsFont(const QWidget *view, double pixels, int weight)
{
    QFont font = view ? view->font() : QFont();
    // Logical pixels at the standard 96 dots per inch.
    font.setPointSizeF(pixels * 0.75);
    font.setWeight(QFont::Weight(weight));
    return font;
}

// ---- SettingsScreenScaffold

SettingsScreenScaffold::SettingsScreenScaffold(QString title, SettingsPageBody *body, QWidget *parent)
    : QWidget(parent)
    , m_title(std::move(title))
    , m_body(body)
    , m_bar(new QWidget(this))
    , m_titleLabel(nullptr)
    , m_close(new IconButton(QStringLiteral("close"), QStringLiteral("Close"), QStringLiteral("settings-close"), m_bar))
    , m_back(new IconButton(QStringLiteral("arrow_back"), QStringLiteral("Back"), QStringLiteral("settings-back"), m_bar))
{
    setObjectName(QStringLiteral("settings-scaffold"));
    m_bar->setObjectName(QStringLiteral("settings-title-bar"));
    // Made here rather than in the initialiser list, where the member starts as null.
    m_titleLabel = makeLabel(m_bar, m_title, 18, 600, Qt::AlignHCenter);
    // makeLabel() turns wrapping on, but the title bar has room for a single line.
    m_titleLabel->setWordWrap(false);
    // The scaffold becomes the body's parent and so owns it from here on.
    m_body->setParent(this);
    connect(m_close, &QToolButton::clicked, this, [this] { ViewFrame::maybePop(this); });
    // The navigator is looked up at the click, since the scaffold may not be inside one yet when
    // it is built.
    connect(m_back, &QToolButton::clicked, this, [this] {
        if (Navigator *navigator = ViewFrame::nearestNavigator(this))
            navigator->pop();
    });
    applyForm();
}

QSize SettingsScreenScaffold::sizeHint() const
{
    // Fills the card it is shown in.
    return QSize(1080, 100000);
}

// Chooses between the overlay form with a close button and the page form with a back arrow, then
// places bar, title and body. It runs again on resize, on show and when the navigator's stack
// changes.
void SettingsScreenScaffold::applyForm()
{
    m_overlayForm = useDesktopOverlayCards(this);
    m_close->setVisible(m_overlayForm);
    // The navigator is not asked in the overlay form, so the close button and the back arrow are
    // not shown together.
    const Navigator *navigator = m_overlayForm ? nullptr : ViewFrame::nearestNavigator(this);
    m_back->setVisible(!m_overlayForm && navigator && navigator->canPop());
    setTextColor(m_titleLabel, settingsTheme(this).header);
    const int w = width();
    m_bar->setGeometry(0, 0, w, kTitleBarHeight);
    // The title keeps 44 px clear of both ends.
    const int clear = 44;
    // A bar of 500 px gives the title 412 px starting at 44. Below 88 px the width stops at 0
    // instead of turning negative.
    m_titleLabel->setGeometry(clear, 0, std::max(0, w - 2 * clear), kTitleBarHeight);
    m_close->move(w - m_close->width() - 8, (kTitleBarHeight - m_close->height()) / 2);
    m_back->move(8, (kTitleBarHeight - m_back->height()) / 2);
    m_body->setGeometry(0, kTitleBarHeight, w, std::max(0, height() - kTitleBarHeight));
    update();
}

void SettingsScreenScaffold::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const OskelThemeColors colors = settingsTheme(this);
    painter.fillRect(rect(), colors.backgroundAlt);
    // The overlay form's title bar ends in a line; the page form's top bar does not.
    if (m_overlayForm)
        painter.fillRect(QRect(0, kTitleBarHeight - 1, width(), 1), withOpacity(colors.border, 0.5));
}

void SettingsScreenScaffold::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    applyForm();
}

void SettingsScreenScaffold::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The back arrow shows while there is a page to go back to.
    if (Navigator *navigator = ViewFrame::nearestNavigator(this); navigator && !m_watchedNavigator) {
        // Connects once only; without the flag each further show would add another connection and
        // applyForm() would run several times per change.
        m_watchedNavigator = true;
        connect(navigator, &Navigator::stackChanged, this, [this] { applyForm(); });
    }
    applyForm();
}

// ---- SettingsPageBody

SettingsPageBody::SettingsPageBody(QList<QWidget *> children, int maxWidth, QMargins padding, QWidget *parent)
    : QWidget(parent)
    , m_maxWidth(maxWidth)
    , m_padding(padding)
    , m_scroll(new QScrollArea(this))
    , m_column(new QWidget)
    , m_layout(new QVBoxLayout(m_column))
{
    setObjectName(QStringLiteral("settings-body"));
    m_scroll->setObjectName(QStringLiteral("settings-list"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    // The column follows the width of the visible area, so labels wrap rather than run off the
    // side, where no scroll bar is offered.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    makeTransparent(m_scroll);
    m_column->setAutoFillBackground(false);
    m_layout->setSpacing(12);
    for (QWidget *child : children)
        m_layout->addWidget(child);
    // The stretch takes up spare height and keeps the children at the top.
    m_layout->addStretch(1);
    m_scroll->setWidget(m_column);
}

bool SettingsPageBody::event(QEvent *event)
{
    // The window's width decides the frame; it may change without this
    // body's own size changing.
    if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange)
        relayout();
    return QWidget::event(event);
}

void SettingsPageBody::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    relayout();
}

// Works out the content's place and whether the panel is drawn. With m_maxWidth 600 and 800 px
// offered, the inset is 8, the content 600 px wide at 100, and the panel appears outside the
// overlay form because 800 reaches 740. At 400 px the inset is 0 and the content takes the full
// width.
void SettingsPageBody::relayout()
{
    const int offered = width();
    m_sideInset = offered >= 420 ? 8 : 0;
    const int contentWidth = std::max(0, std::min(offered - 2 * m_sideInset, m_maxWidth));
    const int left = (offered - contentWidth) / 2;
    // The extra 140 px mean at least 70 px of free space on either side of the panel.
    m_framed = !useDesktopOverlayCards(this) && offered >= m_maxWidth + 140;
    if (m_framed) {
        m_contentRect = QRect(left, 12, contentWidth, std::max(0, height() - 24));
        const QRect list = m_contentRect.adjusted(16, 16, -16, -18);
        m_scroll->setGeometry(list);
        // The list is already inset from the panel here, so the column needs no margins of its
        // own; the unframed form uses m_padding instead.
        m_layout->setContentsMargins(0, 0, 0, 0);
        // The list is clipped to the panel's rounded shape.
        QPainterPath path;
        // A mask is given in the list's own coordinates. The list sits 16 px inside the panel, so
        // the panel's corner is at (-16, -16) there.
        path.addRoundedRect(QRectF(m_contentRect.translated(-list.topLeft())), 28, 28);
        m_scroll->setMask(QRegion(path.toFillPolygon().toPolygon()));
    } else {
        m_contentRect = QRect(left, 0, contentWidth, height());
        m_scroll->setGeometry(m_contentRect);
        m_layout->setContentsMargins(m_padding);
        // Removes the mask left from a framed layout, which would otherwise go on cutting the list
        // to the old panel.
        m_scroll->clearMask();
    }
    // The frame can appear or vanish on a show or a change of parent without any resize, so a
    // repaint is asked for explicitly.
    update();
}

void SettingsPageBody::paintEvent(QPaintEvent *)
{
    if (!m_framed)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const OskelThemeColors colors = settingsTheme(this);
    const QRectF panel = QRectF(m_contentRect).adjusted(0.5, 0.5, -0.5, -0.5);
    // A soft dark shadow.
    painter.setPen(Qt::NoPen);
    // Ten nearly clear layers from widest to narrowest. They overlap, so the shadow darkens
    // towards the panel, and the shift of 6 px makes the widest reach 10 px sideways but only 4 px
    // above.
    for (int i = 10; i >= 1; --i) {
        painter.setBrush(QColor(0, 0, 0, 6));
        painter.drawRoundedRect(panel.adjusted(-i, -i + 6, i, i + 6), 28 + i, 28 + i);
    }
    QLinearGradient gradient(panel.topLeft(), panel.bottomRight());
    gradient.setColorAt(0, withOpacity(colors.surface, 0.97));
    gradient.setColorAt(1, withOpacity(colors.backgroundAlt, 0.97));
    painter.setBrush(gradient);
    // The pen is set again because the shadow was drawn without one.
    painter.setPen(QPen(withOpacity(colors.border, 0.6), 1));
    painter.drawRoundedRect(panel, 28, 28);
}

// ---- SettingsShell

SettingsShell::SettingsShell(QWidget *parent) : QWidget(parent), m_entrance(new ClockAnimation(this))
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The shell has no layout of its own, so this flag is what makes a parent layout ask for
    // heightForWidth().
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Takes over `inner` as a child. Before the first show it is put at the start of the entrance,
// invisible; afterwards it goes straight to its final place.
void SettingsShell::setInner(QWidget *inner)
{
    m_inner = inner;
    m_inner->setParent(this);
    applyProgress(m_entered ? 1.0 : 0.0);
}

// Asks the inner widget's layout, since wrapping text makes the height depend on the width, and
// falls back to the size hint. Without an inner widget the height is 0.
int SettingsShell::heightForWidth(int width) const
{
    if (!m_inner)
        return 0;
    if (QLayout *layout = m_inner->layout(); layout && layout->hasHeightForWidth())
        return layout->totalHeightForWidth(width);
    return m_inner->sizeHint().height();
}

QSize SettingsShell::sizeHint() const
{
    return QSize(360, heightForWidth(360));
}

QSize SettingsShell::minimumSizeHint() const
{
    // Lets a layout make the card narrower than its content would like.
    return QSize(0, 0);
}

QRect SettingsShell::innerGeometry() const
{
    return m_inner ? m_inner->geometry() : QRect();
}

void SettingsShell::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_entered)
        return;
    // Set before the animation starts and not reset, so hiding and showing the card again does not
    // replay the entrance.
    m_entered = true;
    m_entrance->start(kEntranceMillis, &Motion::easeOutCubic, [this](double p) { applyProgress(p); });
}

// No layout manages the inner widget, so a resize has to place it again, at the progress reached
// so far.
void SettingsShell::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    applyProgress(m_progress);
}

// Places and fades the inner widget for progress p from 0 to 1. The offset falls from 10 px at 0
// through 5 px at 0.5 to 0 at 1, while the opacity equals p.
void SettingsShell::applyProgress(double p)
{
    m_progress = p;
    if (!m_inner)
        return;
    m_inner->setGeometry(0, int((1 - p) * 10 + 0.5), width(), height());
    if (p >= 1.0) {
        // Once fully shown, the effect is dropped, as it would make each repaint go through an
        // off-screen picture. Setting null deletes it.
        setGraphicsEffect(nullptr);
        return;
    }
    // The effect is reused from step to step; a new one is made only when none is installed. The
    // widget owns it.
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(this);
        setGraphicsEffect(effect);
    }
    effect->setOpacity(p);
}

// ---- SettingsCard

SettingsCard::SettingsCard(QList<QWidget *> children, QWidget *parent) : SettingsShell(parent)
{
    auto *surface = new CardSurface(CardSurface::Look::Card, this);
    auto *column = new QVBoxLayout(surface);
    // No side margins: a tile's highlight runs to the card's edges, and the surface's mask rounds
    // it off at the corners.
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(0);
    for (QWidget *child : children)
        column->addWidget(child);
    setInner(surface);
}

// ---- SettingsTile

SettingsTile::SettingsTile(Descriptor descriptor, QWidget *parent) : QWidget(parent), m_descriptor(std::move(descriptor))
{
    if (!m_descriptor.key.isEmpty())
        setObjectName(m_descriptor.key);
    setAccessibleName(m_descriptor.title);
    setAccessibleDescription(m_descriptor.subtitle);
    // Without a tap action the tile gets neither the hand cursor nor keyboard focus, and the mouse
    // and key handlers pass their events on.
    if (m_descriptor.onTap) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(14);
    // The colour functions capture the tile. That holds because the badge is its child and is
    // destroyed with it. Colours given in the descriptor win over the theme's accent.
    auto *badge = new IconBadge(
        m_descriptor.icon,
        [this] { return m_descriptor.iconBackgroundColor.value_or(withOpacity(settingsTheme(this).accent, 0.10)); },
        [this] { return m_descriptor.iconColor.value_or(settingsTheme(this).accent); }, m_descriptor.iconBorderColor, this);
    row->addWidget(badge, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = makeLabel(this, m_descriptor.title, 14, 600);
    m_subtitle = makeLabel(this, m_descriptor.subtitle, 12.5, 400);
    m_title->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_subtitle->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    // The label exists even for an empty subtitle, so that setSubtitle() can show it later.
    if (m_descriptor.subtitle.isEmpty())
        m_subtitle->hide();
    row->addLayout(texts, 1);
    // A trailing widget takes the place of the arrow. The row layout makes it a child of the tile.
    if (m_descriptor.trailing) {
        row->addWidget(m_descriptor.trailing, 0, Qt::AlignVCenter);
    } else {
        auto *chevron = new IconView(QStringLiteral("chevron_right"), 20, [this] { return settingsTheme(this).textSoft; }, this);
        chevron->setObjectName(QStringLiteral("settings-tile-chevron"));
        row->addWidget(chevron, 0, Qt::AlignVCenter);
    }
    applyColors();
}

// Keeps the descriptor, the label, its visibility and the text for screen readers in step;
// changing only one would leave the others with the old subtitle.
void SettingsTile::setSubtitle(const QString &subtitle)
{
    m_descriptor.subtitle = subtitle;
    m_subtitle->setText(subtitle);
    m_subtitle->setVisible(!subtitle.isEmpty());
    setAccessibleDescription(subtitle);
}

namespace {
// Lets the constructor with separate arguments delegate to the one taking a descriptor. The icon
// colours are left unset, so such tiles use the accent.
SettingsTile::Descriptor tileDescriptor(QString icon, QString title, QString subtitle, std::function<void()> onTap, QWidget *trailing,
                            QString key)
{
    SettingsTile::Descriptor descriptor;
    descriptor.icon = std::move(icon);
    descriptor.title = std::move(title);
    descriptor.subtitle = std::move(subtitle);
    descriptor.onTap = std::move(onTap);
    descriptor.trailing = trailing;
    descriptor.key = std::move(key);
    return descriptor;
}
} // namespace

SettingsTile::SettingsTile(QString icon, QString title, QString subtitle, std::function<void()> onTap, QWidget *trailing,
                           QString key, QWidget *parent)
    : SettingsTile(tileDescriptor(std::move(icon), std::move(title), std::move(subtitle), std::move(onTap), trailing, std::move(key)),
                   parent)
{
}

void SettingsTile::applyColors()
{
    const OskelThemeColors colors = settingsTheme(this);
    setTextColor(m_title, colors.text);
    setTextColor(m_subtitle, colors.textSoft);
}

void SettingsTile::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    applyColors();
}

// Gives hover and keyboard focus the same faint tint, and only on tiles that can be tapped.
void SettingsTile::paintEvent(QPaintEvent *)
{
    if (!m_descriptor.onTap || (!m_hover && !hasFocus()))
        return;
    QPainter painter(this);
    painter.fillRect(rect(), withOpacity(settingsTheme(this).text, 0.04));
}

void SettingsTile::mouseReleaseEvent(QMouseEvent *event)
{
    // Acts on release and only inside the tile, so a press can be called off by moving the pointer
    // away first.
    if (m_descriptor.onTap && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        event->accept();
        // Runs a copy, because the action may close the page and destroy this tile along with its
        // descriptor. Nothing of the tile may be used after the call.
        auto tap = m_descriptor.onTap;
        tap();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void SettingsTile::keyPressEvent(QKeyEvent *event)
{
    if (m_descriptor.onTap && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        // Copied for the same reason as in mouseReleaseEvent().
        auto tap = m_descriptor.onTap;
        tap();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SettingsTile::enterEvent(QEnterEvent *event)
{
    m_hover = true;
    update();
    QWidget::enterEvent(event);
}

void SettingsTile::leaveEvent(QEvent *event)
{
    m_hover = false;
    update();
    QWidget::leaveEvent(event);
}

// ---- SettingsPill

SettingsPill::SettingsPill(QString label, QString icon, QColor color, QWidget *parent)
    : QWidget(parent), m_label(std::move(label)), m_icon(std::move(icon)), m_color(std::move(color))
{
    // The label is painted; the dump and screen readers read it here.
    setProperty("oskelText", m_label);
    setAccessibleName(m_label);
    setFont(settingsFont(this, 11, 800));
}

// Computes the relative luminance as WCAG defines it. The test is true above about 0.337: white
// (1.0) and pure green (0.715) count as light, pure red (0.213) and the grey #808080 (about 0.216)
// do not.
bool SettingsPill::isLight(const QColor &color)
{
    auto linear = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    const double l = 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) + 0.0722 * linear(color.blueF());
    return (l + 0.05) * (l + 0.05) > 0.15;
}

// Dark text on a light pill, white on any other. The icon uses the same colour.
QColor SettingsPill::foregroundColor() const
{
    return isLight(m_color) ? QColor(0x14, 0x09, 0x1D) : QColor(Qt::white);
}

// From left to right: 10 px margin, 12 px icon, 5 px gap, the text and 12 px margin, so a 60 px
// text gives 99 px. paintEvent() repeats these offsets, and the two must be changed together.
QSize SettingsPill::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int iconSide = 12;
    return QSize(10 + iconSide + 5 + metrics.horizontalAdvance(m_label) + 12, std::max(24, metrics.height() + 10));
}

void SettingsPill::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    const QRectF r = QRectF(rect());
    // A radius of half the height makes both ends full half circles.
    painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    const QColor fg = foregroundColor();
    const int iconSide = 12;
    OskelIcons::paint(painter, m_icon, QRectF(10, (height() - iconSide) / 2.0, iconSide, iconSide), fg);
    painter.setPen(fg);
    painter.setFont(font());
    painter.drawText(QRectF(10 + iconSide + 5, 0, width() - (10 + iconSide + 5), height()), Qt::AlignVCenter | Qt::AlignLeft,
                     m_label);
}

// ---- SettingsHeroCard

SettingsHeroCard::SettingsHeroCard(QString title, QString subtitle, QList<QWidget *> pills, QWidget *parent)
    : SettingsShell(parent)
{
    auto *surface = new CardSurface(CardSurface::Look::Hero, this);
    auto *column = new QVBoxLayout(surface);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(6);
    m_title = makeLabel(surface, title, 18, 600, Qt::AlignHCenter);
    m_subtitle = makeLabel(surface, subtitle, 12.5, 400, Qt::AlignHCenter);
    column->addWidget(m_title);
    column->addWidget(m_subtitle);
    // Without pills neither the extra 6 px nor an empty row is added. The WrapRow becomes the
    // parent of the pills.
    if (!pills.isEmpty()) {
        column->addSpacing(6);
        column->addWidget(new WrapRow(std::move(pills), surface));
    }
    setInner(surface);
}

void SettingsHeroCard::showEvent(QShowEvent *event)
{
    // The labels get their colours before the base class starts the entrance, so the first visible
    // step already has them.
    const OskelThemeColors colors = settingsTheme(this);
    setTextColor(m_title, colors.header);
    setTextColor(m_subtitle, colors.textSoft);
    SettingsShell::showEvent(event);
}

// ---- SettingsSectionLabel

SettingsSectionLabel::SettingsSectionLabel(QString text, std::optional<QColor> color, QWidget *parent)
    : QWidget(parent), m_label(nullptr), m_color(color)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(6, 6, 6, 0);
    m_label = makeLabel(this, text, 12, 700);
    // makeLabel() has no setting for letter spacing, so its font is copied, changed and set again.
    QFont font = m_label->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    m_label->setFont(font);
    row->addWidget(m_label);
    setTextColor(m_label, m_color.value_or(settingsTheme(this).header));
}

void SettingsSectionLabel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Repeats the constructor's colouring, since the theme around the label may only be known once
    // it is in place. A colour passed in wins both times.
    setTextColor(m_label, m_color.value_or(settingsTheme(this).header));
}

// ---- SettingsDivider

SettingsDivider::SettingsDivider(QWidget *parent) : QWidget(parent)
{
    setFixedHeight(1);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SettingsDivider::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Leaves 18 px free at each end: in a width of 300 the line is 264 px long. At 36 px or less
    // nothing is drawn.
    painter.fillRect(QRect(18, 0, std::max(0, width() - 36), 1), withOpacity(settingsTheme(this).border, 0.5));
}

// ---- SettingsFooter

SettingsFooter::SettingsFooter(QString productName, QString makerName, QWidget *parent)
    : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 14, 0, 6);
    column->setSpacing(4);
    m_product = makeLabel(this, productName, 12.5, 700, Qt::AlignHCenter);
    auto *lockRow = new QHBoxLayout;
    lockRow->setSpacing(5);
    m_lock = new IconView(QStringLiteral("lock"), 13, [this] { return settingsTheme(this).textSoft; }, this);
    m_encrypted = makeLabel(this, QStringLiteral("End-to-End Encrypted"), 11.5, 500);
    // The label stands between two stretches; with wrapping on it could be squeezed onto two
    // lines.
    m_encrypted->setWordWrap(false);
    // Equal stretches before and after keep the lock and its text centred as a pair.
    lockRow->addStretch(1);
    lockRow->addWidget(m_lock, 0, Qt::AlignVCenter);
    lockRow->addWidget(m_encrypted, 0, Qt::AlignVCenter);
    lockRow->addStretch(1);
    m_maker = makeLabel(this, makerName, 11.5, 400, Qt::AlignHCenter);
    column->addWidget(m_product);
    column->addLayout(lockRow);
    column->addWidget(m_maker);
}

// Only labels are coloured here; the lock icon asks for its colour while painting.
void SettingsFooter::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    const OskelThemeColors colors = settingsTheme(this);
    setTextColor(m_product, colors.header);
    setTextColor(m_encrypted, colors.textSoft);
    setTextColor(m_maker, withOpacity(colors.textSoft, 0.88));
}

// ---- SettingsEmptyState

SettingsEmptyState::SettingsEmptyState(QString icon, QString title, QString message, QWidget *parent)
    : QWidget(parent), m_icon(std::move(icon))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 22, 20, 22);
    column->setSpacing(8);
    // The badge captures this widget in its colour functions and, as its child, goes away with it.
    auto *badge = new IconBadge(
        m_icon, [this] { return withOpacity(settingsTheme(this).accent, 0.10); }, [this] { return settingsTheme(this).accent; },
        std::nullopt, this);
    column->addWidget(badge, 0, Qt::AlignHCenter);
    m_title = makeLabel(this, title, 16, 600, Qt::AlignHCenter);
    m_message = makeLabel(this, message, 12.5, 400, Qt::AlignHCenter);
    column->addWidget(m_title);
    column->addWidget(m_message);
}

void SettingsEmptyState::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    const OskelThemeColors colors = settingsTheme(this);
    setTextColor(m_title, colors.text);
    setTextColor(m_message, colors.textSoft);
}

// Paints the rounded ground behind the labels, partly transparent so that what lies below shows
// through.
void SettingsEmptyState::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(settingsTheme(this).surfaceAlt, 0.4));
    painter.drawRoundedRect(QRectF(rect()), 24, 24);
}

// Builds a filled or an outlined button without a parent; the caller places it. The theme of
// `view` is read once and written into the style and icon, so a later change of theme does not
// reach a button already made.
QPushButton *settingsActionButton(const QString &label, const QString &icon, const QString &key, bool filled, QWidget *view)
{
    const OskelThemeColors theme = settingsTheme(view);
    auto *b = new QPushButton(label);
    b->setObjectName(key);
    b->setCursor(Qt::PointingHandCursor);
    // The 20 px corner radius in the style is half this height, which rounds the ends fully at 40
    // px.
    b->setMinimumHeight(40);
    b->setFont(settingsFont(view, 14, 600));
    if (!icon.isEmpty())
        b->setIcon(OskelIcons::icon(icon, filled ? theme.buttonText : theme.accent));
    const QString accent = theme.accent.name(QColor::HexArgb);
    // In the outlined form one argument serves both text and border, so they match in the normal
    // and the disabled state. The filled form changes only its background when disabled.
    b->setStyleSheet(filled ? QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 20px; padding: 0 18px; }"
                                             "QPushButton:disabled { background: %3; }")
                                  .arg(accent, theme.buttonText.name(QColor::HexArgb), theme.border.name(QColor::HexArgb))
                            : QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %1;"
                                             " border-radius: 20px; padding: 0 18px; }"
                                             "QPushButton:disabled { color: %2; border-color: %2; }")
                                  .arg(accent, theme.border.name(QColor::HexArgb)));
    return b;
}
