/*
 * Keeps a stack of orientation sets and hands its top to a callback. push() and pop() are plain
 * functions, not coroutines: they change the stack before returning the task, so the order of
 * calls alone settles it, however slow the answers are. OrientationLockScope ties one push and one
 * pop to a widget's lifetime and holds the lock by reference, so the lock must outlive it.
 */
#include "widgets/kit/orientation_lock.h"

#include <QVBoxLayout>

OrientationLock::OrientationLock(Apply apply) : m_apply(std::move(apply)) { }

QCoro::Task<void> OrientationLock::push(DeviceOrientations orientations)
{
    m_stack.append(orientations);
    return applyIgnoringFailures(m_apply, std::move(orientations));
}

QCoro::Task<void> OrientationLock::pop()
{
    if (!m_stack.isEmpty())
        m_stack.removeLast();
    // Popping the last entry applies portrait up, although current() then returns an empty set.
    const DeviceOrientations top = m_stack.isEmpty() ? DeviceOrientations{DeviceOrientation::PortraitUp} : m_stack.last();
    return applyIgnoringFailures(m_apply, top);
}

void OrientationLock::pushUnawaited(DeviceOrientations orientations)
{
    m_scope.start(push(std::move(orientations)), QStringLiteral("orientation_push"));
}

void OrientationLock::popUnawaited()
{
    m_scope.start(pop(), QStringLiteral("orientation_pop"));
}

// Both arguments are taken by value, so the coroutine keeps its own copies while it waits.
QCoro::Task<void> OrientationLock::applyIgnoringFailures(Apply apply, DeviceOrientations orientations)
{
    if (!apply)
        co_return;
    try {
        co_await apply(std::move(orientations));
    } catch (...) {
        // A preference the platform refuses leaves the previous one in force.
    }
}

OrientationLockScope::OrientationLockScope(OrientationLock &lock, DeviceOrientations orientations, QWidget *child,
                                           QWidget *parent)
    : QWidget(parent)
    , m_lock(lock)
    , m_orientations(std::move(orientations))
    , m_child(child)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (child)
        layout->addWidget(child);
    m_lock.pushUnawaited(m_orientations);
}

OrientationLockScope::~OrientationLockScope()
{
    m_lock.popUnawaited();
}
