#include "support/relay_profile_test.h"

#include "oskel_config.h"

#include <QCoreApplication>
#include <QtTest>

namespace {

const QString kSite = QStringLiteral("https://") + QStringLiteral(OSKEL_WEB_HOST);

} // namespace

// Contact seals created and resolved through the relay stand-in over TLS,
// with the devtool, in a network namespace of its own
// (TestSupport::StandInHarness); without root or unshare every test is
// skipped.
class TestContactSealEndToEnd : public TestSupport::RelayProfileTest
{
    Q_OBJECT

    // A devtool run with the debug lines on: exit code, JSON and the
    // contact-seal client's log lines.
    std::tuple<int, Json, QStringList> verbose(const QStringList &args)
    {
        // The variable is set in a local environment for this run only; runs through the other
        // helpers stay without the debug lines.
        QProcessEnvironment env = m_home->env();
        env.insert(QStringLiteral("OSKEL_DEVTOOL_VERBOSE"), QStringLiteral("1"));
        const auto result = TestSupport::runDevtool(args, {}, env);
        QStringList lines;
        // Standard error may hold other output too, so only lines with the client's tag are kept,
        // cut to start at the tag. Whatever precedes it on the line drops out of the exact
        // comparisons.
        for (const QString &line : QString::fromUtf8(result.err).split(u'\n')) {
            const qsizetype at = line.indexOf(QLatin1String("[ContactInvite]"));
            if (at >= 0)
                lines.append(line.mid(at));
        }
        // Output that is not JSON leaves this null instead of ending the test with an exception;
        // the caller's comparisons then report the mismatch.
        Json out;
        try {
            out = JsonCodec::decode(result.out.trimmed());
        } catch (...) {
        }
        return {result.exitCode, out, lines};
    }

    // Gives an empty string when registration fails, because a check here could not end the
    // calling test. Callers must verify it before using the id.
    QString registeredUser()
    {
        const Json registration = TestSupport::registerIn(*m_home);
        if (!registration.is_object())
            return QString();
        return JsonCodec::toQString(registration["userId"]);
    }

    // Makes the relay answer the next creations with this status and body, up to the given number
    // of times. Scripted answers appear in its log as "scripted", its own as "verified" or
    // "refused".
    void scriptCreate(int status, const Json &body, int times)
    {
        m_harness.control("POST", QStringLiteral("/script"),
                          Json{{"path", "/v1/contact-invites"}, {"method", "POST"}, {"status", status}, {"body", body},
                               {"times", times}});
    }

private slots:
    // A seal made by one user names that user and device for the other,
    // through a link (marked as resolved by the relay) or the bare token.
    void createAndResolve()
    {
        const Json registration = TestSupport::registerIn(*m_home);
        QVERIFY(registration.is_object());
        const QString userId = JsonCodec::toQString(registration["userId"]);
        const QString deviceId = QString::number(registration["deviceId"].get<qint64>());
        // Drops the requests made by registering, so that the log taken later holds what the seal
        // commands sent.
        m_harness.takeLog();
        // The blanks around the id and the name are deliberate: the resolved record further down
        // must show both trimmed.
        const auto [made, created] = devtool({QStringLiteral("contact-seal"), QStringLiteral("create"), QStringLiteral(" ") + userId,
                                              QStringLiteral("  Alice Example "), QStringLiteral("--device"), deviceId});
        QVERIFY2(made == 0, JsonCodec::encode(created).constData());
        QCOMPARE(created["failure"], Json());
        QCOMPARE(created["message"], Json());
        const QString token = JsonCodec::toQString(created["invite"]["token"]);
        const QString url = JsonCodec::toQString(created["invite"]["url"]);
        QVERIFY2(QRegularExpression(QStringLiteral("^osk_[A-Za-z0-9_-]{8,64}$")).match(token).hasMatch(), qPrintable(token));
        QCOMPARE(url, kSite + QStringLiteral("/c/") + token);
        const auto expiresAt = Timestamp::tryParse(JsonCodec::toQString(created["invite"]["expiresAt"]));
        QVERIFY(expiresAt);
        // Milliseconds divided by 60000 give minutes, so the bounds are 1380 and 1440. A seal
        // lasts 24 hours, and the hour of slack covers the time since its creation.
        const qint64 hours = (expiresAt->millis() - Timestamp::now().millis()) / 60000;
        QVERIFY2(hours > 23 * 60 && hours <= 24 * 60, qPrintable(QString::number(hours)));
        QCOMPARE(m_harness.takeLog(QStringLiteral("/v1/contact-invites")),
                 QStringList(QStringLiteral("POST /v1/contact-invites 200 verified")));

        // The other user has a home and a registration of its own, so nothing about the seal can
        // come from the first user's storage.
        TestSupport::DevtoolHome bob;
        QVERIFY(TestSupport::registerIn(bob).is_object());
        const auto [resolvedLink, byLink] = bob.run({QStringLiteral("contact-seal"), QStringLiteral("resolve"), url});
        QVERIFY2(resolvedLink == 0, JsonCodec::encode(byLink).constData());
        const Json &resolution = byLink["resolution"];
        // The seal carries no separate contact id: the user id stands in both fields.
        QCOMPARE(resolution["contactId"], Json(userId.toStdString()));
        QCOMPARE(resolution["userId"], Json(userId.toStdString()));
        QCOMPARE(resolution["displayName"], Json("Alice Example"));
        QCOMPARE(resolution["deviceId"], registration["deviceId"]);
        QCOMPARE(resolution["relayResolved"], Json(true));
        QCOMPARE(resolution["expectedCommitment"], Json());
        QVERIFY(!JsonCodec::toQString(resolution["tokenFingerprint"]).isEmpty());
        // The expiry must be the one the creator was given, not one counted anew from the time of
        // resolving.
        QCOMPARE(resolution["expiresAt"], created["invite"]["expiresAt"]);

        const auto [resolvedToken, byToken] = bob.run({QStringLiteral("contact-seal"), QStringLiteral("resolve"), token});
        QVERIFY2(resolvedToken == 0, JsonCodec::encode(byToken).constData());
        // Only the way in differs: the bare token names the same contact but is not marked as
        // resolved by the relay.
        QCOMPARE(byToken["resolution"]["relayResolved"], Json(false));
        QCOMPARE(byToken["resolution"]["contactId"], Json(userId.toStdString()));
        // Both forms ask the relay, once each. Filtering by path leaves out the requests of the
        // second user's registration.
        QCOMPARE(m_harness.takeLog(QStringLiteral("/v1/contact-invites")),
                 QStringList({QStringLiteral("POST /v1/contact-invites/resolve 200 verified"),
                              QStringLiteral("POST /v1/contact-invites/resolve 200 verified")}));

        // An unknown token: nothing, and a line with the status and path only.
        const QString unknown = QStringLiteral("osk_unknown0token");
        // The token has an acceptable form, so it is sent and the relay answers 404. That is an
        // empty resolution with exit code 0, not an error.
        const auto [code, out, lines] = verbose({QStringLiteral("contact-seal"), QStringLiteral("resolve"), unknown});
        QCOMPARE(code, 0);
        QCOMPARE(out["resolution"], Json());
        QCOMPARE(lines, QStringList(QStringLiteral("[ContactInvite] resolve failed status=404 path=/v1/contact-invites/resolve")));

        // Once expired (the relay's clock a day ahead), the seal resolves no more.
        m_harness.setClockOffset(24 * 3600 * 1000 + 1000);
        // The offset is one second more than the 24 hours a seal can last, so it is past its
        // expiry however quickly the test got here.
        QCOMPARE(bob.run({QStringLiteral("contact-seal"), QStringLiteral("resolve"), url}).second["resolution"], Json());
    }

    // A refused authorisation: the relay session is dropped, the device
    // enrols afresh and asks once more; a second refusal ends it.
    void refusedAuthorisationRetriesOnce()
    {
        const QString userId = registeredUser();
        QVERIFY(!userId.isEmpty());
        m_harness.takeLog();
        // Only one refusal is scripted, so the repeated request reaches the relay's own handling
        // and can succeed.
        scriptCreate(401, Json{{"error", "proof"}}, 1);
        const auto [made, created] = devtool({QStringLiteral("contact-seal"), QStringLiteral("create"), userId, QStringLiteral("Al")});
        QVERIFY2(made == 0, JsonCodec::encode(created).constData());
        QVERIFY(created["invite"].is_object());
        QCOMPARE(created["failure"], Json());
        const QStringList log = m_harness.takeLog();
        // Positions in the full log are needed, since the enrolment must fall between the refused
        // request and the accepted one.
        const qsizetype first = log.indexOf(QStringLiteral("POST /v1/contact-invites 401 scripted"));
        const qsizetype second = log.indexOf(QStringLiteral("POST /v1/contact-invites 200 verified"));
        QVERIFY2(first >= 0 && second > first, qPrintable(log.join(u'\n')));
        // An enrolment before the refusal or after the success would not count, so just the
        // entries between the two are searched.
        bool enrolled = false;
        for (qsizetype i = first + 1; i < second; ++i)
            enrolled = enrolled || log.at(i).contains(QLatin1String("/v1/auth/identity-bootstrap/complete 200"));
        QVERIFY2(enrolled, qPrintable(log.join(u'\n')));

        // Three refusals are prepared though two are expected: a third attempt would show up as
        // another scripted 401 instead of succeeding.
        scriptCreate(401, Json{{"error", "proof"}}, 3);
        const auto [code, out, lines] = verbose({QStringLiteral("contact-seal"), QStringLiteral("create"), userId, QStringLiteral("Al")});
        QCOMPARE(code, 0);
        QCOMPARE(out["invite"], Json());
        QCOMPARE(out["failure"], Json("unauthorized"));
        QCOMPARE(out["message"], Json("This device\u2019s relay authorization was rejected. Check your connection and retry; "
                                      "if it continues, contact support."));
        QCOMPARE(m_harness.takeLog(QStringLiteral("/v1/contact-invites")),
                 QStringList({QStringLiteral("POST /v1/contact-invites 401 scripted"),
                              QStringLiteral("POST /v1/contact-invites 401 scripted")}));
        // The line names the reply's key, "error", but not its value "proof".
        const QString line = QStringLiteral("[ContactInvite] create failed category=unauthorized status=401 scheme=https host=")
            + QStringLiteral(OSKEL_RELAY_HOST)
            + QStringLiteral(" path=/v1/contact-invites device_auth_attached=true tls_policy=platform_pki body_keys=error");
        // Each attempt writes its own line, and the two are alike, since the retry fails in the
        // same way.
        QCOMPARE(lines, QStringList({line, line}));
    }

    // Replies that are refused: their category, the user's text, and a log
    // line with the filtered keys and none of the values.
    void refusedReplies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("keys");
        // Replies with status 200 but unusable content share this text; their rows differ in what
        // is wrong and in the keys logged.
        const QString invalid = QStringLiteral("The relay returned an invalid contact-seal response. Retry later.");
        QTest::newRow("429") << 429 << QByteArray(R"({"error":"contact_seal_limit","retryAfter":60})") << "rate_limited"
                             << "Too many contact seals were requested. Wait a while, then retry." << "error,retryAfter";
        // The token is well formed, but the address is a profile link instead of /c/ with the
        // token. Of the six keys only expiresAt and note may be logged: token, url, apiKey and
        // Secret are filtered out, the last despite its capital.
        QTest::newRow("profile link")
            << 200
            << (QStringLiteral(R"({"token":"osk_abcdefgh","url":"%1/contact?id=osk_abcdefgh","expiresAt":"2030-01-01T00:00:00Z","apiKey":"leak1","Secret":"leak2","note":"leak3"})")
                    .arg(kSite)
                    .toUtf8())
            << "bad_response_shape" << invalid << "expiresAt,note";
        // The address has the right form but ends in a different token from the one beside it,
        // which is enough to refuse the reply.
        QTest::newRow("other token") << 200
                                     << (QStringLiteral(R"({"token":"osk_abcdefgh","url":"%1/c/osk_zzzzzzzz","expiresAt":"2030-01-01T00:00:00Z"})")
                                             .arg(kSite)
                                             .toUtf8())
                                     << "bad_response_shape" << invalid << "expiresAt";
        // An array has no keys, so the log says "none" even though the array holds a token.
        QTest::newRow("array") << 200 << QByteArray(R"(["osk_abcdefgh"])") << "bad_response_shape" << invalid << "none";
        QTest::newRow("500") << 500 << QByteArray(R"({"error":"internal"})") << "backend_error"
                             << "The relay could not create a contact seal. Retry later." << "error";
    }
    void refusedReplies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, failure);
        QFETCH(QString, message);
        QFETCH(QString, keys);
        const QString userId = registeredUser();
        QVERIFY(!userId.isEmpty());
        // Five replies are prepared, more than the single request expected, so any retry would be
        // answered alike and appear in the log.
        scriptCreate(status, JsonCodec::decode(body), 5);
        m_harness.takeLog();
        const auto [code, out, lines] = verbose({QStringLiteral("contact-seal"), QStringLiteral("create"), userId, QStringLiteral("Al")});
        QCOMPARE(code, 0);
        QCOMPARE(out["invite"], Json());
        QCOMPARE(out["failure"], Json(failure.toStdString()));
        QCOMPARE(out["message"], Json(message.toStdString()));
        // No retry for anything but a refused authorisation.
        QCOMPARE(m_harness.takeLog(QStringLiteral("/v1/contact-invites")),
                 QStringList(QStringLiteral("POST /v1/contact-invites %1 scripted").arg(status)));
        QCOMPARE(lines.size(), 1);
        // Matching the end of the line makes the key list exact: a further key after the expected
        // ones would fail the check.
        QVERIFY2(lines.first().endsWith(QStringLiteral(" device_auth_attached=true tls_policy=platform_pki body_keys=") + keys),
                 qPrintable(lines.first()));
        // The space after the status keeps a longer number from matching.
        QVERIFY2(lines.first().contains(QStringLiteral("category=%1 status=%2 ").arg(failure).arg(status)), qPrintable(lines.first()));
        // These are pieces of the values in play: tokens, the three planted texts, the relay's
        // error codes and the display name. "Al " has its space so that it matches the name as a
        // word.
        for (const char *value : {"osk_", "leak", "contact_seal_limit", "internal", "Al "})
            QVERIFY2(!lines.first().contains(QLatin1String(value)), value);
    }

    // The relay's own checks: a seal only for the session's own user.
    void relayRefusesAnotherUser()
    {
        QVERIFY(!registeredUser().isEmpty());
        m_harness.takeLog();
        // The session belongs to the registered user, but the seal is asked for under another id.
        // The relay itself refuses this, as no reply is scripted.
        const auto [made, created] = devtool({QStringLiteral("contact-seal"), QStringLiteral("create"), QStringLiteral("someone-else"),
                                              QStringLiteral("Al")});
        QVERIFY2(made == 0, JsonCodec::encode(created).constData());
        QCOMPARE(created["failure"], Json("unauthorized"));
        // A 403 falls in the same category as a 401 and is also tried once more, hence two
        // entries.
        QCOMPARE(m_harness.takeLog(QStringLiteral("/v1/contact-invites")),
                 QStringList({QStringLiteral("POST /v1/contact-invites 403 refused:user_mismatch"),
                              QStringLiteral("POST /v1/contact-invites 403 refused:user_mismatch")}));
    }
};

// Written out instead of using a QTEST macro, because the namespace has to be entered before the
// application object is made.
int main(int argc, char **argv)
{
    TestSupport::StandInHarness::enterNamespace(argc, argv);
    QCoreApplication app(argc, argv);
    TestContactSealEndToEnd test;
    // The QTEST macros do this themselves; it records the source path that QFINDTESTDATA searches
    // from.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_contact_seal_end_to_end.moc"
