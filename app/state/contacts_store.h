#pragma once

#include <QCoro/QCoroTask>

// Placeholder until the contacts are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole.
class ContactsStore
{
public:
    ContactsStore() = delete;
    static QCoro::Task<void> init() { co_return; }
};
