#include "core/store/set_aside.h"
#include "support/stand_in_harness.h"
#include "support/test_support.h"
#include "support/two_profiles.h"

#include <QCoreApplication>
#include <QtTest>

// A device whose stored registration was damaged registers again as a new
// device of the same user, against the relay stand-in, and goes on
// receiving; the relay keeps the old device's enrolment, registration and
// mailbox. Devtool profiles in a network namespace of their own
// (TestSupport::StandInHarness); without root or unshare the test skips.
class TestReregistrationEndToEnd : public QObject
{
    Q_OBJECT

    TestSupport::StandInHarness m_harness;

    static QString text(const Json &value) { return JsonCodec::toQString(value); }

    // The relay's registrations of `userId`, by device id.
    QMap<qint64, QString> registrationsOf(const QString &userId)
    {
        QMap<qint64, QString> out;
        const Json registrations = m_harness.control("GET", QStringLiteral("/state"))["registrations"];
        for (const Json &registration : registrations) {
            if (text(registration["userId"]) == userId)
                out.insert(registration["deviceId"].get<qint64>(), text(registration["deviceMailboxId"]));
        }
        return out;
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

    void damagedRegistrationRegistersANewDevice()
    {
        TestSupport::TwoProfiles profiles;
        QVERIFY(profiles.registerBoth());
        TestSupport::DevtoolHome &alice = profiles.alice;
        TestSupport::DevtoolHome &bob = profiles.bob;
        const Json first = profiles.bobRegistration;
        const QString bobId = profiles.bobId;
        const qint64 firstDevice = first["deviceId"].get<qint64>();

        const QString key = QStringLiteral("oskel_registration_state_") + bobId;
        const QString damaged = QStringLiteral("\x01not a record{");
        QCOMPARE(bob.run({QStringLiteral("secure-set"), key, damaged}).first, 0);
        m_harness.takeLog();

        // Registered again: a new device id, its own enrolment, mailbox and
        // pre-keys.
        const Json again = TestSupport::registerIn(bob);
        QVERIFY(again.is_object());
        QCOMPARE(text(again["userId"]), bobId);
        const qint64 secondDevice = again["deviceId"].get<qint64>();
        QVERIFY(secondDevice != firstDevice);
        QVERIFY(again["mailboxId"] != first["mailboxId"]);
        QCOMPARE(m_harness.takeLog(QStringLiteral("/v1/")),
                 (QStringList{"POST /v1/auth/identity-bootstrap/challenges 200 verified",
                              "POST /v1/auth/identity-bootstrap/complete 200 verified",
                              "POST /v1/devices/register 200 verified", "POST /v1/prekeys/upload 200 verified"}));
        QCOMPARE(bob.run({QStringLiteral("secure-get"), SetAside::sideKey(key, damaged.toUtf8())}).second["value"],
                 Json(JsonCodec::str(damaged)));

        // The relay keeps the old device: its registration and mailbox stay.
        const QMap<qint64, QString> registrations = registrationsOf(bobId);
        QCOMPARE(registrations.keys(), (QList<qint64>{std::min(firstDevice, secondDevice), std::max(firstDevice, secondDevice)}));
        QCOMPARE(registrations.value(firstDevice), text(first["mailboxId"]));

        // The new device receives: Alice writes to Bob once both approved
        // each other (after the new registration).
        QVERIFY(profiles.approveEachOther());
        const auto [sent, message] = alice.run({QStringLiteral("send"), profiles.chatAtAlice, QStringLiteral("after")});
        QVERIFY2(sent == 0, JsonCodec::encode(message).constData());
        QCOMPARE(message["result"], Json("sent"));
        const auto [synced, received] = bob.run({QStringLiteral("sync")});
        QVERIFY2(synced == 0, JsonCodec::encode(received).constData());
        QCOMPARE(received["received"].size(), size_t(1));
        QCOMPARE(received["received"][0]["body"], Json("after"));
    }
};

int main(int argc, char **argv)
{
    TestSupport::StandInHarness::enterNamespace(argc, argv);
    QCoreApplication app(argc, argv);
    TestReregistrationEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_reregistration_end_to_end.moc"
