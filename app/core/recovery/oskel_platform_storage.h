#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <optional>

class OskelNonRoamingPathProvider;
class PreferencesBackingStore;

// The per-user non-roaming storage root and its working directories, one
// object owned by the application context (the entry point initialises it
// and hands it to the context; the devtool and the tests build their own).
// All paths are absolute. initialize() runs once per object (single
// flight): it makes the root and its support, cache and temporary
// directories, copies what earlier versions kept in the roaming location
// (once; what is already here wins), and makes the preferences file store
// (which the context's preferences facility takes) and the support-path
// provider (which the secure storage asks) before anything reads
// preferences, secure storage or files. It does not read the preferences
// file: the start-up does that first.
class OskelPlatformStorage
{
public:
    OskelPlatformStorage();
    ~OskelPlatformStorage();
    OskelPlatformStorage(const OskelPlatformStorage &) = delete;
    OskelPlatformStorage &operator=(const OskelPlatformStorage &) = delete;

    QCoro::Task<void> initialize();
    QCoro::Task<QString> applicationSupportDirectory();
    QCoro::Task<QString> applicationCacheDirectory();
    QCoro::Task<QString> applicationTemporaryDirectory();
    // Set by a successful initialize(); absent when there is none.
    std::optional<QString> legacyRoamingDirectory() const;

    // Synchronous forms for code that runs after initialize(): StateError when
    // the storage is not initialised.
    QString supportDirectory() const;
    QString cacheDirectory() const;
    QString temporaryDirectory() const;
    bool isInitialized() const;
    // The canonical root the working directories lie in.
    QString rootDirectory() const;

    // The preferences file store made by a successful initialize(); null
    // before.
    std::shared_ptr<PreferencesBackingStore> preferencesStore() const;
    // The support-path provider made by a successful initialize(); null
    // before.
    std::shared_ptr<OskelNonRoamingPathProvider> pathProvider() const;

    // Name of the secure key-value store's one file in the support directory.
    static QString secureStorageFileName();

    // Tests: point the program's local and roaming application-data
    // directories elsewhere before initialize(): absent keeps what the
    // platform gives, an empty path stands for a platform that gives none.
    void overrideStandardPathsForTests(std::optional<QString> localAppData, std::optional<QString> roamingAppData);

    // What the object keeps (shared with its set-up while that runs).
    struct State;

private:
    std::shared_ptr<State> d;
};
