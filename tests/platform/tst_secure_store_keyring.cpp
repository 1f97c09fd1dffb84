/*
 * Plays a sealed store against a fake keyring and a fake clock, so that the keyring prompt can be
 * accepted, cancelled or timed out at a chosen moment. Stores are built from two key sources, the
 * Secret Service first and the key file second, and the tests tell which one sealed a store from
 * its header bytes and chosenKind(). Writes are started as shared futures and stay pending while
 * the same thread answers the prompt. The paths are the same for all tests, so init() has to clear
 * them in between.
 */
#include "core/recovery/oskel_platform_storage.h"
#include "platform/secure_store_key_file.h"
#include "platform/secure_store_sealed_file.h"
#include "platform/secure_store_secret_service.h"
#include "support/fake_clock.h"
#include "support/fake_keyring.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>

using TestSupport::await;

namespace {

enum class Answer { accept, cancel, leaveOpen };

// Wraps a shared future in a task that await() can take. The future is passed by value, so the
// coroutine keeps its own copy while it is suspended.
template<typename T>
QCoro::Task<T> resultOf(SharedFuture<T> future)
{
    co_return co_await future;
}

// Six bytes cover "OSKS" and the two bytes after it. The tests expect the last one to be 1 for a
// keyring store and 2 for a key file store. A file that cannot be opened gives an empty array,
// which matches neither.
QByteArray headerOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(6) : QByteArray();
}

} // namespace

// Needed to carry Answer through addColumn and QFETCH. The macro specialises a Qt template, so it
// has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Answer)

// The secure store's master key while the keyring prompts for it: the
// event loop keeps running, and a new store whose keyring prompt is refused
// or left open is sealed under the key file instead, asked once per run.
class TstSecureStoreKeyring : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString storeFile() const { return m_dir.filePath(QStringLiteral("support/") + OskelPlatformStorage::secureStorageFileName()); }
    QString keyFile() const { return m_dir.filePath(QStringLiteral("data/") + SecureStoreKeyFile::fileName()); }
    QString otherStoreFile() const { return m_dir.filePath(QStringLiteral("other/") + OskelPlatformStorage::secureStorageFileName()); }

    // The order of the sources is the order of preference the tests rely on. The client comes from
    // the caller so that several stores can share it; callers declare it before the store, so it
    // is destroyed after it.
    std::shared_ptr<SecureStoreSealedFile> makeStore(SecretServiceClient &service) const
    {
        std::vector<std::unique_ptr<SecureStoreKeySource>> sources;
        sources.push_back(std::make_unique<SecureStoreSecretService>(storeFile(), service));
        sources.push_back(std::make_unique<SecureStoreKeyFile>(keyFile()));
        return std::make_shared<SecureStoreSealedFile>(storeFile(), std::move(sources));
    }

private slots:
    void init()
    {
        // Runs before every data row too. A store left by the previous row would already be bound
        // to a key, and a leftover key file would break the accept row's check that none exists.
        for (const QString &file : {storeFile(), otherStoreFile(), keyFile()})
            QFile::remove(file);
    }

    void newStoreWhateverTheKeyringAnswers_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("prompt accepted") << Answer::accept << QByteArray("OSKS\x01\x01");
        QTest::newRow("prompt cancelled") << Answer::cancel << QByteArray("OSKS\x01\x02");
        QTest::newRow("prompt left open") << Answer::leaveOpen << QByteArray("OSKS\x01\x02");
    }
    void newStoreWhateverTheKeyringAnswers()
    {
        QFETCH(Answer, answer);
        QFETCH(QByteArray, header);
        FakeClock clock;
        auto keyring = std::make_shared<FakeKeyring>();
        SecretServiceClient service(keyring);
        auto store = makeStore(service);

        // Counts timeouts of a 5 ms timer to show that the event loop still turns while a write
        // waits for its key.
        int ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
        timer.start(5);
        auto written = Async::share(store->write(QStringLiteral("oskel_a"), QStringLiteral("kept")));
        QTRY_VERIFY(keyring->isPromptOpen());
        const int before = ticks;
        // With before at 3, this passes once ticks reaches 8, so timeouts were delivered while the
        // prompt stood open.
        QTRY_VERIFY(ticks >= before + 5);
        // Another write waits for the same key rather than ask again.
        auto also = Async::share(store->write(QStringLiteral("oskel_b"), QStringLiteral("also")));
        TestSupport::drainEvents();
        QVERIFY(!written.isDone() && !also.isDone());
        // The leaveOpen row gives no answer at all: the fake clock jumps by the client's whole
        // time limit, so the test need not wait in real time.
        if (answer == Answer::accept)
            keyring->answerPrompt(FakeKeyring::Reply::accept);
        else if (answer == Answer::cancel)
            keyring->answerPrompt(FakeKeyring::Reply::cancel);
        else
            clock.advance(SecretServiceClient::kTimeLimitMs);
        QTRY_VERIFY(written.isDone() && also.isDone());
        await(resultOf(written));
        await(resultOf(also));
        QCOMPARE(await(store->read(QStringLiteral("oskel_a"))), std::optional<QString>(QStringLiteral("kept")));

        QCOMPARE(headerOf(storeFile()), header);
        const bool inKeyFile = answer != Answer::accept;
        QCOMPARE(QFile::exists(keyFile()), inKeyFile);
        QCOMPARE(keyring->prompts(), 1);

        // Another handle opens it with the same source; nothing more is
        // asked.
        auto again = makeStore(service);
        QCOMPARE(await(again->read(QStringLiteral("oskel_a"))), std::optional<QString>(QStringLiteral("kept")));
        // This handle has done nothing but read, so its kind comes from the existing file: KeyFile
        // for the cancel and leaveOpen rows, SecretService for accept.
        QCOMPARE(again->chosenKind(), std::optional(inKeyFile ? SecureStoreKeySource::Kind::KeyFile
                                                              : SecureStoreKeySource::Kind::SecretService));
        // A second new store of the same run does not prompt again either
        // once the keyring has been refused.
        if (inKeyFile) {
            // Built by hand because makeStore() is fixed to storeFile(). The same client is passed
            // on purpose: the prompt count can stay at 1 for a new store path because the refusal
            // carries over.
            std::vector<std::unique_ptr<SecureStoreKeySource>> sources;
            const QString other = otherStoreFile();
            sources.push_back(std::make_unique<SecureStoreSecretService>(other, service));
            sources.push_back(std::make_unique<SecureStoreKeyFile>(keyFile()));
            auto second = std::make_shared<SecureStoreSealedFile>(other, std::move(sources));
            await(second->write(QStringLiteral("oskel_b"), QStringLiteral("x")));
            QCOMPARE(second->chosenKind(), std::optional(SecureStoreKeySource::Kind::KeyFile));
            QCOMPARE(keyring->prompts(), 1);
        }
    }

    // A store sealed under the keyring is never reopened with the key file:
    // while the keyring does not answer, its operations fail and the file
    // stays as it is.
    void keyringStoreIsNotTakenOverByTheKeyFile()
    {
        // The fake keyring outlives the inner scope, while the first client and store end with it.
        // The later client therefore meets the stored key's keyring without state of its own from
        // the first run.
        auto keyring = std::make_shared<FakeKeyring>();
        {
            SecretServiceClient service(keyring);
            auto store = makeStore(service);
            auto written = Async::share(store->write(QStringLiteral("oskel_a"), QStringLiteral("kept")));
            QTRY_VERIFY(keyring->isPromptOpen());
            keyring->answerPrompt(FakeKeyring::Reply::accept);
            QTRY_VERIFY(written.isDone());
        }
        const QByteArray before = headerOf(storeFile());
        keyring->setMissing(true);
        SecretServiceClient later(keyring);
        auto store = makeStore(later);
        QVERIFY(TestSupport::stateFailure(store->write(QStringLiteral("oskel_b"), QStringLiteral("x")))
                    .startsWith(QStringLiteral("The Secret Service did not answer")));
        QCOMPARE(headerOf(storeFile()), before);
        // The key file is still a source of this store, so its absence shows that the failed write
        // did not move on to it.
        QVERIFY(!QFile::exists(keyFile()));
    }
};

QTEST_GUILESS_MAIN(TstSecureStoreKeyring)
#include "tst_secure_store_keyring.moc"
