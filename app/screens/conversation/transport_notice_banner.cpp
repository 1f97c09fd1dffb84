/*
 * Decides the visibility of one fixed line of text from two inputs: the flag last given to
 * setDirect() and the answer of a check function. Both setDirect() and refresh() end in the same
 * decision, and the answer is not kept between calls, so a change in configuration shows only once
 * one of them runs again.
 */
#include "screens/conversation/transport_notice_banner.h"

#include "core/oskel/desktop_oskel_helper_bridge.h"

#include <QLabel>
#include <QVBoxLayout>

QString TransportNoticeBanner::noticeText()
{
    return QStringLiteral("Direct Oskel messaging is not available on this desktop build yet. "
                          "Android and iPhone can exchange direct messages today.");
}

// The helper is captured by reference, so it must outlive the banner.
TransportNoticeBanner::TransportNoticeBanner(DesktopOskelHelperBridge &helper, QWidget *parent)
    : TransportNoticeBanner(ConfiguredCheck([&helper] { return helper.isConfiguredSync(); }), parent)
{
}

TransportNoticeBanner::TransportNoticeBanner(ConfiguredCheck isConfigured, QWidget *parent)
    : QWidget(parent), m_isConfigured(std::move(isConfigured)), m_label(new QLabel(noticeText(), this))
{
    setObjectName(QStringLiteral("thread-transport-notice"));
    setAutoFillBackground(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_label->setObjectName(QStringLiteral("thread-transport-notice-text"));
    m_label->setTextFormat(Qt::PlainText);
    m_label->setWordWrap(true);
    QFont font = m_label->font();
    font.setPixelSize(13);
    m_label->setFont(font);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 10, 16, 10);
    column->addWidget(m_label);
    setAccessibleName(noticeText());
    // Stays hidden until the first setDirect() or refresh() decides.
    hide();
}

void TransportNoticeBanner::setDirect(bool direct)
{
    m_direct = direct;
    refresh();
}

void TransportNoticeBanner::refresh()
{
    // An empty check function counts as not configured, so a direct chat then shows the notice.
    setVisible(m_direct && !(m_isConfigured && m_isConfigured()));
}

void TransportNoticeBanner::setColors(const QColor &fill, const QColor &text)
{
    QPalette colors = palette();
    colors.setColor(QPalette::Window, fill);
    colors.setColor(QPalette::WindowText, text);
    setPalette(colors);
    m_label->setPalette(colors);
}
