#include "support/stand_in_harness.h"
#include "support/test_support.h"
#include "support/two_profiles.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kReady = QStringLiteral("Ready to message \u00B7 Safety number comparison is optional");

// The zone of the runs, half an hour off a whole hour, and the run's clock
// in it: the current minute (the relay refuses requests whose time is far
// from its own).
const QString kZone = QStringLiteral("XST-5:30");
QDateTime localMinute()
{
    const QDateTime utc = QDateTime::currentDateTimeUtc().addSecs(5 * 3600 + 30 * 60);
    return QDateTime(utc.date(), QTime(utc.time().hour(), utc.time().minute()), Qt::UTC);
}

// A `ui ContactProfileScreen` run in `home` for `contactId`, on the clock
// stopped at `minute`.
std::pair<int, Json> profileRun(const TestSupport::DevtoolHome &home, const QString &contactId, const QDateTime &minute,
                                const Json &steps, const QString &png = QString())
{
    QTemporaryDir dir;
    QStringList args{QStringLiteral("ui"), QStringLiteral("ContactProfileScreen"), QStringLiteral("--size"), QStringLiteral("900x1400"),
                     QStringLiteral("--now"), minute.toString(QStringLiteral("yyyy-MM-ddTHH:mm:00")), QStringLiteral("--input"),
                     QString::fromUtf8(JsonCodec::encode(Json{{"contactId", contactId.toStdString()}}))};
    args << QStringLiteral("--script") << TestSupport::writeUiScript(dir, steps);
    if (!png.isEmpty())
        args << QStringLiteral("--png") << png;
    QProcessEnvironment env = home.env();
    env.insert(QStringLiteral("TZ"), kZone);
    const TestSupport::ProcessResult result = TestSupport::runDevtool(args, {}, env);
    Json out;
    try {
        out = JsonCodec::decode(result.out.trimmed());
    } catch (...) {
        qWarning("%s", result.err.constData());
    }
    return {result.exitCode, out};
}

QString text(const Json &tree, const QString &key)
{
    return TestSupport::keyedText(tree, key.toUtf8().constData()).value_or(QString());
}

} // namespace

// A contact's profile against the stand-ins: the devices come from the
// relay's directory and the safety numbers from each profile's engine (the
// helper stand-in over real Signal-protocol state). Without root or unshare
// every test is skipped.
class TstContactProfileEndToEnd : public QObject
{
    Q_OBJECT

    TestSupport::StandInHarness m_harness;

private slots:
    void initTestCase() { STAND_IN_PREPARE(m_harness); }
    void init() { STAND_IN_VERIFY(m_harness.startRelay()); }
    void cleanup() { m_harness.stopRelay(); }

    // Bob's device, approved by Alice without a comparison (as a seal does),
    // reads as ready to message; Alice's and Bob's screens show the same
    // 60-digit safety number; "Mark verified" stores a device approval with
    // it, and "Clear" takes the approval and the direct grant both.
    void markAndClearWithRealSafetyNumbers()
    {
        TestSupport::TwoProfiles two;
        QVERIFY(two.registerBoth(TestSupport::TwoProfiles::Seed::NamedWithoutAppLock));
        QVERIFY(two.approveEachOther());
        const qint64 bobDevice = two.bobRegistration["deviceId"].get<qint64>();
        const QString card = QStringLiteral("contact-device-%1").arg(bobDevice);
        const auto trust = [&two, bobDevice] {
            return two.alice.run({QStringLiteral("device-trust"), two.bobId, QString::number(bobDevice)}).second;
        };
        QVERIFY(trust()["directGrant"].is_object());

        const QTemporaryDir shots;
        const QString png = qEnvironmentVariable("OSKEL_SCREENSHOT_DIR", shots.path()) + QStringLiteral("/contact-profile-e2e.png");
        const QDateTime minute = localMinute();
        const auto [code, out] = profileRun(
            two.alice, two.bobId, minute,
            Json::array({
                Json{{"waitFor", Json::array({(card + QStringLiteral("-fingerprint")).toStdString(), 30000})}},
                Json{{"dump", "ready"}},
                Json{{"click", (card + QStringLiteral("-mark")).toStdString()}},
                Json{{"click", "Numbers match"}},
                Json{{"waitFor", Json::array({(card + QStringLiteral("-clear")).toStdString(), 30000})}},
                Json{{"dump", "verified"}},
                Json{{"click", (card + QStringLiteral("-clear")).toStdString()}},
                Json{{"waitFor", Json::array({(card + QStringLiteral("-mark")).toStdString(), 30000})}},
                // Lets the dialog's exit and the cards' entrance run out for the picture.
                Json{{"advanceMs", 1000}},
            }),
            png);
        QVERIFY2(code == 0, JsonCodec::encode(out).constData());
        const Json &ready = out["dumps"]["ready"];
        QCOMPARE(text(ready, card + QStringLiteral("-status")), kReady);
        const QString grouped = text(ready, card + QStringLiteral("-fingerprint"));
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{5}( \\d{5}){11}$")).match(grouped).hasMatch(), qPrintable(grouped));
        QCOMPARE(text(ready, card + QStringLiteral("-title")), QStringLiteral("Device %1").arg(bobDevice));
        QVERIFY(text(ready, card + QStringLiteral("-key")).contains(QChar(0x2026)));
        QCOMPARE(text(out["dumps"]["verified"], card + QStringLiteral("-status")), QStringLiteral("Verified ") + minute.toString(QStringLiteral("MM/dd/yyyy h:mm AP")));
        QCOMPARE(text(out["final"], card + QStringLiteral("-status")), QStringLiteral("Not verified yet"));
        QVERIFY(QFileInfo::exists(png));

        // Cleared: neither the approval nor the seal's grant is left.
        const Json cleared = trust();
        QCOMPARE(cleared["approval"], Json());
        QCOMPARE(cleared["directGrant"], Json());

        // Bob's screen for Alice shows the same number; marking it there
        // stores it as the approval.
        const qint64 aliceDevice = two.aliceRegistration["deviceId"].get<qint64>();
        const QString aliceCard = QStringLiteral("contact-device-%1").arg(aliceDevice);
        const QDateTime bobMinute = localMinute();
        const auto [bobCode, bobOut] = profileRun(
            two.bob, two.aliceId, bobMinute,
            Json::array({
                Json{{"waitFor", Json::array({(aliceCard + QStringLiteral("-fingerprint")).toStdString(), 30000})}},
                Json{{"click", (aliceCard + QStringLiteral("-mark")).toStdString()}},
                Json{{"click", "Numbers match"}},
                Json{{"waitFor", Json::array({(aliceCard + QStringLiteral("-clear")).toStdString(), 30000})}},
            }));
        QVERIFY2(bobCode == 0, JsonCodec::encode(bobOut).constData());
        QCOMPARE(text(bobOut["final"], aliceCard + QStringLiteral("-fingerprint")), grouped);
        const Json atBob = two.bob.run({QStringLiteral("device-trust"), two.aliceId, QString::number(aliceDevice)}).second;
        QCOMPARE(JsonCodec::toQString(atBob["approval"]["displayableFingerprint"]), QString(grouped).remove(QLatin1Char(' ')));
        QCOMPARE(JsonCodec::toQString(atBob["approval"]["verifiedAt"]), bobMinute.toString(QStringLiteral("yyyy-MM-ddTHH:mm:00.000")));
    }

    // A relay that answers the directory with a failure: the section's text.
    void directoryFailure()
    {
        TestSupport::TwoProfiles two;
        QVERIFY(two.registerBoth(TestSupport::TwoProfiles::Seed::NamedWithoutAppLock));
        QVERIFY(two.approveEachOther());
        m_harness.control("POST", QStringLiteral("/script"),
                          Json{{"path", "/v1/devices/" + two.bobId.toStdString()}, {"method", "GET"}, {"status", 500},
                               {"body", Json{{"error", "internal"}}}, {"times", 10}});
        const auto [code, out] = profileRun(two.alice, two.bobId, localMinute(),
                                            Json::array({Json{{"waitFor", Json::array({"contact-devices-error", 30000})}}}));
        QVERIFY2(code == 0, JsonCodec::encode(out).constData());
        QCOMPARE(text(out["final"], QStringLiteral("contact-devices-error")), QStringLiteral("Could not load Oskel devices from the relay."));
    }
};

int main(int argc, char **argv)
{
    TestSupport::StandInHarness::enterNamespace(argc, argv);
    QCoreApplication app(argc, argv);
    TstContactProfileEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_contact_profile_end_to_end.moc"
