#pragma once

#include <QString>
#include <memory>

// The directory provider that components ask for the application support
// directory (the secure key-value store keeps its file there): it answers
// with the non-roaming support directory. The storage root makes it when it
// is initialised and hands it out (OskelPlatformStorage::pathProvider()).
class OskelNonRoamingPathProvider
{
public:
    explicit OskelNonRoamingPathProvider(QString supportPath) : m_supportPath(std::move(supportPath)) { }

    QString getApplicationSupportPath() const { return m_supportPath; }

private:
    QString m_supportPath;
};
