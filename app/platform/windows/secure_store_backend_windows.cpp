/*
 * Selects the DPAPI-sealed file as the secure store on Windows.
 */
#include "platform/secure_store_backend.h"

#include "platform/windows/secure_store_dpapi.h"

std::shared_ptr<SecureStoreBackend> SecureStoreBackend::createForPlatform(const QString &filePath)
{
    return std::make_shared<SecureStoreDpapi>(filePath);
}
