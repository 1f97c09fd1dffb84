#pragma once

#include <QWidget>
#include <functional>

// What an unlocked application shows until the user has chosen a display
// name: a shield, the welcome text, "Set up your profile" and
// "Help & support".
class HomeWelcomePage : public QWidget
{
    Q_OBJECT

public:
    HomeWelcomePage(std::function<void()> onSetUpProfile, std::function<void()> onHelp, QWidget *parent = nullptr);
};
