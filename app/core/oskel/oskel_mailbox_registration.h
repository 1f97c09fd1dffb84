#pragma once

#include "core/oskel/oskel_relay_records.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

class OskelBridge;
class OskelStore;

// This device's registration as the mailbox sync sees it: made ready, its
// address and its mailbox.
class OskelMailboxRegistration
{
public:
    virtual ~OskelMailboxRegistration() = default;

    virtual QCoro::Task<bool> ensureReady() = 0;
    // None while the device is not registered.
    virtual std::optional<OskelAddress> localAddress() const = 0;
    // Empty while the device has no mailbox.
    virtual QString mailboxId() const = 0;
};

// The registration store's, made ready with the context's engine.
class OskelStoreMailboxRegistration : public OskelMailboxRegistration
{
public:
    OskelStoreMailboxRegistration(OskelStore *store, OskelBridge *bridge) : m_store(store), m_bridge(bridge) {}

    QCoro::Task<bool> ensureReady() override;
    std::optional<OskelAddress> localAddress() const override;
    QString mailboxId() const override;

private:
    OskelStore *m_store;
    OskelBridge *m_bridge;
};
