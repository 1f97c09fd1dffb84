/*
 * Builds the whole strip once from the categories, selection and unread counts given to the
 * constructor. Each category becomes a fixed-size, self-painted Tab in a row inside a scroll area,
 * and a click only calls onSelected. Nothing here moves the selection or updates a badge
 * afterwards, so a new selection or count takes a new strip. The height from stripHeight fixes
 * both the strip and its tabs.
 */
#include "widgets/chat_category_tabs.h"

#include "widgets/kit/motion.h"
#include "widgets/unread_badge.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScroller>
#include <cmath>

// One tab: the category on one line, then the badge when anything is unread.
class ChatCategoryTabs::Tab : public QAbstractButton
{
public:
    Tab(const QString &category, bool selected, qint64 unread, const OskelThemeColors &colors, double textScale,
        int height)
        : m_selected(selected), m_colors(colors)
    {
        setText(category);
        setObjectName(QStringLiteral("chat-category-filter-") + category);
        setCheckable(true);
        setChecked(selected);
        setCursor(Qt::PointingHandCursor);
        // Negative counts are read out as 0, and only exactly 1 takes the singular. The badge
        // below is likewise left out for zero and less.
        const qint64 count = std::max<qint64>(0, unread);
        setAccessibleName(category + QStringLiteral(", ") + QString::number(count)
                          + (count == 1 ? QStringLiteral(" unread message") : QStringLiteral(" unread messages")));
        // The font must be final before the width is measured below, since size and weight both
        // change the text's advance.
        QFont f = font();
        f.setPointSizeF(15 * textScale);
        f.setWeight(selected ? QFont::DemiBold : QFont::Medium);
        setFont(f);
        setFixedHeight(height);
        if (unread > 0) {
            m_badge = new UnreadBadge(unread, selected ? colors.accent : colors.textSoft, this);
            m_badge->setObjectName(QStringLiteral("chat-category-unread-") + category);
            // Lets a click on the badge reach the tab beneath it.
            m_badge->setAttribute(Qt::WA_TransparentForMouseEvents);
            m_badge->resize(m_badge->sizeHint());
        }
        const int textEnd = 14 + fontMetrics().horizontalAdvance(category);
        if (m_badge)
            m_badge->move(textEnd + 8, (height - m_badge->height()) / 2);
        // For text 60 wide and a badge 20 wide, textEnd is 74, the badge starts at 82 and the tab
        // is 112 wide; without a badge it is 88.
        setFixedWidth(m_badge ? textEnd + 8 + m_badge->width() + 10 : textEnd + 14);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    UnreadBadge *badge() const { return m_badge; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect());
        if (m_selected) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(withOpacity(m_colors.accent, 0.14));
            painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        }
        painter.setFont(font());
        painter.setPen(m_selected ? m_colors.accent : m_colors.textSoft);
        // Starts at the same inset of 14 the constructor measured with; changing one without the
        // other shifts the text against the badge.
        painter.drawText(QRectF(14, 0, fontMetrics().horizontalAdvance(text()) + 1, height()),
                         Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text());
    }
    // A checkable button would toggle itself on a click. Left empty, this keeps the checked state
    // equal to the selection passed in.
    void nextCheckState() override { }

private:
    bool m_selected;
    OskelThemeColors m_colors;
    UnreadBadge *m_badge = nullptr;
};

// At scale 1.0 the text needs 39, so the minimum of 44 holds; at 1.5 it needs 49.5, which the
// constructor rounds up to 50.
double ChatCategoryTabs::stripHeight(double textScale)
{
    return std::max(44.0, textScale * 15 * 1.4 + 18);
}

ChatCategoryTabs::ChatCategoryTabs(QStringList categories, QString selected,
                                   std::function<void(const QString &)> onSelected, QMap<QString, qint64> unreadCounts,
                                   OskelThemeColors colors, double textScale, QWidget *parent)
    : QWidget(parent), m_scroll(new QScrollArea(this))
{
    setObjectName(QStringLiteral("chat-category-tabs"));
    const int height = int(std::ceil(stripHeight(textScale)));
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_scroll->setObjectName(QStringLiteral("chat-category-scroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true);
    makeTransparent(m_scroll);
    QScroller::grabGesture(m_scroll->viewport(), QScroller::LeftMouseButtonGesture);

    auto *strip = new QWidget;
    strip->setAttribute(Qt::WA_TranslucentBackground);
    auto *row = new QHBoxLayout(strip);
    row->setContentsMargins(5, 5, 5, 5);
    row->setSpacing(6);
    for (const QString &category : std::as_const(categories)) {
        // The 10 taken off are the row's top and bottom margins of 5. A category missing from the
        // counts has 0 unread.
        auto *tab = new Tab(category, category == selected, unreadCounts.value(category, 0), colors, textScale, height - 10);
        // The callback and category are captured by value, as they are needed long after
        // construction. A click on the tab already selected is reported too.
        connect(tab, &QAbstractButton::clicked, this, [onSelected, category] {
            if (onSelected)
                onSelected(category);
        });
        m_tabs.append(tab);
        row->addWidget(tab);
    }
    // Takes up the spare width, keeping the tabs at the left when they don't fill the strip.
    row->addStretch(1);
    m_scroll->setWidget(strip);
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_scroll);
}

// Matches the exact category text; with duplicates the first tab wins, and an unknown category
// gives null.
QAbstractButton *ChatCategoryTabs::tab(const QString &category) const
{
    for (Tab *tab : m_tabs) {
        if (tab->text() == category)
            return tab;
    }
    return nullptr;
}

// Null means either an unknown category or a tab with nothing unread.
QWidget *ChatCategoryTabs::badge(const QString &category) const
{
    for (Tab *tab : m_tabs) {
        if (tab->text() == category)
            return tab->badge();
    }
    return nullptr;
}
