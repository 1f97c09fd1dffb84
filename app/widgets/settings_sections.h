#pragma once

#include "core/ui/oskel_theme_palette.h"

#include <QMargins>
#include <QWidget>
#include <functional>
#include <optional>

class ClockAnimation;
class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

// The settings kit: the blocks every settings-like view is built from. They
// keep no state of their own beyond what they show; colours come from the
// theme in force (settingsTheme) whenever they are shown or painted.

// The colours for `view`: the theme's colours when the theme in force carries
// them, else the active palette's.
OskelThemeColors settingsTheme(const QWidget *view);

// A font of `pixels` logical pixels and `weight`.
QFont settingsFont(const QWidget *view, double pixels, int weight = 400);
// A rounded action button of a settings card: filled in the accent colour,
// or outlined; `key` is its view key, `icon` an optional symbol.
QPushButton *settingsActionButton(const QString &label, const QString &icon, const QString &key, bool filled, QWidget *view);

class SettingsPageBody;

// A settings screen's frame: a title bar with a close button on a window at
// least 680 wide (the screen is then shown in an overlay card), else a page
// with a top bar and a back arrow. Chosen again whenever the window resizes.
class SettingsScreenScaffold : public QWidget
{
    Q_OBJECT

public:
    SettingsScreenScaffold(QString title, SettingsPageBody *body, QWidget *parent = nullptr);

    bool isOverlayForm() const { return m_overlayForm; }
    SettingsPageBody *body() const { return m_body; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void applyForm();

    QString m_title;
    SettingsPageBody *m_body;
    QWidget *m_bar;
    QLabel *m_titleLabel;
    QToolButton *m_close;
    QToolButton *m_back;
    bool m_overlayForm = false;
    bool m_watchedNavigator = false;
};

// The scrolling column of a settings screen, at most `maxWidth` wide and
// centred; framed in a rounded panel when the window shows pages (no overlay
// cards) and the offered width is at least `maxWidth` + 140.
class SettingsPageBody : public QWidget
{
    Q_OBJECT

public:
    static QMargins defaultPadding() { return QMargins(14, 10, 14, 16); }

    SettingsPageBody(QList<QWidget *> children, int maxWidth = 560, QMargins padding = defaultPadding(),
                     QWidget *parent = nullptr);

    bool isFramed() const { return m_framed; }
    int sideInset() const { return m_sideInset; }
    // The panel (framed) or the list (unframed), in the body's coordinates.
    QRect contentRect() const { return m_contentRect; }
    int maxWidth() const { return m_maxWidth; }
    QScrollArea *scrollArea() const { return m_scroll; }
    // Lays the children out again after their heights changed.
    void refreshLayout() { relayout(); }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    void relayout();

    int m_maxWidth;
    QMargins m_padding;
    QScrollArea *m_scroll;
    QWidget *m_column;
    QVBoxLayout *m_layout;
    bool m_framed = false;
    int m_sideInset = 0;
    QRect m_contentRect;
};

// Private to the kit: the entrance of cards and hero cards. When first shown,
// the inner view fades in and rises 10 px into place over 240 ms (at once
// without animations).
class SettingsShell : public QWidget
{
    Q_OBJECT

public:
    explicit SettingsShell(QWidget *parent = nullptr);
    double entranceProgress() const { return m_progress; }
    // Where the inner view sits now (its offset is the rise still to go).
    QRect innerGeometry() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    QWidget *inner() const { return m_inner; }
    void setInner(QWidget *inner);
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void applyProgress(double p);

    QWidget *m_inner = nullptr;
    ClockAnimation *m_entrance;
    bool m_entered = false;
    double m_progress = 0;
};

// A rounded card holding tiles and dividers.
class SettingsCard : public SettingsShell
{
    Q_OBJECT

public:
    explicit SettingsCard(QList<QWidget *> children, QWidget *parent = nullptr);
};

// One row: icon badge, title and subtitle, and a trailing view or a chevron.
// Reacts to a tap (click, Enter or Space) only with `onTap`.
class SettingsTile : public QWidget
{
    Q_OBJECT

public:
    struct Descriptor
    {
        QString icon;
        QString title;
        QString subtitle;
        std::function<void()> onTap;
        QWidget *trailing = nullptr;
        std::optional<QColor> iconColor;
        std::optional<QColor> iconBackgroundColor;
        std::optional<QColor> iconBorderColor;
        QString key;
    };

    explicit SettingsTile(Descriptor descriptor, QWidget *parent = nullptr);
    SettingsTile(QString icon, QString title, QString subtitle, std::function<void()> onTap = {}, QWidget *trailing = nullptr,
                 QString key = QString(), QWidget *parent = nullptr);
    bool isTappable() const { return bool(m_descriptor.onTap); }
    // A new subtitle (none when empty).
    void setSubtitle(const QString &subtitle);
    bool showsChevron() const { return m_descriptor.trailing == nullptr; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void applyColors();

    Descriptor m_descriptor;
    QLabel *m_title;
    QLabel *m_subtitle;
    bool m_hover = false;
};

// A small stadium-shaped chip: icon and label in white on a dark fill, in
// #14091D on a light one.
class SettingsPill : public QWidget
{
    Q_OBJECT

public:
    SettingsPill(QString label, QString icon, QColor color, QWidget *parent = nullptr);

    QString label() const { return m_label; }
    QColor foregroundColor() const;
    // Light when (L + 0.05)² > 0.15, L the colour's relative luminance.
    static bool isLight(const QColor &color);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_label;
    QString m_icon;
    QColor m_color;
};

// The header panel at the top of a page: title, subtitle and a wrapping,
// centred row of small views (pills).
class SettingsHeroCard : public SettingsShell
{
    Q_OBJECT

public:
    SettingsHeroCard(QString title, QString subtitle, QList<QWidget *> pills = {}, QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *event) override;

private:
    QLabel *m_title;
    QLabel *m_subtitle;
};

// A section title above a card, unchanged in case, in `color` or the header colour.
class SettingsSectionLabel : public QWidget
{
    Q_OBJECT

public:
    explicit SettingsSectionLabel(QString text, std::optional<QColor> color = std::nullopt, QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *event) override;

private:
    QLabel *m_label;
    std::optional<QColor> m_color;
};

// A 1-pixel line inset 18 px from both ends.
class SettingsDivider : public QWidget
{
    Q_OBJECT

public:
    explicit SettingsDivider(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The product name, "End-to-End Encrypted" with a lock, and the maker's name.
class SettingsFooter : public QWidget
{
    Q_OBJECT

public:
    SettingsFooter(QString productName = QStringLiteral("The Oskel"), QString makerName = QStringLiteral("The Ardentor's Marsk"),
                   QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *event) override;

private:
    QLabel *m_product;
    QWidget *m_lock;
    QLabel *m_encrypted;
    QLabel *m_maker;
};

// What a list shows when it is empty: badge, title and message.
class SettingsEmptyState : public QWidget
{
    Q_OBJECT

public:
    SettingsEmptyState(QString icon, QString title, QString message, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QString m_icon;
    QLabel *m_title;
    QLabel *m_message;
};
