#pragma once

#include "core/oskel/oskel_models.h"

#include <QCoro/QCoroTask>
#include <functional>
#include <optional>

// Encrypts for one peer device and rebuilds a broken Signal session once:
// when the engine reports that the session must be rebuilt
// ("oskel_no_session", "oskel_invalid_key_id", "oskel_reused_base_key"), the
// caller's reset runs (it archives the session and sets up a new one from a
// fresh pre-key bundle) and the encryption is tried once more.
class OskelSessionRecovery
{
public:
    using EncryptOnce = std::function<QCoro::Task<OskelCiphertext>()>;
    // Whether a session exists again.
    using ResetSession = std::function<QCoro::Task<bool>()>;

    // The ciphertext; none when the session could not be rebuilt. Other
    // failures, and a failure of the second encryption, pass on.
    static QCoro::Task<std::optional<OskelCiphertext>> encrypt(EncryptOnce encryptOnce, ResetSession resetSession);

    // Whether an engine error code asks for a new session.
    static bool needsNewSession(const QString &code);
};
