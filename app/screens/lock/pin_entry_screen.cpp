#include "screens/lock/pin_entry_screen.h"

#include "screens/lock/lock_palette.h"
#include "screens/lock/lock_widgets.h"

#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

// The row of dots: one per position, the typed ones filled.
class PinDots : public QWidget
{
public:
    explicit PinDots(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("pin-dots"));
        setAccessibleName(QStringLiteral("PIN entry"));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    void set(int filled, int total)
    {
        m_filled = filled;
        m_total = total;
        updateGeometry();
        update();
    }
    QSize sizeHint() const override { return QSize(m_total * kStep, kDot + 8); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const LockPalette palette = LockPalette::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const int width = m_total * kStep - (kStep - kDot);
        const double left = (this->width() - width) / 2.0;
        const double top = (height() - kDot) / 2.0;
        for (int i = 0; i < m_total; ++i) {
            const QRectF dot(left + i * kStep + 1, top + 1, kDot - 2, kDot - 2);
            if (i < m_filled) {
                painter.setPen(Qt::NoPen);
                painter.setBrush(palette.accent);
            } else {
                painter.setPen(QPen(palette.textSoft, 2));
                painter.setBrush(Qt::NoBrush);
            }
            painter.drawEllipse(dot);
        }
    }

private:
    static constexpr int kDot = 16;
    static constexpr int kStep = 28;
    int m_filled = 0;
    int m_total = 6;
};

namespace {

QPushButton *makeKey(const QString &label, const QString &id, QWidget *parent)
{
    auto *key = new QPushButton(label, parent);
    key->setObjectName(id);
    key->setProperty("pinKey", true);
    key->setFixedSize(72, 72);
    key->setCursor(Qt::PointingHandCursor);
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
    setAttribute(Qt::WA_StyledBackground);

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

    m_badge = new ShieldBadge(80, true, card);
    column->addWidget(m_badge, 0, Qt::AlignHCenter);
    column->addSpacing(20);
    m_title = new QLabel(card);
    m_title->setObjectName(QStringLiteral("pin-title"));
    m_title->setAlignment(Qt::AlignCenter);
    column->addWidget(m_title);
    column->addSpacing(6);
    m_subtitle = new QLabel(card);
    m_subtitle->setObjectName(QStringLiteral("pin-subtitle"));
    m_subtitle->setAlignment(Qt::AlignCenter);
    m_subtitle->setWordWrap(true);
    column->addWidget(m_subtitle);
    column->addSpacing(24);
    m_dots = new PinDots(card);
    column->addWidget(m_dots);
    column->addSpacing(12);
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
    column->addSpacing(12);

    m_progress = new ProgressRing(40, card);
    m_progress->setObjectName(QStringLiteral("pin-progress"));
    column->addWidget(m_progress, 0, Qt::AlignHCenter);

    m_keypad = new QWidget(card);
    m_keypad->setObjectName(QStringLiteral("pin-keypad"));
    auto *grid = new QGridLayout(m_keypad);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(14);
    for (int digit = 1; digit <= 9; ++digit) {
        QPushButton *key = makeKey(QString::number(digit), QStringLiteral("pin-key-%1").arg(digit), m_keypad);
        grid->addWidget(key, (digit - 1) / 3, (digit - 1) % 3);
        connect(key, &QPushButton::clicked, this, [this, digit] { m_controller->keyTap(digit); });
    }
    QPushButton *zero = makeKey(QStringLiteral("0"), QStringLiteral("pin-key-0"), m_keypad);
    grid->addWidget(zero, 3, 1);
    connect(zero, &QPushButton::clicked, this, [this] { m_controller->keyTap(0); });
    QPushButton *back = makeKey(QString(), QStringLiteral("pin-key-backspace"), m_keypad);
    back->setAccessibleName(QStringLiteral("Delete last digit"));
    back->setIconSize(QSize(26, 26));
    grid->addWidget(back, 3, 2);
    connect(back, &QPushButton::clicked, this, [this] { m_controller->backspace(); });
    column->addWidget(m_keypad, 0, Qt::AlignHCenter);
    column->addSpacing(16);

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
    m_afterFrame.clear();
    QTimer::singleShot(0, this, [callbacks = std::move(callbacks)] {
        for (const auto &callback : callbacks)
            callback();
    });
}

void PinEntryScreen::applyStyle()
{
    const LockPalette p = LockPalette::of(this);
    QColor keyGround = p.surfaceAlt;
    QColor keyHover = p.accent;
    keyHover.setAlphaF(0.18f);
    QColor pressed = p.accent;
    pressed.setAlphaF(0.32f);
    setStyleSheet(QStringLiteral(
                      "#PinEntryScreen, #pin-page { background: %1; }"
                      "QScrollArea { background: %1; border: none; }"
                      "#pin-title { color: %2; font-size: 24px; font-weight: 600; }"
                      "#pin-subtitle { color: %3; font-size: 14px; }"
                      "#pin-error { color: %4; font-size: 13px; }"
                      "QPushButton[pinKey=\"true\"] { background: %5; color: %2; border: 1px solid %6; border-radius: 36px;"
                      " font-size: 24px; font-weight: 500; }"
                      "QPushButton[pinKey=\"true\"]:hover { background: %7; }"
                      "QPushButton[pinKey=\"true\"]:pressed { background: %8; }"
                      "QPushButton[textButton=\"true\"] { background: transparent; color: %9; border: none; padding: 8px 12px;"
                      " font-size: 14px; font-weight: 500; }"
                      "QPushButton[textButton=\"true\"]:disabled { color: %10; }")
                      .arg(LockPalette::css(p.background), LockPalette::css(p.text), LockPalette::css(p.textSoft),
                           LockPalette::css(p.danger), LockPalette::css(keyGround), LockPalette::css(p.border),
                           LockPalette::css(keyHover), LockPalette::css(pressed), LockPalette::css(p.accent))
                      .arg(LockPalette::css(p.border)));
    if (auto *back = findChild<QPushButton *>(QStringLiteral("pin-key-backspace")))
        back->setIcon(LockIcons::icon(QStringLiteral("backspace"), p.text, 26));
    m_biometric->setIcon(LockIcons::icon(QStringLiteral("fingerprint"), p.accent, 18));
}

void PinEntryScreen::refresh()
{
    const PinEntryController &c = *m_controller;
    m_title->setText(c.title());
    m_subtitle->setText(c.subtitle());
    m_dots->set(c.currentCount(), c.pinLength());
    m_dots->setAccessibleDescription(c.accessibleValue());
    m_error->setText(c.error());
    m_error->setVisible(!c.error().isEmpty());
    m_startOver->setVisible(c.showsStartOver());
    m_startOver->setEnabled(c.startOverEnabled());
    m_progress->setVisible(c.busy());
    m_keypad->setVisible(c.showsKeypad());
    m_biometric->setVisible(c.showsBiometricButton());
    m_forgot->setVisible(c.showsForgotPin());
}
