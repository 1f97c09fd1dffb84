#pragma once

#include "screens/lock/pin_entry_controller.h"

#include <QWidget>
#include <functional>
#include <vector>

class DeviceAuthentication;
class QGridLayout;
class QLabel;
class QSpacerItem;
class QVBoxLayout;
class QPushButton;
class QScrollArea;
class SecurityStore;
class ShieldBadge;
class ProgressRing;
class PinDots;

// The full-window screen that stands for the application while it is
// locked: a keypad to type the PIN (or to create one, in set-up mode), and
// in unlock mode biometric unlock and "Forgot PIN?". Only the home screen
// builds it. Its logic is PinEntryController's.
class PinEntryScreen : public QWidget
{
    Q_OBJECT

public:
    // The natural sizes of the badge, the keys and the rows' gap.
    static constexpr int kBadge = 80;
    static constexpr int kKey = 72;
    static constexpr int kKeyGap = 14;

    PinEntryScreen(SecurityStore &security, DeviceAuthentication &authentication, PinEntryOptions options,
                   QWidget *parent = nullptr);
    ~PinEntryScreen() override;

    PinEntryController *controller() const { return m_controller; }
    // A rebuild with new parameters.
    void setOptions(PinEntryOptions options);

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void takeKeyboard();
    void fitHeight();
    void applyStyle();
    void scheduleAfterFrame(std::function<void()> callback);

    PinEntryController *m_controller;
    QScrollArea *m_scroll;
    ShieldBadge *m_badge;
    QLabel *m_title;
    QLabel *m_subtitle;
    PinDots *m_dots;
    QLabel *m_error;
    QPushButton *m_startOver;
    ProgressRing *m_progress;
    QWidget *m_keypad;
    QPushButton *m_biometric;
    QPushButton *m_forgot;
    std::vector<std::function<void()>> m_afterFrame;
    QVBoxLayout *m_column = nullptr;
    QGridLayout *m_grid = nullptr;
    QList<QPair<QSpacerItem *, int>> m_gaps;
    double m_scale = 1.0;
    int m_keySize = kKey;
};
