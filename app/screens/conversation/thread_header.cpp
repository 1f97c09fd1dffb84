/*
 * Builds the bar above a conversation and keeps it in step with the chat's inputs, the theme
 * colours and the call policy. The constructor creates the widgets once, and later changes go
 * through setInputs and setColors, which store the new value and rerun the steps that derive
 * widget state from it. A change of the call policy refreshes the call button alone. Most clicks
 * leave as signals for the owner, but the call button starts the call through the call service
 * itself, and the back button first tries to pop the enclosing view frame. The category pill
 * measures, shortens and paints its own label.
 */
#include "screens/conversation/thread_header.h"

#include "core/ui/oskel_theme_palette.h"
#include "state/stand_ins/call_policy_store.h"
#include "state/stand_ins/call_service.h"
#include "widgets/contact_avatar.h"
#include "widgets/elided_label.h"
#include "widgets/kit/oskel_avatar.h"
#include "widgets/kit/oskel_theme_scope.h"
#include "widgets/kit/view_frame.h"
#include "widgets/oskel_icons.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QFontMetricsF>
#include <cmath>
#include <QPainter>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr double kAvatarRadius = 18;
// Free space on each side of the label. The size hints, the eliding and the painting all count it
// twice, so they agree on the room left for text.
constexpr int kPillHorizontalPadding = 8;
constexpr int kPillHeight = 20;

// Keeps the alpha channel, written as #AARRGGBB, which Qt style sheets read with alpha first.
// Without it the translucent hover and selection tints would turn opaque.
QString css(const QColor &c)
{
    return c.name(QColor::HexArgb);
}

// The buttons show only an icon, so the tooltip doubles as the name for screen readers. The icon
// itself is set later by restyle, because it is drawn in a theme colour.
QToolButton *actionButton(const QString &key, const QString &tooltip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(key);
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setIconSize(QSize(22, 22));
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

// One row of the options menu: the label is shown to the user, while the value identifies the
// choice in the action's data, its object name and the menuChosen signal.
struct MenuEntry
{
    const char *label;
    const char *value;
};

} // namespace

// ---------------------------------------------------------------------------

ThreadCategoryPill::ThreadCategoryPill(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("thread-category"));
    // Maximum makes the size hint the upper limit: the layout may squeeze the pill down to its
    // minimum hint but does not stretch it.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // Set on the widget rather than only while painting, since the size hints and shownText
    // measure with the widget's font.
    QFont small = font();
    small.setPixelSize(11);
    small.setWeight(QFont::DemiBold);
    setFont(small);
}

void ThreadCategoryPill::setLabel(const QString &label)
{
    if (label == m_label)
        return;
    m_label = label;
    setAccessibleName(label);
    // The size hint depends on the label, so the layout has to ask again; a repaint alone would
    // keep the old width.
    updateGeometry();
    update();
}

void ThreadCategoryPill::setColors(const QColor &fill, const QColor &text)
{
    m_fill = fill;
    m_text = text;
    update();
}

QString ThreadCategoryPill::shownText() const
{
    // A pill 60 pixels wide leaves 60 - 16 = 44 for the text. Width beyond kMaxWidth is not
    // counted, as paintEvent does not fill it either.
    const int room = std::min(width(), kMaxWidth) - 2 * kPillHorizontalPadding;
    const QFontMetricsF metrics(font());
    // Shortened only when it does not fit: eliding at its exact width can
    // cut a label that fits by a fraction of a pixel.
    if (metrics.horizontalAdvance(m_label) <= room + 0.5)
        return m_label;
    // A pill narrower than its two paddings gives a negative room, which is raised to zero here.
    return metrics.elidedText(m_label, Qt::ElideRight, std::max(0, room));
}

QSize ThreadCategoryPill::sizeHint() const
{
    // Rounded up: the label's advance is fractional, and a width that falls
    // short of it by a fraction of a pixel would elide it.
    const int natural = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(m_label))) + 2 * kPillHorizontalPadding;
    // With a label advance of 40.3 the natural width is 41 + 16 = 57, used as long as it stays
    // within kMaxWidth.
    return QSize(std::min(natural, kMaxWidth), kPillHeight);
}

QSize ThreadCategoryPill::minimumSizeHint() const
{
    // Room for a lone ellipsis between the paddings. The smaller of the two widths is taken so
    // that a very short or empty label does not get a minimum above its own size hint.
    return QSize(std::min(sizeHint().width(), 2 * kPillHorizontalPadding + fontMetrics().horizontalAdvance(QChar(0x2026))),
                 kPillHeight);
}

void ThreadCategoryPill::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Starts at the left edge and stops at kMaxWidth, so a wider widget leaves the rest unpainted.
    // The corner radius is half the height, which makes the ends round.
    const QRectF area = QRectF(0, 0, std::min(width(), kMaxWidth), height());
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_fill);
    painter.drawRoundedRect(area, area.height() / 2, area.height() / 2);
    painter.setPen(m_text);
    painter.drawText(area.adjusted(kPillHorizontalPadding, 0, -kPillHorizontalPadding, 0),
                     Qt::AlignCenter | Qt::TextSingleLine, shownText());
}

// ---------------------------------------------------------------------------

struct ThreadHeader::Private
{
    explicit Private(ThreadScreenServices s) : services(std::move(s)) { }

    ThreadScreenServices services;
    bool embedded = false;
    // The last inputs applied; setInputs compares against them to skip work, and the click handler
    // of the call button reads them at the time of the click.
    ThreadHeaderInputs inputs;
    OskelThemeColors colors;

    // Stays null in an embedded header, so it has to be tested before use.
    QToolButton *back = nullptr;
    QHBoxLayout *titleRow = nullptr;
    // Deleted and replaced when the contact changes. The guarded pointer turns null on deletion,
    // which is what tells rebuildTitle to create the next one.
    QPointer<ContactAvatar> avatar;
    // The trimmed contact id the current avatar was built for.
    QString avatarContactId;
    ElidedLabel *title = nullptr;
    QLabel *kind = nullptr;
    ThreadCategoryPill *pill = nullptr;
    QToolButton *edit = nullptr;
    QToolButton *more = nullptr;
    QMenu *menu = nullptr;
    QToolButton *search = nullptr;
    QToolButton *call = nullptr;
    QToolButton *settings = nullptr;
};

ThreadHeader::ThreadHeader(ThreadScreenServices services, bool embedded, QWidget *parent)
    : QWidget(parent), d(std::make_unique<Private>(std::move(services)))
{
    d->embedded = embedded;
    // Starting colours come from the parent's theme scope; later ones arrive through setColors.
    d->colors = OskelThemeScope::colorsFor(parent);
    setObjectName(QStringLiteral("thread-header"));
    setAutoFillBackground(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    auto *row = new QHBoxLayout(this);
    // Without a back button the title would sit against the edge, so the embedded header gets the
    // wider left margin.
    row->setContentsMargins(embedded ? 16 : 4, 8, 8, 8);
    row->setSpacing(4);

    if (!embedded) {
        d->back = actionButton(QStringLiteral("thread-back"), QStringLiteral("Back"), this);
        connect(d->back, &QToolButton::clicked, this, [this] {
            // The signal goes out only when maybePop returns false, so one click does not lead to
            // two ways of going back.
            if (!ViewFrame::maybePop(this))
                Q_EMIT backRequested();
        });
        row->addWidget(d->back);
    }

    // The title row takes the free width.
    d->titleRow = new QHBoxLayout;
    d->titleRow->setSpacing(10);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    d->title = new ElidedLabel(QString(), this);
    d->title->setObjectName(QStringLiteral("thread-title"));
    d->title->setTextFormat(Qt::PlainText);
    // Its whole width when there is room (the pencil follows it), cut when not.
    d->title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    QFont titleFont = d->title->font();
    titleFont.setPixelSize(17);
    titleFont.setWeight(QFont::DemiBold);
    d->title->setFont(titleFont);
    texts->addWidget(d->title);
    auto *subtitle = new QHBoxLayout;
    subtitle->setSpacing(8);
    d->kind = new QLabel(this);
    d->kind->setObjectName(QStringLiteral("thread-kind"));
    d->kind->setTextFormat(Qt::PlainText);
    QFont kindFont = d->kind->font();
    kindFont.setPixelSize(12);
    d->kind->setFont(kindFont);
    subtitle->addWidget(d->kind);
    d->pill = new ThreadCategoryPill(this);
    d->pill->hide();
    subtitle->addWidget(d->pill);
    subtitle->addStretch(1);
    texts->addLayout(subtitle);
    d->titleRow->addLayout(texts);
    d->edit = actionButton(QStringLiteral("thread-display-name-edit-button"), QStringLiteral("Edit Display Name"), this);
    d->edit->setIconSize(QSize(16, 16));
    connect(d->edit, &QToolButton::clicked, this, &ThreadHeader::editDisplayNameRequested);
    d->titleRow->addWidget(d->edit, 0, Qt::AlignVCenter);
    d->titleRow->addStretch(1);
    row->addLayout(d->titleRow, 1);

    d->more = actionButton(QStringLiteral("thread-more-options"), QStringLiteral("More chat options"), this);
    // The menu opens on press, so this button needs no click handler.
    d->more->setPopupMode(QToolButton::InstantPopup);
    // Parented to the button because setMenu does not take ownership.
    d->menu = new QMenu(d->more);
    d->menu->setObjectName(QStringLiteral("thread-more-options-menu"));
    d->more->setMenu(d->menu);
    row->addWidget(d->more);

    d->search = actionButton(QStringLiteral("thread-search"), QStringLiteral("Search messages"), this);
    connect(d->search, &QToolButton::clicked, this, &ThreadHeader::searchRequested);
    row->addWidget(d->search);

    d->call = actionButton(QStringLiteral("thread-call"), QStringLiteral("Call"), this);
    d->call->hide();
    connect(d->call, &QToolButton::clicked, this, [this] {
        // The same conditions as in refreshCall are checked again at the click, so no call starts
        // for a group, a blank contact id or a refused contact.
        const QString contactId = d->inputs.contactId.trimmed();
        if (!d->inputs.direct || contactId.isEmpty() || !d->call->isEnabled())
            return;
        d->services.callService().startOutgoingCall(contactId, d->inputs.displayTitle);
    });
    row->addWidget(d->call);

    d->settings = actionButton(QStringLiteral("thread-settings"), QStringLiteral("Settings"), this);
    connect(d->settings, &QToolButton::clicked, this, &ThreadHeader::settingsRequested);
    row->addWidget(d->settings);

    CallPolicyStore &policy = d->services.callPolicyStore();
    // Either part of the policy can change the outcome, so both are watched. The callbacks pass no
    // value, since refreshCall reads the whole policy afresh.
    policy.modeNotifier().addListener(this, [this] { refreshCall(); });
    policy.neverAllowNotifier().addListener(this, [this] { refreshCall(); });

    // These run last because they touch widgets created above. They are also needed for the
    // default inputs: setInputs returns early when given equal ones and would leave the menu
    // empty.
    rebuildTitle();
    rebuildMenu();
    refreshCall();
    restyle();
}

ThreadHeader::~ThreadHeader() = default;

void ThreadHeader::setInputs(const ThreadHeaderInputs &inputs)
{
    if (inputs == d->inputs)
        return;
    // Compared before the stored inputs are overwritten; afterwards the two would always match.
    // The unread anchor is the only input the menu depends on.
    const bool anchorChanged = inputs.hasUnreadAnchor != d->inputs.hasUnreadAnchor;
    d->inputs = inputs;
    rebuildTitle();
    if (anchorChanged)
        rebuildMenu();
    refreshCall();
}

const ThreadHeaderInputs &ThreadHeader::inputs() const
{
    return d->inputs;
}

void ThreadHeader::setColors(const OskelThemeColors &colors)
{
    if (colors == d->colors)
        return;
    d->colors = colors;
    restyle();
}

// The values in menu order, read from the actions' data; "unread" is absent while the chat has no
// unread anchor.
QStringList ThreadHeader::menuValues() const
{
    QStringList values;
    for (const QAction *action : d->menu->actions())
        values.append(action->data().toString());
    return values;
}

void ThreadHeader::rebuildTitle()
{
    const ThreadHeaderInputs &in = d->inputs;
    const QString contactId = in.contactId.trimmed();
    const QString initial = OskelAvatar::initialOf(in.displayTitle, QStringLiteral("?"));

    // The avatar follows its contact's photos: another contact is another avatar.
    if (d->avatar && (!in.direct || d->avatarContactId != contactId))
        delete d->avatar.data();
    // Reached for the first direct chat and also right after the deletion above, which has cleared
    // the pointer. Group chats have no avatar.
    if (in.direct && !d->avatar) {
        d->avatar = new ContactAvatar(d->services.contactPhotoStore(), contactId, initial, kAvatarRadius, nullptr, this);
        d->avatar->setObjectName(QStringLiteral("thread-avatar"));
        d->avatarContactId = contactId;
        d->titleRow->insertWidget(0, d->avatar, 0, Qt::AlignVCenter);
    }
    // An avatar kept for the same contact still needs this, as the display title may have changed.
    if (d->avatar)
        d->avatar->avatar()->setInitial(initial);

    d->title->setText(in.displayTitle);
    d->title->setAccessibleName(in.displayTitle);
    d->kind->setText(in.direct ? QStringLiteral("Direct chat") : QStringLiteral("Secure group chat"));
    // A missing category and one of only spaces both become empty, which hides the pill.
    const QString category = in.categoryLabel.value_or(QString()).trimmed();
    d->pill->setLabel(category);
    d->pill->setVisible(!category.isEmpty());
}

void ThreadHeader::rebuildMenu()
{
    static constexpr MenuEntry kEntries[] = {
        {"Starred messages", "saved"},
        {"Shared media, files and links", "media"},
        {"Jump to first unread", "unread"},
        {"Mute notifications", "mute"},
    };
    // Clearing also deletes the actions the menu owns, and their connections go with them, so
    // repeated rebuilds do not emit menuChosen twice.
    d->menu->clear();
    for (const MenuEntry &entry : kEntries) {
        const QString value = QString::fromLatin1(entry.value);
        if (value == QStringLiteral("unread") && !d->inputs.hasUnreadAnchor)
            continue;
        QAction *action = d->menu->addAction(QString::fromUtf8(entry.label));
        action->setObjectName(QStringLiteral("thread-menu-") + value);
        action->setData(value);
        // The value is captured by copy because the loop's variable is gone by the time the action
        // is triggered.
        connect(action, &QAction::triggered, this, [this, value] { Q_EMIT menuChosen(value); });
    }
}

void ThreadHeader::refreshCall()
{
    // A direct chat whose contact id is blank counts as not callable and hides the button, just
    // like a group.
    const QString contactId = d->inputs.contactId.trimmed();
    const bool direct = d->inputs.direct && !contactId.isEmpty();
    d->call->setVisible(direct);
    if (!direct)
        return;
    CallPolicyStore &policy = d->services.callPolicyStore();
    // Either reason is enough: calls switched off for everyone, or this contact on the never-allow
    // list. The button then stays visible but disabled, with a tooltip that says why.
    const bool refused = policy.modeNotifier().value() == WhoCanCallMode::noPhoneCalls
                         || policy.neverAllow().contains(contactId);
    const QString tooltip = refused ? QStringLiteral("Calls disabled") : QStringLiteral("Call");
    d->call->setEnabled(!refused);
    d->call->setToolTip(tooltip);
    d->call->setAccessibleName(tooltip);
}

void ThreadHeader::restyle()
{
    const OskelThemeColors &c = d->colors;
    // Starts from the current palette so that the roles not set here keep their values. The Window
    // role is what the automatic background fill paints with.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, c.background);
    palette.setColor(QPalette::WindowText, c.text);
    setPalette(palette);

    QPalette titlePalette = d->title->palette();
    titlePalette.setColor(QPalette::WindowText, c.text);
    d->title->setPalette(titlePalette);
    QPalette kindPalette = d->kind->palette();
    kindPalette.setColor(QPalette::WindowText, c.textSoft);
    d->kind->setPalette(kindPalette);
    d->pill->setColors(c.accent, c.buttonText);

    // The last rule removes the arrow Qt draws on a tool button that has a menu, leaving the icon
    // alone. The same sheet serves all the header's buttons.
    const QString buttonStyle = QStringLiteral("QToolButton { border: none; background: transparent; border-radius: 18px; padding: 6px; }"
                                               " QToolButton:hover { background: %1; }"
                                               " QToolButton::menu-indicator { image: none; }")
                                    .arg(css(withOpacity(c.textSoft, 0.14)));
    if (d->back) {
        d->back->setIcon(OskelIcons::icon(QStringLiteral("arrow_back"), c.text));
        d->back->setStyleSheet(buttonStyle);
    }
    d->edit->setIcon(OskelIcons::icon(QStringLiteral("edit"), c.textSoft));
    d->more->setIcon(OskelIcons::icon(QStringLiteral("more_vert"), c.text));
    d->search->setIcon(OskelIcons::icon(QStringLiteral("search"), c.text));
    d->call->setIcon(OskelIcons::icon(QStringLiteral("call"), c.text));
    d->settings->setIcon(OskelIcons::icon(QStringLiteral("tune"), c.text));
    for (QToolButton *button : {d->edit, d->more, d->search, d->call, d->settings})
        button->setStyleSheet(buttonStyle);

    // The menu is a window of its own: it takes the theme's colours here.
    d->menu->setStyleSheet(QStringLiteral("QMenu { background: %1; color: %2; border: 1px solid %3; border-radius: 12px; padding: 6px; }"
                                          "QMenu::item { padding: 8px 18px; border-radius: 8px; background: transparent; }"
                                          "QMenu::item:selected { background: %4; color: %2; }")
                               .arg(css(c.surface), css(c.text), css(c.border), css(withOpacity(c.accent, 0.18))));
}
