#pragma once

#include "support/test_support.h"

#include "core/relay/relay_auth_credential_store.h"
#include "core/relay/relay_auth_identity_source.h"
#include "core/relay/relay_auth_key.h"

#include <openssl/types.h>

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

// End-to-end tests against the stand-ins: the relay stand-in (Node.js, over
// TLS) and the helper stand-in (started by each devtool run, or by a
// `DesktopOskelHelperClient` in the test itself, from the profile's state).
//
// The test program runs in a network and mount namespace of its own, where
// the relay owns 127.0.0.1:443 under the compiled-in relay host (a hosts file
// is bound over /etc/hosts) and its certificate comes from a certificate
// authority made for the run. That needs root and unshare; without them
// every test skips. The relay's control port (request log, scripted replies,
// lifetimes, clock) is a free loopback port.
//
// A profile is a `DevtoolHome` (test_support.h): its own data root, helper
// state and lock. `profile.run(args, stdin)` runs `oskel-devtool` in it and
// returns the exit code and the decoded JSON line (a failure is exit code 1
// with {"error","type","code"}). Make one `DevtoolHome` a profile, as many as
// the test needs; they all reach the one relay.
//
// Each test program has its own namespace, so CTest may run several at once.
// A new tests/**/tst_*.cpp is registered by the CMake glob; nothing else is
// needed. tests/e2e/tst_mailbox_end_to_end.cpp is a short full example.
//
// A test with two profiles:
//
//   class TestSomething : public QObject
//   {
//       Q_OBJECT
//       TestSupport::StandInHarness m_harness;
//   private slots:
//       void initTestCase() { STAND_IN_PREPARE(m_harness); }
//       void init() { STAND_IN_VERIFY(m_harness.startRelay()); } // empty relay state
//       void cleanup() { m_harness.stopRelay(); }
//       void twoProfiles()
//       {
//           TestSupport::DevtoolHome alice, bob; // one profile each
//           const Json a = TestSupport::registerIn(alice);
//           const Json b = TestSupport::registerIn(bob);
//           m_harness.takeLog(); // forget the registration requests
//           const auto [code, out] = bob.run({"sync"}); // exit code, JSON
//           QCOMPARE(m_harness.takeLog(), ...); // what reached the relay
//           m_harness.setClockOffset(60000); // the relay's clock, ahead
//           m_harness.control("POST", "/script", Json{...}); // a reply
//           m_harness.stopRelay(); // a restart on the same state:
//           m_harness.startRelay(TestSupport::StandInHarness::RelayState::Kept);
//       }
//   };
//
//   int main(int argc, char **argv)
//   {
//       TestSupport::StandInHarness::enterNamespace(argc, argv); // first
//       QCoreApplication app(argc, argv);
//       TestSomething test;
//       QTEST_SET_MAIN_SOURCE_PATH
//       return QTest::qExec(&test, argc, argv);
//   }
// In a test function: fails it with the reason when a harness step that
// answers a failure text (empty on success) failed.
#define STAND_IN_VERIFY(step)                                                                                            \
    do {                                                                                                               \
        const QString standInFailure_ = (step);                                                                        \
        QVERIFY2(standInFailure_.isEmpty(), qPrintable(standInFailure_));                                              \
    } while (false)

// In initTestCase: skips every test outside a namespace of its own, else
// prepares the harness (certificate authority, stand-in dependencies).
#define STAND_IN_PREPARE(harness)                                                                                        \
    do {                                                                                                               \
        if (!TestSupport::StandInHarness::insideNamespace())                                                           \
            QSKIP(TestSupport::StandInHarness::kSkipReason);                                                           \
        STAND_IN_VERIFY((harness).prepare());                                                                          \
    } while (false)

namespace TestSupport {

class StandInHarness
{
public:
    static constexpr const char *kSkipReason = "needs root and unshare for a network namespace of its own";

    // Re-runs this program inside a network and mount namespace of its own
    // (as root) with the hosts file bound over /etc/hosts and loopback up.
    // Call first in main. Returns when already inside, or when that cannot
    // be done (the tests then skip).
    static void enterNamespace(int argc, char **argv);
    static bool insideNamespace();

    StandInHarness();
    ~StandInHarness();
    StandInHarness(const StandInHarness &) = delete;
    StandInHarness &operator=(const StandInHarness &) = delete;

    // Once, in initTestCase: checks the stand-ins' dependencies, makes the
    // certificate authority and the relay's certificate, and has this
    // program and every devtool run trust it. The failure, or "".
    QString prepare();

    enum class RelayState { Fresh, Kept };
    // Starts the relay stand-in with an empty state folder, or with the
    // one of its last run (to restart it). The failure, or "".
    QString startRelay(RelayState state = RelayState::Fresh);
    void stopRelay();
    // The relay stand-in's process (0 while none runs).
    qint64 relayProcessId() const { return m_relay ? m_relay->processId() : 0; }
    int controlPort() const { return m_controlPort; }

    // One call on the relay's control port; its decoded reply.
    Json control(const QByteArray &method, const QString &path, const Json &body = Json::object());
    // The relay requests logged since the last call, each as "METHOD target
    // status verification", keeping those whose target starts with
    // `targetPrefix`; the log is cleared.
    QStringList takeLog(const QString &targetPrefix = {});
    // Moves the relay's clock to `offsetMs` from the real time.
    void setClockOffset(qint64 offsetMs);

private:
    QString file(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_relay;
    QString m_state;
    int m_stateCount = 0;
    int m_controlPort = 0;
};

// `register` in a profile: its output, or null (the failure is logged).
Json registerIn(const DevtoolHome &profile);
// One relay request from a profile through the devtool: the status and the
// decoded body, or -1 and the devtool's failure.
std::pair<int, Json> relayRequest(const DevtoolHome &profile, const QString &method, const QString &path,
                                  const std::optional<Json> &body = std::nullopt);
// The address {userId, deviceId} of a registration.
Json addressOf(const Json &registration);

// A relay session in this process (instead of the devtool): a P-256 device
// key in memory, a session store in memory and a fixed identity.
class SoftwareDeviceKey : public RelayAuthKey
{
public:
    SoftwareDeviceKey();
    ~SoftwareDeviceKey() override;
    SoftwareDeviceKey(const SoftwareDeviceKey &) = delete;
    SoftwareDeviceKey &operator=(const SoftwareDeviceKey &) = delete;
    QCoro::Task<RelayAuthPublicKey> getOrCreate() override;
    QCoro::Task<QString> sign(QByteArray transcript) override;

private:
    EVP_PKEY *m_key;
};

class MemorySessionStore : public RelayAuthCredentialStore
{
public:
    QCoro::Task<std::optional<RelayAuthSession>> read() override;
    QCoro::Task<void> write(RelayAuthSession session) override;
    QCoro::Task<void> clear() override;
    std::optional<RelayAuthSession> stored;
};

class FixedIdentity : public RelayAuthIdentitySource
{
public:
    FixedIdentity(QString user, qint64 device) : m_user(std::move(user)), m_device(device) { }
    QString localUserId() override { return m_user; }
    QCoro::Task<qint64> ensureLocalDeviceId() override { co_return m_device; }

private:
    QString m_user;
    qint64 m_device;
};

} // namespace TestSupport
