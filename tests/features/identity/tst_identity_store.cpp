/*
 * Exercises creating, loading and changing the local identity on in-memory preferences, checking
 * both the published record and the raw stored values. A test puts values in the store as if left
 * by an earlier run, loads the identity through init(), then looks past the preferences layer at
 * what was kept. Plain init() fills in what is missing, while init(true) accepts only an identity
 * that already exists. Special stores lose or count writes, to show that an unsaved identity is
 * never handed out and that a repeated load changes nothing. The last tests run the command-line
 * tool twice and sample the invite code generator.
 */
#include "core/errors.h"
#include "core/json/json_codec.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "core/store/set_aside.h"
#include "support/gated_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QRegularExpression>

using TestSupport::await;

// Needed for the data table that has a stored value as a column.
Q_DECLARE_METATYPE(PreferenceValue)

namespace {

// Asks the context on each call, because a test may reset the context halfway to act out a second
// start; a reference kept from before could belong to the old one.
IdentityStore &identityStore()
{
    return TestSupport::context().identityStore();
}

// Names in the raw store carry this prefix, so code that looks at the store directly has to add it
// to the short key.
const QString kPrefix = Preferences::keyPrefix();

// A store whose reads can be made to disagree with what was written, as a
// backing file that silently drops writes would.
class ForgetfulPreferencesStore : public MemoryPreferencesStore
{
public:
    // The short key, without the prefix. Writes to other keys are kept as usual.
    QString forgetKey;
    QCoro::Task<bool> setValue(QString name, PreferenceValue value) override
    {
        if (name == kPrefix + forgetKey)
            co_return true; // reports success, keeps nothing
        co_return co_await MemoryPreferencesStore::setValue(name, std::move(value));
    }
};

} // namespace

class TstIdentityStore : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<MemoryPreferencesStore> m_store;

    // Reads the store's map directly, so it shows what was really kept. An empty result means that
    // the key is absent, which differs from a stored empty string.
    std::optional<PreferenceValue> stored(const QString &key) const
    {
        const auto it = m_store->values.find(kPrefix + key);
        if (it == m_store->values.end())
            return std::nullopt;
        return it->second;
    }
    // Stores a value as an earlier run would have; the start-up reads the
    // preferences afresh.
    void put(const QString &key, PreferenceValue value)
    {
        // Written straight into the map, without going through setValue().
        m_store->values[kPrefix + key] = std::move(value);
        await(TestSupport::context().preferences().reload());
    }

private slots:
    void init()
    {
        // A new store for each test, so nothing saved by one test is found by the next.
        m_store = MemoryPreferencesStore::install();
        TestSupport::resetContext();
    }
    void cleanup() { TestSupport::uninstallPreferences(); }

    void firstStartCreatesIdentity()
    {
        int notified = 0;
        // The listener captures a local variable by reference, so it is removed before the test
        // ends.
        const int listener = identityStore().identityNotifier().addListener([&] { ++notified; });
        await(identityStore().init());
        identityStore().identityNotifier().removeListener(listener);

        const LocalIdentity identity = identityStore().identity();
        // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with
        // 8, 9, a or b.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                    .match(identity.userId)
                    .hasMatch());
        // A missing code becomes an empty string here and fails the pattern, which also makes the
        // dereference further down valid.
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Z0-9]{8}$")).match(identity.inviteCode.value_or(QString())).hasMatch());
        QCOMPARE(identity.displayName, QStringLiteral("Ardented"));
        QCOMPARE(identity.usernameCustom, false);
        QCOMPARE(identity.avatarPath, std::nullopt);
        QVERIFY(stored(QStringLiteral("local_user_id")) == PreferenceValue(identity.userId));
        QVERIFY(stored(QStringLiteral("local_invite_code")) == PreferenceValue(*identity.inviteCode));
        QVERIFY(stored(QStringLiteral("local_username")) == PreferenceValue(QStringLiteral("Ardented")));
        QVERIFY(stored(QStringLiteral("local_username_custom")) == PreferenceValue(false));
        // Four values are stored but the record is published once, so listeners never see a
        // half-filled identity.
        QCOMPARE(notified, 1);
        QCOMPARE(identityStore().identityNotifier().value(), identity);

        // A later start keeps the id and the code.
        TestSupport::resetContext();
        // The store object outlives the context reset, so this acts as a second start on the same
        // saved data.
        await(identityStore().init());
        QCOMPARE(identityStore().identity(), identity);
    }

    void existingOnly()
    {
        QVERIFY_THROWS_EXCEPTION(StateError, await(identityStore().init(true)));
        // The refused load must leave no trace; otherwise the next one would find an identity.
        QVERIFY(m_store->values.empty());
        QVERIFY(!identityStore().isLoaded());

        put(QStringLiteral("local_user_id"), QStringLiteral("1b4e28ba-2fa1-41d2-883f-0016d3cca427"));
        // An id alone is enough for an existing identity. The missing invite code is neither
        // invented nor stored, unlike with plain init().
        await(identityStore().init(true));
        QCOMPARE(identityStore().publicId(), QStringLiteral("1b4e28ba-2fa1-41d2-883f-0016d3cca427"));
        QCOMPARE(identityStore().identity().inviteCode, std::nullopt);
        QVERIFY(!stored(QStringLiteral("local_invite_code")));
    }

    void existingOnlyMessage()
    {
        try {
            // Calls the loader directly to read the message, as the throw macro used elsewhere
            // checks only the type.
            await(LocalIdentity::loadOrCreate(TestSupport::context().preferences(), true));
            QFAIL("no failure");
        } catch (const StateError &error) {
            QCOMPARE(error.message(), QStringLiteral("No existing local identity."));
        }
    }

    void storedNameNormalised_data()
    {
        QTest::addColumn<QString>("storedName");
        // A variant, because the flag has three cases: on, off and not stored at all.
        QTest::addColumn<QVariant>("storedFlag"); // invalid: missing
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("nameAfter");
        QTest::addColumn<bool>("flag");

        // The placeholder name overrides a stored flag: it can never count as chosen.
        QTest::newRow("placeholder with flag on") << "Ardented" << QVariant(true) << "Ardented" << "Ardented" << false;
        // With no flag stored, it is worked out from the name: "Mira" is not the placeholder, so
        // the flag becomes true. In the next row the stored false is kept.
        QTest::newRow("chosen name, flag missing") << "Mira" << QVariant() << "Mira" << "Mira" << true;
        QTest::newRow("chosen name, flag off kept") << "Mira" << QVariant(false) << "Mira" << "Mira" << false;
        // Names are trimmed and compared without regard to case, so "  aRdEnTeD " is the
        // placeholder and is stored in its standard spelling.
        QTest::newRow("placeholder in other case") << "  aRdEnTeD " << QVariant() << "Ardented" << "Ardented" << false;
        QTest::newRow("empty name") << "" << QVariant(true) << "Ardented" << "Ardented" << false;
        QTest::newRow("blank name") << "   " << QVariant() << "Ardented" << "Ardented" << false;
    }
    void storedNameNormalised()
    {
        QFETCH(QString, storedName);
        QFETCH(QVariant, storedFlag);
        QFETCH(QString, displayName);
        QFETCH(QString, nameAfter);
        QFETCH(bool, flag);

        put(QStringLiteral("local_user_id"), QStringLiteral("1b4e28ba-2fa1-41d2-883f-0016d3cca427"));
        put(QStringLiteral("local_username"), storedName);
        // Skipped for an invalid variant, so that the key is truly absent from the store.
        if (storedFlag.isValid())
            put(QStringLiteral("local_username_custom"), storedFlag.toBool());
        await(identityStore().init());
        QCOMPARE(identityStore().identity().displayName, displayName);
        QCOMPARE(identityStore().usernameCustom(), flag);
        // The tidied values must be written back, not just shown in the loaded record.
        QVERIFY(stored(QStringLiteral("local_username")) == PreferenceValue(nameAfter));
        QVERIFY(stored(QStringLiteral("local_username_custom")) == PreferenceValue(flag));
    }

    void setDisplayName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("storedName");
        QTest::addColumn<bool>("flag");
        QTest::newRow("trimmed") << "  Mira Lune  " << "Mira Lune" << true;
        QTest::newRow("blanks only") << "   " << "Ardented" << false;
        QTest::newRow("placeholder word") << "ARDENTED" << "Ardented" << false;
    }
    void setDisplayName()
    {
        QFETCH(QString, name);
        QFETCH(QString, storedName);
        QFETCH(bool, flag);
        await(identityStore().init());
        const QString id = identityStore().publicId();
        // Sets a chosen name with its flag on first. Without this the placeholder rows would pass
        // even if the second call did nothing, since a new identity starts out with those values.
        await(identityStore().setDisplayName(QStringLiteral("Someone")));
        await(identityStore().setDisplayName(name));
        QVERIFY(stored(QStringLiteral("local_username")) == PreferenceValue(storedName));
        QVERIFY(stored(QStringLiteral("local_username_custom")) == PreferenceValue(flag));
        QCOMPARE(identityStore().identityNotifier().value().displayName, storedName);
        QCOMPARE(identityStore().usernameCustom(), flag);
        // Renaming must not touch the id.
        QCOMPARE(identityStore().publicId(), id);
    }

    void avatarPath()
    {
        put(QStringLiteral("local_avatar_path"), QStringLiteral("   "));
        await(identityStore().init());
        // Loading removes a blank path from the store instead of just ignoring it.
        QVERIFY(!stored(QStringLiteral("local_avatar_path")));
        QCOMPARE(identityStore().avatarPath(), std::nullopt);

        await(identityStore().setAvatarPath(QStringLiteral("  /home/u/me.png ")));
        QVERIFY(stored(QStringLiteral("local_avatar_path")) == PreferenceValue(QStringLiteral("/home/u/me.png")));
        QCOMPARE(identityStore().identityNotifier().value().avatarPath, QStringLiteral("/home/u/me.png"));

        // Blank means no photo: the key is removed, not stored as an empty string.
        await(identityStore().setAvatarPath(QStringLiteral(" ")));
        QVERIFY(!stored(QStringLiteral("local_avatar_path")));
        QCOMPARE(identityStore().identityNotifier().value().avatarPath, std::nullopt);
    }

    // The own photo is announced before the new record is published, so
    // whoever follows the record sees the photo's change already made.
    void ownPhotoChangeAnnounced()
    {
        // Loaded before the listener is added, so the publication made by the load does not appear
        // in the list.
        await(identityStore().init());
        QStringList seen;
        const int listener = identityStore().identityNotifier().addListener([&] { seen << QStringLiteral("published"); });
        identityStore().setOwnPhotoChangedHandler([&]() -> QCoro::Task<void> {
            seen << QStringLiteral("photo changed");
            co_return;
        });
        await(identityStore().setAvatarPath(QStringLiteral("/home/u/me.png")));
        identityStore().identityNotifier().removeListener(listener);
        QCOMPARE(seen, QStringList({"photo changed", "published"}));
    }

    void selfSender_data()
    {
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<bool>("self");
        // The marker "local" is recognised without any identity, while the own id is recognised
        // only once it has been loaded.
        QTest::newRow("own marker") << false << "local" << true;
        QTest::newRow("own marker, padded") << true << " local " << true;
        QTest::newRow("own id") << true << "1b4e28ba-2fa1-41d2-883f-0016d3cca427" << true;
        // Surrounding white space, including a line break, is trimmed before the comparison.
        QTest::newRow("own id, padded") << true << " 1b4e28ba-2fa1-41d2-883f-0016d3cca427\n" << true;
        QTest::newRow("own id before the load") << false << "1b4e28ba-2fa1-41d2-883f-0016d3cca427" << false;
        QTest::newRow("someone else") << true << "bob" << false;
        QTest::newRow("blank") << true << "  " << false;
        // Unlike the placeholder name, the marker is matched with its exact case.
        QTest::newRow("other case") << true << "LOCAL" << false;
    }
    void selfSender()
    {
        QFETCH(bool, loaded);
        QFETCH(QString, sender);
        QFETCH(bool, self);
        if (loaded) {
            put(QStringLiteral("local_user_id"), QStringLiteral("1b4e28ba-2fa1-41d2-883f-0016d3cca427"));
            await(identityStore().init(true));
        }
        QCOMPARE(identityStore().isSelfSender(sender), self);
    }

    // A write that does not reach the store must fail the load rather than
    // hand out an id that the next start would replace.
    void unsavedWritesFail_data()
    {
        QTest::addColumn<QString>("forgottenKey");
        QTest::newRow("user id") << "local_user_id";
        QTest::newRow("invite code") << "local_invite_code";
        QTest::newRow("custom flag") << "local_username_custom";
    }
    void unsavedWritesFail()
    {
        QFETCH(QString, forgottenKey);
        auto store = std::make_shared<ForgetfulPreferencesStore>();
        store->forgetKey = forgottenKey;
        // Replaces the store made by init(); the reload then makes the preferences read from the
        // new one.
        TestSupport::installPreferences(store);
        await(TestSupport::context().preferences().reload());
        // The store reported success for the lost write, so the loss can show only when what was
        // kept is compared with what was written.
        QVERIFY_THROWS_EXCEPTION(StateError, await(identityStore().init()));
        QVERIFY(!identityStore().isLoaded());
        // The published record is still the default one, so listeners saw nothing of the failed
        // identity.
        QCOMPARE(identityStore().identityNotifier().value(), LocalIdentity{});
    }

    // A blank id counts as none; an id of the wrong type is damaged: it is
    // kept aside and a new identity is made as for none.
    void unusableStoredIdGivesANewIdentity_data()
    {
        QTest::addColumn<PreferenceValue>("storedId");
        QTest::addColumn<bool>("setAside");
        QTest::newRow("blank") << PreferenceValue(QStringLiteral("   ")) << false;
        // The explicit type settles which alternative of the variant holds the number.
        QTest::newRow("a number") << PreferenceValue(qint64(1234567)) << true;
        QTest::newRow("a flag") << PreferenceValue(true) << true;
    }
    void unusableStoredIdGivesANewIdentity()
    {
        QFETCH(PreferenceValue, storedId);
        QFETCH(bool, setAside);
        put(QStringLiteral("local_user_id"), storedId);
        QVERIFY_THROWS_EXCEPTION(StateError, await(identityStore().init(true)));
        // The strict load leaves even a damaged id in place; only the plain load below may replace
        // it.
        QVERIFY(stored(QStringLiteral("local_user_id")) == storedId); // existingOnly changes nothing

        await(identityStore().init());
        const QString id = identityStore().publicId();
        // 32 hexadecimal digits and 4 hyphens.
        QCOMPARE(id.size(), 36);
        QVERIFY(stored(QStringLiteral("local_user_id")) == PreferenceValue(id));
        // The side key is built from both the original key and the bytes of the damaged value, so
        // the test has to derive it in the same way.
        const QString side = SetAside::sideKey(QStringLiteral("local_user_id"), SetAside::bytesOf(storedId));
        // An empty optional is unequal to any value, so for the blank id this compares false with
        // false. The next check makes sure that nothing at all was put there.
        QCOMPARE(stored(side) == storedId, setAside);
        QCOMPARE(stored(side).has_value(), setAside);
    }

    // Once the identity is stored, loading it again writes nothing.
    void laterStartWritesNothing()
    {
        auto store = GatedPreferencesStore::install();
        await(identityStore().init());
        const LocalIdentity first = identityStore().identity();
        // The count after the first load, which had to create and store everything. Both later
        // loads must leave it as it is.
        const int changes = store->changes();
        TestSupport::resetContext();
        // Installed again after the reset, so the second load works on the values the first one
        // stored.
        TestSupport::installPreferences(store);
        await(TestSupport::context().preferences().reload());
        await(identityStore().init());
        QCOMPARE(identityStore().identity(), first);
        QCOMPARE(store->changes(), changes);
        await(identityStore().init(true));
        QCOMPARE(store->changes(), changes);
    }

    void refusedWriteFails()
    {
        // Here the store refuses the write openly, while the forgetful store above claims success.
        // Both must end in the same error, with nothing loaded.
        m_store->failWrites = true;
        QVERIFY_THROWS_EXCEPTION(StateError, await(identityStore().init()));
        QVERIFY(!identityStore().isLoaded());
    }

    void identityBeforeLoadIsAnError()
    {
        QVERIFY_THROWS_EXCEPTION(StateError, identityStore().identity());
        // The notifier can be read before the load and gives the default record, with an empty id
        // and the placeholder name, where identity() throws.
        QCOMPARE(identityStore().identityNotifier().value().userId, QString());
        QCOMPARE(identityStore().identityNotifier().value().displayName, QStringLiteral("Ardented"));
    }

    void devtoolKeepsIdentityAcrossRuns()
    {
        // Stays in scope for both runs, so the second one finds the files the first one left.
        TestSupport::TempHome home;
        const auto first = TestSupport::runDevtool({QStringLiteral("identity-init")});
        QCOMPARE(first.exitCode, 0);
        const Json identity = JsonCodec::decode(first.out);
        QCOMPARE(JsonCodec::toQString(identity["displayName"]), QStringLiteral("Ardented"));
        QCOMPARE(identity["usernameCustom"].get<bool>(), false);
        QCOMPARE(JsonCodec::toQString(identity["userId"]).size(), 36);
        QCOMPARE(JsonCodec::toQString(identity["inviteCode"]).size(), 8);
        const auto second = TestSupport::runDevtool({QStringLiteral("identity-init")});
        QCOMPARE(second.exitCode, 0);
        // The output must match in full: a newly made id or invite code would change it.
        QCOMPARE(second.out, first.out);
    }

    void inviteCodesAreUniform()
    {
        // Every one of the 36 characters turns up, and nothing else does.
        QSet<QChar> seen;
        // 400 codes of 8 give 3200 characters, about 89 for each of the 36 if evenly spread, so
        // one missing by mere chance is practically ruled out.
        for (int i = 0; i < 400; ++i) {
            const QString code = LocalIdentity::generateInviteCode();
            QCOMPARE(code.size(), 8);
            for (const QChar c : code) {
                QVERIFY((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'));
                seen.insert(c);
            }
        }
        // 26 letters and 10 digits. The range check above excludes other characters, so 36
        // different ones means that each was seen.
        QCOMPARE(seen.size(), 36);
    }
};

QTEST_GUILESS_MAIN(TstIdentityStore)
#include "tst_identity_store.moc"
