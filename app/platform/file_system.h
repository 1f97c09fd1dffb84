#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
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
// Returns false when `to` exists; other failures throw StateError. The
// directory is flushed to disk afterwards unless `syncDirectoryAfter` is
// false (a caller that renames twice in a row syncs once, after the last).
bool renameNoReplace(const QString &from, const QString &to, bool syncDirectoryAfter = true);
// Renames `from` over `to` (replacing a file), atomically. Throws StateError.
void renameReplace(const QString &from, const QString &to);

// Creates `path` exclusively (it must not exist; a link in its place fails),
// writes the bytes in chunks of 65,536 bytes, flushes them to disk and closes
// it. Throws StateError; a partly written file is removed.
void writeNewFile(const QString &path, const QByteArray &bytes, int permissions = 0600);
// The same for a file made of `pieces` written one after another, without
// joining them into one buffer first.
void writeNewFile(const QString &path, const QList<QByteArrayView> &pieces, int permissions = 0600);

// A plain file opened for reading. Opening never follows a link in the
// file's place and never waits: a pipe, a socket, a device or a directory is
// not opened for reading but reported as NotPlainFile. The checks are made
// on the open file itself, so what was checked is what is read.
class ReadableFile
{
public:
    enum class Status { Opened, Missing, Link, NotPlainFile };

    ReadableFile(ReadableFile &&other) noexcept;
    ReadableFile &operator=(ReadableFile &&other) noexcept;
    ReadableFile(const ReadableFile &) = delete;
    ReadableFile &operator=(const ReadableFile &) = delete;
    ~ReadableFile();

    Status status() const { return m_status; }
    bool isOpen() const { return m_status == Status::Opened; }
    // The length when it was opened; -1 unless open.
    qint64 size() const { return m_size; }
    // Owned by this process's user, with no access for anyone else.
    bool isPrivate() const { return m_private; }
    // Reads from the current position to the end in chunks of 65,536 bytes.
    // Absent as soon as more than `maximumBytes` have been read (the rest is
    // not read; what was read is wiped). Throws StateError.
    std::optional<QByteArray> readAll(qint64 maximumBytes);
    // Reads from the current position into `buffer` until it is full or the
    // file ends; the number of bytes read (fewer than `size` only at the
    // end). Throws StateError.
    qint64 read(char *buffer, qint64 size);
    // Moves the read position to `offset` bytes from the start. Throws
    // StateError.
    void seek(qint64 offset);

private:
    friend ReadableFile openFileNoFollow(const QString &path);
    explicit ReadableFile(Status status) : m_status(status) { }

    Status m_status;
    qintptr m_handle = -1;
    qint64 m_size = -1;
    bool m_private = false;
};

// Opens `path` for reading as above. Missing, a link in its place and
// anything but a plain file are answered by the status; other failures (no
// permission, an I/O error) throw StateError.
ReadableFile openFileNoFollow(const QString &path);

// Reads a plain file with openFileNoFollow and ReadableFile::readAll. Absent
// as soon as more than `maximumBytes` have been read (the rest is not read).
// A missing file, a link in its place or anything but a plain file (a pipe
// is refused at once, never waited on) throws StateError, as do read
// failures.
std::optional<QByteArray> readFileNoFollow(const QString &path, qint64 maximumBytes);

// Removes a file or a link itself (never what a link points to). Missing is
// fine. Throws StateError on other failures.
void removeFileOrLink(const QString &path);
// Removes an empty directory. Throws StateError.
void removeEmptyDirectory(const QString &path);
// Creates the directory with its missing parents; each directory it creates
// gets `permissions` (only this user by default), existing ones are left as
// they are. Throws StateError.
void createDirectories(const QString &path, int permissions = 0700);
// Creates one directory whose parent exists, with `permissions`. False when
// it could not be created (it exists, or its parent is missing).
bool createDirectory(const QString &path, int permissions = 0700);
// As createDirectories with only this user's access, for a directory that
// holds the application's private data: the directory itself, when it
// already exists as a directory of this user's (not a link), also loses any
// access of others. False when the path could not be made a directory (what
// is there is the caller's to judge).
bool createPrivateDirectories(const QString &path);
// Names of the direct entries of a directory ("." and ".." left out).
QStringList listNames(const QString &directory);
// Flushes a directory's entries to disk (after a rename), best effort.
void syncDirectory(const QString &directory);

// A directory held open. Its entries are reached by name relative to it and
// never through a link, so a directory above it that is renamed or replaced
// by a link meanwhile cannot redirect what is done inside it. Names are bare
// entry names exactly as the file system stores them (on POSIX the bytes, so
// a name that is not valid UTF-8 is still reached); never a separator, "."
// or "..".
class DirectoryHandle
{
public:
    // Opens `path` as a directory, following links in its path (the caller
    // names it). Absent when it is missing or not a directory. Throws
    // StateError on other failures.
    static std::optional<DirectoryHandle> open(const QString &path);

    DirectoryHandle(DirectoryHandle &&other) noexcept;
    DirectoryHandle &operator=(DirectoryHandle &&other) noexcept;
    DirectoryHandle(const DirectoryHandle &) = delete;
    DirectoryHandle &operator=(const DirectoryHandle &) = delete;
    ~DirectoryHandle();

    // The entry's own type: a link is reported as a link, never followed.
    EntryType entryType(const QByteArray &name) const;
    // The entry when it is a directory itself; absent when it is anything
    // else at the moment of opening (missing, a link, a file).
    std::optional<DirectoryHandle> openChild(const QByteArray &name) const;
    // Names of the direct entries ("." and ".." left out), sorted.
    QList<QByteArray> names() const;
    // Removes a file or a link itself; missing is fine. Throws StateError
    // (also for a directory in its place).
    void removeFileOrLink(const QByteArray &name) const;
    // Removes an empty directory (a link in its place is refused). Throws
    // StateError.
    void removeEmptyDirectory(const QByteArray &name) const;

private:
    explicit DirectoryHandle(qintptr handle) : m_handle(handle) { }

    qintptr m_handle = -1;
};

} // namespace FileSystem
