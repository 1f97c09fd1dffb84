#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the typing-indicator switch are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class TypingIndicatorsStore
{
public:
    TypingIndicatorsStore() = delete;
    static QCoro::Task<void> init() { co_return; }
};
