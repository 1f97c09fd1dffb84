#include "widgets/kit/after_frame.h"

#include "core/async/completer.h"
#include "core/async/task_scope.h"
#include "core/errors.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <coroutine>

namespace {

// The next frame of a widget (or its hiding) as a future that every work
// waiting for it shares, so that works run in the order they were asked
// for. A frame is the widget's own paint, or the repaint of its window
// while the widget is shown and updates: a widget whose opaque children
// cover it is not painted itself. It fails with CancelledError when the
// widget goes first.
class PaintWatch : public QObject
{
public:
    static PaintWatch *of(QWidget *widget)
    {
        PaintWatch *watch = widget->findChild<PaintWatch *>(kName, Qt::FindDirectChildrenOnly);
        if (!watch)
            watch = new PaintWatch(widget);
        watch->watchWindow();
        return watch;
    }
    ~PaintWatch() override { m_next.completeError(std::make_exception_ptr(CancelledError())); }

    SharedFuture<void> nextPaint() const { return m_next.future(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const bool own = watched == m_widget && (event->type() == QEvent::Paint || event->type() == QEvent::Hide);
        const bool windowFrame = watched == m_window && watched != m_widget && event->type() == QEvent::UpdateRequest
                                 && m_widget->isVisible() && m_widget->updatesEnabled();
        if (own || windowFrame)
            std::exchange(m_next, Completer<void>()).complete();
        return QObject::eventFilter(watched, event);
    }

private:
    static constexpr QLatin1StringView kName{"oskelAfterFrameWatch"};

    explicit PaintWatch(QWidget *widget) : QObject(widget), m_widget(widget)
    {
        setObjectName(kName);
        widget->installEventFilter(this);
    }

    // The window the widget is in now (it may have been put in another).
    void watchWindow()
    {
        QWidget *window = m_widget->window();
        if (window == m_window)
            return;
        if (m_window)
            m_window->removeEventFilter(this);
        m_window = window;
        if (window != m_widget)
            window->installEventFilter(this);
    }

    QWidget *m_widget;
    QPointer<QWidget> m_window;
    Completer<void> m_next;
};

bool isShown(const QWidget *widget)
{
    if (!widget->isVisible() || widget->size().isEmpty())
        return false;
    const QWindow *window = widget->window()->windowHandle();
    return window && window->isExposed();
}

// Resumes its awaiter on the next turn of the event loop, whatever the
// process clock says (a test's fake clock may stand still).
struct NextTurn
{
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        QTimer::singleShot(0, QCoreApplication::instance(), [handle] { handle.resume(); });
    }
    void await_resume() const noexcept { }
};

QCoro::Task<void> nextTurn()
{
    co_await NextTurn{};
}

QCoro::Task<void> completion(SharedFuture<void> future)
{
    co_await future;
}

QCoro::Task<void> afterFrame(QPointer<QWidget> widget, TaskScope &scope, std::function<void()> work)
{
    SharedFuture<void> painted = PaintWatch::of(widget)->nextPaint();
    widget->update();
    // Given one turn first: a widget made now is usually shown before it.
    co_await scope.guard(nextTurn());
    if (!widget)
        co_return;
    if (!isShown(widget)) {
        work();
        co_return;
    }
    co_await scope.interruptible(completion(painted));
    // The frame just painted is on screen once that turn of the loop ends.
    co_await scope.guard(nextTurn());
    if (widget)
        work();
}

} // namespace

namespace AfterFrame {

void run(QWidget *widget, TaskScope &scope, std::function<void()> work)
{
    if (!widget)
        return;
    scope.start([&scope, guard = QPointer<QWidget>(widget), work = std::move(work)]() mutable {
        return afterFrame(guard, scope, std::move(work));
    }, QStringLiteral("after frame"));
}

} // namespace AfterFrame
