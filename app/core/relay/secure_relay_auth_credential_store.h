#pragma once

#include "core/relay/relay_auth_credential_store.h"

class SecureStorageService;

// The relay session in secure storage under "oskel_relay_auth_session_v1".
class SecureRelayAuthCredentialStore : public RelayAuthCredentialStore
{
public:
    static constexpr const char *kSessionKey = "oskel_relay_auth_session_v1";
    static constexpr const char *kPendingPrefix = "oskel_relay_auth_pending_v1_";
    static constexpr const char *kActivePrefix = "oskel_relay_auth_active_v1_";

    explicit SecureRelayAuthCredentialStore(SecureStorageService &secureStorage);

    QCoro::Task<std::optional<RelayAuthSession>> read() override;
    QCoro::Task<void> write(RelayAuthSession session) override;
    QCoro::Task<void> clear() override;

private:
    SecureStorageService &m_secureStorage;
};
