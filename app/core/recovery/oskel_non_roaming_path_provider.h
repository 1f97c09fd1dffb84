#pragma once

#include <QString>
#include <memory>

// The directory provider that components ask for the application support
// directory (the secure key-value store keeps its file there): it answers
// with the non-roaming support directory. The storage root installs it at
// start.
class OskelNonRoamingPathProvider
{
public:
    explicit OskelNonRoamingPathProvider(QString supportPath) : m_supportPath(std::move(supportPath)) { }

    QString getApplicationSupportPath() const { return m_supportPath; }

    // The installed provider; null before the storage root is initialised.
    static std::shared_ptr<OskelNonRoamingPathProvider> installed();
    static void install(std::shared_ptr<OskelNonRoamingPathProvider> provider);
    static void uninstallForTests();

private:
    QString m_supportPath;
};
