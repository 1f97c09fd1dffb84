#include "support/stand_in_harness.h"
#include "support/test_support.h"
#include "support/two_profiles.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>

// Adding a contact from their contact seal through the scanner, against the
// relay stand-in: Alice scans the seal link Bob made, the relay resolves it,
// Bob's device is checked against the seal's key commitment and approved as
// a direct grant, and Bob is stored with his device's address. Devtool
// profiles in a network namespace of their own
// (TestSupport::StandInHarness); without root or unshare the test skips.
class TestAddContactEndToEnd : public QObject
{
    Q_OBJECT

    TestSupport::StandInHarness m_harness;

    static QString text(const Json &value) { return JsonCodec::toQString(value); }

private slots:
    void initTestCase()
    {
        STAND_IN_PREPARE(m_harness);
    }
    void init()
    {
        STAND_IN_VERIFY(m_harness.startRelay());
    }
    void cleanup()
    {
        m_harness.stopRelay();
    }

    void scannedSealAddsContactAndApprovesItsDevice()
    {
        TestSupport::TwoProfiles profiles;
        QVERIFY(profiles.registerBoth(TestSupport::TwoProfiles::Seed::NamedWithoutAppLock));
        const QString bobDevice = QString::number(profiles.bobRegistration["deviceId"].get<qint64>());

        // Bob's seal, bound to his device's key.
        const auto [made, created] = profiles.bob.run({QStringLiteral("contact-seal"), QStringLiteral("create"), profiles.bobId,
                                                       QStringLiteral("Bob"), QStringLiteral("--device"), bobDevice});
        QVERIFY2(made == 0, JsonCodec::encode(created).constData());
        const QString link = text(created["boundUrl"]);
        QVERIFY2(link.contains(QStringLiteral("#ok1.")), JsonCodec::encode(created).constData());

        // Nothing is trusted before the add.
        const auto [before, trustBefore] = profiles.alice.run({QStringLiteral("device-trust"), profiles.bobId, bobDevice});
        QVERIFY2(before == 0, JsonCodec::encode(trustBefore).constData());
        QCOMPARE(trustBefore["directGrant"], Json());

        QTemporaryDir dir;
        const QString script = TestSupport::writeUiScript(
            dir, Json::array({Json{{"scan", Json::array({link.toStdString()})}},
                              Json{{"waitFor", Json::array({"profile-qr-save", 15000})}},
                              Json{{"click", "profile-qr-save"}},
                              Json{{"waitFor", Json::array({"profile-qr-saved", 15000})}}}));
        const auto [code, out] = profiles.alice.run({QStringLiteral("ui"), QStringLiteral("ProfileQrScanScreen"), QStringLiteral("--size"),
                                                     QStringLiteral("600x900"), QStringLiteral("--script"), script});
        QVERIFY2(code == 0, JsonCodec::encode(out).constData());

        const auto [after, trustAfter] = profiles.alice.run({QStringLiteral("device-trust"), profiles.bobId, bobDevice});
        QVERIFY2(after == 0, JsonCodec::encode(trustAfter).constData());
        QVERIFY2(trustAfter["directGrant"].is_object(), JsonCodec::encode(trustAfter).constData());
        QCOMPARE(text(trustAfter["directGrant"]["userId"]), profiles.bobId);
        QCOMPARE(trustAfter["approval"], Json());

        const auto [listed, contacts] = profiles.alice.run({QStringLiteral("contacts-list")});
        QVERIFY2(listed == 0, JsonCodec::encode(contacts).constData());
        QVERIFY2(JsonCodec::encode(contacts).contains(profiles.bobId.toUtf8()), JsonCodec::encode(contacts).constData());
    }
};

int main(int argc, char **argv)
{
    TestSupport::StandInHarness::enterNamespace(argc, argv);
    QCoreApplication app(argc, argv);
    TestAddContactEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_add_contact_end_to_end.moc"
