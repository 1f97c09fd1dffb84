#pragma once

#include "core/errors.h"
#include "core/recovery/oskel_platform_storage.h"
#include "platform/standard_directories.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QString>
#include <optional>

// Every directory the data lifecycle touches (backup, restore, wipe), named
// once when the lifecycle starts. Paths are absolute and normalised.
class OskelDataRoots
{
public:
    // The explicit form (tests, and production() below). The tone storage's
    // own directory counts as external only when it is not the support
    // directory's "tones" (compared ignoring letter case).
    OskelDataRoots(const QString &documentsDirectory, const QString &supportDirectory, const QString &cacheDirectory,
                   const QString &temporaryDirectory, const std::optional<QString> &toneStorageDirectory,
                   const std::optional<QString> &legacyRoamingRoot);

    // Initialises the platform storage, then takes its support directory, the
    // tone storage's directory, the application documents directory, the cache and
    // temporary directories and the legacy roaming root it found.
    static QCoro::Task<OskelDataRoots> production(OskelPlatformStorage &storage);

    // The secure key-value store's data file name (the same in the support
    // directory and in the legacy roaming root).
    static QString secureStorageFileName() { return OskelPlatformStorage::secureStorageFileName(); }

    const QString &documentsDirectory() const { return m_documents; }
    const QString &supportDirectory() const { return m_support; }
    const QString &cacheDirectory() const { return m_cache; }
    const QString &temporaryDirectory() const { return m_temporary; }
    const std::optional<QString> &externalToneDirectory() const { return m_externalTones; }
    const std::optional<QString> &legacyRoamingRoot() const { return m_legacyRoamingRoot; }

    QString attachments() const;
    QString profile() const;
    QString legacyVoice() const;
    QString supportTones() const;
    // The lifecycle control directory inside the support directory.
    QString control() const;
    std::optional<QString> legacyWindowsVoice() const;
    std::optional<QString> legacyWindowsTones() const;
    std::optional<QString> legacyWindowsSecureStorage() const;
    std::optional<QString> legacyWindowsPreferences() const;

private:
    QString m_documents;
    QString m_support;
    QString m_cache;
    QString m_temporary;
    std::optional<QString> m_externalTones;
    std::optional<QString> m_legacyRoamingRoot;
};

inline QCoro::Task<OskelDataRoots> OskelDataRoots::production(OskelPlatformStorage &storage)
{
    co_await storage.initialize();
    const QString support = co_await storage.applicationSupportDirectory();
    // Tones are kept in the support directory's "tones"; a tone storage that
    // keeps them elsewhere reports its directory here.
    const std::optional<QString> toneDirectory = QDir(support).filePath(QStringLiteral("tones"));
    // The platform's application documents directory: on Linux a folder of
    // the storage root, never the user's own documents (the wipe deletes
    // trees in it).
    const QString documents = StandardDirectories::applicationDocuments(storage.rootDirectory()).value_or(QString());
    if (documents.trimmed().isEmpty())
        throw StateError(QStringLiteral("The application documents directory is unavailable."));
    const QString cache = co_await storage.applicationCacheDirectory();
    const QString temporary = co_await storage.applicationTemporaryDirectory();
    co_return OskelDataRoots(documents, support, cache, temporary, toneDirectory, storage.legacyRoamingDirectory());
}
