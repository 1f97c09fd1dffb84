#pragma once

#include "core/async/task_scope.h"
#include "core/navigation/navigator.h"
#include "main/root_routes.h"
#include "platform/app_lifecycle.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

class AppContext;
class ModalLayer;
class Navigator;
class NavigatorKey;

// The root view of the running application: the frame with the root
// navigator, the theme and the text scale; it starts the background services
// when it is created, stops some when it goes, follows the application's
// lifecycle (locking when it leaves the foreground) and gates every route.
class ArdentorsMarskApp : public QWidget
{
    Q_OBJECT

public:
    // Works on `context`'s stores and services, which must outlive the view;
    // without a key of its own, its navigator goes into the context's.
    explicit ArdentorsMarskApp(AppContext &context, NavigatorKey *navigatorKey = nullptr, QWidget *parent = nullptr);
    ~ArdentorsMarskApp() override;

    AppContext &context() const { return m_context; }
    Navigator *navigator() const { return m_navigator; }
    ModalLayer *modalLayer() const { return m_modalLayer; }

    void didChangeAppLifecycleState(AppLifecycleState state);
    // Ends the view's background work (at its next guarded wait) and
    // completes once none runs: before the context closes.
    QCoro::Task<void> close();

    // The page a route name opens, after the gate.
    Route routeFor(const QString &name);
    // The same over any context (frames built like the root's use it).
    static Route gatedRoute(AppContext &context, const QString &name);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void handleLockChange();
    void applyFrameStyle();
    QCoro::Task<void> handleAppResumed();
    QCoro::Task<void> startMailbox();
    QCoro::Task<void> startOutbox();

    AppContext &m_context;
    NavigatorKey *m_navigatorKey;
    Navigator *m_navigator;
    ModalLayer *m_modalLayer;
    int m_lockListener = 0;
    int m_themeListener = 0;
    int m_scaleListener = 0;
    QFont m_baseFont;
    // Last: cancelled first when the view goes.
    TaskScope m_scope{QStringLiteral("Startup")};
};
