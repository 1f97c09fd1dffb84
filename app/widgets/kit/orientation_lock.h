#pragma once

#include "core/async/task_scope.h"
#include "core/ui/device_orientation.h"

#include <QCoro/QCoroTask>
#include <QWidget>
#include <functional>

// The stack of preferred orientations: each screen that states the
// orientations it allows pushes them while it is shown, and the previous
// preference returns when it goes. The top of the stack (portrait up when
// the stack is empty) is handed to the platform through `apply`; whatever the
// platform answers, push and pop never fail.
class OrientationLock
{
public:
    using Apply = std::function<QCoro::Task<void>(DeviceOrientations)>;

    explicit OrientationLock(Apply apply);
    OrientationLock(const OrientationLock &) = delete;
    OrientationLock &operator=(const OrientationLock &) = delete;

    // The stack changes at once; the task ends when the platform has answered.
    QCoro::Task<void> push(DeviceOrientations orientations);
    // Removes the top entry (nothing on an empty stack) and applies the new
    // top, or {portrait up}.
    QCoro::Task<void> pop();
    // push() and pop() for a caller that does not wait: the platform's answer
    // is awaited in the lock's own scope, so it outlives the caller.
    void pushUnawaited(DeviceOrientations orientations);
    void popUnawaited();

    const QList<DeviceOrientations> &stack() const { return m_stack; }
    int depth() const { return int(m_stack.size()); }
    // The set in force by the stack (the last pushed), none when it is empty.
    DeviceOrientations current() const { return m_stack.isEmpty() ? DeviceOrientations() : m_stack.last(); }

private:
    static QCoro::Task<void> applyIgnoringFailures(Apply apply, DeviceOrientations orientations);

    Apply m_apply;
    QList<DeviceOrientations> m_stack;
    TaskScope m_scope{QStringLiteral("Ui")};
};

// Shows its child unchanged; pushes its orientations when it is created and
// pops the top of the stack when it goes (the stack is strictly last in,
// first out, so a scope removed out of order pops the most recent set). It
// waits for neither.
class OrientationLockScope : public QWidget
{
    Q_OBJECT

public:
    OrientationLockScope(OrientationLock &lock, DeviceOrientations orientations, QWidget *child, QWidget *parent = nullptr);
    ~OrientationLockScope() override;

    QWidget *child() const { return m_child; }
    const DeviceOrientations &orientations() const { return m_orientations; }

private:
    OrientationLock &m_lock;
    DeviceOrientations m_orientations;
    QWidget *m_child;
};
