#include "platform/secure_store_sealed_file.h"

#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/log.h"
#include "platform/file_system.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

const QByteArray kMagic("OSKS");
constexpr char kVersion = 1;
constexpr qsizetype kNonceOffset = 6;
constexpr qsizetype kHeaderLength = kNonceOffset + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr qsizetype kTagLength = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Far above any real store; a larger file is not read into memory.
constexpr qint64 kMaximumFileLength = 256 * 1024 * 1024;
// A temporary is "<store file name>.<24 lower-case hex digits>.writing".
constexpr qsizetype kTemporaryTagBytes = 12;
const QLatin1String kTemporarySuffix(".writing");

[[noreturn]] void damaged()
{
    throw StateError(QStringLiteral("The secure storage file is damaged."));
}

[[noreturn]] void unsafe()
{
    throw StateError(QStringLiteral("The secure storage file is unsafe."));
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

[[noreturn]] void readFailed(int error)
{
    throw StateError(QStringLiteral("The secure storage file could not be read: ") + systemError(error));
}

[[noreturn]] void writeFailed(int error)
{
    throw StateError(QStringLiteral("The secure storage file could not be written: ") + systemError(error));
}

// Closes the descriptor when it goes out of scope.
struct Descriptor
{
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Reads up to `length` bytes at `offset`; fewer only at the end of the file.
qsizetype readAt(int fd, char *into, qsizetype length, qint64 offset)
{
    qsizetype total = 0;
    while (total < length) {
        const ssize_t n = ::pread(fd, into + total, size_t(length - total), off_t(offset + total));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            readFailed(errno);
        }
        if (n == 0)
            break;
        total += n;
    }
    return total;
}

bool isTemporaryName(const QString &name, const QString &storeFileName)
{
    const qsizetype tagStart = storeFileName.size() + 1;
    const qsizetype tagLength = 2 * kTemporaryTagBytes;
    if (name.size() != tagStart + tagLength + kTemporarySuffix.size() || !name.startsWith(storeFileName)
        || name.at(storeFileName.size()) != QLatin1Char('.') || !name.endsWith(kTemporarySuffix)) {
        return false;
    }
    for (qsizetype i = tagStart; i < tagStart + tagLength; ++i) {
        const char16_t c = name.at(i).unicode();
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

// Zero-fills the values that only this map holds; values shared with a
// caller's copy belong to that caller now.
void wipeEntries(QMap<QString, QString> &entries)
{
    if (entries.isDetached()) {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it.value().isDetached())
                Bytes::wipe(it.value());
        }
    }
    entries.clear();
}

// Zero-fills the string members of a flat JSON object.
struct JsonStringWiper
{
    Json &object;
    ~JsonStringWiper()
    {
        if (!object.is_object())
            return;
        for (auto &member : object.get_ref<Json::object_t &>()) {
            if (member.second.is_string()) {
                std::string &text = member.second.get_ref<std::string &>();
                sodium_memzero(text.data(), text.size());
            }
        }
    }
};

// A growing buffer for secret text: when it must grow, the old buffer is
// wiped before it is freed.
class SecretWriter
{
public:
    explicit SecretWriter(qsizetype expected) { m_out.reserve(expected); }

    // Room for at least `length` more bytes at the end; commit() what was used.
    char *room(qsizetype length)
    {
        if (m_out.size() + length > m_out.capacity()) {
            QByteArray grown;
            grown.reserve(qMax(2 * m_out.capacity(), m_out.size() + length));
            grown.append(m_out);
            Bytes::wipe(m_out);
            m_out = std::move(grown);
        }
        const qsizetype used = m_out.size();
        m_out.resize(used + length);
        return m_out.data() + used;
    }
    void commit(const char *end) { m_out.resize(end - m_out.constData()); }

    void put(char c) { *room(1) = c; }

    // A JSON string exactly as the codec writes it: UTF-8, with '"', '\' and
    // control characters escaped (the short forms where JSON has them, else
    // \u00xx) and nothing else.
    void putJsonString(const QString &text)
    {
        // Each UTF-16 unit takes at most six bytes (an escape), a surrogate
        // pair four.
        char *p = room(6 * text.size() + 2);
        *p++ = '"';
        const char16_t *s = reinterpret_cast<const char16_t *>(text.utf16());
        const char16_t *const end = s + text.size();
        while (s < end) {
            const char16_t c = *s++;
            if (c < 0x80) {
                if (c >= 0x20 && c != u'"' && c != u'\\') {
                    *p++ = char(c);
                    continue;
                }
                *p++ = '\\';
                switch (c) {
                case u'"': *p++ = '"'; break;
                case u'\\': *p++ = '\\'; break;
                case u'\b': *p++ = 'b'; break;
                case u'\t': *p++ = 't'; break;
                case u'\n': *p++ = 'n'; break;
                case u'\f': *p++ = 'f'; break;
                case u'\r': *p++ = 'r'; break;
                default: {
                    static const char hex[] = "0123456789abcdef";
                    *p++ = 'u';
                    *p++ = '0';
                    *p++ = '0';
                    *p++ = hex[c >> 4];
                    *p++ = hex[c & 0xf];
                }
                }
            } else if (c < 0x800) {
                *p++ = char(0xc0 | (c >> 6));
                *p++ = char(0x80 | (c & 0x3f));
            } else if (QChar::isHighSurrogate(c) && s < end && QChar::isLowSurrogate(*s)) {
                const char32_t u = QChar::surrogateToUcs4(c, *s++);
                *p++ = char(0xf0 | (u >> 18));
                *p++ = char(0x80 | ((u >> 12) & 0x3f));
                *p++ = char(0x80 | ((u >> 6) & 0x3f));
                *p++ = char(0x80 | (u & 0x3f));
            } else if (QChar::isSurrogate(c)) {
                // No UTF-8 form: written as QString::toUtf8() writes it.
                *p++ = '?';
            } else {
                *p++ = char(0xe0 | (c >> 12));
                *p++ = char(0x80 | ((c >> 6) & 0x3f));
                *p++ = char(0x80 | (c & 0x3f));
            }
        }
        *p++ = '"';
        commit(p);
    }

    SecretBuffer take() { return SecretBuffer(std::move(m_out)); }

private:
    QByteArray m_out;
};

// The compact JSON object of all entries in key order, byte for byte what
// the JSON codec writes for it, built without a document in between: the
// store is sealed whole on every change. `expected` is the likely length.
SecretBuffer encodeEntries(const QMap<QString, QString> &entries, qsizetype expected)
{
    SecretWriter out(expected + expected / 8 + 64);
    out.put('{');
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (it != entries.cbegin())
            out.put(',');
        out.putJsonString(it.key());
        out.put(':');
        out.putJsonString(it.value());
    }
    out.put('}');
    return out.take();
}

// The text as the file keeps it (and as a later read gives it back): a lone
// surrogate has no UTF-8 form and is written as a question mark.
QString storable(const QString &text)
{
    return text.isValidUtf16() ? text : QString::fromUtf8(text.toUtf8());
}

QMap<QString, QString> decodeEntries(const SecretBuffer &plain)
{
    Json object;
    const JsonStringWiper wiper{object};
    try {
        object = JsonCodec::decode(plain.bytes());
    } catch (const FormatError &) {
        damaged();
    }
    if (!object.is_object())
        damaged();
    QMap<QString, QString> entries;
    for (const auto &member : object.get_ref<const Json::object_t &>()) {
        if (!member.second.is_string()) {
            wipeEntries(entries);
            damaged();
        }
        const std::string &value = member.second.get_ref<const std::string &>();
        entries.insert(QString::fromStdString(member.first), QString::fromUtf8(value.data(), qsizetype(value.size())));
    }
    return entries;
}

} // namespace

SecureStoreSealedFile::SecureStoreSealedFile(QString filePath, std::vector<std::unique_ptr<SecureStoreKeySource>> sources)
    : m_filePath(std::move(filePath)), m_sources(std::move(sources))
{
}

SecureStoreSealedFile::~SecureStoreSealedFile()
{
    wipeEntries(m_entries);
}

std::optional<SecureStoreKeySource::Kind> SecureStoreSealedFile::chosenKind() const
{
    std::lock_guard lock(m_mutex);
    if (!m_chosen)
        return std::nullopt;
    return m_chosen->kind();
}

namespace {
// masterKey() before a key was fetched: which one the operation needs.
struct KeyNeeded
{
    std::optional<SecureStoreKeySource::Kind> fileKind;
};
} // namespace

const SecretBuffer &SecureStoreSealedFile::masterKey(std::optional<SecureStoreKeySource::Kind> fileKind)
{
    if (!m_chosen)
        throw KeyNeeded{fileKind};
    if (fileKind && *fileKind != m_chosen->kind())
        throw StateError(QStringLiteral("The secure storage file was sealed under another key source."));
    return m_key;
}

QCoro::Task<void> SecureStoreSealedFile::fetchKey(std::optional<SecureStoreKeySource::Kind> fileKind)
{
    co_await m_fetching.run([this, fileKind] { return chooseKey(fileKind); });
}

QCoro::Task<void> SecureStoreSealedFile::chooseKey(std::optional<SecureStoreKeySource::Kind> fileKind)
{
    if (m_chosen)
        co_return;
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
        key = co_await chosen->load();
        if (!key)
            throw StateError(QStringLiteral("The secure storage master key is missing."));
    } else {
        for (std::size_t i = 0; i < m_sources.size() && !chosen; ++i) {
            SecureStoreKeySource *source = m_sources[i].get();
            if (!co_await source->isAvailable())
                continue;
            key = co_await source->load();
            bool declined = false;
            if (!key) {
                // (No jump out of the handler: clang 14 mishandles one in a
                // coroutine.)
                try {
                    key = co_await source->create();
                } catch (const KeySourceDeclined &) {
                    declined = true;
                }
            }
            if (declined) {
                OskelLog::debug(OskelLog::Area::Security, QStringLiteral("SecureStorage"),
                                QStringLiteral("key source declined a new key"), source->logName());
                continue;
            }
            chosen = source;
        }
        if (!chosen)
            throw StateError(QStringLiteral("The secure storage key source is unavailable."));
    }
    if (key->size() != SecureStoreKeySource::keyLength)
        throw StateError(QStringLiteral("The secure storage master key is invalid."));
    std::lock_guard lock(m_mutex);
    if (m_chosen)
        co_return;
    m_key = std::move(*key);
    m_chosen = chosen;
    OskelLog::debug(OskelLog::Area::Security, QStringLiteral("SecureStorage"), QStringLiteral("backend selected"), chosen->logName());
}

template<typename F>
auto SecureStoreSealedFile::withKey(F body) -> QCoro::Task<std::invoke_result_t<F>>
{
    for (int attempt = 0;; ++attempt) {
        std::optional<KeyNeeded> needed;
        {
            std::lock_guard lock(m_mutex);
            try {
                if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
                    body();
                    co_return;
                } else {
                    co_return body();
                }
            } catch (const KeyNeeded &need) {
                // The file changed under a fetched choice: give up after a
                // few rounds rather than loop.
                if (attempt >= 3)
                    throw StateError(QStringLiteral("The secure storage key source is unavailable."));
                needed = need;
            }
        }
        co_await fetchKey(needed->fileKind);
    }
}

void SecureStoreSealedFile::dropEntries()
{
    wipeEntries(m_entries);
    m_version.reset();
}

// Removes what writes killed before their rename left next to the store:
// each is a whole sealed copy that may still hold deleted entries.
void SecureStoreSealedFile::sweepTemporaries()
{
    const QFileInfo info(m_filePath);
    const QDir directory(info.absolutePath());
    QStringList names;
    try {
        names = FileSystem::listNames(directory.path());
    } catch (const OskelError &) {
        // No directory yet: nothing was left behind.
        return;
    }
    for (const QString &name : std::as_const(names)) {
        if (!isTemporaryName(name, info.fileName()))
            continue;
        try {
            const QString path = directory.filePath(name);
            const FileSystem::EntryType type = FileSystem::entryTypeNoFollow(path);
            if (type == FileSystem::EntryType::File || type == FileSystem::EntryType::Link) {
                FileSystem::removeFileOrLink(path);
                OskelLog::debug(OskelLog::Area::Security, QStringLiteral("SecureStorage"), QStringLiteral("leftover temporary removed"),
                                QStringLiteral("interrupted_write"));
            }
        } catch (const OskelError &) {
            OskelLog::debug(OskelLog::Area::Security, QStringLiteral("SecureStorage"), QStringLiteral("leftover temporary kept"),
                            QStringLiteral("file_system"));
        }
    }
}

const QMap<QString, QString> &SecureStoreSealedFile::current()
{
    if (!m_swept) {
        m_swept = true;
        sweepTemporaries();
    }
    // Never through a link, and never waiting on a pipe or device put in the
    // file's place: what is opened is checked before a byte is read.
    Descriptor file{::open(QFile::encodeName(m_filePath).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            dropEntries();
            return m_entries;
        }
        if (error == ELOOP || error == ENXIO)
            unsafe();
        throw StateError(QStringLiteral("The secure storage file could not be opened: ") + systemError(error));
    }
    struct stat st;
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        unsafe();
    if (st.st_size > kMaximumFileLength)
        damaged();
    FileVersion version{quint64(st.st_dev), quint64(st.st_ino), qint64(st.st_size), qint64(st.st_mtim.tv_sec),
                        qint64(st.st_mtim.tv_nsec), QByteArray()};
    if (m_version && m_version->device == version.device && m_version->inode == version.inode
        && m_version->size == version.size && m_version->modifiedSeconds == version.modifiedSeconds
        && m_version->modifiedNanoseconds == version.modifiedNanoseconds) {
        // Looks like the same file; its nonce, new for every sealed version,
        // tells apart one rewritten in place or on a reused inode within one
        // tick of the file system's clock.
        QByteArray header(kHeaderLength, Qt::Uninitialized);
        if (readAt(file.fd, header.data(), kHeaderLength, 0) == kHeaderLength && header == m_version->header)
            return m_entries;
    }
    dropEntries();

    QByteArray bytes;
    bytes.reserve(qsizetype(st.st_size));
    char buffer[65536];
    for (;;) {
        const qsizetype n = readAt(file.fd, buffer, sizeof buffer, bytes.size());
        if (n == 0)
            break;
        bytes.append(buffer, n);
        if (bytes.size() > kMaximumFileLength)
            damaged();
    }
    if (bytes.size() < kHeaderLength + kTagLength || !bytes.startsWith(kMagic) || bytes.at(4) != kVersion)
        damaged();
    const auto kind = SecureStoreKeySource::Kind(quint8(bytes.at(5)));
    if (kind != SecureStoreKeySource::Kind::SecretService && kind != SecureStoreKeySource::Kind::KeyFile)
        damaged();
    const SecretBuffer &key = masterKey(kind);
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype cipherLength = bytes.size() - kHeaderLength;
    SecretBuffer plain(QByteArray(cipherLength - kTagLength, Qt::Uninitialized));
    unsigned long long plainLength = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char *>(const_cast<char *>(plain.bytes().constData())), &plainLength, nullptr,
            data + kHeaderLength, (unsigned long long)cipherLength, data, kHeaderLength, data + kNonceOffset,
            reinterpret_cast<const unsigned char *>(key.bytes().constData()))
        != 0) {
        damaged();
    }
    m_entries = decodeEntries(plain);
    m_plainLength = plain.size();
    version.header = bytes.left(kHeaderLength);
    m_version = std::move(version);
    return m_entries;
}

void SecureStoreSealedFile::save()
{
    // A new store takes the preferred source; an existing one was opened by
    // current() before any change, which fixed its source already.
    const SecretBuffer &key = masterKey(std::nullopt);
    QByteArray out = kMagic;
    out.append(kVersion);
    out.append(char(m_chosen->kind()));
    out.append(Bytes::randomBytes(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES));
    {
        const SecretBuffer plain = encodeEntries(m_entries, m_plainLength);
        m_plainLength = plain.size();
        out.resize(kHeaderLength + plain.size() + kTagLength);
        auto *data = reinterpret_cast<unsigned char *>(out.data());
        unsigned long long cipherLength = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(data + kHeaderLength, &cipherLength,
                                                   reinterpret_cast<const unsigned char *>(plain.bytes().constData()),
                                                   (unsigned long long)plain.size(), data, (unsigned long long)kHeaderLength,
                                                   nullptr, data + kNonceOffset,
                                                   reinterpret_cast<const unsigned char *>(key.bytes().constData()));
    }

    const QString directory = QFileInfo(m_filePath).absolutePath();
    FileSystem::createDirectories(directory);
    const QByteArray temporary =
        QFile::encodeName(m_filePath + QLatin1Char('.') + Bytes::randomHex(kTemporaryTagBytes) + kTemporarySuffix);
    Descriptor file{::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0)
        writeFailed(errno);
    // From here on the temporary is ours: it goes on every way out but the
    // rename that makes it the store.
    struct Remover
    {
        const QByteArray &path;
        bool placed = false;
        ~Remover()
        {
            if (!placed)
                ::unlink(path.constData());
        }
    } remover{temporary};

    qsizetype offset = 0;
    while (offset < out.size()) {
        const ssize_t n = ::write(file.fd, out.constData() + offset, size_t(qMin<qsizetype>(65536, out.size() - offset)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            writeFailed(errno);
        }
        offset += n;
    }
    struct stat st;
    if (::fsync(file.fd) != 0 || ::fstat(file.fd, &st) != 0)
        writeFailed(errno);
    const int fd = std::exchange(file.fd, -1);
    if (::close(fd) != 0)
        writeFailed(errno);
    if (::rename(temporary.constData(), QFile::encodeName(m_filePath).constData()) != 0)
        writeFailed(errno);
    remover.placed = true;
    FileSystem::syncDirectory(directory);

    // The entries in memory are what was just written; the next operation
    // uses them unless the file changes again.
    m_version = FileVersion{quint64(st.st_dev), quint64(st.st_ino),          qint64(st.st_size),
                            qint64(st.st_mtim.tv_sec), qint64(st.st_mtim.tv_nsec), out.left(kHeaderLength)};
}

QCoro::Task<std::optional<QString>> SecureStoreSealedFile::read(QString key)
{
    co_return co_await withKey([this, &key]() -> std::optional<QString> {
        const QMap<QString, QString> &entries = current();
        const auto it = entries.constFind(key);
        if (it == entries.cend())
            return std::nullopt;
        return QString(it.value());
    });
}

QCoro::Task<void> SecureStoreSealedFile::write(QString key, QString value)
{
    co_await withKey([this, &key, &value] {
        current();
        std::optional<QString> replaced;
        try {
            const auto it = m_entries.find(storable(key));
            if (it != m_entries.end())
                replaced = std::exchange(it.value(), storable(value));
            else
                m_entries.insert(storable(key), storable(value));
            save();
        } catch (...) {
            // The file is as it was: read it again next time.
            dropEntries();
            throw;
        }
        if (replaced && replaced->isDetached())
            Bytes::wipe(*replaced);
    });
}

QCoro::Task<void> SecureStoreSealedFile::remove(QString key)
{
    co_await withKey([this, &key] {
        if (!current().contains(key))
            return;
        QString removed;
        try {
            removed = m_entries.take(key);
            save();
        } catch (...) {
            dropEntries();
            throw;
        }
        if (removed.isDetached())
            Bytes::wipe(removed);
    });
}

QCoro::Task<bool> SecureStoreSealedFile::containsKey(QString key)
{
    co_return co_await withKey([this, &key] { return current().contains(key); });
}

QCoro::Task<QMap<QString, QString>> SecureStoreSealedFile::readAll()
{
    co_return co_await withKey([this] { return QMap<QString, QString>(current()); });
}

QCoro::Task<void> SecureStoreSealedFile::removeAll()
{
    co_await withKey([this] {
        // An unreadable store stays unreadable rather than silently emptied.
        current();
        QMap<QString, QString> removed = std::exchange(m_entries, {});
        try {
            save();
        } catch (...) {
            wipeEntries(removed);
            dropEntries();
            throw;
        }
        wipeEntries(removed);
    });
}
