/*
 * Puts damaged values into secure storage and preferences between two starts and checks what the
 * second start makes of them. Before each test, init() builds the storage fixtures and a fake
 * clock, makes a first good start and stores one chat, so there is real data to damage. A test
 * writes the bad value through the running context and calls start(), which replaces context and
 * view but leaves the storage as it is. The outcome is read from the view's phase, the stores and
 * the side keys that hold set-aside values; further starts show that it lasts.
 */
#include "core/bytes.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/security/local_data_protection.h"
#include "core/security/secure_storage_service.h"
#include "core/store/set_aside.h"
#include "core/oskel/oskel_store.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "main/oskel_bootstrap_app.h"
#include "platform/secure_store_backend.h"
#include "support/secure_store_fixture.h"
#include "state/chat_store.h"
#include "state/contact_photo_store.h"
#include "state/media_cipher.h"
#include "state/media_policy_store.h"
#include "state/message_store.h"
#include "support/fake_clock.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"
#include "widgets/oskel_splash_screen.h"

#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

using TestSupport::await;

namespace {

const QString kRegistrationPrefix = QStringLiteral("oskel_registration_state_");
const QString kChats = QStringLiteral("am_chats_v1");
const QString kMessages = QStringLiteral("am_messages_v1");

// Secure storage in memory, for what another device seals.
class MemorySecureStore : public SecureStoreBackend
{
public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        // Asks contains() first, since value() alone would give an empty string for a missing key.
        co_return m_entries.contains(key) ? std::optional<QString>(m_entries.value(key)) : std::nullopt;
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        m_entries.insert(key, value);
        co_return;
    }
    QCoro::Task<void> remove(QString key) override
    {
        m_entries.remove(key);
        co_return;
    }
    QCoro::Task<bool> containsKey(QString key) override { co_return m_entries.contains(key); }
    QCoro::Task<QMap<QString, QString>> readAll() override { co_return QMap<QString, QString>(m_entries); }
    QCoro::Task<void> removeAll() override
    {
        m_entries.clear();
        co_return;
    }

private:
    QMap<QString, QString> m_entries;
};

// An envelope as another device seals it: under a key of its own.
QByteArray sealedElsewhere(const QString &purpose, const QString &context, const QByteArray &plain)
{
    // The store starts empty and goes with this function, so the key made for the seal is gone
    // afterwards and the application under test cannot open the envelope.
    SecureStorageService storage(nullptr, std::make_shared<MemorySecureStore>());
    LocalDataProtection other(storage);
    return await(other.seal(purpose, context, plain));
}

} // namespace

// Whole starts (the standard start-up steps in the bootstrap view) over a
// profile whose stored values were damaged between two runs: what cannot be
// read is kept aside and the application starts and works; a local key that
// is present but malformed stops the start with an offer to start over.
class TstDamagedStart : public QObject
{
    Q_OBJECT

    std::optional<TestSupport::TempHome> m_home;
    std::optional<SecureStoreFixture> m_secure;
    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    std::unique_ptr<FakeClock> m_clock;
    // Built over the current context, so it has to go before that context is replaced or
    // destroyed.
    std::unique_ptr<OskelBootstrapApp> m_view;

    // Looked up at each call, because start() puts a new context in place; a reference kept across
    // a start would point into the old one.
    AppContext &context() { return TestSupport::context(); }
    SecureStorageService &secure() { return context().secureStorageService(); }
    Preferences &prefs() { return context().preferences(); }
    QString userId() { return context().identityStore().publicId(); }

    // Runs the event loop, moving the clock on, until the view has left its
    // running state.
    bool settle()
    {
        // Real time, unlike the fake clock moved below: a start that hangs ends the loop after a
        // minute.
        QDeadlineTimer deadline(60000);
        while (m_view->phase() == OskelBootstrapApp::Phase::Running && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            m_clock->advance(100);
        }
        return m_view->phase() != OskelBootstrapApp::Phase::Running;
    }
    // A start as the application makes it, over what is stored now.
    OskelBootstrapApp::Phase start()
    {
        // View first, then context: the old view must not see its context go. The storage fixtures
        // are untouched, so the new context finds what the old one stored.
        m_view.reset();
        AppContext &fresh = TestSupport::resetContext();
        await(fresh.platformStorage().initialize());
        // An empty factory leaves the view to run the standard steps.
        m_view = std::make_unique<OskelBootstrapApp>(fresh, OskelBootstrapApp::StepsFactory(), [] { return new QWidget; });
        // Running stands for a start that never settled; the tests compare with Succeeded or
        // Failed, so it fails them.
        if (!settle())
            return OskelBootstrapApp::Phase::Running;
        return m_view->phase();
    }
    // The application works: a chat and a message in it are stored.
    void addChatAndMessage(const QString &title)
    {
        const ChatThreadPtr chat = await(context().chatStore().createChat(title));
        QVERIFY(chat);
        QVERIFY(await(context().messageStore().addMessage(chat->id(), userId(), title + QStringLiteral(" says hi"))));
    }
    QStringList chatTitles()
    {
        QStringList titles;
        for (const ChatThreadPtr &chat : context().chatStore().chats())
            titles.append(chat->title());
        return titles;
    }
    QStringList secureSideKeys()
    {
        QStringList keys;
        // Collects only set-aside names, so comparing the list with a single side key also proves
        // that nothing else was set aside in secure storage.
        for (const QString &name : await(secure().readAll()).keys()) {
            if (SetAside::isSideKey(name))
                keys.append(name);
        }
        return keys;
    }
    std::optional<QString> preferenceText(const QString &key) { return prefs().getString(key); }

private slots:
    void initTestCase()
    {
        // No start here runs the real helper.
        OskelBootstrapApp::engineStart() = []() -> QCoro::Task<void> { co_return; };
    }
    void init()
    {
        m_home.emplace();
        m_secure.emplace();
        m_prefs = MemoryPreferencesStore::install();
        m_clock = std::make_unique<FakeClock>();
        // This start, over empty storage, creates the local keys and the registration that the
        // tests damage later.
        QCOMPARE(start(), OskelBootstrapApp::Phase::Succeeded);
        addChatAndMessage(QStringLiteral("Mine"));
    }
    void cleanup()
    {
        // The reverse of init(): the view goes before its context, and both before the clock,
        // preferences and storage they use.
        m_view.reset();
        TestSupport::resetContext();
        m_clock.reset();
        TestSupport::uninstallPreferences();
        m_secure.reset();
        m_home.reset();
    }

    void damagedValuesAreKeptAsideAndTheAppStarts_data()
    {
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("damage");
        // Four rows for the registration and two each for chats and messages, eight in all;
        // garbage and a wrong type are tried on the registration alone.
        for (const char *damage : {"garbage", "wrong type", "truncated", "other key"})
            QTest::addRow("registration, %s", damage) << "registration" << damage;
        for (const char *place : {"chats", "messages"}) {
            for (const char *damage : {"truncated", "other key"})
                QTest::addRow("%s, %s", place, damage) << place << damage;
        }
    }
    void damagedValuesAreKeptAsideAndTheAppStarts()
    {
        QFETCH(QString, place);
        QFETCH(QString, damage);
        const QString user = userId();
        const qint64 firstDevice = context().oskelStore().deviceId().value_or(0);
        QVERIFY(firstDevice > 0);
        const bool inSecure = place == QLatin1String("registration");
        // Chooses both key and store: registration gives the prefix plus the user id in secure
        // storage, the other places a fixed preference key.
        const QString key = inSecure ? kRegistrationPrefix + user : place == QLatin1String("chats") ? kChats : kMessages;
        const QString stored = inSecure ? await(secure().read(key)).value_or(QString()) : preferenceText(key).value_or(QString());
        QVERIFY(!stored.isEmpty());

        QString damaged;
        if (damage == QLatin1String("garbage")) {
            // The hexadecimal escape ends at the n, which is no hex digit, so the text is one
            // control character followed by plain characters.
            damaged = QStringLiteral("\x01not a record{");
        } else if (damage == QLatin1String("wrong type")) {
            // Valid JSON, but an array where the record is an object, so parsing alone does not
            // find it.
            damaged = QStringLiteral("[17]");
        } else if (damage == QLatin1String("truncated")) {
            // Keeps the first half, so the text begins like a good record and breaks off: 101
            // characters become 50.
            damaged = stored.left(stored.size() / 2);
        } else if (place == QLatin1String("messages")) {
            // The wrapping, purpose and context are those of a real entry; only the key differs,
            // so the damage shows when the envelope is opened and not before. Messages are sealed
            // for history; chats and the registration, below, for integrity.
            damaged = QStringLiteral("oskel-sealed:1:") + Bytes::toBase64(sealedElsewhere(QStringLiteral("history"), key, "[]"));
        } else {
            const QString context = inSecure ? QStringLiteral("oskel-registration:") + user : key;
            const QByteArray envelope = sealedElsewhere(QStringLiteral("integrity"), context, "{\"deviceId\":17}");
            damaged = JsonCodec::encodeToString(Json{{"version", 2}, {"sealed", JsonCodec::str(Bytes::toBase64(envelope))}});
        }
        if (inSecure)
            await(secure().write(key, damaged));
        else
            QVERIFY(await(prefs().setString(key, damaged)));

        QCOMPARE(start(), OskelBootstrapApp::Phase::Succeeded);
        // The side key follows from the original key and the damaged bytes, so the test can work
        // out the name without searching for it.
        const QString side = SetAside::sideKey(key, damaged.toUtf8());
        if (inSecure) {
            QCOMPARE(await(secure().read(side)), std::optional<QString>(damaged));
            QCOMPARE(secureSideKeys(), QStringList{side});
            // Not registered any more: a new device of the same user.
            OskelStore &registration = context().oskelStore();
            // The device has an id again, but no registration goes with it, and a new record
            // stands under the original key. The chats are untouched, being stored elsewhere.
            QVERIFY(registration.deviceId().value_or(0) > 0);
            QVERIFY(!registration.hasRegistration());
            QVERIFY(await(secure().read(key)).has_value());
            QCOMPARE(chatTitles(), QStringList{QStringLiteral("Mine")});
        } else {
            QCOMPARE(preferenceText(side), std::optional<QString>(damaged));
            QCOMPARE(context().oskelStore().deviceId(), std::optional<qint64>(firstDevice));
        }
        if (place == QLatin1String("chats"))
            QCOMPARE(chatTitles(), QStringList());
        if (place == QLatin1String("messages"))
            QCOMPARE(context().messageStore().messages().size(), 0);

        // It works, and the next start finds what it stored.
        addChatAndMessage(QStringLiteral("Next"));
        QCOMPARE(start(), OskelBootstrapApp::Phase::Succeeded);
        QVERIFY(chatTitles().contains(QStringLiteral("Next")));
        QVERIFY(context().messageStore().messages().size() >= 1);
        // Another start neither adds a side key in secure storage nor changes the copy already
        // kept.
        if (inSecure)
            QCOMPARE(secureSideKeys(), QStringList{side});
        else
            QCOMPARE(preferenceText(side), std::optional<QString>(damaged));
    }

    // The media send preferences of the wrong type are kept aside: the start
    // goes on with the default policy and the Wi-Fi choice is written again.
    void damagedMediaPolicyIsKeptAside()
    {
        // A number and a text, held as typed values: the types themselves are the damage, so they
        // are stored with set() and not as strings.
        const PreferenceValue quality(qint64(3));
        const PreferenceValue wifi(QStringLiteral("yes"));
        QVERIFY(await(prefs().set(MediaPolicyStore::qualityKey(), quality)));
        QVERIFY(await(prefs().set(MediaPolicyStore::wifiOnlyKey(), wifi)));
        QCOMPARE(start(), OskelBootstrapApp::Phase::Succeeded);
        QCOMPARE(context().mediaPolicyStore().policy(), MediaSendPolicy());
        QVERIFY(prefs().get(SetAside::sideKey(MediaPolicyStore::qualityKey(), SetAside::bytesOf(quality))) == quality);
        QVERIFY(prefs().get(SetAside::sideKey(MediaPolicyStore::wifiOnlyKey(), SetAside::bytesOf(wifi))) == wifi);
        addChatAndMessage(QStringLiteral("Next"));
        await(context().mediaPolicyStore().setWifiOnly(true));
        QCOMPARE(start(), OskelBootstrapApp::Phase::Succeeded);
        QVERIFY(context().mediaPolicyStore().policy().wifiOnly);
        QVERIFY(chatTitles().contains(QStringLiteral("Next")));
    }

    // The historical media key only opens envelopes of older versions: when
    // its stored text is damaged it is kept aside and the start goes on; a
    // secure store that does not answer still stops the start at the retry.
    void damagedHistoricalMediaKeyIsKeptAside()
    {
        const QString key = QString::fromLatin1(MediaCipher::kHistoricalKeyName);
        const QString damaged = QStringLiteral("not base64 of a key");
        await(secure().write(key, damaged));
        QCOMPARE(start(), OskelBootstrapApp::Phase::Succeeded);
        const QString side = SetAside::sideKey(key, damaged.toUtf8());
        QCOMPARE(await(secure().read(side)), std::optional<QString>(damaged));
        // Moved, not copied: the key's own entry is gone, so the next start does not meet the
        // damage again and the list of side keys stays at one.
        QVERIFY(!await(secure().read(key)));
        QCOMPARE(context().mediaCipher().ringSize(), 1);
        QCOMPARE(context().mediaCipher().decrypt(context().mediaCipher().encrypt("media")), QByteArray("media"));
        addChatAndMessage(QStringLiteral("Next"));
        QCOMPARE(start(), OskelBootstrapApp::Phase::Succeeded);
        QVERIFY(chatTitles().contains(QStringLiteral("Next")));
        QCOMPARE(secureSideKeys(), QStringList{side});

        auto hooked = installHooked(*m_secure);
        hooked->onRead = [key](const QString &name, std::optional<QString> &) {
            if (name == key)
                throw StateError(QStringLiteral("secure storage is locked"));
        };
        // An unanswered read says nothing about the stored value, so it must not be handled as
        // damage: the start fails with a retry and offers no starting over.
        QCOMPARE(start(), OskelBootstrapApp::Phase::Failed);
        QVERIFY(!m_view->startOverOffered());
        QVERIFY(m_view->splash()->retryButtonShown());
        hooked->onRead = nullptr;
        // Retries in the same view and context. The click has to set the phase to Running at once,
        // because settle() returns immediately for any other phase.
        m_view->splash()->retryButton()->click();
        QVERIFY(settle());
        QCOMPARE(m_view->phase(), OskelBootstrapApp::Phase::Succeeded);
    }

    // A damaged contact photo index is kept aside; photos work on and the
    // next start finds what was stored after it.
    void damagedContactPhotosAreKeptAside()
    {
        const QString key = ContactPhotoStore::indexKey();
        // Breaks off before the second entry's value. The first entry is complete, but the side
        // copy must hold the whole text.
        const QString damaged = QStringLiteral("{\"ana\":{\"revision\":1},\"ben\":");
        QVERIFY(await(prefs().setString(key, damaged)));
        QCOMPARE(start(), OskelBootstrapApp::Phase::Succeeded);
        QCOMPARE(preferenceText(SetAside::sideKey(key, damaged.toUtf8())), std::optional<QString>(damaged));
        QVERIFY(await(context().contactPhotoStore().receiveSharedPhoto(QStringLiteral("cy"), 3, std::nullopt)));
        addChatAndMessage(QStringLiteral("Next"));
        QCOMPARE(start(), OskelBootstrapApp::Phase::Succeeded);
        QCOMPARE(context().contactPhotoStore().photoFor(QStringLiteral("cy")).value_or(ContactPhoto()).revision, 3);
        QVERIFY(chatTitles().contains(QStringLiteral("Next")));
    }

    void lostLocalKeyOffersToStartOver_data()
    {
        QTest::addColumn<QString>("purpose");
        QTest::addColumn<QString>("malformed");
        // A well-formed key is 32 bytes, which padded base64 writes as 44 characters; the
        // truncated row keeps 30 of them.
        const QString aKey = Bytes::toBase64(QByteArray(32, 'k'));
        for (const char *purpose : {"history", "integrity"}) {
            QTest::addRow("%s, garbage", purpose) << purpose << QStringLiteral("\x01not a key");
            QTest::addRow("%s, truncated", purpose) << purpose << aKey.left(30);
            // Good base64, also 44 characters when padded, but one byte short, so only the decoded
            // length gives it away.
            QTest::addRow("%s, 31 bytes", purpose) << purpose << Bytes::toBase64(QByteArray(31, 'k'));
            QTest::addRow("%s, wrong type", purpose) << purpose << QStringLiteral("true");
        }
    }
    void lostLocalKeyOffersToStartOver()
    {
        QFETCH(QString, purpose);
        QFETCH(QString, malformed);
        const QString user = userId();
        // Keys are found in two steps: the purpose's .current entry names an identifier, and the
        // key itself is stored under .key. plus that identifier.
        const QString pointer = QStringLiteral("oskel_protected_data_v1.") + purpose + QStringLiteral(".current");
        const QString lostId = await(secure().read(pointer)).value_or(QString());
        QVERIFY(LocalDataProtection::isValidKeyIdentifier(lostId));
        const QString keyName = QStringLiteral("oskel_protected_data_v1.") + purpose + QStringLiteral(".key.") + lostId;
        // Which key is lost decides what is lost with it: messages are sealed under history, chats
        // and the registration under integrity.
        const bool history = purpose == QLatin1String("history");
        // What is sealed under the key now.
        const QString sealedPreference = preferenceText(history ? kMessages : kChats).value_or(QString());
        QVERIFY(!sealedPreference.isEmpty());
        const QString registration = await(secure().read(kRegistrationPrefix + user)).value_or(QString());
        QVERIFY(!registration.isEmpty());
        // Only the key's text is replaced. The .current entry still names it, so the start finds a
        // key that is present but unusable.
        await(secure().write(keyName, malformed));

        QCOMPARE(start(), OskelBootstrapApp::Phase::Failed);
        QVERIFY(m_view->startOverOffered());
        QCOMPARE(m_view->errorText(), QStringLiteral("Bad state: Invalid protected local key."));
        OskelSplashScreen *splash = m_view->splash();
        QCOMPARE(splash->errorTitleText(), QStringLiteral("Oskel startup hit a snag"));
        QCOMPARE(splash->errorMessageText(), QString::fromLatin1(OskelBootstrapApp::kLocalKeyLostText));
        QVERIFY(splash->retryButtonShown());
        QVERIFY(splash->startOverButtonShown());
        QCOMPARE(splash->startOverButton()->text(), QStringLiteral("Start over on this device"));

        // A retry meets the same lost key.
        splash->retryButton()->click();
        QVERIFY(settle());
        QVERIFY(m_view->startOverOffered());

        // Nothing happens until the user confirms.
        splash->startOverButton()->click();
        // A QPointer, as the box may be deleted once it is answered; it is looked up afresh for
        // the second click.
        QPointer<QMessageBox> confirmation = splash->startOverConfirmation();
        QVERIFY(confirmation);
        QCOMPARE(confirmation->windowTitle(), QStringLiteral("Start over on this device?"));
        QCOMPARE(confirmation->text(), QString::fromLatin1(OskelSplashScreen::kConfirmText));
        confirmation->button(QMessageBox::Cancel)->click();
        // Cancelling leaves the phase at Failed, so settle() returns at once; the malformed key
        // and the sealed value must be exactly as before.
        QVERIFY(settle());
        QCOMPARE(m_view->phase(), OskelBootstrapApp::Phase::Failed);
        QCOMPARE(await(secure().read(keyName)), std::optional<QString>(malformed));
        QCOMPARE(preferenceText(history ? kMessages : kChats), std::optional<QString>(sealedPreference));

        splash->startOverButton()->click();
        confirmation = splash->startOverConfirmation();
        QVERIFY(confirmation);
        auto *confirm = confirmation->findChild<QPushButton *>(QStringLiteral("confirmStartOver"));
        QVERIFY(confirm);
        QCOMPARE(confirm->text(), QStringLiteral("Start over"));
        confirm->click();
        QVERIFY(settle());
        QCOMPARE(m_view->phase(), OskelBootstrapApp::Phase::Succeeded);

        // Kept aside, never deleted: the lost key and what was sealed under it.
        QCOMPARE(await(secure().read(SetAside::sideKey(keyName, malformed.toUtf8()))), std::optional<QString>(malformed));
        QVERIFY(!await(secure().read(keyName)));
        const QString preferenceSide = SetAside::sideKey(history ? kMessages : kChats, sealedPreference.toUtf8());
        QCOMPARE(preferenceText(preferenceSide), std::optional<QString>(sealedPreference));
        const QString registrationSide = SetAside::sideKey(kRegistrationPrefix + user, registration.toUtf8());
        // Only a lost integrity key takes the registration with it; after a lost history key it
        // can still be opened and must not be set aside.
        QCOMPARE(await(secure().read(registrationSide)).has_value(), !history);
        // With history lost the chat remains without its messages; with integrity lost the chat
        // list is empty and the device is unregistered.
        if (history) {
            QCOMPARE(context().messageStore().messages().size(), 0);
            QCOMPARE(chatTitles(), QStringList{QStringLiteral("Mine")});
        } else {
            QCOMPARE(chatTitles(), QStringList());
            QVERIFY(!context().oskelStore().hasRegistration());
        }

        // The application works on a new key, and goes on starting.
        addChatAndMessage(QStringLiteral("Again"));
        // Read after something new was stored: the pointer now names another key, so new data is
        // not sealed under the lost identifier.
        const QString newId = await(secure().read(pointer)).value_or(QString());
        QVERIFY(LocalDataProtection::isValidKeyIdentifier(newId));
        QVERIFY(newId != lostId);
        QCOMPARE(start(), OskelBootstrapApp::Phase::Succeeded);
        QVERIFY(chatTitles().contains(QStringLiteral("Again")));
        QVERIFY(context().messageStore().messages().size() >= 1);
    }
};

// The class with Q_OBJECT is in a .cpp file, so its generated moc code has to be included after
// it.
QTEST_MAIN(TstDamagedStart)
#include "tst_damaged_start.moc"
