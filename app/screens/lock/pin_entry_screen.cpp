/*
 * Builds the keypad screen of the lock and mirrors a PinEntryController onto it. Taps and typed
 * digits go to the controller and are not judged here; the controller emits changed, and refresh()
 * copies its state back into the labels, dots and buttons. The constructor must create the widgets
 * first, since applyStyle() and refresh() dereference them, and it starts the controller last,
 * once the signal and the frame scheduler are connected. A resize leads to fitHeight(), which
 * rescales the card from its natural sizes and restyles it. Work that must wait for a drawn frame
 * passes through scheduleAfterFrame() and paintEvent().
 */
#include "screens/lock/pin_entry_screen.h"

#include "widgets/kit/focus_ring.h"
#include "screens/lock/lock_palette.h"
#include "screens/lock/lock_widgets.h"

#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QSpacerItem>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

QPushButton *makeKey(const QString &label, const QString &id, QWidget *parent)
{
    auto *key = new QPushButton(label, parent);
    key->setObjectName(id);
    key->setProperty("pinKey", true);
    key->setFixedSize(PinEntryScreen::kKey, PinEntryScreen::kKey);
    FocusRing::setRadius(key, PinEntryScreen::kKey / 2.0);
    key->setCursor(Qt::PointingHandCursor);
    // Tab can reach a key but a click does not focus it, so after a tap the screen keeps the
    // keyboard and digits can still be typed.
    key->setFocusPolicy(Qt::TabFocus);
    return key;
}

} // namespace

PinEntryScreen::PinEntryScreen(SecurityStore &security, DeviceAuthentication &authentication, PinEntryOptions options,
                               QWidget *parent)
    : QWidget(parent)
    , m_controller(new PinEntryController(security, authentication, std::move(options), this))
{
    setObjectName(QStringLiteral("PinEntryScreen"));
    // A plain QWidget subclass draws no style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);
    // Digits typed anywhere on the screen go to the keypad; Tab still walks
    // the keys and buttons, and the screen itself is no stop of it.
    setFocusPolicy(Qt::ClickFocus);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_scroll);

    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("pin-page"));
    auto *pageLayout = new QHBoxLayout(page);
    pageLayout->setContentsMargins(24, 24, 24, 24);
    auto *card = new QWidget(page);
    card->setObjectName(QStringLiteral("pin-card"));
    card->setFixedWidth(360);
    pageLayout->addWidget(card, 0, Qt::AlignCenter);
    m_scroll->setWidget(page);

    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Each gap is kept with its unscaled height, because fitHeight() starts from the base at each
    // new scale; scaling the current height instead would let rounding errors pile up.
    const auto space = [this, column](int base) {
        auto *gap = new QSpacerItem(0, base, QSizePolicy::Minimum, QSizePolicy::Fixed);
        column->addSpacerItem(gap);
        m_gaps.append({gap, base});
    };
    m_column = column;

    m_badge = new ShieldBadge(kBadge, true, card);
    column->addWidget(m_badge, 0, Qt::AlignHCenter);
    space(20);
    m_title = new QLabel(card);
    m_title->setObjectName(QStringLiteral("pin-title"));
    m_title->setAlignment(Qt::AlignCenter);
    column->addWidget(m_title);
    // This gap is not recorded in m_gaps, so it keeps its 6 pixels at any scale and counts as
    // fixed height in fitHeight().
    column->addSpacing(6);
    m_subtitle = new QLabel(card);
    m_subtitle->setObjectName(QStringLiteral("pin-subtitle"));
    m_subtitle->setAlignment(Qt::AlignCenter);
    m_subtitle->setWordWrap(true);
    column->addWidget(m_subtitle);
    space(24);
    m_dots = new PinDots(card);
    column->addWidget(m_dots);
    space(12);
    m_error = new QLabel(card);
    m_error->setObjectName(QStringLiteral("pin-error"));
    m_error->setAlignment(Qt::AlignCenter);
    m_error->setWordWrap(true);
    column->addWidget(m_error);
    m_startOver = new QPushButton(QStringLiteral("Start over"), card);
    m_startOver->setObjectName(QStringLiteral("pin-start-over"));
    m_startOver->setProperty("textButton", true);
    m_startOver->setCursor(Qt::PointingHandCursor);
    column->addWidget(m_startOver, 0, Qt::AlignHCenter);
    space(12);

    m_progress = new ProgressRing(40, card);
    m_progress->setObjectName(QStringLiteral("pin-progress"));
    column->addWidget(m_progress, 0, Qt::AlignHCenter);

    m_keypad = new QWidget(card);
    m_keypad->setObjectName(QStringLiteral("pin-keypad"));
    auto *grid = new QGridLayout(m_keypad);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(kKeyGap);
    m_grid = grid;
    for (int digit = 1; digit <= 9; ++digit) {
        QPushButton *key = makeKey(QString::number(digit), QStringLiteral("pin-key-%1").arg(digit), m_keypad);
        // Three keys to a row: 8 gives row 7 / 3 = 2 and column 7 % 3 = 1, the middle of the third
        // row.
        grid->addWidget(key, (digit - 1) / 3, (digit - 1) % 3);
        connect(key, &QPushButton::clicked, this, [this, digit] { m_controller->keyTap(digit); });
    }
    QPushButton *zero = makeKey(QStringLiteral("0"), QStringLiteral("pin-key-0"), m_keypad);
    grid->addWidget(zero, 3, 1);
    connect(zero, &QPushButton::clicked, this, [this] { m_controller->keyTap(0); });
    QPushButton *back = makeKey(QString(), QStringLiteral("pin-key-backspace"), m_keypad);
    // The key has no text, only the icon that applyStyle() sets, so a screen reader needs this
    // name.
    back->setAccessibleName(QStringLiteral("Delete last digit"));
    back->setIconSize(QSize(26, 26));
    grid->addWidget(back, 3, 2);
    connect(back, &QPushButton::clicked, this, [this] { m_controller->backspace(); });
    column->addWidget(m_keypad, 0, Qt::AlignHCenter);
    space(16);

    m_biometric = new QPushButton(QStringLiteral("Try biometrics again"), card);
    m_biometric->setObjectName(QStringLiteral("pin-biometric-button"));
    m_biometric->setProperty("textButton", true);
    m_biometric->setCursor(Qt::PointingHandCursor);
    column->addWidget(m_biometric, 0, Qt::AlignHCenter);
    connect(m_biometric, &QPushButton::clicked, this, [this] { m_controller->tryBiometricUnlock(); });
    m_forgot = new QPushButton(QStringLiteral("Forgot PIN?"), card);
    m_forgot->setObjectName(QStringLiteral("pin-forgot-button"));
    m_forgot->setProperty("textButton", true);
    m_forgot->setCursor(Qt::PointingHandCursor);
    column->addWidget(m_forgot, 0, Qt::AlignHCenter);
    connect(m_forgot, &QPushButton::clicked, this, [this] { m_controller->forgotPin(); });
    connect(m_startOver, &QPushButton::clicked, this, [this] { m_controller->startOver(); });

    applyStyle();
    m_controller->setWindow(this);
    // Set before start(), so that a callback queued from there already finds its way to the paint
    // event.
    m_controller->setFrameScheduler([this](std::function<void()> callback) { scheduleAfterFrame(std::move(callback)); });
    connect(m_controller, &PinEntryController::changed, this, &PinEntryScreen::refresh);
    refresh();
    m_controller->start();
}

PinEntryScreen::~PinEntryScreen() = default;

void PinEntryScreen::setOptions(PinEntryOptions options)
{
    m_controller->update(std::move(options));
}

// Queues the callback for the paintEvent() that update() asks for. A hidden widget gets no paint
// event, so the queue then waits until the screen is shown.
void PinEntryScreen::scheduleAfterFrame(std::function<void()> callback)
{
    m_afterFrame.push_back(std::move(callback));
    update();
}

void PinEntryScreen::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    if (m_afterFrame.empty())
        return;
    // The frame being drawn now is on screen once this turn of the loop ends.
    auto callbacks = std::move(m_afterFrame);
    // A moved-from vector has unspecified content, so it is emptied explicitly. A callback that
    // schedules another one then adds to a fresh queue and waits for the next paint instead of
    // running in the loop below.
    m_afterFrame.clear();
    // The screen is the timer's context, so callbacks still pending when it is destroyed are
    // dropped.
    QTimer::singleShot(0, this, [callbacks = std::move(callbacks)] {
        for (const auto &callback : callbacks)
            callback();
    });
}

void PinEntryScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitHeight();
}

// The badge, the keys and the gaps between the parts shrink together (to
// three quarters at most) so that the whole card, "Forgot PIN?" included,
// fits a short window; only a shorter one scrolls.
void PinEntryScreen::fitHeight()
{
    // Natural heights of what can shrink: 80 + 4 * 72 + 3 * 14 = 410, plus the gaps 20 + 24 + 12 +
    // 12 + 16 = 84, which makes 494.
    const int scalable = kBadge + 4 * kKey + 3 * kKeyGap
        + std::accumulate(m_gaps.cbegin(), m_gaps.cend(), 0, [](int sum, const auto &gap) { return sum + gap.second; });
    const int natural = m_scroll->widget()->sizeHint().height();
    // The size hint already contains the current scale, so the scalable part is taken off at
    // m_scale, leaving the height that does not shrink. With a hint of 700 at scale 1, fixed is
    // 206.
    const int fixed = natural - int(std::lround(scalable * m_scale));
    // In a 600 pixel window that gives (600 - 206) / 494, about 0.80, and keys of 57 pixels. At
    // 500 pixels the ratio would be about 0.60 and is held at 0.75, so the page scrolls.
    const double scale = std::clamp(double(height() - fixed) / scalable, 0.75, 1.0);
    // One pixel of height moves the scale by about 0.002, so a change of one or two pixels is
    // skipped and a slow drag does not restyle the screen at each step.
    if (std::abs(scale - m_scale) < 0.005)
        return;
    m_scale = scale;
    m_keySize = int(std::lround(kKey * scale));
    m_badge->setDiameter(int(std::lround(kBadge * scale)));
    for (QPushButton *key : m_keypad->findChildren<QPushButton *>()) {
        key->setFixedSize(m_keySize, m_keySize);
        FocusRing::setRadius(key, m_keySize / 2.0);
    }
    m_grid->setVerticalSpacing(int(std::lround(kKeyGap * scale)));
    for (const auto &[gap, base] : std::as_const(m_gaps))
        gap->changeSize(0, int(std::lround(base * scale)), QSizePolicy::Minimum, QSizePolicy::Fixed);
    // changeSize() does not tell the layout, which would go on using its cached sizes.
    m_column->invalidate();
    // The keys' corner radius is written in the style sheet, so the sheet must be rebuilt from the
    // new m_keySize.
    applyStyle();
}

// Digits and a plain Backspace become the same controller calls as the on-screen keys. A focused
// button leaves digit keys unhandled, so they travel up the parents and arrive here too.
void PinEntryScreen::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    // Digits from the numeric pad carry KeypadModifier, which would fail the comparison with
    // NoModifier. Ctrl, Alt or Shift combinations still fail it and go to the base class.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::NoModifier && key >= Qt::Key_0 && key <= Qt::Key_9) {
        m_controller->keyTap(key - Qt::Key_0);
        return;
    }
    if (modifiers == Qt::NoModifier && key == Qt::Key_Backspace) {
        m_controller->backspace();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PinEntryScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    takeKeyboard();
}

// The keyboard types the PIN whenever no control has the focus (at the start,
// or after the focused key went with the keypad while a check ran); a
// control that has it, here or in a dialog over the screen, keeps it.
void PinEntryScreen::takeKeyboard()
{
    if (!isVisible())
        return;
    QWidget *focused = QApplication::focusWidget();
    // Focus on a widget that contains the screen counts as free, since keys sent there would not
    // come down to the keypad. If the screen itself has the focus, nothing happens.
    if (!focused || focused->isAncestorOf(this))
        setFocus(Qt::ActiveWindowFocusReason);
}

void PinEntryScreen::applyStyle()
{
    const LockPalette p = LockPalette::of(this);
    QColor keyGround = p.surfaceAlt;
    QColor keyHover = p.accent;
    keyHover.setAlphaF(0.18f);
    QColor pressed = p.accent;
    pressed.setAlphaF(0.32f);
    // The first arg() takes nine strings and fills %1 to %9 in one pass. The two single calls then
    // each fill the lowest number left, so the border colour for %10 must come before the radius
    // for %11. A 57 pixel key gets the radius 28, rounded down so that it stays within half the
    // side.
    setStyleSheet(QStringLiteral(
                      "#PinEntryScreen, #pin-page { background: %1; }"
                      "QScrollArea { background: %1; border: none; }"
                      "#pin-title { color: %2; font-size: 24px; font-weight: 600; }"
                      "#pin-subtitle { color: %3; font-size: 14px; }"
                      "#pin-error { color: %4; font-size: 13px; }"
                      "QPushButton[pinKey=\"true\"] { background: %5; color: %2; border: 1px solid %6; border-radius: %11px;"
                      " font-size: 24px; font-weight: 500; outline: none; }"
                      "QPushButton[pinKey=\"true\"]:hover { background: %7; }"
                      "QPushButton[pinKey=\"true\"]:pressed { background: %8; }"
                      "QPushButton[textButton=\"true\"] { background: transparent; color: %9; border: none; padding: 8px 12px;"
                      " font-size: 14px; font-weight: 500; outline: none; }"
                      "QPushButton[textButton=\"true\"]:disabled { color: %10; }")
                      .arg(LockPalette::css(p.background), LockPalette::css(p.text), LockPalette::css(p.textSoft),
                           LockPalette::css(p.danger), LockPalette::css(keyGround), LockPalette::css(p.border),
                           LockPalette::css(keyHover), LockPalette::css(pressed), LockPalette::css(p.accent))
                      .arg(LockPalette::css(p.border))
                      .arg(m_keySize / 2));
    // Icons are drawn in a given colour and do not follow the style sheet, so they are made again
    // here.
    if (auto *back = findChild<QPushButton *>(QStringLiteral("pin-key-backspace")))
        back->setIcon(LockIcons::icon(QStringLiteral("backspace"), p.text, 26));
    m_biometric->setIcon(LockIcons::icon(QStringLiteral("fingerprint"), p.accent, 18));
}

void PinEntryScreen::refresh()
{
    const PinEntryController &c = *m_controller;
    m_title->setText(c.title());
    m_subtitle->setText(c.subtitle());
    m_dots->set(c.currentCount(), c.pinLength(), c.accessibleValue());
    m_error->setText(c.error());
    m_error->setVisible(!c.error().isEmpty());
    m_startOver->setVisible(c.showsStartOver());
    m_startOver->setEnabled(c.startOverEnabled());
    m_progress->setVisible(c.busy());
    m_keypad->setVisible(c.showsKeypad());
    m_biometric->setVisible(c.showsBiometricButton());
    m_forgot->setVisible(c.showsForgotPin());
    // Last, because hiding the keypad or a button above can leave no control with the focus.
    takeKeyboard();
}
