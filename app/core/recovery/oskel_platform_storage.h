#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

// The per-user non-roaming storage root and its working directories. All
// paths are absolute. initialize() runs once per process (single flight) and
// installs the preferences facility's file store before anything reads
// preferences, secure storage or files.
class OskelPlatformStorage
{
public:
    OskelPlatformStorage() = delete;

    static QCoro::Task<void> initialize();
    static QCoro::Task<QString> applicationSupportDirectory();
    static QCoro::Task<QString> applicationCacheDirectory();
    static QCoro::Task<QString> applicationTemporaryDirectory();
    // Set by a successful initialize(); absent when there is none.
    static std::optional<QString> legacyRoamingDirectory();

    // Synchronous forms for code that runs after initialize(): StateError when
    // the storage is not initialised.
    static QString supportDirectory();
    static QString cacheDirectory();
    static QString temporaryDirectory();
    static bool isInitialized();

    // Tests: forget the initialisation and point the platform's standard
    // directories (local and roaming application data) elsewhere; an empty
    // roaming path means "none".
    static void resetForTests();
    static void overrideStandardPathsForTests(std::optional<QString> localAppData, std::optional<QString> roamingAppData);
};
