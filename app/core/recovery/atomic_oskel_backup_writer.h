#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>

// Writes one backup file into a folder the user picked: whole or not at all,
// never over an existing entry, checked by reading it back. Refusals are
// OskelOwnedFileException; failures of the file system, of the bounded reader
// and of the caller's check pass through. No temporary is left behind.
class AtomicOskelBackupWriter
{
public:
    static constexpr qint64 maximumBackupBytes = 100663296;

    using RandomBytes = std::function<QByteArray(qsizetype)>;
    // Given the bytes read back from disk; a failure ends the write.
    using Verify = std::function<QCoro::Task<void>(QByteArray)>;

    // `randomBytes` names the temporaries (the secure random source unless a
    // test gives another).
    explicit AtomicOskelBackupWriter(RandomBytes randomBytes = {});

    // Writes `bytes` as `fileName` (a bare name ending in ".oskelbackup") in
    // `directory` (links resolved) and returns the written file's path.
    QCoro::Task<QString> write(QString directory, QByteArray bytes, QString fileName, Verify verify) const;

private:
    RandomBytes m_randomBytes;
};
