#pragma once

#include <QList>
#include <QStringList>

// Placeholder: a desktop window has no device orientation to apply; the
// stack of requested orientations is only kept.
class OrientationLock
{
public:
    OrientationLock() = delete;
    static void push(QStringList orientations) { stack().append(std::move(orientations)); }
    static void pop()
    {
        if (!stack().isEmpty())
            stack().removeLast();
    }
    static int depth() { return int(stack().size()); }

private:
    static QList<QStringList> &stack()
    {
        static QList<QStringList> value;
        return value;
    }
};
