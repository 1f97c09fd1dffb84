#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// File-system primitives that never follow a link unless asked to, behind
// one interface per OS. Paths are native absolute paths.
namespace FileSystem {

enum class EntryType { NotFound, File, Directory, Link, Other };

// The entry's own type: a link is reported as a link, never followed.
EntryType entryTypeNoFollow(const QString &path);
// Length of a plain file, or -1.
qint64 fileLength(const QString &path);

// Absolute and normalised ("." and ".." folded), links not resolved.
QString absoluteNormalised(const QString &path);
// All links resolved; empty when the path does not exist.
QString resolveLinks(const QString &path);
// Both made absolute and normalised, compared ignoring letter case.
bool samePath(const QString &a, const QString &b);
// Both made absolute and normalised, compared as this platform's file system
// compares names: exactly on POSIX (two names that differ only in letter case
// are two entries), ignoring letter case on Windows. Use it where taking two
// distinct entries for one would reach outside an owned directory.
bool sameEntryPath(const QString &a, const QString &b);
// True when `path` lies strictly within `directory` (both normalised).
bool isStrictlyInside(const QString &path, const QString &directory, bool caseInsensitive = false);

// Renames `from` to `to` only when `to` does not exist, atomically
// (renameat2 RENAME_NOREPLACE, or link + unlink where that is missing).
// Returns false when `to` exists; other failures throw StateError.
bool renameNoReplace(const QString &from, const QString &to);
// Renames `from` over `to` (replacing a file), atomically. Throws StateError.
void renameReplace(const QString &from, const QString &to);

// Creates `path` exclusively (it must not exist; a link in its place fails),
// writes the bytes in chunks of 65,536 bytes, flushes them to disk and closes
// it. Throws StateError; a partly written file is removed.
void writeNewFile(const QString &path, const QByteArray &bytes, int permissions = 0600);

// Reads a plain file in chunks of 65,536 bytes without following a link in
// its place. Absent as soon as more than `maximumBytes` have been read (the
// rest is not read). Throws StateError (a link in its place fails to open).
std::optional<QByteArray> readFileNoFollow(const QString &path, qint64 maximumBytes);

// Removes a file or a link itself (never what a link points to). Missing is
// fine. Throws StateError on other failures.
void removeFileOrLink(const QString &path);
// Removes an empty directory. Throws StateError.
void removeEmptyDirectory(const QString &path);
// Creates the directory with its missing parents. Throws StateError.
void createDirectories(const QString &path);
// Names of the direct entries of a directory ("." and ".." left out).
QStringList listNames(const QString &directory);
// Flushes a directory's entries to disk (after a rename), best effort.
void syncDirectory(const QString &directory);

} // namespace FileSystem
