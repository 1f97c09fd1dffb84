#include "platform/secure_store_backend.h"

#include "platform/secure_store_key_file.h"
#include "platform/secure_store_sealed_file.h"
#include "platform/secure_store_secret_service.h"

#include <QDir>

std::shared_ptr<SecureStoreBackend> SecureStoreBackend::createForPlatform(const QString &supportDirectory)
{
    const QString filePath = QDir(supportDirectory).filePath(fileName());
    std::vector<std::unique_ptr<SecureStoreKeySource>> sources;
    sources.push_back(std::make_unique<SecureStoreSecretService>(filePath));
    sources.push_back(std::make_unique<SecureStoreKeyFile>(
        QDir(SecureStoreKeyFile::defaultDirectory()).filePath(SecureStoreKeyFile::fileName())));
    return std::make_shared<SecureStoreSealedFile>(filePath, std::move(sources));
}
