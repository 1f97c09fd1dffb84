#pragma once

#include "core/ui/oskel_theme_palette.h"

#include <QPointer>
#include <QWidget>

class AppContext;
class QAbstractButton;
class QLabel;

// The application's navigation drawer: a panel from the leading edge over a
// scrim, laid over `host`. Every destination is presented after the drawer
// has closed, on the host (which outlives the drawer).
class OskelDrawer : public QWidget
{
    Q_OBJECT

public:
    // `currentRoute` is the name of the route that holds the drawer.
    OskelDrawer(AppContext &context, QWidget *host, QString currentRoute);

    // Lays a new drawer over `host` and shows it.
    static OskelDrawer *open(AppContext &context, QWidget *host, QString currentRoute);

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
    void openScreen(const QString &screenClass, const QString &routeName, int maxWidth);
    void openPrimaryRoute();
    void wipe();

    AppContext &m_context;
    QPointer<QWidget> m_host;
    QString m_currentRoute;
    OskelThemeColors m_colors;
    QWidget *m_panel;
    bool m_closing = false;
};
