#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/relay/transport_flavour.h"
#include "oskel_config.h"
#include "platform/audio_input_source.h"
#include "platform/gstreamer_audio_recorder.h"
#include "support/test_support.h"

#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>

// The build flavour as the program meets it at start: the development
// flavour trusts the authorities of the file named by OSKEL_TEST_CA_FILE, the
// release flavour never reads that name and refuses test-only hosts. The same
// test runs in both builds and checks the rules of the one it is built in.
class TstBuildFlavour : public QObject
{
    Q_OBJECT

    static bool compiledHostsAreTestOnly()
    {
        return TransportFlavour::isTestOnlyHost(QStringLiteral(OSKEL_RELAY_HOST))
            || TransportFlavour::isTestOnlyHost(QStringLiteral(OSKEL_WEB_HOST));
    }

    static QString writeFile(const QTemporaryDir &dir, const QByteArray &bytes)
    {
        const QString path = dir.filePath(QStringLiteral("ca.pem"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the test file");
        return path;
    }

    static const QString kRefusal;

private slots:
    void flavourMatchesTheBuild()
    {
        QCOMPARE(TransportFlavour::isReleaseBuild(), QLatin1String(OSKEL_BUILD_FLAVOUR) == QLatin1String("release"));
        QCOMPARE(TransportFlavour::isReleaseBuild(), OSKEL_RELEASE_BUILD == 1);
    }

    // A file that holds no certificate: the development flavour reads it and
    // refuses to start; the release flavour never opens it and starts or
    // refuses on its hosts alone.
    void startWithATestAuthorityFile()
    {
        QTemporaryDir dir;
        const QString path = writeFile(dir, "not a certificate\n");
        qputenv("OSKEL_TEST_CA_FILE", path.toUtf8());
        const qsizetype before = QSslConfiguration::defaultConfiguration().caCertificates().size();
        QString refusal;
        try {
            TransportFlavour::applyAtStart();
        } catch (const StateError &error) {
            refusal = error.message();
        }
        qunsetenv("OSKEL_TEST_CA_FILE");
        if (TransportFlavour::isReleaseBuild())
            QCOMPARE(refusal, compiledHostsAreTestOnly() ? kRefusal : QString());
        else
            QCOMPARE(refusal, QStringLiteral("The test certificate authority file holds no certificate."));
        QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates().size(), before);
    }

    // The test audio source replaces the microphone in the development
    // flavour only; the release flavour records from the device whatever
    // the environment says.
    void testAudioSourceOnlyInDevelopment()
    {
        qputenv("OSKEL_TEST_AUDIO_SOURCE", "audiotestsrc is-live=true");
        const bool used = GStreamerAudioRecorder::usesTestSource();
        const QByteArray source = GStreamerAudioRecorder::sourceDescription();
        qunsetenv("OSKEL_TEST_AUDIO_SOURCE");
        QCOMPARE(used, !TransportFlavour::isReleaseBuild());
        QCOMPARE(source, used ? QByteArray("audiotestsrc is-live=true") : AudioInputSource::elementDescription());
    }

    // The devtool applies the same rules before any subcommand.
    void devtoolStartsUnderTheSameRules()
    {
        TestSupport::DevtoolHome home;
        const auto [code, result] = home.run({QStringLiteral("chats-list")});
        const bool refused = TransportFlavour::isReleaseBuild() && compiledHostsAreTestOnly();
        if (refused) {
            QCOMPARE(code, 1);
            QCOMPARE(QString::fromStdString(result.at("error").get<std::string>()), QStringLiteral("Bad state: ") + kRefusal);
        } else {
            QCOMPARE(code, 0);
        }
    }
};

const QString TstBuildFlavour::kRefusal = QStringLiteral("Release builds must not use a test or loopback host.");

QTEST_GUILESS_MAIN(TstBuildFlavour)
#include "tst_build_flavour.moc"
