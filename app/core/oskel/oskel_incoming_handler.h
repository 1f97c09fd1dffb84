#pragma once

#include "core/oskel/oskel_relay_records.h"
#include "core/relay/relay_message.h"

#include <QCoro/QCoroTask>
#include <QFlags>

class OskelMailboxPageCommit;

// The stores a page of the mailbox changes in memory and saves once, in one
// write group, before anything of the page is acknowledged.
enum class OskelPageStore
{
    messages = 0x1,
    replay = 0x2,
    unread = 0x4,
};
Q_DECLARE_FLAGS(OskelPageStores, OskelPageStore)
Q_DECLARE_OPERATORS_FOR_FLAGS(OskelPageStores)

// One decrypted envelope of a page, and the message it carried.
struct OskelIncoming
{
    OskelInboundEnvelope envelope;
    RelayMessage message;
};

// Takes the messages of one kind through a page: checks them, changes the
// stores in memory and leaves the envelope's steps with the page.
class OskelIncomingHandler
{
public:
    virtual ~OskelIncomingHandler() = default;

    // The stores the handler changes; the page saves each of them.
    virtual OskelPageStores stores() const = 0;
    virtual QCoro::Task<void> handle(OskelMailboxPageCommit *page, OskelIncoming incoming) const = 0;

    // The handler of the message's kind.
    static const OskelIncomingHandler &of(const RelayMessage &message);
};
