/*
 * Replaces the application's restorable files with those of a restore, and clears them alone or
 * together with the caches and other owned data. A restore checks all entries and works out their
 * targets, deletes the old files, then writes each entry through a temporary file that is read
 * back before it is renamed into place. A refused entry therefore leaves the existing files alone,
 * and the deletion has to precede the writing because a target that exists is refused. The
 * coroutines use the object's own members, so the store must outlive their tasks.
 */
#include "core/recovery/oskel_owned_file_store.h"

#include "core/attachments/attachment_limits.h"
#include "core/bytes.h"
#include "core/recovery/oskel_owned_file_exception.h"
#include "core/recovery/safe_owned_tree.h"
#include "platform/file_system.h"

#include <QFileInfo>
#include <QSet>

// An empty function cannot be called, so it is swapped here and writeOwnedFile() can use
// m_randomBytes without a check.
OskelOwnedFileStore::OskelOwnedFileStore(OskelDataRoots roots, OskelFileInventory inventory, RandomBytes randomBytes)
    : m_roots(std::move(roots)),
      m_inventory(std::move(inventory)),
      m_randomBytes(randomBytes ? std::move(randomBytes) : RandomBytes(&Bytes::randomBytes))
{
}

QCoro::Task<void> OskelOwnedFileStore::replaceFiles(QList<OskelBackupFileEntry> entries) const
{
    // Gets exactly one element per accepted entry, in order, so the writing loop can pair both
    // lists by index.
    QList<QString> targets;
    QSet<QString> seenPaths;
    QSet<QString> seenTargets;
    qint64 total = 0;
    for (const OskelBackupFileEntry &entry : entries) {
        // Keys are lower case, so "Photo.jpg" and "photo.jpg" in one restore count as duplicates
        // and are refused.
        const QString pathKey = entry.path().toLower();
        if (seenPaths.contains(pathKey))
            throw OskelOwnedFileException(QStringLiteral("invalid_restore_file"));
        seenPaths.insert(pathKey);
        const qint64 length = entry.bytes().size();
        // Empty entries are refused too. Three entries of 16,777,280 bytes pass the limit per file
        // but add up to 50,331,840, above 50,331,648, so the third is refused.
        if (length < 1 || length > maximumFileBytes || total + length > maximumTotalBytes)
            throw OskelOwnedFileException(QStringLiteral("invalid_restore_file"));
        total += length;
        if (Bytes::sha256Hex(entry.bytes()) != entry.sha256())
            throw OskelOwnedFileException(QStringLiteral("invalid_restore_file"));
        const QString target = m_inventory.targetPathForLogical(entry.path());
        // Catches different logical paths that lead to the same target, which the path check above
        // cannot see.
        const QString targetKey = FileSystem::absoluteNormalised(target).toLower();
        if (seenTargets.contains(targetKey))
            throw OskelOwnedFileException(QStringLiteral("restore_collision"));
        seenTargets.insert(targetKey);
        targets.append(target);
    }

    co_await clearRestorableAndEphemeralFiles(false);

    for (qsizetype i = 0; i < entries.size(); ++i)
        writeOwnedFile(targets.at(i), entries.at(i));
}

void OskelOwnedFileStore::writeOwnedFile(const QString &target, const OskelBackupFileEntry &entry) const
{
    const QString parent = QFileInfo(FileSystem::absoluteNormalised(target)).absolutePath();
    FileSystem::createDirectories(parent);
    // No link anywhere on the way to the file. Names that differ only in
    // letter case are distinct entries here, so the comparison is exact.
    if (!FileSystem::sameEntryPath(FileSystem::resolveLinks(parent), parent))
        throw OskelOwnedFileException(QStringLiteral("unsafe_restore_parent"));

    // The temporary stands beside its target, so the rename stays within one directory. Twelve
    // random bytes give 24 hex digits in its name.
    const QString temporary = target + QStringLiteral(".restore-") + Bytes::toHex(m_randomBytes(12))
                              + QStringLiteral(".writing");
    // Created exclusively: whatever already has the temporary's name is not
    // ours and is never removed.
    FileSystem::writeNewFile(temporary, entry.bytes());
    QByteArray readBack;
    try {
        readBack = AttachmentLimits::readFileBoundedSync(temporary, maximumFileBytes, entry.bytes().size());
        const bool matches = Bytes::sha256Hex(readBack) == entry.sha256();
        // Only the digest is needed from here on, so the second copy of the contents is cleared at
        // once.
        Bytes::wipe(readBack);
        if (!matches)
            throw OskelOwnedFileException(QStringLiteral("restore_hash_mismatch"));
        if (FileSystem::entryTypeNoFollow(target) != FileSystem::EntryType::NotFound)
            throw OskelOwnedFileException(QStringLiteral("restore_collision"));
        // The rename itself refuses to replace: something that appears at the
        // target after the check above is never overwritten.
        if (!FileSystem::renameNoReplace(temporary, target))
            throw OskelOwnedFileException(QStringLiteral("restore_collision"));
    } catch (...) {
        // Covers an exception thrown between the read and the wipe above.
        Bytes::wipe(readBack);
        try {
            FileSystem::removeFileOrLink(temporary);
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
}

QCoro::Task<void> OskelOwnedFileStore::clearRestorableAndEphemeralFiles(bool everything) const
{
    const SafeOwnedTree &tree = m_tree;
    co_await tree.deleteTree(m_roots.attachments(), m_roots.documentsDirectory());
    co_await tree.deleteTree(m_roots.profile(), m_roots.documentsDirectory());
    co_await tree.deleteTree(m_roots.legacyVoice(), m_roots.supportDirectory());
    co_await tree.deleteTree(m_roots.supportTones(), m_roots.supportDirectory());
    if (const std::optional<QString> &external = m_roots.externalToneDirectory())
        co_await tree.deleteTree(*external, QFileInfo(*external).absolutePath());
    // The voice and tone paths are used without a check of their own, so they must be set whenever
    // the legacy root is.
    if (const std::optional<QString> &legacy = m_roots.legacyRoamingRoot()) {
        co_await tree.deleteTree(*m_roots.legacyWindowsVoice(), *legacy);
        co_await tree.deleteTree(*m_roots.legacyWindowsTones(), *legacy);
    }
    if (!everything)
        co_return;

    co_await tree.clearChildren(m_roots.cacheDirectory());
    // When both names lead to the same directory, it is cleared once.
    if (!FileSystem::sameEntryPath(m_roots.temporaryDirectory(), m_roots.cacheDirectory()))
        co_await tree.clearChildren(m_roots.temporaryDirectory());
    co_await tree.clearChildrenExcept(m_roots.supportDirectory(), {m_roots.control()});
    if (const std::optional<QString> &legacy = m_roots.legacyRoamingRoot()) {
        co_await tree.deleteFile(*m_roots.legacyWindowsPreferences(), *legacy);
        co_await tree.deleteFile(*m_roots.legacyWindowsSecureStorage(), *legacy);
    }
}

QCoro::Task<void> OskelOwnedFileStore::clearAllForWipe() const
{
    co_await clearRestorableAndEphemeralFiles(true);
}
