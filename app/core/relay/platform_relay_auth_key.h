#pragma once

#include "core/relay/relay_auth_key.h"

class BinaryMessenger;

// The device key over the host's channel "the_oskel/relay_auth_key".
class PlatformRelayAuthKey : public RelayAuthKey
{
public:
    static constexpr const char *kChannel = "the_oskel/relay_auth_key";
    static constexpr qsizetype kMaxTranscriptBytes = 8192;

    // Over the messenger to the host (the application context's).
    explicit PlatformRelayAuthKey(BinaryMessenger &messenger);

    QCoro::Task<RelayAuthPublicKey> getOrCreate() override;
    QCoro::Task<QString> sign(QByteArray transcript) override;

private:
    BinaryMessenger *m_messenger;
};
