/*
 * Builds a static page once in its constructor: a scroll area holds a page, which centres a column
 * of fixed width with the texts and two buttons. The page keeps no state and does not navigate;
 * each button only calls the function it was given.
 */
#include "screens/home/home_welcome_page.h"

#include "screens/lock/lock_palette.h"
#include "screens/lock/lock_widgets.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

HomeWelcomePage::HomeWelcomePage(std::function<void()> onSetUpProfile, std::function<void()> onHelp, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("home-welcome"));
    // A QWidget subclass paints a style sheet background only with this attribute set; without it
    // the rule for #home-welcome would have no effect.
    setAttribute(Qt::WA_StyledBackground);
    const LockPalette p = LockPalette::of(this);
    // One sheet on the root styles the children by object name, so the names set below have to
    // match these selectors. The five colours are filled in by a single arg() call, which replaces
    // every place of a number at once: %4, the accent, colours both the main button and the help
    // text.
    setStyleSheet(QStringLiteral("#home-welcome, #home-welcome-page { background: %1; }"
                                 "QScrollArea { background: %1; border: none; }"
                                 "#home-welcome-title { color: %2; font-size: 26px; font-weight: 600; }"
                                 "#home-welcome-text { color: %3; font-size: 15px; }"
                                 "#home-set-up-profile { background: %4; color: %5; border: 1px solid %4; border-radius: 22px;"
                                 " padding: 11px 22px; font-size: 15px; font-weight: 600; }"
                                 "#home-help { background: transparent; color: %4; border: none; padding: 8px 12px; font-size: 14px; }")
                      .arg(LockPalette::css(p.background), LockPalette::css(p.text), LockPalette::css(p.textSoft),
                           LockPalette::css(p.accent), LockPalette::css(p.buttonText)));

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the page grow to the size of the viewport, which gives the column room to be centred.
    // When the window is too low for the content, the page keeps its minimum height and scrolls.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);

    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("home-welcome-page"));
    auto *pageLayout = new QHBoxLayout(page);
    pageLayout->setContentsMargins(24, 24, 24, 24);
    auto *column = new QWidget(page);
    column->setFixedWidth(460);
    pageLayout->addWidget(column, 0, Qt::AlignCenter);
    // The scroll area takes ownership of the page. QScrollArea needs the page's layout to be in
    // place before this call, so the order should stay.
    scroll->setWidget(page);

    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new ShieldBadge(72, false, column), 0, Qt::AlignHCenter);
    layout->addSpacing(20);
    auto *title = new QLabel(QStringLiteral("Welcome to The Oskel"), column);
    title->setObjectName(QStringLiteral("home-welcome-title"));
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    layout->addWidget(title);
    layout->addSpacing(10);
    auto *text = new QLabel(QStringLiteral("A private space for your conversations. Choose your name to get started."), column);
    text->setObjectName(QStringLiteral("home-welcome-text"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    layout->addWidget(text);
    layout->addSpacing(28);
    auto *setUp = new QPushButton(QStringLiteral("Set up your profile"), column);
    setUp->setObjectName(QStringLiteral("home-set-up-profile"));
    setUp->setIcon(LockIcons::icon(QStringLiteral("person"), p.buttonText, 18));
    setUp->setCursor(Qt::PointingHandCursor);
    layout->addWidget(setUp, 0, Qt::AlignHCenter);
    layout->addSpacing(8);
    auto *help = new QPushButton(QStringLiteral("Help && support"), column); // "&&": one ampersand, no mnemonic
    help->setObjectName(QStringLiteral("home-help"));
    help->setCursor(Qt::PointingHandCursor);
    layout->addWidget(help, 0, Qt::AlignHCenter);
    // Calling an empty std::function throws, so both handlers test theirs first and a click
    // without a callback does nothing. The lambdas hold their own copies, which stay valid after
    // the constructor returns.
    connect(setUp, &QPushButton::clicked, this, [onSetUpProfile] {
        if (onSetUpProfile)
            onSetUpProfile();
    });
    connect(help, &QPushButton::clicked, this, [onHelp] {
        if (onHelp)
            onHelp();
    });
}
