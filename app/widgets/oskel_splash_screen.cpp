/*
 * Draws the start-up screen: a brand mark on black, a delayed status pill and, when an error
 * message is set, a card with optional actions. Inputs arrive through the constructor or
 * setInputs() and are stored, then apply() turns them into texts, visibility and geometry.
 * revealStatus() waits once from construction and then lets apply() show the pill, unless an error
 * hides it. The start-over action goes through confirmStartOver(), which runs it only after its
 * message box is accepted. The children of the splash have no layout, so layoutPill() and
 * layoutErrorArea() place them on each apply() and each resize.
 */
#include "widgets/oskel_splash_screen.h"

#include "core/async/async.h"
#include "widgets/kit/motion.h"
#include "widgets/kit/oskel_brand_mark.h"

#include <QAccessible>
#include <QApplication>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int kMaxContentWidth = 420;

bool animationsDisabled()
{
    return Motion::animationsDisabled();
}

// The name is set before the alert is sent, so assistive technology that reacts to the event finds
// the new text on the widget.
void announce(QWidget *widget, const QString &text)
{
    widget->setAccessibleName(text);
    QAccessibleEvent event(widget, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

} // namespace

// The status pill: a 13 px progress ring (a static 4 px dot without
// animations) and the status text in 12-point type.
class OskelSplashScreen::StatusPill : public QWidget
{
public:
    explicit StatusPill(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("statusPill"));
        m_spin.setInterval(40);
        connect(&m_spin, &QTimer::timeout, this, [this] {
            // A step of 12 degrees every 40 ms gives 30 steps, or 1.2 seconds, for a full turn.
            m_angle = (m_angle + 12) % 360;
            update();
        });
        QFont f = font();
        f.setPointSizeF(12);
        setFont(f);
    }

    void setText(const QString &text)
    {
        m_text = text;
        updateGeometry();
        update();
    }
    QString text() const { return m_text; }
    bool staticDot() const { return animationsDisabled(); }

    // Adds up the 13 px indicator, a 10 px gap, the text with 2 px to spare and 16 px of padding
    // at either side. Text 100 px wide gives 13 + 10 + 100 + 2 + 32 = 157. paintEvent() subtracts
    // the same numbers, so both must change together.
    QSize sizeHint() const override
    {
        const QFontMetrics metrics(font());
        return QSize(13 + 10 + metrics.horizontalAdvance(m_text) + 2 + 32, std::max(13, metrics.height()) + 16);
    }

protected:
    // The timer runs only while the pill is shown, so a hidden pill causes no repaints.
    void showEvent(QShowEvent *) override
    {
        if (!staticDot())
            m_spin.start();
    }
    void hideEvent(QHideEvent *) override { m_spin.stop(); }

    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Half a pixel inwards puts the 1 px outline on pixel centres and keeps it inside the
        // widget.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QColor(255, 255, 255, 40));
        painter.setBrush(QColor(0x1c, 0x1f, 0x26, 230));
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);

        const QFontMetrics metrics(font());
        // At the width from sizeHint() the text fits exactly; in a narrower pill this is the space
        // left, and the text is elided to it below. For a 157 px pill and 100 px of text, the
        // content is 125 px wide and starts at 16.
        const int textWidth = std::min(metrics.horizontalAdvance(m_text) + 2, width() - 13 - 10 - 32);
        const int contentWidth = 13 + 10 + textWidth;
        const int left = (width() - contentWidth) / 2;
        const QRectF indicator(left, (height() - 13) / 2.0, 13, 13);
        if (staticDot()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0xe8, 0xea, 0xee));
            painter.drawEllipse(indicator.center(), 2.0, 2.0);
        } else {
            QPen pen(QColor(0xe8, 0xea, 0xee));
            pen.setWidthF(2);
            pen.setCapStyle(Qt::RoundCap);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            // QPainter counts angles in sixteenths of a degree, counter-clockwise, so the negated
            // start angle turns the three-quarter ring clockwise. The 1 px inset keeps the 2 px
            // pen inside the indicator square.
            painter.drawArc(indicator.adjusted(1, 1, -1, -1), -m_angle * 16, 270 * 16);
        }
        painter.setPen(QColor(0xe8, 0xea, 0xee));
        const QString shown = metrics.elidedText(m_text, Qt::ElideRight, textWidth);
        painter.drawText(QRectF(left + 13 + 10, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
    }

private:
    QString m_text;
    QTimer m_spin;
    int m_angle = 0;
};

// Sibling widgets stack in the order they are created, so the brand mark lies below the pill and
// the error area. The card's widgets start without a parent and get one when they are added to a
// layout.
OskelSplashScreen::OskelSplashScreen(QString statusText, std::optional<QString> errorMessage,
                                     std::function<void()> onRetry, QWidget *parent)
    : QWidget(parent)
    , m_brand(new OskelBrandMark(this))
    , m_pill(new StatusPill(this))
    , m_errorArea(new QScrollArea(this))
    , m_errorCard(new QFrame)
    , m_errorTitle(new QLabel(QStringLiteral("Oskel startup hit a snag")))
    , m_errorText(new QLabel)
    , m_retryButton(new QPushButton(QStringLiteral("Retry startup")))
    , m_startOverButton(new QPushButton(QString::fromLatin1(kStartOverText)))
{
    setObjectName(QStringLiteral("OskelSplashScreen"));
    // Tells Qt not to clear the background first, which holds only while paintEvent() fills the
    // whole rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The brand mark owns the effect once it is set; the pointer is kept so that layoutPill() can
    // change the opacity.
    m_brandOpacity = new QGraphicsOpacityEffect(m_brand);
    m_brand->setGraphicsEffect(m_brandOpacity);

    m_errorCard->setObjectName(QStringLiteral("errorCard"));
    m_errorCard->setMaximumWidth(kMaxContentWidth);
    // The card is selected by object name because QLabel is a QFrame too: a plain QFrame rule
    // would also reach the labels.
    m_errorCard->setStyleSheet(QStringLiteral(
        "QFrame#errorCard { background: #1c1f26; border: 1px solid #3a2a2e; border-radius: 14px; }"
        "QLabel { color: #e8eaee; background: transparent; border: none; }"
        "QPushButton { color: #ffffff; background: #3d8bfd; border: none; border-radius: 8px; padding: 8px 16px; }"
        "QPushButton#startOverButton { color: #e8eaee; background: transparent; border: 1px solid #5a4a4e; }"));
    QFont titleFont = m_errorTitle->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleFont.setWeight(QFont::DemiBold);
    m_errorTitle->setFont(titleFont);
    m_errorTitle->setAlignment(Qt::AlignHCenter);
    m_errorTitle->setWordWrap(true);
    m_errorText->setAlignment(Qt::AlignHCenter);
    m_errorText->setWordWrap(true);
    m_errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_retryButton->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    // The handler reads m_onRetry at the time of the click, so this one connection serves whatever
    // setInputs() stored last.
    connect(m_retryButton, &QPushButton::clicked, this, [this] {
        // The action may give the splash new inputs; run a copy.
        const auto retry = m_onRetry;
        if (retry)
            retry();
    });

    m_startOverButton->setObjectName(QStringLiteral("startOverButton"));
    connect(m_startOverButton, &QPushButton::clicked, this, &OskelSplashScreen::confirmStartOver);

    auto *cardLayout = new QVBoxLayout(m_errorCard);
    cardLayout->setContentsMargins(24, 24, 24, 24);
    cardLayout->setSpacing(12);
    cardLayout->addWidget(m_errorTitle);
    cardLayout->addWidget(m_errorText);
    cardLayout->addWidget(m_retryButton, 0, Qt::AlignHCenter);
    cardLayout->addWidget(m_startOverButton, 0, Qt::AlignHCenter);

    // The card stays centred while it fits and scrolls when the window is too
    // low to hold it.
    auto *areaContent = new QWidget;
    areaContent->setAttribute(Qt::WA_TranslucentBackground);
    auto *areaLayout = new QVBoxLayout(areaContent);
    areaLayout->setContentsMargins(24, 24, 24, 24);
    areaLayout->addStretch(1);
    areaLayout->addWidget(m_errorCard, 0, Qt::AlignHCenter);
    // The width comes from layoutErrorArea(), while the height may not drop below what the content
    // needs; that is what makes the area scroll instead of squeezing the card.
    m_errorCard->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);
    areaLayout->addStretch(1);
    m_errorArea->setWidget(areaContent);
    // Lets the content grow to the viewport's height; without it the two stretches would have no
    // spare space to centre the card in.
    m_errorArea->setWidgetResizable(true);
    m_errorArea->setFrameShape(QFrame::NoFrame);
    // Keeps the area see-through, so the black background and the dimmed brand mark show around
    // the card.
    m_errorArea->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    m_errorArea->viewport()->setAutoFillBackground(false);
    m_errorArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    setInputs(std::move(statusText), std::move(errorMessage), std::move(onRetry));
    // The task is not awaited: it runs up to its delay and returns here, then finishes from the
    // event loop.
    revealStatus(this);
}

// Takes a QPointer because the splash may be destroyed during the delay; the pointer is then null
// and nothing is touched.
QCoro::Task<void> OskelSplashScreen::revealStatus(QPointer<OskelSplashScreen> splash)
{
    co_await Async::delay(kStatusDelayMillis);
    if (!splash)
        co_return;
    splash->m_statusVisible = true;
    splash->apply();
}

// Replaces all four inputs, so leaving out `onStartOver` withdraws the offer. An open confirmation
// is then rejected, which runs its finished handler with m_onStartOver already empty. If a new
// action is given instead, the box stays open and confirming it runs the new action.
void OskelSplashScreen::setInputs(QString statusText, std::optional<QString> errorMessage, std::function<void()> onRetry,
                                  std::function<void()> onStartOver)
{
    m_statusText = std::move(statusText);
    m_errorMessage = std::move(errorMessage);
    m_onRetry = std::move(onRetry);
    m_onStartOver = std::move(onStartOver);
    // A confirmation asked for under the previous inputs no longer applies.
    if (m_confirmation && !m_onStartOver)
        m_confirmation->reject();
    apply();
}

void OskelSplashScreen::confirmStartOver()
{
    // A second box is not opened while one is still up.
    if (!m_onStartOver || m_confirmation)
        return;
    auto *box = new QMessageBox(QMessageBox::Warning, QString::fromLatin1(kConfirmTitle),
                                QString::fromLatin1(kConfirmText), QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("startOverConfirmation"));
    // The box deletes itself on closing; m_confirmation is a QPointer and does not own it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *confirm = box->addButton(QString::fromLatin1(kConfirmButtonText), QMessageBox::AcceptRole);
    confirm->setObjectName(QStringLiteral("confirmStartOver"));
    QPushButton *cancel = box->addButton(QMessageBox::Cancel);
    // Cancel is both the default and the escape button, so neither Return nor Escape starts over
    // by accident.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    connect(box, &QMessageBox::finished, this, [this, box, confirm] {
        if (m_confirmation != box)
            return;
        // Cleared before the action runs, so that a setInputs() call made by the action does not
        // reject the box that is just finishing.
        m_confirmation.clear();
        // Compares the button itself, since an added custom button has no StandardButton value to
        // test for. Closing the box in some other way counts as a refusal.
        const bool confirmed = box->clickedButton() == confirm;
        // The action may give the splash new inputs; run a copy.
        const auto startOver = m_onStartOver;
        if (confirmed && startOver)
            startOver();
    });
    m_confirmation = box;
    // Returns at once; the answer arrives in the finished handler above.
    box->open();
}

// Brings the widgets in line with the stored inputs. An error takes precedence over the pill,
// whether or not the delay has passed.
void OskelSplashScreen::apply()
{
    const bool error = m_errorMessage.has_value();
    const bool pill = !error && m_statusVisible;
    // Both old states are read before visibility changes below. isVisibleTo() ignores whether the
    // splash itself is on screen yet, so this also works during construction.
    const bool pillWasShown = m_pill->isVisibleTo(this);
    const bool cardWasShown = m_errorArea->isVisibleTo(this);

    m_pill->setText(m_statusText);
    m_pill->setVisible(pill);
    if (pill && !pillWasShown)
        announce(m_pill, m_statusText);

    m_errorText->setText(m_errorMessage.value_or(QString()));
    m_retryButton->setVisible(bool(m_onRetry));
    m_startOverButton->setVisible(bool(m_onStartOver));
    m_errorArea->setVisible(error);
    if (error && (!cardWasShown || m_errorCard->accessibleName() != *m_errorMessage))
        announce(m_errorCard, QStringLiteral("Oskel startup hit a snag. ") + *m_errorMessage);

    // Must follow the visibility changes, because layoutPill() gives the brand mark the full
    // height when the pill is hidden.
    layoutPill();
    layoutErrorArea();
    update();
}

// The 48 px are the area's left and right margins: a 360 px window gives a 312 px card, and a
// window of 468 px or more the full 420 px.
void OskelSplashScreen::layoutErrorArea()
{
    // The card takes the full 420 px where the window allows it, less the
    // area's 24 px margins otherwise, and grows downwards with its text.
    m_errorCard->setFixedWidth(std::max(0, std::min(kMaxContentWidth, width() - 48)));
    m_errorArea->setGeometry(rect());
}

void OskelSplashScreen::layoutPill()
{
    // Leaves 20 px free at either side, and never goes negative in a tiny window.
    const int available = std::max(0, width() - 40);
    const int pillWidth = std::min({kMaxContentWidth, available, m_pill->sizeHint().width()});
    const int pillHeight = m_pill->sizeHint().height();
    m_pill->setGeometry((width() - pillWidth) / 2, height() - 12 - pillHeight, pillWidth, pillHeight);
    // The brand mark fills what the pill leaves, dimmed behind an error.
    QRect area = rect();
    // In a splash 600 px high, a 32 px pill starts at 556 and the brand mark's last row is 548.
    if (m_pill->isVisibleTo(this))
        area.setBottom(m_pill->geometry().top() - 8);
    m_brand->setGeometry(area);
    m_brandOpacity->setOpacity(m_errorMessage ? 0.12 : 1.0);
}

void OskelSplashScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutPill();
    layoutErrorArea();
}

void OskelSplashScreen::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    // Ends painting before the signal, so that slots do not run while a painter is still active on
    // this widget.
    painter.end();
    Q_EMIT painted();
}

bool OskelSplashScreen::statusPillShown() const
{
    return m_pill->isVisibleTo(this);
}

bool OskelSplashScreen::errorCardShown() const
{
    return m_errorArea->isVisibleTo(this);
}

// The button's own flag follows m_onRetry even without an error, so the card has to be checked as
// well.
bool OskelSplashScreen::retryButtonShown() const
{
    return errorCardShown() && m_retryButton->isVisibleTo(m_errorCard);
}

bool OskelSplashScreen::startOverButtonShown() const
{
    return errorCardShown() && m_startOverButton->isVisibleTo(m_errorCard);
}

bool OskelSplashScreen::staticDotShown() const
{
    return statusPillShown() && m_pill->staticDot();
}

QString OskelSplashScreen::errorTitleText() const
{
    return errorCardShown() ? m_errorTitle->text() : QString();
}

QString OskelSplashScreen::errorMessageText() const
{
    return errorCardShown() ? m_errorText->text() : QString();
}
