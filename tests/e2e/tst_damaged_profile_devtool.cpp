#include "core/json/json_codec.h"
#include "core/store/set_aside.h"
#include "support/test_support.h"

#include <QtTest>

// The devtool over a profile whose stored values were damaged: a damaged
// device registration is kept aside and the start-up goes on; a local key
// that is present but malformed ends the run in the devtool's failure form.
class TstDamagedProfileDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    std::pair<int, Json> run(const QStringList &args, const QByteArray &input = {}) { return m_home.run(args, input); }
    QString secureValue(const QString &key) { return JsonCodec::toQString(run({QStringLiteral("secure-get"), key}).second["value"]); }
    QString registrationKey()
    {
        const Json keys = run({QStringLiteral("secure-keys")}).second["keys"];
        for (const Json &key : keys) {
            const QString name = JsonCodec::toQString(key);
            if (name.startsWith(QLatin1String("oskel_registration_state_")) && !SetAside::isSideKey(name))
                return name;
        }
        return {};
    }

private slots:
    void damagedProfile()
    {
        // A first start makes the identity and the device's registration.
        QCOMPARE(run({QStringLiteral("seed")}, "{}").first, 0);
        const QString key = registrationKey();
        QVERIFY(!key.isEmpty());

        const QString damaged = QStringLiteral("{\"version\":2,\"sealed\":\"AAAA\"}");
        QCOMPARE(run({QStringLiteral("secure-set"), key, damaged}).first, 0);
        const auto [started, seeded] = run({QStringLiteral("seed")}, "{}");
        QVERIFY2(started == 0, JsonCodec::encode(seeded).constData());
        const Json recovered = run({QStringLiteral("recovered-values")}).second["values"];
        QCOMPARE(recovered.size(), size_t(1));
        QCOMPARE(recovered[0]["key"], Json(JsonCodec::str(key)));
        QCOMPARE(recovered[0]["setAsideAs"], Json(JsonCodec::str(SetAside::sideKey(key, damaged.toUtf8()))));
        QCOMPARE(secureValue(SetAside::sideKey(key, damaged.toUtf8())), damaged);
        QVERIFY(secureValue(key).startsWith(QLatin1String("{\"version\":2,\"sealed\":\"")));
        QVERIFY(secureValue(key) != damaged);

        // The local key of the sealed records, malformed: every run that
        // starts the stores fails in the devtool's form.
        const QString id = secureValue(QStringLiteral("oskel_protected_data_v1.integrity.current"));
        QCOMPARE(id.size(), 32);
        QCOMPARE(run({QStringLiteral("secure-set"), QStringLiteral("oskel_protected_data_v1.integrity.key.") + id,
                      QStringLiteral("not a key")})
                     .first,
                 0);
        const auto [failed, failure] = run({QStringLiteral("seed")}, "{}");
        QCOMPARE(failed, 1);
        QCOMPARE(failure, (Json{{"error", "Bad state: Invalid protected local key."}, {"type", "StateError"}, {"code", nullptr}}));
    }
};

QTEST_GUILESS_MAIN(TstDamagedProfileDevtool)
#include "tst_damaged_profile_devtool.moc"
