/*
 * Tests the sealed secure store on real files: what is written must come back through another
 * handle, and a file, key or key source that cannot be used must fail the call and leave the disk
 * as it was. The failure tests typically change the store file, the key file or the key source
 * behind the store's back, then compare messages, bytes and directory entries. makeStore() gives a
 * second handle on the same files, with nothing in memory, as another process would have. The
 * helpers read and decrypt files without the store, so its own code does not judge itself.
 */
#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/security/secure_storage_service.h"
#include "main/app_context.h"
#include "support/secure_store_fixture.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::await;
using TestSupport::discard;
using TestSupport::stateFailure;

namespace {

// Kept outside the handler because Qt takes a plain function pointer, which cannot carry state of
// its own. The test clears it before installing the handler.
QStringList g_logLines;

void collectLog(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_logLines.append(message);
}

// Permission bits of the path itself, not of a link's target: a regular file with st_mode 0100600
// gives 0600. A path that cannot be examined gives -1, which matches no mode.
int modeOf(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

void writeRaw(const QString &path, const QByteArray &bytes, int mode)
{
    // Removing first means a new file is made: a link at this path is not written through, and an
    // old mode is not carried over.
    QFile::remove(path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    // The mode is set afterwards, since the one given at creation is subject to the umask.
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
}

// An absent or unreadable file reads as empty, so a test that must tell this from an empty file
// also checks that it exists.
QByteArray readRaw(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The plaintext of a sealed store file, opened here with libsodium alone.
QByteArray openSealed(const QByteArray &file, const QByteArray &key)
{
    // The header is 30 bytes: 6 bytes, then a 24-byte nonce starting at offset 6. With the 16-byte
    // tag a file needs at least 46 bytes, and one of 100 bytes holds 54 of plaintext.
    const qsizetype header = 30;
    if (file.size() < header + qsizetype(crypto_aead_xchacha20poly1305_ietf_ABYTES) || key.size() != 32)
        return QByteArray();
    QByteArray plain(file.size() - header - qsizetype(crypto_aead_xchacha20poly1305_ietf_ABYTES), Qt::Uninitialized);
    // The whole header goes in as associated data too, so a change to its first bytes or the nonce
    // makes decryption fail just as a changed ciphertext does.
    const auto *data = reinterpret_cast<const unsigned char *>(file.constData());
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char *>(plain.data()), nullptr, nullptr,
                                                   data + header, (unsigned long long)(file.size() - header), data, header,
                                                   data + 6, reinterpret_cast<const unsigned char *>(key.constData()))
        != 0)
        return QByteArray();
    return plain;
}

// A temporary name as the store gives its own: "<file>.<24 hex>.writing".
QString temporaryName(const char *tag)
{
    return OskelPlatformStorage::secureStorageFileName() + QLatin1Char('.') + QLatin1String(tag) + QLatin1String(".writing");
}

struct stat statOf(const QString &path)
{
    // Zeroed, so a failed call leaves a mode of 0, which is no file type.
    struct stat st = {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

// A key source that holds a fixed key, or fails every call the way a Secret
// Service that does not answer fails.
class ScriptedKeySource : public SecureStoreKeySource
{
public:
    // Availability and failure are independent: a source can report itself available and still
    // throw when its key is asked for.
    explicit ScriptedKeySource(bool available = true, QString failure = QString())
        : m_available(available), m_failure(std::move(failure))
    {
    }

    Kind kind() const override { return Kind::SecretService; }
    QString logName() const override { return QStringLiteral("secret_service"); }
    QCoro::Task<bool> isAvailable() override { co_return m_available; }
    QCoro::Task<std::optional<SecretBuffer>> load() override
    {
        if (!m_failure.isEmpty())
            throw StateError(m_failure);
        // load() and create() give the same fixed key, so a store written through one instance
        // opens through another.
        co_return SecretBuffer(QByteArray(keyLength, 's'));
    }
    QCoro::Task<SecretBuffer> create() override
    {
        if (!m_failure.isEmpty())
            throw StateError(m_failure);
        co_return SecretBuffer(QByteArray(keyLength, 's'));
    }

private:
    bool m_available;
    // An empty text means the calls succeed; otherwise it is the message of the StateError they
    // throw.
    QString m_failure;
};

std::shared_ptr<SecureStoreSealedFile> storeWithSource(const QString &file, std::unique_ptr<SecureStoreKeySource> source)
{
    // Built with push_back because an initializer list would copy its elements, and a unique_ptr
    // cannot be copied.
    std::vector<std::unique_ptr<SecureStoreKeySource>> sources;
    sources.push_back(std::move(source));
    return std::make_shared<SecureStoreSealedFile>(file, std::move(sources));
}

// Runs every operation of the store once and collects how each failed.
QStringList failuresOfEveryOperation(SecureStoreSealedFile &store)
{
    // A braced list is evaluated from left to right, so the operations run in this order and the
    // positions are fixed: 0 to 2 read, 3 writes, 4 removes one key, 5 removes all. A call that
    // succeeds gives "no failure".
    return {stateFailure(discard(store.read(QStringLiteral("oskel_a")))),
            stateFailure(discard(store.containsKey(QStringLiteral("oskel_a")))),
            stateFailure(discard(store.readAll())),
            stateFailure(store.write(QStringLiteral("oskel_b"), QStringLiteral("w"))),
            stateFailure(store.remove(QStringLiteral("oskel_a"))),
            stateFailure(store.removeAll())};
}

} // namespace

class TstSecureStoreBackend : public QObject
{
    Q_OBJECT

private slots:
    void valuesSurviveAndStaySealed()
    {
        SecureStoreFixture fixture;
        g_logLines.clear();
        const QtMessageHandler previous = qInstallMessageHandler(collectLog);
        await(fixture.store->write(QStringLiteral("oskel_a"), QStringLiteral("first secret")));
        // An empty value is still an entry: it must read back as present, unlike oskel_c, which
        // was never written.
        await(fixture.store->write(QStringLiteral("oskel_b"), QString()));
        await(fixture.store->write(QStringLiteral("oskel_a"), QStringLiteral("second secret")));

        // A second handle (another process) reads the same entries.
        auto other = fixture.makeStore();
        QCOMPARE(await(other->read(QStringLiteral("oskel_a"))), std::optional<QString>(QStringLiteral("second secret")));
        QCOMPARE(await(other->read(QStringLiteral("oskel_b"))), std::optional<QString>(QString()));
        QCOMPARE(await(other->read(QStringLiteral("oskel_c"))), std::nullopt);
        QVERIFY(await(other->containsKey(QStringLiteral("oskel_b"))));
        QCOMPARE(await(other->readAll()).keys(), QStringList({QStringLiteral("oskel_a"), QStringLiteral("oskel_b")}));
        QCOMPARE(other->chosenKind(), std::optional(SecureStoreKeySource::Kind::KeyFile));
        qInstallMessageHandler(previous);
        // Each store records its choice once, and nothing of the key.
        const QString line = QStringLiteral("[SecureStorage] backend selected category=key_file");
        // Two lines for two handles: the three writes through the fixture's store add one between
        // them, and the reads through the other handle add one.
        QCOMPARE(g_logLines, QStringList({line, line}));

        const QByteArray file = readRaw(fixture.storeFile());
        // The byte at index 5 names the kind of key source, here 2 for the key file;
        // unreadableStoreIsNeverReplaced() changes it.
        QVERIFY(file.startsWith("OSKS\x01\x02"));
        QVERIFY(!file.contains("secret"));
        QVERIFY(!file.contains("oskel_a"));
        QCOMPARE(modeOf(fixture.storeFile()), 0600);
        QCOMPARE(modeOf(fixture.keyFile()), 0600);
        QCOMPARE(QFileInfo(fixture.keyFile()).size(), 32);
        // Writes leave no temporary file behind.
        QCOMPARE(QDir(fixture.supportDirectory()).entryList(QDir::Files | QDir::Hidden),
                 QStringList(OskelPlatformStorage::secureStorageFileName()));

        await(other->remove(QStringLiteral("oskel_a")));
        await(other->remove(QStringLiteral("oskel_missing")));
        // The first handle has to notice the removal made through the other one.
        QCOMPARE(await(fixture.store->readAll()).keys(), QStringList(QStringLiteral("oskel_b")));
        await(fixture.store->removeAll());
        QVERIFY(await(fixture.store->readAll()).isEmpty());
    }

    void storedFormRoundTrips_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("quotes and backslashes") << "oskel_q" << "say \"hi\" \\ bye \\\\";
        // The NUL is appended as a QChar, so it is part of the text and does not end it.
        QTest::newRow("control characters") << "oskel_c" << QStringLiteral("a\nb\tc\rd\be\ff") + QChar(0x00) + QChar(0x01) + QChar(0x1f) + QChar(0x7f);
        QTest::newRow("non-ASCII") << QStringLiteral("oskel_\u00e9t\u00e9") << QStringLiteral("\u00fcber \u4e2d\u6587 \U0001F600");
        // U+D800 without its partner: the expected text becomes a?b, while the other rows pass
        // through UTF-8 unchanged.
        QTest::newRow("lone surrogate") << "oskel_s" << QStringLiteral("a") + QChar(0xd800) + QStringLiteral("b");
        QTest::newRow("empty") << "oskel_e" << "";
        QTest::newRow("large") << "oskel_l" << QString(100000, QLatin1Char('x'));
        QTest::newRow("JSON text") << "oskel_j" << "{\"a\":[1,2.5,null],\"b\":\"c\"}";
    }
    void storedFormRoundTrips()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        SecureStoreFixture fixture;
        // Written as z, the row's key, then 0, so the order of the writes differs from the key
        // order expected in the sealed text.
        await(fixture.store->write(QStringLiteral("oskel_z"), QStringLiteral("last")));
        await(fixture.store->write(key, value));
        await(fixture.store->write(QStringLiteral("oskel_0"), QStringLiteral("first")));

        // A lone surrogate has no UTF-8 form: it is kept as '?', and the
        // writing handle answers as any other one does.
        const QString stored = QString::fromUtf8(value.toUtf8());
        auto other = fixture.makeStore();
        QCOMPARE(await(other->read(key)), std::optional<QString>(stored));
        QCOMPARE(await(fixture.store->read(key)), std::optional<QString>(stored));
        // The sealed text is the codec's compact object, members in key order.
        const QMap<QString, QString> entries{
            {QStringLiteral("oskel_z"), QStringLiteral("last")}, {key, stored}, {QStringLiteral("oskel_0"), QStringLiteral("first")}};
        QCOMPARE(await(other->readAll()), entries);
        QCOMPARE(await(fixture.store->readAll()), entries);
        Json expected = Json::object();
        for (auto it = entries.cbegin(); it != entries.cend(); ++it)
            expected[it.key().toStdString()] = it.value().toStdString();
        // Comparing whole plaintexts shows that the file holds these entries and nothing more. The
        // content of the key file is used directly as the key bytes.
        QCOMPARE(openSealed(readRaw(fixture.storeFile()), readRaw(fixture.keyFile())), JsonCodec::encode(expected));
    }

    void leftoverTemporariesAreSweptOnOpen()
    {
        SecureStoreFixture fixture;
        await(fixture.store->write(QStringLiteral("oskel_a"), QStringLiteral("v")));
        const QByteArray sealed = readRaw(fixture.storeFile());
        const QDir support(fixture.supportDirectory());
        // What killed writes leave: whole sealed copies, and a link in one's place.
        writeRaw(support.filePath(temporaryName("0123456789abcdef01234567")), sealed, 0600);
        // Only 7 bytes, less than a header: a temporary is swept by its name, whether or not it is
        // a readable store.
        writeRaw(support.filePath(temporaryName("fedcba987654321000000000")), sealed.left(7), 0600);
        const QString target = fixture.dir.filePath(QStringLiteral("outside.dat"));
        writeRaw(target, "not the store's", 0600);
        QVERIFY(QFile::link(target, support.filePath(temporaryName("00000000000000000000000a"))));
        // Names that are not the store's temporaries stay.
        const QStringList foreign = {temporaryName("0123456789ABCDEF01234567"), temporaryName("0123"),
                                     OskelPlatformStorage::secureStorageFileName() + QStringLiteral(".backup"),
                                     QStringLiteral("other.dat.0123456789abcdef01234567.writing")};
        // Each name misses the pattern in one way: upper-case hex, only 4 digits, another ending,
        // another base name.
        for (const QString &name : foreign)
            writeRaw(support.filePath(name), "foreign", 0600);
        QVERIFY(support.mkdir(temporaryName("111111111111111111111111")));

        auto reopened = fixture.makeStore();
        // The sweep must be over by the time the first read returns, and must not disturb the
        // store file itself.
        QCOMPARE(await(reopened->read(QStringLiteral("oskel_a"))), std::optional<QString>(QStringLiteral("v")));
        QStringList expected = foreign;
        // The folder has a matching name but stays: of the matching entries, only the files and
        // the link are swept.
        expected << OskelPlatformStorage::secureStorageFileName() << temporaryName("111111111111111111111111");
        expected.sort();
        QCOMPARE(fixture.supportEntries(), expected);
        // The link went, not what it pointed at.
        QCOMPARE(readRaw(target), QByteArray("not the store's"));
    }

    void failedWriteLeavesNoTemporary_data()
    {
        // The file-size limit makes the write fail after that many bytes.
        QTest::addColumn<int>("writableBytes");
        // The new file would pass 20000 bytes, so the three limits cut it off before the header,
        // right after its 30 bytes, and within the ciphertext.
        QTest::newRow("nothing written") << 0;
        QTest::newRow("header written") << 30;
        QTest::newRow("partly written") << 4096;
    }
    void failedWriteLeavesNoTemporary()
    {
        QFETCH(int, writableBytes);
        SecureStoreFixture fixture;
        await(fixture.store->write(QStringLiteral("oskel_a"), QStringLiteral("kept")));
        const QByteArray before = readRaw(fixture.storeFile());

        struct rlimit saved;
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
        struct rlimit limited = saved;
        // Only the soft limit is lowered; a process may raise that again up to the unchanged hard
        // limit without privileges.
        limited.rlim_cur = rlim_t(writableBytes);
        // Passing the limit raises SIGXFSZ, which ends the process by default. With the signal
        // ignored, the write call fails with an error that the store can report.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &limited) == 0);
        // The message is kept and checked only after the limit and the handler are restored, since
        // a failing check would return early and leave both in force.
        const QString failure = stateFailure(fixture.store->write(QStringLiteral("oskel_b"), QString(20000, QLatin1Char('b'))));
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);

        QVERIFY2(failure.startsWith(QStringLiteral("The secure storage file could not be written: ")), qPrintable(failure));
        QCOMPARE(fixture.supportEntries(), QStringList(OskelPlatformStorage::secureStorageFileName()));
        QCOMPARE(readRaw(fixture.storeFile()), before);
        // Neither this handle nor another one takes the failed change for done.
        QCOMPARE(await(fixture.store->read(QStringLiteral("oskel_b"))), std::nullopt);
        QCOMPARE(await(fixture.makeStore()->readAll()).keys(), QStringList(QStringLiteral("oskel_a")));
        // The handle has to stay usable once writing is possible again.
        await(fixture.store->write(QStringLiteral("oskel_b"), QStringLiteral("now")));
        QCOMPARE(await(fixture.makeStore()->read(QStringLiteral("oskel_b"))), std::optional<QString>(QStringLiteral("now")));
    }

    void specialFileInPlaceOfTheStoreIsRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("directory") << "directory";
    }
    void specialFileInPlaceOfTheStoreIsRefused()
    {
        QFETCH(QString, kind);
        SecureStoreFixture fixture;
        await(fixture.store->write(QStringLiteral("oskel_a"), QStringLiteral("v")));
        QVERIFY(QFile::remove(fixture.storeFile()));
        const QByteArray path = QFile::encodeName(fixture.storeFile());
        // Opening a fifo for reading normally blocks until a writer appears, so a store that
        // opened it that way would hang here and not fail.
        if (kind == QLatin1String("fifo"))
            QVERIFY(::mkfifo(path.constData(), 0600) == 0);
        else
            QVERIFY(QDir().mkpath(fixture.storeFile()));
        const mode_t type = statOf(fixture.storeFile()).st_mode & S_IFMT;

        // Neither the handle that had the entries in memory nor a new one
        // waits on it, reads through it or replaces it.
        for (const auto &store : {fixture.store, fixture.makeStore()}) {
            const QString unsafe = QStringLiteral("The secure storage file is unsafe.");
            // removeAll() refuses as well: a strange file in this place is not cleared away as if
            // it were a store.
            QCOMPARE(failuresOfEveryOperation(*store), QStringList(6, unsafe));
        }
        QCOMPARE(statOf(fixture.storeFile()).st_mode & S_IFMT, type);
        QCOMPARE(fixture.supportEntries(), QStringList(OskelPlatformStorage::secureStorageFileName()));
    }

    void keySourceFailureWritesNothing_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("message");
        QTest::newRow("keyring store, service times out")
            << "existing" << "The Secret Service did not answer: Timeout was reached";
        QTest::newRow("new store, service fails after answering")
            << "new" << "The Secret Service did not answer: Timeout was reached";
        QTest::newRow("new store, no source answers") << "none" << "The secure storage key source is unavailable.";
        QTest::newRow("key file replaced by a fifo") << "key fifo" << "The secure storage key file is unsafe.";
    }
    void keySourceFailureWritesNothing()
    {
        QFETCH(QString, situation);
        QFETCH(QString, message);
        SecureStoreFixture fixture;
        std::shared_ptr<SecureStoreSealedFile> store;
        if (situation == QLatin1String("existing")) {
            // Written with a working source first, so the sealed file depends on the Secret
            // Service and the failing source below is asked for a key that is really needed.
            await(storeWithSource(fixture.storeFile(), std::make_unique<ScriptedKeySource>())
                      ->write(QStringLiteral("oskel_a"), QStringLiteral("v")));
            store = storeWithSource(fixture.storeFile(), std::make_unique<ScriptedKeySource>(true, message));
        } else if (situation == QLatin1String("new")) {
            store = storeWithSource(fixture.storeFile(), std::make_unique<ScriptedKeySource>(true, message));
        } else if (situation == QLatin1String("none")) {
            // This source has no failure text, so the expected message can only come from the
            // store.
            store = storeWithSource(fixture.storeFile(), std::make_unique<ScriptedKeySource>(false));
        } else {
            await(fixture.store->write(QStringLiteral("oskel_a"), QStringLiteral("v")));
            // The sealed file stays good; only its key's place is taken by a fifo, which must be
            // refused without waiting on it.
            QVERIFY(QFile::remove(fixture.keyFile()));
            QVERIFY(::mkfifo(QFile::encodeName(fixture.keyFile()).constData(), 0600) == 0);
            store = fixture.makeStore();
        }
        // True for the existing and key fifo rows, where there is a sealed file to protect; in the
        // other two no file may come into being.
        const bool existing = QFile::exists(fixture.storeFile());
        const QByteArray before = readRaw(fixture.storeFile());

        // Without a file, the write at position 3 and removeAll() at 5 report the failure, while
        // remove() at 4 finds no such key and changes nothing.
        const QStringList failures = failuresOfEveryOperation(*store);
        if (existing) {
            QCOMPARE(failures, QStringList(6, message));
        } else {
            // Without a file there is nothing to open; only changes need the key.
            QCOMPARE(failures, QStringList({QStringLiteral("no failure"), QStringLiteral("no failure"),
                                            QStringLiteral("no failure"), message, QStringLiteral("no failure"), message}));
        }
        // The key store's own error reaches the facade's callers unchanged.
        TestSupport::installSecureStore(store);
        QCOMPARE(stateFailure(TestSupport::context().secureStorageService().write(QStringLiteral("oskel_c"), QStringLiteral("x"))), message);

        QCOMPARE(QFile::exists(fixture.storeFile()), existing);
        QCOMPARE(readRaw(fixture.storeFile()), before);
        // The key file is kept outside this folder, so only the store file may be listed.
        QCOMPARE(fixture.supportEntries(), existing ? QStringList(OskelPlatformStorage::secureStorageFileName()) : QStringList());
    }

    void changesOfAnotherHandleAreSeen()
    {
        SecureStoreFixture fixture;
        auto first = fixture.store;
        auto second = fixture.makeStore();
        await(first->write(QStringLiteral("oskel_a"), QStringLiteral("1")));
        await(first->write(QStringLiteral("oskel_x"), QStringLiteral("gone soon")));
        // This read lets the second handle take up the entries, so the reads after the next change
        // show whether it clings to them.
        QCOMPARE(await(second->read(QStringLiteral("oskel_a"))), std::optional<QString>(QStringLiteral("1")));

        await(first->write(QStringLiteral("oskel_a"), QStringLiteral("2")));
        await(first->remove(QStringLiteral("oskel_x")));
        QCOMPARE(await(second->read(QStringLiteral("oskel_a"))), std::optional<QString>(QStringLiteral("2")));
        QVERIFY(!await(second->containsKey(QStringLiteral("oskel_x"))));

        // Each handle changes the other's latest file, never its own old copy.
        await(second->write(QStringLiteral("oskel_b"), QStringLiteral("from second")));
        // If this handle wrote from what it last held, oskel_b would be lost here.
        await(first->write(QStringLiteral("oskel_c"), QStringLiteral("from first")));
        const QMap<QString, QString> expected{{QStringLiteral("oskel_a"), QStringLiteral("2")},
                                              {QStringLiteral("oskel_b"), QStringLiteral("from second")},
                                              {QStringLiteral("oskel_c"), QStringLiteral("from first")}};
        QCOMPARE(await(second->readAll()), expected);
        QCOMPARE(await(first->readAll()), expected);
        await(second->removeAll());
        QVERIFY(await(first->readAll()).isEmpty());
    }

    void externalReplaceIsNeverServedStale_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("expectedA");
        QTest::newRow("older copy renamed over it") << "rename" << "old-value";
        QTest::newRow("older copy written in place, same size and times") << "in place" << "old-value";
        // A null text stands for no entry, as opposed to an empty one; it becomes nullopt below.
        QTest::newRow("removed") << "remove" << QString();
    }
    void externalReplaceIsNeverServedStale()
    {
        QFETCH(QString, change);
        QFETCH(QString, expectedA);
        SecureStoreFixture fixture;
        await(fixture.store->write(QStringLiteral("oskel_a"), QStringLiteral("old-value")));
        const QByteArray older = readRaw(fixture.storeFile());
        await(fixture.store->write(QStringLiteral("oskel_a"), QStringLiteral("new-value")));
        // Both values have 9 characters, which gives files of equal size; the in-place row relies
        // on that.
        QCOMPARE(readRaw(fixture.storeFile()).size(), older.size());
        // Makes sure the handle has seen the new value before the file changes under it.
        QCOMPARE(await(fixture.store->read(QStringLiteral("oskel_a"))), std::optional<QString>(QStringLiteral("new-value")));

        const struct stat current = statOf(fixture.storeFile());
        if (change == QLatin1String("rename")) {
            const QString copy = fixture.dir.filePath(QStringLiteral("restored.dat"));
            writeRaw(copy, older, 0600);
            QVERIFY(::rename(QFile::encodeName(copy).constData(), QFile::encodeName(fixture.storeFile()).constData()) == 0);
        } else if (change == QLatin1String("in place")) {
            // WriteOnly truncates and rewrites the same file, so its inode number stays.
            QFile file(fixture.storeFile());
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(older), older.size());
            file.close();
            // With the modification time put back, a handle that compared only inode, size and
            // that time would wrongly go on serving new-value.
            const struct timespec times[2] = {current.st_atim, current.st_mtim};
            QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(fixture.storeFile()).constData(), times, 0) == 0);
            // Nothing the file system reports tells the two versions apart.
            const struct stat after = statOf(fixture.storeFile());
            QCOMPARE(after.st_dev, current.st_dev);
            QCOMPARE(after.st_ino, current.st_ino);
            QCOMPARE(after.st_size, current.st_size);
            QCOMPARE(after.st_mtim.tv_sec, current.st_mtim.tv_sec);
            QCOMPARE(after.st_mtim.tv_nsec, current.st_mtim.tv_nsec);
        } else {
            QVERIFY(QFile::remove(fixture.storeFile()));
        }

        const std::optional<QString> a = expectedA.isNull() ? std::nullopt : std::optional<QString>(expectedA);
        QCOMPARE(await(fixture.store->read(QStringLiteral("oskel_a"))), a);
        // A change builds on the file as it is now.
        await(fixture.store->write(QStringLiteral("oskel_b"), QStringLiteral("b")));
        // In the removed row only oskel_b may remain: writing must not bring oskel_a back from
        // memory.
        QMap<QString, QString> expected{{QStringLiteral("oskel_b"), QStringLiteral("b")}};
        if (a)
            expected.insert(QStringLiteral("oskel_a"), *a);
        QCOMPARE(await(fixture.makeStore()->readAll()), expected);
    }

    void unsafeKeyFileIsRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        // Unsafe is the answer to a wrong file type, mode or owner, damaged the answer to a wrong
        // length.
        QTest::newRow("group readable") << "mode0640" << "The secure storage key file is unsafe.";
        QTest::newRow("world readable") << "mode0604" << "The secure storage key file is unsafe.";
        QTest::newRow("link to a key") << "link" << "The secure storage key file is unsafe.";
        QTest::newRow("directory") << "directory" << "The secure storage key file is unsafe.";
        QTest::newRow("other owner") << "owner" << "The secure storage key file is unsafe.";
        QTest::newRow("short") << "short" << "The secure storage key file is damaged.";
        QTest::newRow("long") << "long" << "The secure storage key file is damaged.";
    }
    void unsafeKeyFileIsRefused()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        SecureStoreFixture fixture;
        QDir().mkpath(QFileInfo(fixture.keyFile()).absolutePath());
        // Of the right length, so the rows that use it are refused for something other than their
        // size.
        const QByteArray key(32, 'k');
        if (kind == QLatin1String("mode0640")) {
            writeRaw(fixture.keyFile(), key, 0640);
        } else if (kind == QLatin1String("mode0604")) {
            writeRaw(fixture.keyFile(), key, 0604);
        } else if (kind == QLatin1String("link")) {
            // The target has the length and the mode 0600 of a good key file; it is the link that
            // must be refused.
            const QString target = fixture.dir.filePath(QStringLiteral("elsewhere.key"));
            writeRaw(target, key, 0600);
            QVERIFY(QFile::link(target, fixture.keyFile()));
        } else if (kind == QLatin1String("directory")) {
            QVERIFY(QDir().mkpath(fixture.keyFile()));
        } else if (kind == QLatin1String("owner")) {
            writeRaw(fixture.keyFile(), key, 0600);
            // Only a privileged test run can hand a file to another user.
            if (::chown(QFile::encodeName(fixture.keyFile()).constData(), ::geteuid() + 1, gid_t(-1)) != 0)
                QSKIP("cannot give the key file to another user here");
        } else if (kind == QLatin1String("short")) {
            // One byte either side of the 32 expected: 31 here, 33 below.
            writeRaw(fixture.keyFile(), QByteArray(31, 'k'), 0600);
        } else {
            writeRaw(fixture.keyFile(), QByteArray(33, 'k'), 0600);
        }
        try {
            // The first write needs the key, so this is where the key file has to be turned down.
            await(fixture.store->write(QStringLiteral("oskel_a"), QStringLiteral("v")));
            QFAIL("the key file was accepted");
        } catch (const StateError &e) {
            QCOMPARE(e.message(), message);
        }
        // Nothing was sealed under a key of our own making.
        QVERIFY(!QFile::exists(fixture.storeFile()));
    }

    void unreadableStoreIsNeverReplaced_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("message");
        QTest::newRow("key file lost") << "lose key" << "The secure storage master key is missing.";
        QTest::newRow("other key") << "other key" << "The secure storage file is damaged.";
        QTest::newRow("flipped byte") << "flip" << "The secure storage file is damaged.";
        QTest::newRow("truncated") << "truncate" << "The secure storage file is damaged.";
        QTest::newRow("unknown key source") << "source" << "The secure storage file is damaged.";
        QTest::newRow("key source not offered") << "secret service" << "The secure storage key source is unavailable.";
        QTest::newRow("store file is a link") << "link" << "The secure storage file is unsafe.";
    }
    void unreadableStoreIsNeverReplaced()
    {
        QFETCH(QString, damage);
        QFETCH(QString, message);
        SecureStoreFixture fixture;
        await(fixture.store->write(QStringLiteral("oskel_a"), QStringLiteral("v")));
        QByteArray file = readRaw(fixture.storeFile());
        if (damage == QLatin1String("lose key")) {
            QVERIFY(QFile::remove(fixture.keyFile()));
        } else if (damage == QLatin1String("other key")) {
            // A key of valid length that did not seal this file: authentication fails, which looks
            // the same as damage.
            writeRaw(fixture.keyFile(), QByteArray(32, 'x'), 0600);
        } else if (damage == QLatin1String("flip")) {
            // The last 16 bytes are the tag, so the byte 20 from the end lies in the ciphertext.
            // Flipping its lowest bit keeps the size and the header intact.
            file[file.size() - 20] = char(file.at(file.size() - 20) ^ 1);
        } else if (damage == QLatin1String("truncate")) {
            file.chop(1);
        } else if (damage == QLatin1String("source")) {
            // 9 is no known kind, so the file counts as damaged; the next case uses a known kind
            // that the fixture's store does not offer, which gives a different message.
            file[5] = 9;
        } else if (damage == QLatin1String("secret service")) {
            file[5] = char(SecureStoreKeySource::Kind::SecretService);
        } else {
            const QString moved = fixture.dir.filePath(QStringLiteral("moved.dat"));
            QVERIFY(QFile::rename(fixture.storeFile(), moved));
            QVERIFY(QFile::link(moved, fixture.storeFile()));
        }
        // These three rows must not rewrite the file: the key rows leave it unchanged, and
        // writeRaw() removes what is at the path, so it would turn the link into a plain file.
        if (damage != QLatin1String("link") && damage != QLatin1String("lose key") && damage != QLatin1String("other key"))
            writeRaw(fixture.storeFile(), file, 0600);
        const QByteArray before = readRaw(fixture.storeFile());

        // A new handle has nothing in memory, so it has to open the file as it is on disk.
        auto fresh = fixture.makeStore();
        for (int operation = 0; operation < 4; ++operation) {
            try {
                switch (operation) {
                case 0: await(fresh->read(QStringLiteral("oskel_a"))); break;
                case 1: await(fresh->write(QStringLiteral("oskel_b"), QStringLiteral("w"))); break;
                case 2: await(fresh->remove(QStringLiteral("oskel_a"))); break;
                // Wiping would not need the old contents, yet it too must not destroy a file that
                // cannot be read.
                default: await(fresh->removeAll()); break;
                }
                QFAIL("an unreadable store was used");
            } catch (const StateError &e) {
                QCOMPARE(e.message(), message);
            }
        }
        QCOMPARE(readRaw(fixture.storeFile()), before);
        // A new key made in its place would keep the old file unreadable even if the lost key
        // could be restored.
        if (damage == QLatin1String("lose key"))
            QVERIFY(!QFile::exists(fixture.keyFile()));
    }
};

QTEST_GUILESS_MAIN(TstSecureStoreBackend)
#include "tst_secure_store_backend.moc"
