/*
 * Stores string entries as one JSON object sealed with Windows data protection. Each operation
 * takes the lock and reads and decrypts the whole file again; a change then seals the full map
 * into a new file that replaces the old one. Single-key lookups that miss in the file fall back to
 * Windows Credential Manager and move what they find into the file. No decrypted entries are kept
 * between operations.
 */
#include "platform/windows/secure_store_dpapi.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/json/json_codec.h"
#include "platform/file_system.h"

#include <QFile>
#include <QFileInfo>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincrypt.h>
#include <dpapi.h>
#include <wincred.h>

namespace {

// 256 MiB, or 268,435,456 bytes, which also keeps the sealed length well within the DWORD that the
// decryption call takes.
constexpr qint64 kMaximumFileLength = 256 * 1024 * 1024;

[[noreturn]] void failWithLastError(const char *what)
{
    // Read first, because building the message could make system calls that overwrite the error
    // code.
    const DWORD error = GetLastError();
    throw StateError(QString::fromLatin1(what) + QStringLiteral(" failed (error ") + QString::number(qulonglong(error))
                     + QStringLiteral(")."));
}

[[noreturn]] void damaged()
{
    throw StateError(QStringLiteral("The secure storage file is damaged."));
}

// Frees LocalAlloc'd output of the data-protection calls, wiping it first.
struct LocalBlob
{
    DATA_BLOB blob{0, nullptr};
    // Also runs when the call failed and left no buffer, hence the null check.
    ~LocalBlob()
    {
        if (blob.pbData) {
            SecureZeroMemory(blob.pbData, blob.cbData);
            LocalFree(blob.pbData);
        }
    }
};

// Without extra entropy or the machine flag, the data is bound to the current Windows user's
// credentials.
QByteArray protect(const QByteArray &plain)
{
    DATA_BLOB in{DWORD(plain.size()), reinterpret_cast<BYTE *>(const_cast<char *>(plain.constData()))};
    LocalBlob out;
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out.blob))
        failWithLastError("CryptProtectData");
    return QByteArray(reinterpret_cast<const char *>(out.blob.pbData), qsizetype(out.blob.cbData));
}

SecretBuffer unprotect(const QByteArray &sealed)
{
    DATA_BLOB in{DWORD(sealed.size()), reinterpret_cast<BYTE *>(const_cast<char *>(sealed.constData()))};
    LocalBlob out;
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out.blob))
        failWithLastError("CryptUnprotectData");
    return SecretBuffer(QByteArray(reinterpret_cast<const char *>(out.blob.pbData), qsizetype(out.blob.cbData)));
}

std::wstring wide(const QString &text)
{
    return text.toStdWString();
}

} // namespace

SecureStoreDpapi::SecureStoreDpapi(QString filePath) : m_filePath(std::move(filePath)) { }

QMap<QString, QString> SecureStoreDpapi::load()
{
    // The path itself is examined, not a link's target: a missing file is an empty store, while a
    // link, directory or other special entry is refused.
    switch (FileSystem::entryTypeNoFollow(m_filePath)) {
    case FileSystem::EntryType::NotFound:
        return {};
    case FileSystem::EntryType::File:
        break;
    default:
        throw StateError(QStringLiteral("The secure storage file is unsafe."));
    }
    const qint64 length = FileSystem::fileLength(m_filePath);
    if (length < 0 || length > kMaximumFileLength)
        damaged();
    QFile file(m_filePath);
    if (!file.open(QIODevice::ReadOnly))
        throw StateError(QStringLiteral("The secure storage file could not be opened."));
    // Asks for one byte more than the limit, so a file that grew after the length check is still
    // caught.
    const QByteArray sealed = file.read(kMaximumFileLength + 1);
    if (sealed.size() > kMaximumFileLength)
        damaged();
    if (sealed.isEmpty())
        return {};
    const SecretBuffer plain = unprotect(sealed);
    QMap<QString, QString> entries;
    try {
        const Json object = JsonCodec::decode(plain.bytes());
        if (!object.is_object())
            damaged();
        for (const auto &[name, value] : object.items()) {
            if (!value.is_string())
                damaged();
            entries.insert(QString::fromStdString(name), JsonCodec::toQString(value));
        }
    } catch (const FormatError &) {
        damaged();
    }
    return entries;
}

void SecureStoreDpapi::save(const QMap<QString, QString> &entries)
{
    Json object = Json::object();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        object[it.key().toStdString()] = it.value().toStdString();
    const SecretBuffer plain(JsonCodec::encode(object));
    const QByteArray sealed = protect(plain.bytes());
    FileSystem::createDirectories(QFileInfo(m_filePath).absolutePath());
    // Placed beside the store so that the rename stays on one volume; the random part keeps
    // attempts from colliding.
    const QString temporary = m_filePath + QLatin1Char('.') + Bytes::randomHex(12) + QStringLiteral(".writing");
    FileSystem::writeNewFile(temporary, sealed);
    try {
        FileSystem::renameReplace(temporary, m_filePath);
    } catch (...) {
        // The old store is still in place here, so only the temporary has to go before the error
        // is passed on.
        FileSystem::removeFileOrLink(temporary);
        throw;
    }
}

// Moves one generic credential, named exactly like the key, into the file. The caller must hold
// the lock and pass the map it has just loaded, because the whole map is saved. Returns nothing
// when no such credential exists; other read errors throw.
std::optional<QString> SecureStoreDpapi::takeFromOlderStorage(const QString &key, QMap<QString, QString> &entries)
{
    const std::wstring target = wide(key);
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        if (GetLastError() == ERROR_NOT_FOUND)
            return std::nullopt;
        failWithLastError("CredReadW");
    }
    SecretBuffer blob(QByteArray(reinterpret_cast<const char *>(credential->CredentialBlob),
                                 qsizetype(credential->CredentialBlobSize)));
    // The system's copy of the secret is wiped before its memory is released.
    SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    CredFree(credential);
    const QString value = QString::fromUtf8(blob.bytes());
    entries.insert(key, value);
    // Saved before the credential is deleted: if saving fails, the value is still in Credential
    // Manager, and if deleting fails, the next lookup finds it in the file.
    save(entries);
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0) && GetLastError() != ERROR_NOT_FOUND)
        failWithLastError("CredDeleteW");
    return value;
}

QCoro::Task<std::optional<QString>> SecureStoreDpapi::read(QString key)
{
    // Held to the end of the coroutine. The body must not gain a co_await while it holds the lock,
    // or the lock would stay taken across a suspension.
    std::lock_guard lock(m_mutex);
    QMap<QString, QString> entries = load();
    const auto it = entries.constFind(key);
    if (it != entries.cend())
        co_return it.value();
    co_return takeFromOlderStorage(key, entries);
}

QCoro::Task<void> SecureStoreDpapi::write(QString key, QString value)
{
    std::lock_guard lock(m_mutex);
    QMap<QString, QString> entries = load();
    entries.insert(key, value);
    save(entries);
    co_return;
}

QCoro::Task<void> SecureStoreDpapi::remove(QString key)
{
    std::lock_guard lock(m_mutex);
    QMap<QString, QString> entries = load();
    // An absent key causes no rewrite of the file.
    if (entries.remove(key) > 0)
        save(entries);
    co_return;
}

// Not a pure query: finding the key in Credential Manager moves it into the file, with the same
// writes and possible errors as a read.
QCoro::Task<bool> SecureStoreDpapi::containsKey(QString key)
{
    std::lock_guard lock(m_mutex);
    QMap<QString, QString> entries = load();
    if (entries.contains(key))
        co_return true;
    co_return takeFromOlderStorage(key, entries).has_value();
}

QCoro::Task<QMap<QString, QString>> SecureStoreDpapi::readAll()
{
    std::lock_guard lock(m_mutex);
    co_return load();
}

QCoro::Task<void> SecureStoreDpapi::removeAll()
{
    std::lock_guard lock(m_mutex);
    // The result is dropped on purpose: a damaged file, or one that cannot be decrypted, throws
    // here and is not replaced.
    load();
    // The file stays, now holding a sealed empty object.
    save({});
    co_return;
}
