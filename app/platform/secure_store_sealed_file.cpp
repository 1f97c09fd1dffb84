#include "platform/secure_store_sealed_file.h"

#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/log.h"
#include "platform/file_system.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray kMagic("OSKS");
constexpr char kVersion = 1;
constexpr qsizetype kHeaderLength = 4 + 1 + 1 + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// Far above any real store; a larger file is not read into memory.
constexpr qint64 kMaximumFileLength = 256 * 1024 * 1024;

[[noreturn]] void damaged()
{
    throw StateError(QStringLiteral("The secure storage file is damaged."));
}

// Reads the store's file without following a link; none when it is missing.
std::optional<QByteArray> readStoreFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        if (errno == ELOOP)
            throw StateError(QStringLiteral("The secure storage file is unsafe."));
        throw StateError(QStringLiteral("The secure storage file could not be opened: ")
                         + QString::fromLocal8Bit(strerror(errno)));
    }
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw StateError(QStringLiteral("The secure storage file is unsafe."));
    if (st.st_size > kMaximumFileLength)
        damaged();
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw StateError(QStringLiteral("The secure storage file could not be read: ")
                             + QString::fromLocal8Bit(strerror(errno)));
        }
        if (n == 0)
            break;
        bytes.append(buffer, n);
        if (bytes.size() > kMaximumFileLength)
            damaged();
    }
    return bytes;
}

} // namespace

SecureStoreSealedFile::SecureStoreSealedFile(QString filePath, std::vector<std::unique_ptr<SecureStoreKeySource>> sources)
    : m_filePath(std::move(filePath)), m_sources(std::move(sources))
{
}

std::optional<SecureStoreKeySource::Kind> SecureStoreSealedFile::chosenKind() const
{
    std::lock_guard lock(m_mutex);
    if (!m_chosen)
        return std::nullopt;
    return m_chosen->kind();
}

const SecretBuffer &SecureStoreSealedFile::masterKey(std::optional<SecureStoreKeySource::Kind> fileKind)
{
    if (m_chosen) {
        if (fileKind && *fileKind != m_chosen->kind())
            throw StateError(QStringLiteral("The secure storage file was sealed under another key source."));
        return m_key;
    }
    SecureStoreKeySource *chosen = nullptr;
    std::optional<SecretBuffer> key;
    if (fileKind) {
        // An existing store keeps its source: its key is never made anew.
        for (const auto &source : m_sources) {
            if (source->kind() == *fileKind)
                chosen = source.get();
        }
        if (!chosen)
            throw StateError(QStringLiteral("The secure storage key source is unavailable."));
        key = chosen->load();
        if (!key)
            throw StateError(QStringLiteral("The secure storage master key is missing."));
    } else {
        for (const auto &source : m_sources) {
            if (source->isAvailable()) {
                chosen = source.get();
                break;
            }
        }
        if (!chosen)
            throw StateError(QStringLiteral("The secure storage key source is unavailable."));
        key = chosen->load();
        if (!key)
            key = chosen->create();
    }
    if (key->size() != SecureStoreKeySource::keyLength)
        throw StateError(QStringLiteral("The secure storage master key is invalid."));
    m_key = std::move(*key);
    m_chosen = chosen;
    OskelLog::debug(QStringLiteral("SecureStorage"), QStringLiteral("backend selected"), chosen->logName());
    return m_key;
}

QMap<QString, QString> SecureStoreSealedFile::load()
{
    const std::optional<QByteArray> file = readStoreFile(m_filePath);
    if (!file)
        return {};
    const QByteArray &bytes = *file;
    if (bytes.size() < kHeaderLength + qsizetype(crypto_aead_xchacha20poly1305_ietf_ABYTES) || !bytes.startsWith(kMagic)
        || bytes.at(4) != kVersion) {
        damaged();
    }
    const auto kind = SecureStoreKeySource::Kind(quint8(bytes.at(5)));
    if (kind != SecureStoreKeySource::Kind::SecretService && kind != SecureStoreKeySource::Kind::KeyFile)
        damaged();
    const SecretBuffer &key = masterKey(kind);
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype cipherLength = bytes.size() - kHeaderLength;
    SecretBuffer plain(QByteArray(cipherLength - qsizetype(crypto_aead_xchacha20poly1305_ietf_ABYTES), Qt::Uninitialized));
    unsigned long long plainLength = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char *>(const_cast<char *>(plain.bytes().constData())), &plainLength, nullptr,
            data + kHeaderLength, (unsigned long long)cipherLength, data, kHeaderLength, data + 6,
            reinterpret_cast<const unsigned char *>(key.bytes().constData()))
        != 0) {
        damaged();
    }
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

void SecureStoreSealedFile::save(const QMap<QString, QString> &entries)
{
    // A new store takes the preferred source; an existing one was opened by
    // load() before any change, which fixed its source already.
    const SecretBuffer &key = masterKey(std::nullopt);
    Json object = Json::object();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        object[it.key().toStdString()] = it.value().toStdString();
    SecretBuffer plain(JsonCodec::encode(object));

    QByteArray out = kMagic;
    out.append(kVersion);
    out.append(char(m_chosen->kind()));
    out.append(Bytes::randomBytes(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES));
    const qsizetype headerLength = out.size();
    out.resize(headerLength + plain.size() + qsizetype(crypto_aead_xchacha20poly1305_ietf_ABYTES));
    auto *data = reinterpret_cast<unsigned char *>(out.data());
    unsigned long long cipherLength = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(data + headerLength, &cipherLength,
                                               reinterpret_cast<const unsigned char *>(plain.bytes().constData()),
                                               (unsigned long long)plain.size(), data, (unsigned long long)headerLength,
                                               nullptr, data + 6, reinterpret_cast<const unsigned char *>(key.bytes().constData()));

    const QString directory = QFileInfo(m_filePath).absolutePath();
    FileSystem::createDirectories(directory);
    const QString temporary = m_filePath + QLatin1Char('.') + Bytes::randomHex(12) + QStringLiteral(".writing");
    FileSystem::writeNewFile(temporary, out, 0600);
    try {
        FileSystem::renameReplace(temporary, m_filePath);
    } catch (...) {
        FileSystem::removeFileOrLink(temporary);
        throw;
    }
}

QCoro::Task<std::optional<QString>> SecureStoreSealedFile::read(QString key)
{
    std::lock_guard lock(m_mutex);
    const QMap<QString, QString> entries = load();
    const auto it = entries.constFind(key);
    if (it == entries.cend())
        co_return std::nullopt;
    co_return it.value();
}

QCoro::Task<void> SecureStoreSealedFile::write(QString key, QString value)
{
    std::lock_guard lock(m_mutex);
    QMap<QString, QString> entries = load();
    entries.insert(key, value);
    save(entries);
    co_return;
}

QCoro::Task<void> SecureStoreSealedFile::remove(QString key)
{
    std::lock_guard lock(m_mutex);
    QMap<QString, QString> entries = load();
    if (entries.remove(key) > 0)
        save(entries);
    co_return;
}

QCoro::Task<bool> SecureStoreSealedFile::containsKey(QString key)
{
    std::lock_guard lock(m_mutex);
    co_return load().contains(key);
}

QCoro::Task<QMap<QString, QString>> SecureStoreSealedFile::readAll()
{
    std::lock_guard lock(m_mutex);
    co_return load();
}

QCoro::Task<void> SecureStoreSealedFile::removeAll()
{
    std::lock_guard lock(m_mutex);
    // An unreadable store stays unreadable rather than silently emptied.
    load();
    save({});
    co_return;
}
