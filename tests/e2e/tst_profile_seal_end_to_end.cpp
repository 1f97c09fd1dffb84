#include "support/stand_in_harness.h"
#include "support/test_support.h"
#include "support/two_profiles.h"

#include "oskel_config.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// The own profile's contact seal against the relay stand-in, through the
// profile screen of the devtool: Alice's seal is issued by the relay, bound
// to her device's key and cached; Bob's resolution names her device and
// the commitment; opening the profile again shows the cached seal without
// asking the relay, and "Share" hands out a fresh one. Devtool profiles in a
// network namespace of their own (TestSupport::StandInHarness); without
// root or unshare the test skips.
class TestProfileSealEndToEnd : public QObject
{
    Q_OBJECT

    TestSupport::StandInHarness m_harness;

    static QString text(const Json &value) { return value.is_string() ? JsonCodec::toQString(value) : QString(); }

    // The profile screen with `steps`; its final state.
    Json profile(TestSupport::DevtoolHome &home, const Json &steps)
    {
        QTemporaryDir dir;
        const QString script = TestSupport::writeUiScript(dir, steps);
        const auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("ProfileScreen"), QStringLiteral("--size"),
                                           QStringLiteral("700x1200"), QStringLiteral("--script"), script});
        if (code != 0)
            qWarning("%s", JsonCodec::encode(out).constData());
        return code == 0 ? out["final"] : Json();
    }

    static Json copySteps(const char *button, const char *snack)
    {
        return Json::array({Json{{"waitFor", Json::array({"profile-seal-copy", 20000})}},
                            Json{{"click", button}},
                            Json{{"waitFor", Json::array({snack, 20000})}}});
    }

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

    void sealIsIssuedBoundCachedAndRotated()
    {
        TestSupport::TwoProfiles profiles;
        QVERIFY(profiles.registerBoth(TestSupport::TwoProfiles::Seed::NamedWithoutAppLock));
        m_harness.takeLog();

        const Json first = profile(profiles.alice, copySteps("profile-seal-copy", "Invite link copied."));
        QVERIFY(first.is_object());
        const QString link = text(first["clipboard"]);
        const QRegularExpressionMatch bound =
            QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("https://%1/c/(osk_[A-Za-z0-9_-]{8,64})#ok1\\.([A-Za-z0-9_-]{43})")
                                                                       .arg(QRegularExpression::escape(QStringLiteral(OSKEL_WEB_HOST)))))
                .match(link);
        QVERIFY2(bound.hasMatch(), qPrintable(link));
        QCOMPARE(m_harness.takeLog(QStringLiteral("/v1/contact-invites")),
                 QStringList(QStringLiteral("POST /v1/contact-invites 200 verified")));

        // The cache holds the seal as bound, for the name it was made for.
        const auto [gotUrl, url] = profiles.alice.run({QStringLiteral("prefs-get"), QStringLiteral("profile_active_contact_invite_url")});
        QVERIFY2(gotUrl == 0, JsonCodec::encode(url).constData());
        QVERIFY2(JsonCodec::encode(url).contains(link.toUtf8()), JsonCodec::encode(url).constData());
        const auto [gotName, name] =
            profiles.alice.run({QStringLiteral("prefs-get"), QStringLiteral("profile_active_contact_invite_display_name")});
        QVERIFY2(gotName == 0 && JsonCodec::encode(name).contains("\"Alice\""), JsonCodec::encode(name).constData());

        // Bob's resolution names Alice's device and carries her commitment.
        const auto [resolved, byLink] = profiles.bob.run({QStringLiteral("contact-seal"), QStringLiteral("resolve"), link});
        QVERIFY2(resolved == 0, JsonCodec::encode(byLink).constData());
        const Json &resolution = byLink["resolution"];
        QCOMPARE(text(resolution["userId"]), profiles.aliceId);
        QCOMPARE(resolution["deviceId"], profiles.aliceRegistration["deviceId"]);
        QCOMPARE(resolution["relayResolved"], Json(true));
        QCOMPARE(text(resolution["expectedCommitment"]), bound.captured(2));
        m_harness.takeLog();

        // Opened again: the cached seal, without a request for a new one.
        const Json again = profile(profiles.alice, copySteps("profile-seal-copy", "Invite link copied."));
        QVERIFY(again.is_object());
        QCOMPARE(text(again["clipboard"]), link);
        QCOMPARE(m_harness.takeLog(QStringLiteral("/v1/contact-invites")), QStringList());

        // "Share" hands out a fresh seal, cached in its place.
        const Json shared = profile(profiles.alice, copySteps("profile-seal-share", "Fresh contact seal link copied."));
        QVERIFY(shared.is_object());
        const QString fresh = text(shared["clipboard"]);
        QVERIFY2(fresh != link && fresh.contains(QStringLiteral("#ok1.") + bound.captured(2)), qPrintable(fresh));
        QCOMPARE(m_harness.takeLog(QStringLiteral("/v1/contact-invites")),
                 QStringList(QStringLiteral("POST /v1/contact-invites 200 verified")));
        const auto [gotFresh, cached] = profiles.alice.run({QStringLiteral("prefs-get"), QStringLiteral("profile_active_contact_invite_url")});
        QVERIFY2(gotFresh == 0 && JsonCodec::encode(cached).contains(fresh.toUtf8()), JsonCodec::encode(cached).constData());
    }
};

int main(int argc, char **argv)
{
    TestSupport::StandInHarness::enterNamespace(argc, argv);
    QCoreApplication app(argc, argv);
    TestProfileSealEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_profile_seal_end_to_end.moc"
