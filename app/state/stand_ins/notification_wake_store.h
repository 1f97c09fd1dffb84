#pragma once

#include <QCoro/QCoroTask>
#include <QStringList>

// Placeholder until push wakes are recorded: there is never a wake that has
// not been recovered.
class NotificationWakeStore
{
public:
    QCoro::Task<QStringList> unrecovered() { co_return QStringList(); }
};
