#pragma once

#include "core/recovery/oskel_backup_file_entry.h"
#include "core/recovery/oskel_data_roots.h"
#include "core/recovery/oskel_file_inventory.h"
#include "core/recovery/safe_owned_tree.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <functional>

// The application's restorable files (attachments, profile photos, voice
// notes, tones) and the ephemeral ones (caches, temporaries, the support
// directory's contents): clearing them, and replacing them with the files of
// a restore. Refusals are OskelOwnedFileException; failures of the file
// system, of the bounded reader and of the inventory pass through.
class OskelOwnedFileStore
{
public:
    // Bytes per restored file, and for all restored files together.
    static constexpr qint64 maximumFileBytes = 16777280;
    static constexpr qint64 maximumTotalBytes = 50331648;

    using RandomBytes = std::function<QByteArray(qsizetype)>;

    // `randomBytes` names the temporaries (the secure random source unless
    // a test gives another).
    OskelOwnedFileStore(OskelDataRoots roots, OskelFileInventory inventory, RandomBytes randomBytes = {});

    const OskelDataRoots &roots() const { return m_roots; }
    const OskelFileInventory &inventory() const { return m_inventory; }

    // Checks every entry before touching anything ("invalid_restore_file",
    // "restore_collision", the inventory's "unsafe_path"), clears the
    // restorable files, then writes each entry whole or not at all. A failure
    // while writing leaves what was written so far.
    QCoro::Task<void> replaceFiles(QList<OskelBackupFileEntry> entries) const;
    // Removes the restorable files; with `everything` also the cache and
    // temporary directories' contents, everything in the support directory
    // but the lifecycle control directory, and the legacy roaming files.
    QCoro::Task<void> clearRestorableAndEphemeralFiles(bool everything) const;
    QCoro::Task<void> clearAllForWipe() const;

private:
    void writeOwnedFile(const QString &target, const OskelBackupFileEntry &entry) const;

    OskelDataRoots m_roots;
    OskelFileInventory m_inventory;
    RandomBytes m_randomBytes;
    SafeOwnedTree m_tree;
};
