#pragma once

#include "core/ui/oskel_theme_palette.h"
#include "main/screen_factory.h"

#include <QPointer>
#include <QWidget>

class IdentityStore;
class OskelThemeStore;
class StandInCalls;
class QAbstractButton;
class QLabel;

// What the drawer works with: the identity of its header, the theme it
// names, the calls the wipe stand-in records, and the factory of the
// screens it opens.
struct OskelDrawerServices
{
    IdentityStore &identity;
    OskelThemeStore &theme;
    StandInCalls &calls;
    ScreenFactory screens;
};

// The application's navigation drawer: a panel from the leading edge over a
// scrim, laid over `host`. Every destination is presented after the drawer
// has closed, on the host (which outlives the drawer).
class OskelDrawer : public QWidget
{
    Q_OBJECT

public:
    // `currentRoute` is the name of the route that holds the drawer.
    OskelDrawer(OskelDrawerServices services, QWidget *host, QString currentRoute);

    // Lays a new drawer over `host` and shows it.
    static OskelDrawer *open(OskelDrawerServices services, QWidget *host, QString currentRoute);

    static int panelWidth(int windowWidth);
    static bool isSelected(const QString &currentRoute, const QString &routeName);
    static QString versionText();

    QWidget *panel() const { return m_panel; }
    QAbstractButton *item(const QString &title) const;
    bool itemSelected(const QString &title) const;
    void close();

signals:
    void closed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void relayout();
    void openScreen(RootRoutes::Screen screen, const QString &routeName, int maxWidth);
    void openPrimaryRoute();
    void wipe();

    const OskelDrawerServices m_services;
    QPointer<QWidget> m_host;
    QString m_currentRoute;
    OskelThemeColors m_colors;
    QWidget *m_panel;
    bool m_closing = false;
};
