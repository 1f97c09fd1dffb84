/*
 * Finds the standard folders on Windows: the two application data folders through QStandardPaths,
 * the documents folder by asking the shell through knownFolder, which gives none when the shell
 * call fails.
 */
#include "platform/standard_directories.h"

#include <QDir>
#include <QStandardPaths>

#include <shlobj.h>
#include <windows.h>

namespace StandardDirectories {

namespace {

std::optional<QString> knownFolder(REFKNOWNFOLDERID id)
{
    PWSTR path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<QString> folder;
    if (SUCCEEDED(result) && path)
        folder = QDir::fromNativeSeparators(QString::fromWCharArray(path));
    // The shell allocates the string, so it is released here whatever the result; CoTaskMemFree
    // accepts null, and folder already holds its own copy.
    CoTaskMemFree(path);
    return folder;
}

} // namespace

std::optional<QString> localApplicationData()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

std::optional<QString> roamingApplicationData()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

std::optional<QString> applicationDocuments(const QString &storageRoot)
{
    // The user's Documents folder, wherever the user has moved it.
    Q_UNUSED(storageRoot);
    return knownFolder(FOLDERID_Documents);
}

} // namespace StandardDirectories
