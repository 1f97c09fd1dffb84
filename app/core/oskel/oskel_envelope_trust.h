#pragma once

#include "core/oskel/oskel_models.h"

#include <QCoro/QCoroTask>
#include <QString>

// What incoming decoding and thread routing ask of the device trust: the
// device approvals, the chat trust and the peer address cache. The
// application context holds the one implementation; tests hand a fake.
class OskelEnvelopeTrust
{
public:
    virtual ~OskelEnvelopeTrust() = default;

    // Whether the device has a device approval (safety numbers compared);
    // a direct grant does not count.
    virtual QCoro::Task<bool> getVerifiedDevice(QString userId, qint64 deviceId) = 0;
    // Pins the identity key of an approved peer device in the engine; true
    // when a record authorises the device (with `direct`, a direct grant
    // counts when there is no device approval), false when the device is not
    // approved or its record no longer matches (nothing pinned).
    virtual QCoro::Task<bool> pin(OskelAddress localAddress, OskelAddress peerAddress, bool direct) = 0;
    // The engine refused the peer device's identity: a pin held for it is
    // dropped, so that the next use pins (and checks) again.
    virtual void dropPin(const OskelAddress &localAddress, const OskelAddress &peerAddress)
    {
        Q_UNUSED(localAddress);
        Q_UNUSED(peerAddress);
    }
    // Whether a decrypted message may enter the chat it names: `chatId` and
    // `payloadContactId` are the message's, trimmed ("" when absent).
    virtual QCoro::Task<bool> allowsIncoming(QString chatId, QString payloadContactId, OskelAddress localAddress,
                                             OskelAddress senderAddress) = 0;
    // Remembers the device as the contact's peer address.
    virtual QCoro::Task<void> setForContact(OskelAddress address, QString contactId) = 0;
};
