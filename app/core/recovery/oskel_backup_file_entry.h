#pragma once

#include <QByteArray>
#include <QString>

// One owned file carried by a backup: its logical path, its content and the
// lower-case hexadecimal SHA-256 digest of that content.
class OskelBackupFileEntry
{
public:
    OskelBackupFileEntry(QString path, QByteArray bytes, QString sha256)
        : m_path(std::move(path)), m_bytes(std::move(bytes)), m_sha256(std::move(sha256))
    {
    }

    const QString &path() const { return m_path; }
    const QByteArray &bytes() const { return m_bytes; }
    const QString &sha256() const { return m_sha256; }

private:
    QString m_path;
    QByteArray m_bytes;
    QString m_sha256;
};
