#pragma once

#include "core/recovery/oskel_data_roots.h"

#include <QList>
#include <QPair>
#include <QString>

// The owned files of a backup under their logical paths, and the way back
// from a logical path to the file's place on disk.
class OskelFileInventory
{
public:
    explicit OskelFileInventory(OskelDataRoots roots) : m_roots(std::move(roots)) { }

    const OskelDataRoots &roots() const { return m_roots; }

    // Token prefix ("oskel-file:///" + logical prefix) -> directory prefix
    // (absolute, normalised, ending in the separator) of the directory that a
    // restore writes those files into.
    QList<QPair<QString, QString>> restoredTokenPaths() const;

    // The physical path a restored file with this logical path is written
    // to. OskelBackupException "unsafe_path" when no prefix matches or what
    // follows it is not a plain file name.
    QString targetPathForLogical(const QString &logicalPath) const;

private:
    OskelDataRoots m_roots;
};
