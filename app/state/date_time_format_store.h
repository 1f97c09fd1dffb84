#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the date and time format are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class DateTimeFormatStore
{
public:
    DateTimeFormatStore() = delete;
    static QCoro::Task<void> init() { co_return; }
};
