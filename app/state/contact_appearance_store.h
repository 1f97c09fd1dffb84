#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the per-contact appearance are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class ContactAppearanceStore
{
public:
    ContactAppearanceStore() = delete;
    static QCoro::Task<void> init() { co_return; }
};
