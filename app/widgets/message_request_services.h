#pragma once

#include "core/oskel/oskel_message_requests.h"
#include "core/oskel/oskel_models.h"
#include "core/value_notifier.h"

#include <QCoro/QCoroTask>
#include <functional>
#include <optional>

class AppContext;
class ContactsStore;
class SecurityStore;

// What the message request views work with: the pending requests, the lock,
// the contacts, this device's address and mailbox, and the operations that
// accept or decline a sending device. `fromContext` gives the application's;
// tests and the devtool hand in their own.
struct MessageRequestServices
{
    ValueNotifier<QList<OskelMessageRequest>> *requests = nullptr;
    SecurityStore *security = nullptr;
    ContactsStore *contacts = nullptr;
    std::function<std::optional<OskelAddress>()> localAddress;
    std::function<QString()> deviceMailboxId;
    std::function<QCoro::Task<OskelDeviceIdentity>(OskelAddress sender)> lookup;
    std::function<QCoro::Task<void>(OskelDeviceIdentity identity, OskelAddress localAddress)> approve;
    std::function<QCoro::Task<void>(OskelAddress localAddress, QString mailboxId, OskelAddress sender)> decline;
    std::function<QCoro::Task<void>()> refreshForUser;

    static MessageRequestServices fromContext(AppContext &context);
};
