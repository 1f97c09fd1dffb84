/*
 * Answers the mailbox sync's registration questions from the store, handing it the bridge when it
 * has to be made ready.
 */
#include "core/oskel/oskel_mailbox_registration.h"

#include "core/oskel/oskel_store.h"

QCoro::Task<bool> OskelStoreMailboxRegistration::ensureReady()
{
    co_return co_await m_store->ensureReady(m_bridge);
}

std::optional<OskelAddress> OskelStoreMailboxRegistration::localAddress() const
{
    return m_store->localAddress();
}

QString OskelStoreMailboxRegistration::mailboxId() const
{
    return m_store->deviceMailboxId();
}
