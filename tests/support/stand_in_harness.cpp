#include "support/stand_in_harness.h"

#include "core/bytes.h"
#include "core/relay/relay_auth_protocol.h"
#include "core/relay/transport_flavour.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStandardPaths>

#include <csignal>
#include <cstdlib>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace TestSupport {

namespace {

// Both variables pass through the exec: the first tells the restarted program that it is inside,
// the second tells prepare() which temporary hosts file to delete.
const char *const kInside = "OSKEL_STAND_IN_NAMESPACE";
const char *const kHosts = "OSKEL_STAND_IN_HOSTS";

QString sourceDir()
{
    return QString::fromUtf8(qgetenv("OSKEL_SOURCE_DIR"));
}

// True only for a normal exit with code 0. A program that cannot start, crashes or needs more than
// 60 seconds counts as failed.
bool run(const QString &program, const QStringList &args)
{
    QProcess process;
    process.start(program, args);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

// On success this does not return: the program begins again from main() with the same arguments. A
// return means that it is already inside, or that no namespace could be entered and the tests will
// skip.
void StandInHarness::enterNamespace(int argc, char **argv)
{
    // The restarted program comes through here as well; without this check it would restart itself
    // endlessly.
    if (insideNamespace())
        return;
    // Setting up the mounts and the interface is attempted only as root and with both tools
    // present.
    if (geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        return;
    const QString hostsPath = QDir::temp().filePath(QStringLiteral("oskel-stand-in-hosts-%1").arg(getpid()));
    QFile file(hostsPath);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write("127.0.0.1 localhost relay.oskel.test www.oskel.test\n::1 localhost\n");
    file.close();
    // With sh -c, the first argument after the script is $0 and the rest are "$@": here the hosts
    // file, then the command to run. Loopback is down in a new network namespace and must be
    // brought up. The bind mount stays within the new mount namespace, so the machine's own hosts
    // file is untouched.
    const QByteArray enter = "mount --bind \"$0\" /etc/hosts && ip link set lo up && exec \"$@\"";
    // A namespace this process may not make (a confined container) leaves
    // the tests skipped rather than failed.
    const QByteArray probe = "unshare --net --mount -- /bin/sh -c '" + enter + "' '" + hostsPath.toLocal8Bit()
                             + "' true >/dev/null 2>&1";
    // The trial goes through the whole set-up with "true" as the command. It has to come first,
    // because once execvp succeeds there is no way back to report a failed mount.
    if (std::system(probe.constData()) != 0) {
        QFile::remove(hostsPath);
        qWarning("No network namespace can be made here: the end-to-end tests are skipped.");
        return;
    }
    qputenv(kInside, "1");
    qputenv(kHosts, hostsPath.toLocal8Bit());
    std::vector<QByteArray> args{"unshare", "--net", "--mount", "--", "/bin/sh", "-c", enter, hostsPath.toLocal8Bit()};
    // Starts at argv[0], so "$@" in the script begins with this program itself.
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i]);
    // execvp wants a null-terminated array of writable strings. The pointers lead into the buffers
    // of `args`, so they are collected only once it is complete, and it must stay alive until the
    // call.
    std::vector<char *> pointers;
    for (QByteArray &arg : args)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    execvp("unshare", pointers.data());
    qunsetenv(kInside); // exec failed: run here, every test skips
    QFile::remove(hostsPath);
}

bool StandInHarness::insideNamespace()
{
    return !qEnvironmentVariableIsEmpty(kInside);
}

StandInHarness::StandInHarness() = default;

StandInHarness::~StandInHarness()
{
    stopRelay();
}

// Returns an empty string on success, otherwise the reason. It must succeed before startRelay(),
// which passes relay.pem and relay.key to the relay.
QString StandInHarness::prepare()
{
    const QString hosts = qEnvironmentVariable(kHosts);
    if (!hosts.isEmpty())
        QFile::remove(hosts); // bound over /etc/hosts already
    for (const char *dir : {"/stand-ins/relay/node_modules/@signalapp", "/stand-ins/helper/node_modules/@signalapp"}) {
        if (!QFileInfo(sourceDir() + QString::fromLatin1(dir)).isDir())
            return QStringLiteral("stand-in dependencies are missing: run scripts/install-deps.sh");
    }
    // A certificate authority for this run only, and the relay's
    // certificate for the compiled-in host.
    const QString openssl = QStringLiteral("openssl");
    // The keys are written without a pass phrase, since the later signing step and the relay must
    // read them with nobody there to type one.
    if (!run(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                       file("ca.key"), "-out", file("ca.pem"), "-days", "1", "-subj", "/CN=Oskel Test CA", "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}))
        return QStringLiteral("openssl could not make the certificate authority");
    if (!run(openssl, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                       file("relay.key"), "-out", file("relay.csr"), "-subj", "/CN=relay.oskel.test"}))
        return QStringLiteral("openssl could not make the relay's key");
    QFile ext(file("ext.cnf"));
    if (!ext.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write ") + ext.fileName();
    // Clients match the host against the subjectAltName, so the common name in the request would
    // not be enough. The extensions come from this file when the certificate is signed.
    ext.write("subjectAltName=DNS:relay.oskel.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    ext.close();
    if (!run(openssl, {"x509", "-req", "-in", file("relay.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
                       "-CAcreateserial", "-out", file("relay.pem"), "-days", "1", "-extfile", file("ext.cnf")}))
        return QStringLiteral("openssl could not sign the relay's certificate");
    qputenv("OSKEL_TEST_CA_FILE", file("ca.pem").toUtf8()); // for the devtool runs
    TransportFlavour::addTestAuthorities(file("ca.pem")); // for this program's own requests
    return QString();
}

// Returns an empty string once the relay is ready, otherwise the reason. A relay that is already
// running is stopped first, so this also serves as a restart.
QString StandInHarness::startRelay(RelayState state)
{
    stopRelay();
    // A fresh start gets the next numbered folder. Otherwise the last folder is used again, so the
    // relay finds what its previous run left there; with no earlier folder, a new one is made in
    // either case.
    if (state == RelayState::Fresh || m_state.isEmpty()) {
        m_state = file(QStringLiteral("state-%1").arg(++m_stateCount));
        if (!QDir().mkpath(m_state))
            return QStringLiteral("cannot make ") + m_state;
    }
    // The death signal set below is tied to the thread that starts the child, so call this from a
    // thread that lives as long as the relay is needed.
    m_relay = std::make_unique<QProcess>();
    // Errors go to the test's own output, while standard output stays readable here for the ready
    // line.
    m_relay->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test that dies takes its relay with it: a relay left running holds
    // the test's output open and keeps CTest waiting until its time-out.
    m_relay->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_relay->start(QStringLiteral("node"), {sourceDir() + QStringLiteral("/stand-ins/relay/oskel-relay.js"),
                                            QStringLiteral("--state"), m_state, QStringLiteral("--cert"), file("relay.pem"),
                                            QStringLiteral("--key"), file("relay.key"), QStringLiteral("--control-port"),
                                            QStringLiteral("0")});
    if (!m_relay->waitForStarted())
        return QStringLiteral("node could not be started");
    if (!m_relay->waitForReadyRead(20000))
        return QStringLiteral("the relay stand-in did not start");
    // The relay was started with control port 0, so the port to use is known only from this first
    // line of its output.
    const Json ready = JsonCodec::decode(m_relay->readLine().trimmed());
    if (!ready.is_object() || ready["ready"] != Json(true) || !ready["controlPort"].is_number_integer())
        return QStringLiteral("the relay stand-in did not say it is ready");
    m_controlPort = ready["controlPort"].get<int>();
    return QString();
}

void StandInHarness::stopRelay()
{
    if (!m_relay)
        return;
    // Asks politely and allows five seconds before killing. The second wait collects a killed
    // process; if the relay has already ended, it returns at once.
    m_relay->terminate();
    if (!m_relay->waitForFinished(5000))
        m_relay->kill();
    m_relay->waitForFinished(5000);
    m_relay.reset();
    m_controlPort = 0;
}

// Blocks until the reply has finished, in a local event loop, so other events of this thread may
// run meanwhile. The relay must be running, as the address is built from its control port.
Json StandInHarness::control(const QByteArray &method, const QString &path, const Json &body)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_controlPort).arg(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    QNetworkReply *reply = manager.sendCustomRequest(request, method, method == "GET" ? QByteArray() : JsonCodec::encode(body));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray bytes = reply->readAll();
    reply->deleteLater();
    return JsonCodec::decode(bytes);
}

// Gives "method target status verification" for each matching request, then empties the whole log,
// including entries the prefix left out. Call it after the requests of interest have ended, and
// take everything needed from them in one call.
QStringList StandInHarness::takeLog(const QString &targetPrefix)
{
    QStringList out;
    for (const Json &entry : control("GET", QStringLiteral("/log"))) {
        const QString target = JsonCodec::toQString(entry["target"]);
        if (!target.startsWith(targetPrefix))
            continue;
        out.append(QStringLiteral("%1 %2 %3 %4")
                       .arg(JsonCodec::toQString(entry["method"]), target)
                       .arg(entry["status"].get<int>())
                       .arg(JsonCodec::toQString(entry["verification"])));
    }
    control("POST", QStringLiteral("/log/clear"));
    return out;
}

void StandInHarness::setClockOffset(qint64 offsetMs)
{
    control("POST", QStringLiteral("/clock"), Json{{"offsetMs", offsetMs}});
}

// A failed run prints the devtool's output as a warning and gives a null value, so callers can
// test the result for null.
Json registerIn(const DevtoolHome &profile)
{
    const auto [code, out] = profile.run({QStringLiteral("register")});
    if (code != 0)
        qWarning("%s", JsonCodec::encode(out).constData());
    return code == 0 ? out : Json();
}

std::pair<int, Json> relayRequest(const DevtoolHome &profile, const QString &method, const QString &path,
                                  const std::optional<Json> &body)
{
    const auto [code, out] = profile.run({QStringLiteral("relay-request"), method, path},
                                         body ? JsonCodec::encode(*body) : QByteArray());
    // -1 is no HTTP status, so a failed devtool run cannot be confused with an answer from the
    // relay; the devtool's own output comes with it.
    if (code != 0)
        return {-1, out};
    // The relay's body arrives as a string inside the devtool's JSON, so it is decoded a second
    // time.
    return {out["status"].get<int>(), JsonCodec::decode(JsonCodec::toQString(out["body"]))};
}

Json addressOf(const Json &registration)
{
    return Json{{"userId", registration["userId"]}, {"deviceId", registration["deviceId"]}};
}

// Each object makes its own key, held in memory until the destructor frees it, so two objects
// stand for two devices.
SoftwareDeviceKey::SoftwareDeviceKey() : m_key(EVP_EC_gen("P-256")) { }

SoftwareDeviceKey::~SoftwareDeviceKey()
{
    EVP_PKEY_free(m_key);
}

QCoro::Task<RelayAuthPublicKey> SoftwareDeviceKey::getOrCreate()
{
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself. The bytes are copied into
    // `spki` before that buffer is released.
    unsigned char *der = nullptr;
    const int length = i2d_PUBKEY(m_key, &der);
    const QByteArray spki(reinterpret_cast<const char *>(der), length);
    OPENSSL_free(der);
    co_return RelayAuthPublicKey{QStringLiteral("P-256"), Bytes::toBase64NonSecret(spki), RelayAuthProtocol::keyThumbprint(spki)};
}

QCoro::Task<QString> SoftwareDeviceKey::sign(QByteArray transcript)
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    size_t length = 0;
    QByteArray signature;
    const auto *data = reinterpret_cast<const unsigned char *>(transcript.constData());
    // The first EVP_DigestSign has no output buffer and only reports the largest possible size.
    // For P-256 that is 72 bytes, while the signature made next is often shorter, say 71, so the
    // array is cut to the real length afterwards. If either call here fails, the signature stays
    // empty.
    if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, m_key) == 1
        && EVP_DigestSign(context, nullptr, &length, data, transcript.size()) == 1) {
        signature.resize(qsizetype(length));
        EVP_DigestSign(context, reinterpret_cast<unsigned char *>(signature.data()), &length, data, transcript.size());
        signature.resize(qsizetype(length));
    }
    EVP_MD_CTX_free(context);
    co_return Bytes::toBase64NonSecret(signature);
}

// Empty until write() and again after clear(). Reading hands out a copy, so the caller cannot
// change the stored session.
QCoro::Task<std::optional<RelayAuthSession>> MemorySessionStore::read()
{
    co_return stored;
}

QCoro::Task<void> MemorySessionStore::write(RelayAuthSession session)
{
    stored = session;
    co_return;
}

QCoro::Task<void> MemorySessionStore::clear()
{
    stored.reset();
    co_return;
}

} // namespace TestSupport
