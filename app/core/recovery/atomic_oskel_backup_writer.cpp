/*
 * Saves a backup under a temporary name in the destination directory and gives it the final name
 * only once its content has been read back and accepted by the caller's `verify`. Each refusal
 * before the temporary exists is thrown directly. Later failures are caught, so that the temporary
 * is removed and the copy in memory wiped before the error goes on to the caller.
 */
#include "core/recovery/atomic_oskel_backup_writer.h"

#include "core/attachments/attachment_limits.h"
#include "core/bytes.h"
#include "core/recovery/oskel_owned_file_exception.h"
#include "platform/file_system.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

using FileSystem::EntryType;

AtomicOskelBackupWriter::AtomicOskelBackupWriter(RandomBytes randomBytes)
    : m_randomBytes(randomBytes ? std::move(randomBytes) : RandomBytes(&Bytes::randomBytes))
{
}

QCoro::Task<QString> AtomicOskelBackupWriter::write(QString directory, QByteArray bytes, QString fileName,
                                                    Verify verify) const
{
    // The part before the extension has 1 to 200 characters and cannot start with a dot, so a
    // finished backup never looks like one of the dotted temporaries.
    static const QRegularExpression namePattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[A-Za-z0-9][A-Za-z0-9._-]{0,199}\\.oskelbackup")));
    if (fileName.isEmpty() || QFileInfo(fileName).fileName() != fileName || !namePattern.match(fileName).hasMatch())
        throw OskelOwnedFileException(QStringLiteral("invalid_backup_name"));
    if (bytes.size() < 1 || bytes.size() > maximumBackupBytes)
        throw OskelOwnedFileException(QStringLiteral("invalid_backup_size"));
    // The directory itself must not be a link; links further up its path are allowed and resolved
    // next.
    if (directory.isEmpty() || FileSystem::entryTypeNoFollow(directory) != EntryType::Directory)
        throw OskelOwnedFileException(QStringLiteral("invalid_destination"));
    const QString resolved = FileSystem::resolveLinks(directory);
    if (resolved.isEmpty())
        throw OskelOwnedFileException(QStringLiteral("invalid_destination"));
    const QString destination = QDir(resolved).filePath(fileName);
    if (FileSystem::entryTypeNoFollow(destination) != EntryType::NotFound)
        throw OskelOwnedFileException(QStringLiteral("destination_exists"));

    // Placed in the same directory so that the final step is a plain rename and not a copy. The
    // random part keeps two writes of the same name apart.
    const QString temporary = QDir(resolved).filePath(QLatin1Char('.') + fileName + QLatin1Char('.')
                                                      + Bytes::toHex(m_randomBytes(12)) + QStringLiteral(".writing"));
    // Created exclusively: whatever already has the temporary's name is not
    // ours and is never removed.
    FileSystem::writeNewFile(temporary, bytes);

    QByteArray readBack;
    std::exception_ptr failure;
    try {
        readBack = co_await AttachmentLimits::readFileBounded(temporary, maximumBackupBytes, bytes.size());
        if (Bytes::sha256Hex(readBack) != Bytes::sha256Hex(bytes))
            throw OskelOwnedFileException(QStringLiteral("backup_write_mismatch"));
        // Gets the bytes read from the file, not the ones passed in; whatever it throws abandons
        // the backup.
        co_await verify(readBack);
        Bytes::wipe(readBack);
        if (FileSystem::entryTypeNoFollow(destination) != EntryType::NotFound)
            throw OskelOwnedFileException(QStringLiteral("destination_exists"));
        // The rename itself refuses to replace: an entry that appears at the
        // destination after the check above is never overwritten.
        if (!FileSystem::renameNoReplace(temporary, destination))
            throw OskelOwnedFileException(QStringLiteral("destination_exists"));
    } catch (...) {
        // Held rather than rethrown here, so the cleanup below runs first.
        failure = std::current_exception();
    }
    // Covers the paths that left the block before the wipe inside it.
    Bytes::wipe(readBack);
    if (failure) {
        try {
            FileSystem::removeFileOrLink(temporary);
        } catch (...) {
            // The first failure is the one to report.
        }
        std::rethrow_exception(failure);
    }
    // This path has its links resolved, so it can differ from the directory the caller gave.
    co_return destination;
}
