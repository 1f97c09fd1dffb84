#pragma once

#include <QWidget>
#include <functional>

class DesktopOskelHelperBridge;
class QLabel;

// The notice a direct chat shows while this desktop cannot carry direct
// messages (the helper is not configured). It asks again at each refresh();
// otherwise, and in group chats, it takes no space.
class TransportNoticeBanner : public QWidget
{
    Q_OBJECT

public:
    // Whether the helper is configured now.
    using ConfiguredCheck = std::function<bool()>;

    static QString noticeText();

    TransportNoticeBanner(DesktopOskelHelperBridge &helper, QWidget *parent = nullptr);
    TransportNoticeBanner(ConfiguredCheck isConfigured, QWidget *parent = nullptr);

    // Whether the chat is direct; refreshes.
    void setDirect(bool direct);
    bool isDirect() const { return m_direct; }
    // Asks the helper's configuration again.
    void refresh();
    void setColors(const QColor &fill, const QColor &text);

private:
    ConfiguredCheck m_isConfigured;
    bool m_direct = false;
    QLabel *m_label;
};
