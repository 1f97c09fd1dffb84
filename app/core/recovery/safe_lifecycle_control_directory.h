#pragma once

#include "core/recovery/safe_owned_tree.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

// The lifecycle control directory inside the support directory and the small
// marker files in it. The directory must resolve, links resolved, to the
// root's own child of that name; marker names are bare, plain names.
// Refusals are OskelOwnedFileException; file-system failures pass through.
class SafeLifecycleControlDirectory
{
public:
    SafeLifecycleControlDirectory(QString root, QString controlDirectory)
        : m_root(std::move(root)), m_controlDirectory(std::move(controlDirectory))
    {
    }

    // The control directory (links resolved), or absent when it (or the
    // root) does not exist. Never creates anything.
    QCoro::Task<std::optional<QString>> openExisting() const;
    // The control directory, creating the root and the directory when
    // missing; "control_directory_missing" when it cannot be produced.
    QCoro::Task<QString> ensure() const;

    // The path of the marker `name` in `directory`; "unsafe_control_file"
    // unless the name matches ^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$ and stays
    // inside. No file-system access.
    QString file(const QString &directory, const QString &name) const;
    // True for a plain file, false when missing; "unsafe_control_file" for a
    // link, a directory or anything else.
    QCoro::Task<bool> fileExists(QString file) const;
    // The file's bytes: "control_file_missing" when absent,
    // "invalid_control_file" unless it holds 1 to `maximumLength` bytes. The
    // open file itself is checked, so nothing put in its place after the
    // check is read or waited on; a file that grows or shrinks while read
    // fails as the bounded reader's do ("file_size_rejected",
    // "file_size_changed").
    QCoro::Task<QByteArray> readFile(QString file, qint64 maximumLength) const;
    // Deletes the file when it exists. It is reached from the root (links
    // resolved) without following a link on the way; a file outside the
    // root is "unsafe_control_file".
    QCoro::Task<void> deleteFile(QString file) const;
    // Deletes the directory when it has no entries.
    QCoro::Task<void> deleteDirectoryIfEmpty(QString directory) const;

private:
    std::optional<QString> open(bool create) const;

    QString m_root;
    QString m_controlDirectory;
    SafeOwnedTree m_tree;
};
