#include "core/oskel/oskel_session_recovery.h"

#include "core/oskel/oskel_bridge_error.h"

bool OskelSessionRecovery::needsNewSession(const QString &code)
{
    return code == QLatin1String("oskel_no_session") || code == QLatin1String("oskel_invalid_key_id")
           || code == QLatin1String("oskel_reused_base_key");
}

QCoro::Task<std::optional<OskelCiphertext>> OskelSessionRecovery::encrypt(EncryptOnce encryptOnce, ResetSession resetSession)
{
    try {
        co_return co_await encryptOnce();
    } catch (const OskelBridgeError &error) {
        if (!needsNewSession(error.bridgeCode()))
            throw;
    }
    // Only a session error gets here; the reset runs outside the handler (a
    // coroutine cannot suspend inside a catch block).
    if (!co_await resetSession())
        co_return std::nullopt;
    co_return co_await encryptOnce();
}
