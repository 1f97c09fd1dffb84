#include "platform/secure_store_backend.h"

#include "platform/secure_store_key_file.h"
#include "platform/secure_store_sealed_file.h"
#include "platform/secure_store_secret_service.h"

#include "platform/standard_directories.h"

#include <QDir>

std::shared_ptr<SecureStoreBackend> SecureStoreBackend::createForPlatform(const QString &filePath)
{
    std::vector<std::unique_ptr<SecureStoreKeySource>> sources;
    sources.push_back(std::make_unique<SecureStoreSecretService>(filePath));
    // The key file lives in the user's data directory, outside the support
    // directory that holds the store (and that backups copy).
    const std::optional<QString> dataDirectory = StandardDirectories::localApplicationData();
    if (dataDirectory && !dataDirectory->trimmed().isEmpty())
        sources.push_back(std::make_unique<SecureStoreKeyFile>(QDir(*dataDirectory).filePath(SecureStoreKeyFile::fileName())));
    return std::make_shared<SecureStoreSealedFile>(filePath, std::move(sources));
}
