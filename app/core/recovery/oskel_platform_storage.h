#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <optional>

class PreferencesBackingStore;

// The per-user non-roaming storage root and its working directories. All
// paths are absolute. initialize() runs once per process (single flight):
// it makes the root and its support, cache and temporary directories, copies
// what earlier versions kept in the roaming location (once; what is already
// here wins), and makes the preferences file store (which the application
// context's preferences facility takes) and installs the support-path
// provider before anything reads preferences, secure storage or files. It
// does not read the preferences file: the start-up does that first.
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
    // The canonical root the working directories lie in.
    static QString rootDirectory();

    // The preferences file store made by a successful initialize(); null
    // before.
    static std::shared_ptr<PreferencesBackingStore> preferencesStore();

    // Name of the secure key-value store's one file in the support directory.
    static QString secureStorageFileName();

    // Tests: forget the initialisation (also dropping the preferences file
    // store and uninstalling the path provider it installed) and drop the overrides.
    // overrideStandardPathsForTests points the program's local and roaming
    // application-data directories elsewhere: absent keeps what the platform
    // gives, an empty path stands for a platform that gives none.
    static void resetForTests();
    static void overrideStandardPathsForTests(std::optional<QString> localAppData, std::optional<QString> roamingAppData);
};
