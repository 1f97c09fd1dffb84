/*
 * Puts a back bar above a camera scanner and closes with the first usable text. Both ways out pop
 * the page through its frame: the back button without a value, handleDetect() with the text as the
 * result for whoever opened the page.
 */
#include "screens/join_chat/chat_invite_scan_screen.h"

#include "widgets/kit/view_frame.h"
#include "widgets/oskel_icons.h"
#include "widgets/settings_sections.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

ChatInviteScanScreen::ChatInviteScanScreen(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("ChatInviteScanScreen"));
    setAutoFillBackground(true);
    const OskelThemeColors theme = settingsTheme(this);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, theme.background);
    setPalette(pal);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *bar = new QWidget(this);
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 8, 16, 8);
    auto *back = new QToolButton(bar);
    back->setObjectName(QStringLiteral("join-scan-back"));
    back->setToolTip(QStringLiteral("Back"));
    back->setAccessibleName(QStringLiteral("Back"));
    back->setAutoRaise(true);
    back->setCursor(Qt::PointingHandCursor);
    // Drawn at 48 pixels and shown at 22, so the arrow stays sharp on screens with a high pixel
    // density.
    QPixmap arrow(48, 48);
    arrow.fill(Qt::transparent);
    {
        // The block ends the painter before the pixmap is copied into the icon.
        QPainter painter(&arrow);
        OskelIcons::paint(painter, QStringLiteral("arrow_back"), QRectF(6, 6, 36, 36), theme.text);
    }
    back->setIcon(QIcon(arrow));
    back->setIconSize(QSize(22, 22));
    connect(back, &QToolButton::clicked, this, [this] { ViewFrame::maybePop(this); });
    barRow->addWidget(back);
    auto *title = new QLabel(QStringLiteral("Scan Invite"), bar);
    title->setFont(settingsFont(this, 18, 700));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(theme.text.name()));
    barRow->addWidget(title, 1);
    column->addWidget(bar);
    m_scanner = new CameraQrScanner(this);
    m_scanner->setMinimumHeight(320);
    column->addWidget(m_scanner, 1);
    connect(m_scanner, &CameraQrScanner::detected, this, [this](const QrCapture &capture) { handleDetect(capture); });
}

void ChatInviteScanScreen::handleDetect(const QrCapture &capture)
{
    // Only the first text of a capture counts. A capture of "  " and "abc" is passed over and
    // leaves m_handled false, so the next one gets its chance.
    if (m_handled || capture.texts.isEmpty())
        return;
    const QString text = capture.texts.first().trimmed();
    if (text.isEmpty())
        return;
    // Set before the pop: the scanner may report again while the page closes, and a second pop
    // could close the page underneath.
    m_handled = true;
    ViewFrame::maybePop(this, text);
}
