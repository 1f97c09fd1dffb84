#pragma once

#include "state/stand_in_calls.h"

#include <QList>
#include <QStringList>

// Placeholder: a desktop window has no device orientation to apply; the
// stack of requested orientations is only kept.
class OrientationLock
{
public:
    explicit OrientationLock(StandInCalls &calls) : m_calls(calls) { }
    void push(QStringList orientations)
    {
        m_calls.record(QStringLiteral("OrientationLock.push"));
        m_stack.append(std::move(orientations));
    }
    void pop()
    {
        m_calls.record(QStringLiteral("OrientationLock.pop"));
        if (!m_stack.isEmpty())
            m_stack.removeLast();
    }
    int depth() const { return int(m_stack.size()); }
    // The orientations in force (the last pushed), none when the stack is empty.
    QStringList current() const { return m_stack.isEmpty() ? QStringList() : m_stack.last(); }

private:
    StandInCalls &m_calls;
    QList<QStringList> m_stack;
};
