/*
 * Builds the column of widgets for one message's sheet and turns each activation into a string
 * result. The constructor does all the building: it reads the content once and afterwards keeps
 * just the copy callback and the row titles. A chip click or a row's callback runs choose(), which
 * asks the enclosing view frame to pop with that string, while the copy row passes the sheet
 * itself to m_onCopy. The rows paint their own background and icon and leave the text to child
 * labels.
 */
#include "screens/conversation/message_actions_sheet.h"

#include "widgets/flow_layout.h"
#include "widgets/kit/view_frame.h"
#include "widgets/oskel_emoji_sticker_picker_sheet.h"
#include "widgets/oskel_icons.h"
#include "widgets/settings_sections.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

namespace {

// Paints itself and handles no input; dragging, if any, is up to whoever hosts the sheet.
class DragHandle : public QWidget
{
public:
    DragHandle(QColor color, QWidget *parent) : QWidget(parent), m_color(std::move(color))
    {
        setObjectName(QStringLiteral("message-actions-handle"));
        setFixedHeight(12);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_color);
        // Centres a 40 by 4 bar: at a width of 360 it runs from x 160 to 200. With the height
        // fixed at 12, 4 pixels stay free above and below, and the radius of 2, half the bar's
        // height, rounds its ends fully.
        painter.drawRoundedRect(QRectF((width() - 40) / 2.0, 4, 40, 4), 2, 2);
    }

private:
    QColor m_color;
};

// One entry of the list: an icon, a title and an optional subtitle; a
// click, Enter or Space runs it.
class ActionRow : public QWidget
{
public:
    // `key` goes into the object name only and is not shown. `onTap` must be callable, because the
    // mouse and key handlers run it without testing it.
    ActionRow(const QString &key, QString icon, bool filledIcon, const QString &title, const QString &subtitle,
              const OskelThemeColors &colors, std::function<void()> onTap, QWidget *parent)
        : QWidget(parent), m_icon(std::move(icon)), m_filled(filledIcon), m_colors(colors), m_onTap(std::move(onTap))
    {
        setObjectName(QStringLiteral("message-actions-") + key);
        setAccessibleName(title);
        // Lets Tab as well as a click give the row focus, without which keyPressEvent() would not
        // be reached from the keyboard.
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        // Makes Qt repaint the row when the pointer enters or leaves; the underMouse() tint in
        // paintEvent() would otherwise go stale.
        setAttribute(Qt::WA_Hover);
        auto *lines = new QVBoxLayout(this);
        // The left margin of 56 keeps the labels clear of the icon, which paintEvent() draws from
        // x 18 to 40, so 16 pixels remain between them.
        lines->setContentsMargins(56, 10, 16, 10);
        lines->setSpacing(2);
        lines->addWidget(label(title, 15, 500, colors.text));
        if (!subtitle.isEmpty())
            lines->addWidget(label(subtitle, 12, 400, colors.textSoft));
        setMinimumHeight(48);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        if (underMouse() || hasFocus()) {
            QColor hover = m_colors.text;
            hover.setAlphaF(0.08);
            painter.fillRect(rect(), hover);
        }
        const QRectF icon(18, (height() - 22) / 2.0, 22, 22);
        if (m_filled)
            paintFilledStar(painter, icon);
        else
            OskelIcons::paint(painter, m_icon, icon, m_colors.accent);
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // The release arrives here even when the pointer has left the row since the press, so the
        // rectangle test lets the user cancel by dragging away.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_onTap();
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
            m_onTap();
            return;
        }
        // The base class ignores keys it has no use for, so they travel on to the parent widget.
        QWidget::keyPressEvent(event);
    }

private:
    QLabel *label(const QString &text, double pixels, int weight, const QColor &color)
    {
        auto *line = new QLabel(text, this);
        line->setWordWrap(true);
        line->setFont(settingsFont(this, pixels, weight));
        // Without this the labels would take the mouse events that the row needs for its tap.
        line->setAttribute(Qt::WA_TransparentForMouseEvents);
        QPalette palette = line->palette();
        palette.setColor(QPalette::WindowText, color);
        line->setPalette(palette);
        return line;
    }
    void paintFilledStar(QPainter &painter, const QRectF &area) const
    {
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_colors.accent);
        QPolygonF star;
        // Ten points, 36 degrees apart, alternate between the outer and the inner radius. In the
        // 22 pixel icon area these are 10.12 and 4.4. The first angle is minus 90 degrees, which
        // is straight up because y grows downwards.
        for (int i = 0; i < 10; ++i) {
            const qreal radius = (i % 2 ? 0.2 : 0.46) * area.width();
            const qreal angle = -M_PI / 2 + i * M_PI / 5;
            star << QPointF(area.center().x() + radius * std::cos(angle), area.center().y() + 1 + radius * std::sin(angle));
        }
        painter.drawPolygon(star);
        painter.restore();
    }

    QString m_icon;
    bool m_filled;
    OskelThemeColors m_colors;
    std::function<void()> m_onTap;
};

QLabel *headline(QWidget *owner, const QString &text, double pixels, int weight, const QColor &color, const QString &key)
{
    auto *label = new QLabel(text, owner);
    label->setObjectName(key);
    label->setWordWrap(true);
    // Sender names and previews are message data; plain text keeps anything in them that looks
    // like markup from being rendered as such.
    label->setTextFormat(Qt::PlainText);
    label->setFont(settingsFont(owner, pixels, weight));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

} // namespace

// `onCopy` must be callable when content.canCopy is set, as the copy row calls it untested.
// `content` lives only as long as this constructor, so whatever a click needs later is captured by
// value.
MessageActionsSheet::MessageActionsSheet(Content content, std::function<void(QWidget *sheet)> onCopy, QWidget *parent)
    : QWidget(parent), m_onCopy(std::move(onCopy))
{
    setObjectName(QStringLiteral("message-actions-sheet"));
    const OskelThemeColors &colors = content.colors;
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 6, 0, 12);
    column->setSpacing(0);
    QColor handle = colors.textSoft;
    handle.setAlphaF(0.5);
    column->addWidget(new DragHandle(handle, this));

    auto *head = new QWidget(this);
    auto *headColumn = new QVBoxLayout(head);
    headColumn->setContentsMargins(18, 8, 18, 8);
    headColumn->setSpacing(4);
    headColumn->addWidget(headline(head, content.senderLabel, 15, 700, colors.header, QStringLiteral("message-actions-sender")));
    headColumn->addWidget(headline(head, content.preview, 14, 400, colors.textSoft, QStringLiteral("message-actions-preview")));
    column->addWidget(head);

    auto *chips = new QWidget(this);
    chips->setObjectName(QStringLiteral("message-actions-reactions"));
    auto *flow = new FlowLayout(chips, 8, 8);
    flow->setContentsMargins(18, 6, 18, 10);
    const QFont emojiFont = OskelEmojiStickerPickerSheet::emojiFont(this, 22);
    for (qsizetype i = 0; i < content.reactions.size(); ++i) {
        const QString emoji = content.reactions.at(i);
        auto *chip = new QToolButton(chips);
        chip->setObjectName(QStringLiteral("message-actions-reaction-%1").arg(i));
        chip->setText(emoji);
        chip->setAccessibleName(emoji);
        chip->setFont(emojiFont);
        // The style sheet's corner radius of 20 is half this height, which gives the chip round
        // ends.
        chip->setFixedSize(48, 40);
        chip->setCursor(Qt::PointingHandCursor);
        chip->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: 1px solid %1; border-radius: 20px; }"
                                           " QToolButton:hover, QToolButton:focus { background: %2; }")
                                .arg(colors.border.name(QColor::HexArgb), colors.surfaceAlt.name(QColor::HexArgb)));
        connect(chip, &QToolButton::clicked, this, [this, emoji] { choose(reactionResult(emoji)); });
        flow->addWidget(chip);
    }
    column->addWidget(chips);

    // Adds the row and its title in one step, so entryTitles() keeps the order on screen. It
    // captures locals by reference and may therefore run only inside this constructor.
    const auto entry = [&](const QString &key, const QString &icon, bool filled, const QString &title,
                           const QString &subtitle, std::function<void()> onTap) {
        column->addWidget(new ActionRow(key, icon, filled, title, subtitle, colors, std::move(onTap), this));
        m_titles.append(title);
    };
    // Wraps a result in a callback that owns its copy of the string, since the callback runs long
    // after this constructor has returned.
    const auto closeWith = [this](QString result) { return [this, result] { choose(result); }; };
    entry(QStringLiteral("star"), QStringLiteral("star"), content.starred,
          content.starred ? QStringLiteral("Unstar message") : QStringLiteral("Star message"), QStringLiteral("Private to you"),
          closeWith(starResult()));
    entry(QStringLiteral("details"), QStringLiteral("info"), false, QStringLiteral("Message details"), QString(),
          closeWith(detailsResult()));
    if (content.canEdit)
        entry(QStringLiteral("edit"), QStringLiteral("edit"), false, QStringLiteral("Edit message"), QString(),
              closeWith(editResult()));
    entry(QStringLiteral("reply"), QStringLiteral("reply"), false, QStringLiteral("Reply"), QString(), closeWith(replyResult()));
    entry(QStringLiteral("more-reactions"), QStringLiteral("add"), false, QStringLiteral("More reactions"), QString(),
          closeWith(moreReactionsResult()));
    if (content.canCopy)
        entry(QStringLiteral("copy"), QStringLiteral("chat"), false, QStringLiteral("Copy text"), QString(),
              [this] { m_onCopy(this); });
    // Takes up surplus height, so that the rows stay together at the top.
    column->addStretch(1);
}

QStringList MessageActionsSheet::entryTitles() const
{
    return m_titles;
}

// The common exit of the chips and of the rows other than copy. The sheet neither hides nor
// deletes itself here; that is left to the frame.
void MessageActionsSheet::choose(const QString &result)
{
    ViewFrame::maybePop(this, result);
}
