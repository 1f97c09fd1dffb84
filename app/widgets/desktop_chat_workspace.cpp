/*
 * Lays out a chat window by hand: a navigation rail, the chat list, a divider and the conversation
 * pane. The constructor builds the parts once and copies the action callbacks into their buttons;
 * relayout then places, shows and hides them from the current width and from whether there is a
 * thread. A wide window shows list and thread side by side, with a welcome pane in place of an
 * absent thread; a narrow one shows either the list or the thread under a back button. Resizing
 * and setSelectedThread both end in relayout, so visibility is decided in that one place.
 */
#include "widgets/desktop_chat_workspace.h"

#include "widgets/kit/motion.h"
#include "widgets/kit/oskel_avatar.h"
#include "widgets/elided_label.h"
#include "widgets/oskel_icon_view.h"
#include "widgets/oskel_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

QFont sized(QFont font, int pixels, int weight)
{
    font.setPixelSize(pixels);
    font.setWeight(QFont::Weight(weight));
    return font;
}

// Sets both text roles, so it serves labels, which draw with WindowText, as well as buttons, which
// draw with ButtonText. The rest of the palette is kept.
void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

// The label has no parent yet; the layout it is added to gives it one. Word wrap makes its height
// depend on its width, which is why Welcome fixes the width of its column.
QLabel *centredText(const QString &text, int pixels, int weight, const QColor &color)
{
    auto *label = new QLabel(text);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    label->setFont(sized(label->font(), pixels, weight));
    setTextColor(label, color);
    return label;
}

} // namespace

// One rail entry: 44 px, icon and label (labelled) or the icon alone with the
// label as its tool tip.
class DesktopChatWorkspace::NavigationItem : public QAbstractButton
{
public:
    NavigationItem(const QString &label, QString icon, bool selected, OskelThemePalette palette)
        : m_icon(std::move(icon)), m_selected(selected), m_palette(std::move(palette))
    {
        setText(label);
        setAccessibleName(label);
        setFixedHeight(44);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Gives the entry its tool tip from the start; relayout later switches it to the form that
        // fits the rail.
        setLabelled(false);
    }
    void setLabelled(bool labelled)
    {
        m_labelled = labelled;
        // The tool tip stands in for the text that is not drawn, so it goes away once the label is
        // visible.
        setToolTip(labelled ? QString() : text());
        update();
    }
    bool selected() const { return m_selected; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (m_selected) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(withOpacity(m_palette.palette.accent, 0.12));
            painter.drawRoundedRect(QRectF(rect()), 16, 16);
        }
        const QColor iconColor = m_selected ? m_palette.palette.accent : m_palette.palette.textSoft;
        if (!m_labelled) {
            // The icon is 22 px in a 44 px high entry, hence 11 px above and below. In the 72 px
            // rail, with margins of 10, an entry is 52 px wide and the icon starts at 15.
            OskelIcons::paint(painter, m_icon, QRectF((width() - 22) / 2.0, 11, 22, 22), iconColor);
            return;
        }
        OskelIcons::paint(painter, m_icon, QRectF(14, 11, 22, 22), iconColor);
        painter.setFont(sized(font(), 14, m_selected ? 600 : 400));
        painter.setPen(m_selected ? m_palette.palette.text : m_palette.palette.textSoft);
        // The icon ends at 36 and the text starts at 48, with 8 px kept free on the right. An
        // entry 188 px wide thus leaves 132 px for the text, and a longer one is elided.
        const QRect textArea(48, 0, width() - 56, height());
        // The text is drawn without the mnemonic flag, so the ampersand in "Settings & more"
        // appears as itself.
        painter.drawText(textArea, Qt::AlignVCenter | Qt::AlignLeft,
                         painter.fontMetrics().elidedText(text(), Qt::ElideRight, textArea.width()));
    }

private:
    QString m_icon;
    bool m_selected;
    bool m_labelled = false;
    OskelThemePalette m_palette;
};

// The rail's ground: backgroundAlt with a faint border, corner radius 24.
class DesktopChatWorkspace::Rail : public QWidget
{
public:
    explicit Rail(OskelThemePalette palette) : m_palette(std::move(palette))
    {
        setObjectName(QStringLiteral("desktop-navigation"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(withOpacity(m_palette.palette.border, 0.5), 1));
        painter.setBrush(m_palette.palette.backgroundAlt);
        // Moving the edges in by half a pixel puts the 1 px pen on whole pixels, inside the
        // widget.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 24, 24);
    }

private:
    OskelThemePalette m_palette;
};

// The pane divider: a 1 px line in border at 45 %, centred in 16 px.
class DesktopChatWorkspace::Divider : public QWidget
{
public:
    explicit Divider(QColor color) : m_color(color) { }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(QRect(width() / 2, 0, 1, height()), withOpacity(m_color, 0.45));
    }

private:
    QColor m_color;
};

// The empty conversation pane: centred, at most 380 px wide, scrolling when low.
class DesktopChatWorkspace::Welcome : public QScrollArea
{
public:
    // Either callback may be empty, and its button then does nothing. The stretches above and
    // below the column keep it centred vertically while there is room; in a lower pane the area
    // scrolls.
    Welcome(const OskelThemePalette &palette, std::function<void()> onStart, std::function<void()> onCreateGroup)
    {
        setObjectName(QStringLiteral("desktop-welcome"));
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        makeTransparent(this);
        const OskelThemeColors &c = palette.palette;
        auto *content = new QWidget;
        content->setAttribute(Qt::WA_TranslucentBackground);
        auto *outer = new QVBoxLayout(content);
        outer->addStretch(1);
        auto *column = new QWidget;
        m_column = column;
        auto *layout = new QVBoxLayout(column);
        layout->setSpacing(14);
        auto *mark = new QWidget;
        mark->setFixedSize(72, 72);
        auto *markLayout = new QVBoxLayout(mark);
        markLayout->setContentsMargins(18, 18, 18, 18);
        markLayout->addWidget(new OskelIconView(QStringLiteral("forum"), c.accent, 36));
        // The colour is written with its alpha, which plain name() would drop, leaving a solid
        // accent square. The margins of 18 on both sides leave 36 of the 72 px for the icon.
        mark->setStyleSheet(QStringLiteral("background: %1; border-radius: 20px;").arg(withOpacity(c.accent, 0.08).name(QColor::HexArgb)));
        mark->setAttribute(Qt::WA_StyledBackground);
        layout->addWidget(mark, 0, Qt::AlignHCenter);
        layout->addWidget(centredText(QStringLiteral("A little more private."), 28, 600, c.text));
        layout->addWidget(centredText(
            QStringLiteral("Choose a conversation to pick up where you left off, or start something new."), 14, 400,
            c.textSoft));
        auto *start = new QPushButton(QStringLiteral("Start a conversation"));
        start->setObjectName(QStringLiteral("desktop-welcome-start"));
        start->setCursor(Qt::PointingHandCursor);
        // The wide left padding keeps the text clear of the icon, which is a child placed by hand:
        // it covers 14 to 32 and the text starts at 40. Change the two together.
        start->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 14px;"
                                            " padding: 10px 18px 10px 40px; font-weight: 600; }")
                                 .arg(c.accent.name(), c.buttonText.name()));
        auto *startIcon = new OskelIconView(QStringLiteral("add_comment"), c.buttonText, 18, start);
        startIcon->move(14, 10);
        auto *group = new QPushButton(QStringLiteral("Create a group"));
        group->setObjectName(QStringLiteral("desktop-welcome-group"));
        group->setCursor(Qt::PointingHandCursor);
        group->setFlat(true);
        group->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; padding: 8px 14px; font-weight: 600; }")
                                 .arg(c.accent.name()));
        QObject::connect(start, &QPushButton::clicked, start, [onStart] { if (onStart) onStart(); });
        QObject::connect(group, &QPushButton::clicked, group, [onCreateGroup] { if (onCreateGroup) onCreateGroup(); });
        layout->addWidget(start, 0, Qt::AlignHCenter);
        layout->addWidget(group, 0, Qt::AlignHCenter);
        outer->addWidget(column, 0, Qt::AlignHCenter);
        outer->addStretch(1);
        setWidget(content);
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        // At most 380 px wide: a fixed width lets the wrapped texts take their height.
        m_column->setFixedWidth(std::max(0, std::min(380, viewport()->width() - 24)));
        QScrollArea::resizeEvent(event);
    }

private:
    QWidget *m_column = nullptr;
};

// `chatList` and `selectedThread` may be null; otherwise they become children here and are
// destroyed with the workspace. The rail and the divider are built from m_palette in the
// initialiser list, so m_palette must be declared before them in the class. setProfile and
// relayout come last because they use labels, buttons and panes made in the body.
DesktopChatWorkspace::DesktopChatWorkspace(OskelThemePalette palette, QString profileName,
                                           std::optional<QString> avatarPath, QWidget *chatList,
                                           QWidget *selectedThread, Actions actions, QWidget *parent)
    : QWidget(parent)
    , m_palette(std::move(palette))
    , m_actions(std::move(actions))
    , m_rail(new Rail(m_palette))
    , m_chatList(chatList)
    , m_thread(selectedThread)
    , m_divider(new Divider(m_palette.palette.border))
{
    setObjectName(QStringLiteral("desktop-chat-workspace"));
    const OskelThemeColors &c = m_palette.palette;
    m_rail->setParent(this);
    m_divider->setParent(this);

    // The rail, top to bottom.
    auto *railLayout = new QVBoxLayout(m_rail);
    railLayout->setContentsMargins(10, 14, 10, 12);
    railLayout->setSpacing(6);
    auto *brand = new QWidget;
    auto *brandRow = new QHBoxLayout(brand);
    brandRow->setContentsMargins(6, 0, 6, 6);
    brandRow->setSpacing(10);
    brandRow->addStretch(0);
    brandRow->addWidget(new OskelIconView(QStringLiteral("shield"), c.accent, 26));
    m_brandText = new ElidedLabel(QStringLiteral("The Oskel"));
    m_brandText->setFont(sized(font(), 17, 700));
    setTextColor(m_brandText, c.text);
    brandRow->addWidget(m_brandText, 1);
    railLayout->addWidget(brand);

    auto *section = new QScrollArea;
    section->setFrameShape(QFrame::NoFrame);
    section->setWidgetResizable(true);
    // Entries elide their text to the width they get, so there is nothing to scroll sideways.
    section->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    makeTransparent(section);
    auto *sectionContent = new QWidget;
    sectionContent->setAttribute(Qt::WA_TranslucentBackground);
    auto *sectionLayout = new QVBoxLayout(sectionContent);
    sectionLayout->setContentsMargins(0, 0, 0, 0);
    sectionLayout->setSpacing(4);
    // Wraps an action so that an empty one does nothing when run. The wrapper holds its own copy,
    // so replacing a callback in m_actions later does not reach buttons already connected.
    auto run = [](const std::function<void()> &action) {
        return [action] {
            if (action)
                action();
        };
    };
    sectionLayout->addWidget(addItem(QStringLiteral("Conversations"), QStringLiteral("chat"), true, run(m_actions.onConversations)));
    sectionLayout->addWidget(addItem(QStringLiteral("Contacts"), QStringLiteral("people"), false, run(m_actions.onContacts)));
    sectionLayout->addSpacing(14);
    m_groupsCaption = new QLabel(QStringLiteral("GROUPS"));
    m_groupsCaption->setFont(sized(font(), 11, 700));
    m_groupsCaption->setContentsMargins(14, 0, 0, 2);
    setTextColor(m_groupsCaption, c.textSoft);
    sectionLayout->addWidget(m_groupsCaption);
    sectionLayout->addWidget(addItem(QStringLiteral("New group"), QStringLiteral("add"), false, run(m_actions.onNewGroup)));
    sectionLayout->addWidget(addItem(QStringLiteral("Join group"), QStringLiteral("link"), false, run(m_actions.onJoinGroup)));
    sectionLayout->addStretch(1);
    section->setWidget(sectionContent);
    // The section takes all spare height. The settings entry and the profile stay at the foot of
    // the rail, and in a low window only the entries above them scroll.
    railLayout->addWidget(section, 1);
    railLayout->addWidget(addItem(QStringLiteral("Settings & more"), QStringLiteral("tune"), false, run(m_actions.onSettings)));
    auto *line = new QWidget;
    line->setFixedHeight(1);
    // A bare widget paints no background by itself; with this set it fills its single pixel row
    // with the Window colour.
    line->setAutoFillBackground(true);
    QPalette linePalette = line->palette();
    linePalette.setColor(QPalette::Window, c.border);
    line->setPalette(linePalette);
    railLayout->addWidget(line);

    auto *profile = new QPushButton;
    // The button has no text of its own, since its content is child widgets. The accessible name
    // describes it to assistive technology, and the tool tip helps when the narrow rail hides the
    // two lines.
    profile->setObjectName(QStringLiteral("desktop-profile"));
    profile->setToolTip(QStringLiteral("Your profile"));
    profile->setAccessibleName(QStringLiteral("Your profile"));
    profile->setFlat(true);
    profile->setCursor(Qt::PointingHandCursor);
    profile->setFixedHeight(52);
    profile->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
    auto *profileRow = new QHBoxLayout(profile);
    profileRow->setContentsMargins(6, 4, 6, 4);
    profileRow->setSpacing(10);
    m_avatar = new OskelAvatar(QStringLiteral("O"), std::nullopt, 20);
    // The avatar and the lines beside it let mouse events through, so that a click on them reaches
    // the button underneath.
    m_avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    profileRow->addWidget(m_avatar, 0, Qt::AlignVCenter);
    m_profileLines = new QWidget;
    m_profileLines->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *lines = new QVBoxLayout(m_profileLines);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(1);
    m_profileNameLabel = new ElidedLabel;
    m_profileNameLabel->setFont(sized(font(), 14, 600));
    setTextColor(m_profileNameLabel, c.text);
    auto *yours = new QLabel(QStringLiteral("Your profile"));
    yours->setFont(sized(font(), 12, 400));
    setTextColor(yours, c.textSoft);
    lines->addWidget(m_profileNameLabel);
    lines->addWidget(yours);
    profileRow->addWidget(m_profileLines, 1);
    connect(profile, &QPushButton::clicked, this, run(m_actions.onProfile));
    railLayout->addWidget(profile);

    // Made even when a thread is given, because relayout shows it as soon as a two-pane window has
    // none. Its two buttons reuse the contacts and new group actions.
    m_welcome = new Welcome(m_palette, m_actions.onContacts, m_actions.onNewGroup);
    m_welcome->setParent(this);

    // Only runs onConversations and switches no pane itself. In a narrow window the list returns
    // once setSelectedThread is given null. As on the welcome button, the padding of 34 clears an
    // icon that covers 10 to 28.
    m_back = new QPushButton(QStringLiteral("Conversations"), this);
    m_back->setObjectName(QStringLiteral("desktop-back-to-chats"));
    m_back->setCursor(Qt::PointingHandCursor);
    m_back->setFlat(true);
    m_back->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; padding: 8px 12px 8px 34px;"
                                         " font-weight: 600; text-align: left; }")
                              .arg(c.accent.name()));
    auto *arrow = new OskelIconView(QStringLiteral("arrow_back"), c.accent, 18, m_back);
    arrow->move(10, 8);
    connect(m_back, &QPushButton::clicked, this, run(m_actions.onConversations));

    // setParent hides a widget, so both panes stay out of sight until relayout shows them.
    if (m_chatList)
        m_chatList->setParent(this);
    if (m_thread)
        m_thread->setParent(this);
    setProfile(std::move(profileName), std::move(avatarPath));
    relayout();
}

// m_items may hold nothing but NavigationItem, since relayout casts each entry to it without a
// check. `onTap` is called untested and must not be empty; the constructor passes wrappers from
// `run`, which are always callable. The caller adds the result to a layout, which gives it a
// parent.
QAbstractButton *DesktopChatWorkspace::addItem(const QString &label, const QString &icon, bool selected,
                                               std::function<void()> onTap)
{
    auto *item = new NavigationItem(label, icon, selected, m_palette);
    connect(item, &QAbstractButton::clicked, this, [onTap] { onTap(); });
    m_items.append(item);
    return item;
}

// Takes over `thread`, or shows none for null, and disposes of the previous one, which the caller
// must not use afterwards. Passing the current thread again changes nothing; without that test it
// would be scheduled for deletion while still shown.
void DesktopChatWorkspace::setSelectedThread(QWidget *thread)
{
    if (thread == m_thread)
        return;
    if (m_thread) {
        m_thread->hide();
        // Deletion waits for the event loop, so a call made from one of the old thread's own
        // handlers can still finish. It is hidden first so that it does not show in the meantime.
        m_thread->deleteLater();
    }
    m_thread = thread;
    if (m_thread)
        m_thread->setParent(this);
    relayout();
}

void DesktopChatWorkspace::setProfile(QString profileName, std::optional<QString> avatarPath)
{
    m_profileName = std::move(profileName);
    // Reads the member, as the parameter has just been moved from.
    m_avatar->setInitial(OskelAvatar::initialOf(m_profileName, QStringLiteral("O")));
    m_avatar->setImagePath(std::move(avatarPath));
    m_profileNameLabel->setText(m_profileName);
}

void DesktopChatWorkspace::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    relayout();
}

void DesktopChatWorkspace::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), m_palette.palette.background);
}

// Sets geometry and visibility of every pane for the present size. Labels and two panes have
// separate thresholds, so the narrow rail can stand beside two panes. Each branch must settle back
// button, divider and welcome pane as well as list and thread, because the previous call may have
// left them in the other mode.
void DesktopChatWorkspace::relayout()
{
    const int w = width();
    const int h = height();
    const bool isLabelled = w >= kLabelledWidth;
    const int railWidth = isLabelled ? 208 : 72;
    // A window lower than its two paddings gives zero and not a negative height.
    const int inner = std::max(0, h - 2 * kPadding);
    m_rail->setGeometry(kPadding, kPadding, railWidth, inner);
    for (QAbstractButton *item : std::as_const(m_items))
        static_cast<NavigationItem *>(item)->setLabelled(isLabelled);
    m_groupsCaption->setVisible(isLabelled);
    m_brandText->setVisible(isLabelled);
    m_profileLines->setVisible(isLabelled);

    const int x = kPadding + railWidth + kPadding;
    const int contentWidth = std::max(0, w - x - kPadding);
    const QRect content(x, kPadding, contentWidth, inner);
    if (w >= kTwoPaneWidth) {
        const int listWidth = isLabelled ? 344 : 304;
        m_back->hide();
        if (m_chatList) {
            m_chatList->setGeometry(content.x(), content.y(), listWidth, inner);
            m_chatList->show();
        }
        m_divider->setGeometry(content.x() + listWidth, content.y(), 16, inner);
        m_divider->show();
        // The thread gets what is left. With labels, rail 208, list 344 and divider 16 take 568 px
        // besides three paddings; without labels it is 72, 304 and 16, so 392 px.
        const QRect pane(content.x() + listWidth + 16, content.y(), std::max(0, contentWidth - listWidth - 16), inner);
        if (m_thread) {
            m_thread->setGeometry(pane);
            m_thread->show();
            m_welcome->hide();
        } else {
            m_welcome->setGeometry(pane);
            m_welcome->show();
        }
        return;
    }
    m_divider->hide();
    m_welcome->hide();
    if (!m_thread) {
        m_back->hide();
        if (m_chatList) {
            m_chatList->setGeometry(content);
            m_chatList->show();
        }
        return;
    }
    if (m_chatList)
        m_chatList->hide();
    // The button is in no layout, so its own size hint gives the size, and the thread starts 4 px
    // below it. With an inner height of 700 and a button of 34, the thread gets 662.
    const QSize backSize = m_back->sizeHint();
    m_back->setGeometry(content.x(), content.y(), backSize.width(), backSize.height());
    m_back->show();
    m_thread->setGeometry(content.x(), content.y() + backSize.height() + 4, contentWidth,
                          std::max(0, inner - backSize.height() - 4));
    m_thread->show();
}
