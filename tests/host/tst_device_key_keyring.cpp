/*
 * Fetches the device key through its method channel while a fake keyring plays the user's side. A
 * request passes from the channel to a RelayAuthKeyStore, whose vault pairs the keyring with a
 * private file. The tests hold the request at an open prompt, settle it by an answer or by
 * advancing a fake clock, and then look at where the key landed. Stores built later share only the
 * SecretServiceClient and the file path with the first, which is how reuse of the key is shown.
 */
#include "core/bytes.h"
#include "core/channels/method_channel.h"
#include "linux/file_device_key_vault.h"
#include "linux/keyring_device_key_vault.h"
#include "linux/relay_auth_key_store.h"
#include "linux/secret_service_device_key_vault.h"
#include "relay_auth_key_channel.h"
#include "support/fake_clock.h"
#include "support/fake_keyring.h"
#include "support/test_support.h"

#include <QCborMap>
#include <QFile>
#include <QTimer>

#include <sys/stat.h>

// Lets Qt Test carry the enum in a data column. The macro specialises a Qt template, so it has to
// stand outside the namespaces.
Q_DECLARE_METATYPE(SecretServiceStatus)

namespace {

// Wraps a shared future in a task that TestSupport::await can run. The future is taken by value,
// so the coroutine keeps its own copy while suspended.
template<typename T>
QCoro::Task<T> resultOf(SharedFuture<T> future)
{
    co_return co_await future;
}

// The first three open a prompt and differ in how it ends; the last two settle without one.
enum class Keyring { accepts, refuses, leavesThePromptOpen, staysLocked, isMissing };

// The device key's public half through the channel, as the application asks
// for it.
QCoro::Task<QCborValue> publicKeyOf(BinaryMessenger &messenger)
{
    // The temporary channel lives until the awaited call has ended, because co_await is part of
    // the same full expression. The messenger is only referenced and has to outlive the task.
    co_return co_await MethodChannel(RelayAuthKeyChannel::kName, messenger).invokeMethod(QStringLiteral("getOrCreateKey"));
}

// Gives the permission bits alone, or -1 when the file cannot be examined, a value the mask can
// never produce.
int modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

} // namespace

Q_DECLARE_METATYPE(Keyring)

// The device key while the keyring prompts the user, refuses or does not
// answer: the window's event loop keeps running, and the key ends up in the
// keyring or, failing that, in the private file, with one prompt per run.
class TestDeviceKeyKeyring : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString keyPath() const { return m_dir.filePath(QStringLiteral("device.key")); }
    // Builds new vaults at each call, so a second store has no key in memory from the first. The
    // service is passed by reference and has to outlive the store.
    std::shared_ptr<RelayAuthKeyStore> makeStore(SecretServiceClient &service) const
    {
        return std::make_shared<RelayAuthKeyStore>(
            std::make_unique<KeyringDeviceKeyVault>(std::make_unique<SecretServiceDeviceKeyVault>(service),
                                                    std::make_unique<FileDeviceKeyVault>(keyPath())));
    }

private slots:
    // The directory is shared by all tests of the class; a key file left by an earlier row would
    // falsify the checks on where the key went.
    void init() { QFile::remove(keyPath()); }

    // Only an accepted prompt puts the key into the keyring; the other four outcomes put it into
    // the file. closedBy is the status the service is expected to report afterwards.
    void keyWhateverTheKeyringAnswers_data()
    {
        QTest::addColumn<Keyring>("keyring");
        QTest::addColumn<bool>("inFile");
        QTest::addColumn<SecretServiceStatus>("closedBy");
        QTest::newRow("prompt accepted") << Keyring::accepts << false << SecretServiceStatus::answered;
        QTest::newRow("prompt cancelled") << Keyring::refuses << true << SecretServiceStatus::refused;
        QTest::newRow("prompt left open") << Keyring::leavesThePromptOpen << true << SecretServiceStatus::timedOut;
        QTest::newRow("keyring stays locked") << Keyring::staysLocked << true << SecretServiceStatus::refused;
        QTest::newRow("no keyring") << Keyring::isMissing << true << SecretServiceStatus::unavailable;
    }
    void keyWhateverTheKeyringAnswers()
    {
        QFETCH(Keyring, keyring);
        QFETCH(bool, inFile);
        QFETCH(SecretServiceStatus, closedBy);
        FakeClock clock;
        auto calls = std::make_shared<FakeKeyring>();
        // The locked item has to be in place before the first request reaches the keyring.
        if (keyring == Keyring::staysLocked)
            calls->holdLockedItem(SecretServiceDeviceKeyVault::item());
        calls->setMissing(keyring == Keyring::isMissing);
        SecretServiceClient service(calls);
        BinaryMessenger messenger;
        auto store = makeStore(service);
        // Declared after the messenger and therefore destroyed before it, since the channel takes
        // its handler off the messenger when it goes.
        RelayAuthKeyChannel channel(store, messenger);

        // A timer of the window keeps firing while the key is fetched.
        int ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
        timer.start(5);
        // Shared so that the test can watch the call with isDone while it is pending and still
        // read its result later.
        auto pending = Async::share(publicKeyOf(messenger));
        const bool prompts = keyring == Keyring::accepts || keyring == Keyring::refuses
                             || keyring == Keyring::leavesThePromptOpen;
        if (prompts) {
            QTRY_VERIFY(calls->isPromptOpen());
            const int before = ticks;
            // Five more ticks of a 5 ms timer, about 25 ms, show that the open prompt does not
            // block the thread; the call itself has to be still pending after them.
            QTRY_VERIFY(ticks >= before + 5);
            QVERIFY(!pending.isDone());
            if (keyring == Keyring::accepts)
                calls->answerPrompt(FakeKeyring::Reply::accept);
            else if (keyring == Keyring::refuses)
                calls->answerPrompt(FakeKeyring::Reply::cancel);
            else
                clock.advance(SecretServiceClient::kTimeLimitMs);
        }
        QTRY_VERIFY(pending.isDone());
        const QCborValue publicKey = TestSupport::await(resultOf(pending));
        QCOMPARE(publicKey.toMap().value(QStringLiteral("algorithm")).toString(), QStringLiteral("P-256"));
        // Only the prompt that ran into the time limit is cancelled from this side; one that was
        // answered needs no cancelling.
        QCOMPARE(calls->wasCancelled(), keyring == Keyring::leavesThePromptOpen);

        QCOMPARE(QFile::exists(keyPath()), inFile);
        if (inFile)
            QCOMPARE(modeOf(keyPath()), 0600);
        // Together with the file check above, this shows that the key is in exactly one of the two
        // places.
        QCOMPARE(calls->stored(SecretServiceDeviceKeyVault::item()).has_value(), !inFile);
        QCOMPARE(toString(service.closedBy()), toString(closedBy));

        // Another window of the same run (or the next run) finds the same
        // key, and the keyring asks nothing more.
        auto again = makeStore(service);
        const MethodResult second =
            TestSupport::await(RelayAuthKeyChannel::handleMethodCall(again, {QStringLiteral("getOrCreateKey"), {}}));
        QCOMPARE(second.kind(), MethodResult::Kind::Success);
        QCOMPARE(second.value(), publicKey);
        // Counted after both fetches: still one prompt where the keyring prompts, and none where
        // it is locked or missing.
        QCOMPARE(calls->prompts(), prompts ? 1 : 0);
    }

    // Calls that arrive while the key is being fetched share the one fetch:
    // one prompt, one key.
    void concurrentCallsShareOnePrompt()
    {
        auto calls = std::make_shared<FakeKeyring>();
        SecretServiceClient service(calls);
        BinaryMessenger messenger;
        auto store = makeStore(service);
        RelayAuthKeyChannel channel(store, messenger);
        auto first = Async::share(publicKeyOf(messenger));
        QTRY_VERIFY(calls->isPromptOpen());
        QCborMap arguments;
        arguments.insert(QStringLiteral("transcriptB64"), Bytes::toBase64(QByteArray("transcript")));
        auto signature = Async::share(
            MethodChannel(RelayAuthKeyChannel::kName, messenger).invokeMethod(QStringLiteral("sign"), arguments));
        // Gives the signing call a chance to run as far as it can, so that the next check shows it
        // waiting for the key and not merely unstarted.
        TestSupport::drainEvents();
        QVERIFY(!signature.isDone());
        calls->answerPrompt(FakeKeyring::Reply::cancel);
        QTRY_VERIFY(first.isDone() && signature.isDone());
        QVERIFY(!TestSupport::await(resultOf(signature)).toString().isEmpty());
        QCOMPARE(calls->prompts(), 1);
        QVERIFY(QFile::exists(keyPath()));
    }

    // The window may close while the prompt is open: the call still answers
    // (it keeps the store alive) and nothing is left waiting.
    void channelGoesWhileThePromptIsOpen()
    {
        auto calls = std::make_shared<FakeKeyring>();
        SecretServiceClient service(calls);
        BinaryMessenger messenger;
        auto store = makeStore(service);
        auto channel = std::make_unique<RelayAuthKeyChannel>(store, messenger);
        auto pending = Async::share(publicKeyOf(messenger));
        QTRY_VERIFY(calls->isPromptOpen());
        // From here on the test holds neither channel nor store. The service, the keyring and the
        // messenger stay in scope, so the pending call can still finish once the prompt is
        // answered.
        channel.reset();
        store.reset();
        QVERIFY(!messenger.hasHandler(RelayAuthKeyChannel::kName));
        calls->answerPrompt(FakeKeyring::Reply::cancel);
        QTRY_VERIFY(pending.isDone());
        QCOMPARE(TestSupport::await(resultOf(pending)).toMap().value(QStringLiteral("algorithm")).toString(),
                 QStringLiteral("P-256"));
    }
};

QTEST_MAIN(TestDeviceKeyKeyring)
#include "tst_device_key_keyring.moc"
