#pragma once

#include "core/relay/relay_auth_credential_store.h"

#include <memory>

class SecureStorageService;

// The relay session in secure storage under "oskel_relay_auth_session_v1".
// Reads, writes and clears run one at a time on the store's write queue. A
// stored value that is not a session (not JSON, not an object, a session
// that is not valid) is set aside verbatim (SetAside::secure) and reads as
// none, so the next resolution enrols afresh; a secure store that does not
// answer fails the operation.
class SecureRelayAuthCredentialStore : public RelayAuthCredentialStore
{
public:
    static constexpr const char *kSessionKey = "oskel_relay_auth_session_v1";
    static constexpr const char *kPendingPrefix = "oskel_relay_auth_pending_v1_";
    static constexpr const char *kActivePrefix = "oskel_relay_auth_active_v1_";

    explicit SecureRelayAuthCredentialStore(SecureStorageService &secureStorage);
    ~SecureRelayAuthCredentialStore() override;

    QCoro::Task<std::optional<RelayAuthSession>> read() override;
    QCoro::Task<void> write(RelayAuthSession session) override;
    QCoro::Task<void> clear() override;

    struct State;

private:
    std::shared_ptr<State> d;
};
