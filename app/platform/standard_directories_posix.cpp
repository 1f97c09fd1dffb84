#include "platform/standard_directories.h"

#include <QDir>
#include <QStandardPaths>

namespace StandardDirectories {

std::optional<QString> localApplicationData()
{
    // $XDG_DATA_HOME/<application name>, or ~/.local/share/<application name>.
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

std::optional<QString> roamingApplicationData()
{
    // No roaming profile here: earlier versions never kept data elsewhere.
    return std::nullopt;
}

std::optional<QString> applicationDocuments(const QString &storageRoot)
{
    if (storageRoot.trimmed().isEmpty())
        return std::nullopt;
    return QDir(storageRoot).filePath(QStringLiteral("documents"));
}

} // namespace StandardDirectories
