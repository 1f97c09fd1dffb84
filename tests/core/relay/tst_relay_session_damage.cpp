#include "core/relay/secure_relay_auth_credential_store.h"
#include "core/security/secure_storage_service.h"
#include "core/store/set_aside.h"
#include "main/app_context.h"
#include "support/relay_auth_fakes.h"
#include "support/secure_store_fixture.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

// The relay session kept in secure storage, as the service reads it at its
// first resolution: a stored value that is not a session is kept aside and
// the device enrols afresh; a secure store that does not answer fails the
// resolution and keeps nothing aside.
class TstRelaySessionDamage : public QObject
{
    Q_OBJECT

    static QString sessionKey() { return QString::fromLatin1(SecureRelayAuthCredentialStore::kSessionKey); }

    // The secure store is in place before the service's store reaches it.
    struct WithSecureStore
    {
        SecureStoreFixture secureStore;
    };
    // The service over the credential store in secure storage.
    struct Fixture : WithSecureStore, RelayAuthServiceFixture<SecureRelayAuthCredentialStore>
    {
        Fixture()
            : RelayAuthServiceFixture([](RelayAuthLog &) {
                  return SecureRelayAuthCredentialStore(TestSupport::context().secureStorageService());
              })
        {
        }

        SecureStorageService &secure() { return TestSupport::context().secureStorageService(); }
        // The text of a session the service would have written.
        QString storedSessionText() const { return JsonCodec::encodeToString(storedSession(600000).toJson()); }
        QStringList sideKeys()
        {
            QStringList keys;
            for (const QString &name : await(secure().readAll()).keys()) {
                if (SetAside::isSideKey(name))
                    keys.append(name);
            }
            return keys;
        }
    };

private slots:
    void damagedSessionIsKeptAsideAndTheDeviceEnrolsAfresh_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("garbage") << "garbage";
        QTest::newRow("truncated") << "truncated";
        QTest::newRow("a list") << "list";
        QTest::newRow("a number") << "number";
        QTest::newRow("scopes of the wrong type") << "scopes";
        QTest::newRow("a session without credentials") << "incomplete";
    }
    void damagedSessionIsKeptAsideAndTheDeviceEnrolsAfresh()
    {
        QFETCH(QString, kind);
        Fixture f;
        const QString valid = f.storedSessionText();
        QString damaged;
        if (kind == QLatin1String("garbage")) {
            damaged = QStringLiteral("\x01{\"userId\":");
        } else if (kind == QLatin1String("truncated")) {
            damaged = valid.left(valid.size() / 2);
        } else if (kind == QLatin1String("list")) {
            damaged = QStringLiteral("[") + valid + QStringLiteral("]");
        } else if (kind == QLatin1String("number")) {
            damaged = QStringLiteral("3");
        } else if (kind == QLatin1String("scopes")) {
            Json json = JsonCodec::decode(valid);
            json["scopes"] = "turn:read";
            damaged = JsonCodec::encodeToString(json);
        } else {
            Json json = JsonCodec::decode(valid);
            json.erase("accessCredential");
            damaged = JsonCodec::encodeToString(json);
        }
        await(f.secure().write(sessionKey(), damaged));

        await(f.service.ensureRelayEnrollment());
        QCOMPARE(f.apiCalls(), (QStringList{"identityBootstrapChallenge", "identityBootstrapComplete"}));
        QCOMPARE(f.service.status().value(), RelayAuthStatus::ready);
        const QString side = SetAside::sideKey(sessionKey(), damaged.toUtf8());
        QCOMPARE(f.sideKeys(), QStringList{side});
        QCOMPARE(await(f.secure().read(side)), std::optional<QString>(damaged));
        QCOMPARE(await(f.store.read())->accessCredential, QStringLiteral("access-1"));

        // Re-enrolment clears the session but keeps the copy.
        await(f.service.requireReEnrollment());
        QCOMPARE(f.sideKeys(), QStringList{side});
    }

    // A session that reads back whole is used as it is; nothing is set aside.
    void readableSessionIsUsed()
    {
        Fixture f;
        await(f.secure().write(sessionKey(), f.storedSessionText()));
        await(f.service.ensureRelayEnrollment());
        QCOMPARE(f.apiCalls(), QStringList());
        QCOMPARE(f.sideKeys(), QStringList());
    }

    // A secure store that does not answer fails the resolution and keeps
    // nothing aside; once it answers, the damaged value goes aside.
    void unansweringStoreDecidesNothing()
    {
        Fixture f;
        await(f.secure().write(sessionKey(), QStringLiteral("[]")));
        auto hooked = installHooked(f.secureStore);
        hooked->onRead = [](const QString &, std::optional<QString> &) {
            throw StateError(QStringLiteral("The secure store does not answer."));
        };
        QVERIFY_THROWS_EXCEPTION(RelayAuthenticationUnavailable, await(f.service.ensureRelayEnrollment()));
        QCOMPARE(f.apiCalls(), QStringList());
        hooked->onRead = nullptr;
        QCOMPARE(f.sideKeys(), QStringList());
        QCOMPARE(await(f.secure().read(sessionKey())), std::optional<QString>(QStringLiteral("[]")));

        await(f.service.ensureRelayEnrollment());
        QCOMPARE(f.sideKeys(), QStringList{SetAside::sideKey(sessionKey(), "[]")});
    }
};

QTEST_GUILESS_MAIN(TstRelaySessionDamage)
#include "tst_relay_session_damage.moc"
