#pragma once

#include "core/oskel/oskel_envelope_trust.h"
#include "state/stand_in_calls.h"

// Placeholder until the device trust exists: no device is approved, no chat
// admits a message and no peer address is kept, so every envelope is
// refused before the engine sees it.
class StandInOskelEnvelopeTrust final : public OskelEnvelopeTrust
{
public:
    explicit StandInOskelEnvelopeTrust(StandInCalls &calls) : m_calls(calls) {}

    QCoro::Task<bool> getVerifiedDevice(QString, qint64) override
    {
        m_calls.record(QStringLiteral("OskelVerificationStore.getVerifiedDevice"));
        co_return false;
    }
    QCoro::Task<bool> pin(OskelAddress, OskelAddress, bool) override
    {
        m_calls.record(QStringLiteral("OskelChatTrust.pin"));
        co_return false;
    }
    QCoro::Task<bool> allowsIncoming(QString, QString, OskelAddress, OskelAddress) override
    {
        m_calls.record(QStringLiteral("OskelChatTrust.allowsIncoming"));
        co_return false;
    }
    QCoro::Task<void> setForContact(OskelAddress, QString) override
    {
        m_calls.record(QStringLiteral("OskelPeerStore.setForContact"));
        co_return;
    }

private:
    StandInCalls &m_calls;
};
