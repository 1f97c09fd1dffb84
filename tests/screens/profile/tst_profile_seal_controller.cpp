/*
 * Tests the seal controller and its preferences cache directly, without the screen. A test seeds
 * the cache or sets the fake relay, then controller() builds the object under test on first use.
 * From there a usable cached seal is bound again to the device's key, or a creation goes through
 * the relay and its result is shown and cached. Tokens are numbered by creation, so a link tells
 * which creation it came from. Calls are awaited to their end, except where a test holds the relay
 * to look at the state halfway.
 */
#include "core/async/async.h"
#include "core/store/set_aside.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "profile_seal_fakes.h"
#include "screens/profile/profile_seal_cache.h"
#include "screens/profile/profile_seal_controller.h"
#include "support/chat_list_fixture.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QtTest>

using ProfileSealFakes::Relay;
using ProfileSealFakes::sealLink;
using TestSupport::await;
using TestSupport::drainEvents;
using F = ChatListFixture;

namespace {

// The same preferences that init() gives to the cache, so tests can damage its keys and read what
// it wrote without going through it.
Preferences &prefs()
{
    return F::context().preferences();
}

// The controller works on this same store, so a name set here is the one it asks a seal for.
IdentityStore &identity()
{
    return F::context().identityStore();
}

// A missing key and a stored empty text both give an empty string. Tests that care about the
// difference ask containsKey().
QString stored(const QString &key)
{
    return prefs().getString(key).value_or(QString());
}

} // namespace

class TstProfileSealController : public QObject
{
    Q_OBJECT

    std::optional<ChatListFixture> m_fixture;
    // The controller's services point into this object, so it has to outlive the controller.
    std::optional<Relay> m_relay;
    // Shared with the controller, so a seal saved by a test is the one the controller loads.
    std::shared_ptr<ProfileSealCache> m_cache;
    // Null until a test first calls controller().
    std::unique_ptr<ProfileSealController> m_controller;

    // Built on the first call, so a test can seed the cache and the relay beforehand, and then
    // kept for the rest of the test. Relay fields changed later still count, because the services
    // read them when called.
    ProfileSealController &controller()
    {
        if (!m_controller)
            m_controller = std::make_unique<ProfileSealController>(m_relay->services(), identity(), m_cache);
        return *m_controller;
    }
    // A cached seal as the screen writes it.
    void cache(const QString &token, const QString &url, const Timestamp &expiry, const QString &name)
    {
        // A failed write is recorded as a test failure here, but QVERIFY returns only from this
        // helper and the calling test goes on.
        QVERIFY(await(m_cache->save(ContactInvite{token, url, expiry}, name)));
    }
    // The cast makes the product 64 bits wide; as a 32-bit int it would overflow from 597 hours
    // on. Negative hours give a time in the past, so -1 is an hour ago.
    Timestamp inHours(int hours) const { return Timestamp::now().addMillis(qint64(hours) * 3600 * 1000).toLocal(); }

private slots:
    // The fixture has to come first: the cache is built on its preferences, and the name goes into
    // its identity store.
    void init()
    {
        m_fixture.emplace();
        m_relay.emplace();
        m_cache = std::make_shared<ProfileSealCache>(prefs());
        await(identity().setDisplayName(QStringLiteral("Ada")));
    }
    // The controller goes first, as it uses the cache, the relay's services and the fixture's
    // identity store.
    void cleanup()
    {
        m_controller.reset();
        m_cache.reset();
        m_relay.reset();
        m_fixture.reset();
    }

    // Every check a cached seal must pass before it is shown again.
    void cachedSealRules_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expiresAt");
        QTest::addColumn<QString>("cachedName");
        QTest::addColumn<bool>("usable");
        const QString token = QStringLiteral("osk_abcdefgh");
        // Bound with Q while the fake device's key is K. The row is still usable, since this check
        // is given only the entry and the name and cannot know the device's key.
        const QString bound = sealLink(token, u'Q');
        const QString expiry = QStringLiteral("2030-01-02T03:04:05.000Z");
        QTest::newRow("complete") << token << bound << expiry << QStringLiteral("Ada") << true;
        QTest::newRow("name trimmed on both sides") << token << bound << expiry << QStringLiteral("  Ada ") << true;
        QTest::newRow("unbound link") << token << sealLink(token) << expiry << QStringLiteral("Ada") << true;
        // Without the trailing Z the text is still accepted; the test expects the same instant
        // that Timestamp::parse reads from it.
        QTest::newRow("local expiry") << token << bound << QStringLiteral("2030-01-02T03:04:05") << QStringLiteral("Ada") << true;
        QTest::newRow("no token") << QString() << bound << expiry << QStringLiteral("Ada") << false;
        // Text that is no time must give no seal, not an exception.
        QTest::newRow("unreadable expiry") << token << bound << QStringLiteral("tomorrow") << QStringLiteral("Ada") << false;
        QTest::newRow("other name") << token << bound << expiry << QStringLiteral("Bob") << false;
        QTest::newRow("name differs in case") << token << bound << expiry << QStringLiteral("ada") << false;
        QTest::newRow("blank cached name") << token << bound << expiry << QStringLiteral("  ") << false;
        // Both parts are well formed on their own, but the link's token has to be the stored one.
        QTest::newRow("url names another token") << token << sealLink(QStringLiteral("osk_zzzzzzzz"), u'Q') << expiry
                                                 << QStringLiteral("Ada") << false;
        // Right path and token, wrong host.
        QTest::newRow("not a seal link") << token << QStringLiteral("https://example.com/c/osk_abcdefgh") << expiry
                                         << QStringLiteral("Ada") << false;
        // Host, path and token are right, but the part after # does not have the "ok1." form of a
        // commitment.
        QTest::newRow("foreign fragment") << token << ProfileSealFakes::site(QStringLiteral("/c/osk_abcdefgh#secret")) << expiry
                                          << QStringLiteral("Ada") << false;
    }
    void cachedSealRules()
    {
        QFETCH(QString, token);
        QFETCH(QString, url);
        QFETCH(QString, expiresAt);
        QFETCH(QString, cachedName);
        QFETCH(bool, usable);
        const ProfileSealCache::Entry entry{token, url, expiresAt, cachedName};
        // A static check that takes the entry and the profile name and needs neither preferences
        // nor relay, so the rows can be tried without writing a cache.
        const std::optional<ContactInvite> seal = ProfileSealCache::usableSeal(entry, QStringLiteral("Ada"));
        QCOMPARE(seal.has_value(), usable);
        if (seal) {
            QCOMPARE(seal->token, token);
            QCOMPARE(seal->url, url);
            // The seal carries its expiry in local time even when the text was in UTC. The next
            // line compares microseconds, which do not depend on the zone.
            QVERIFY(!seal->expiresAt.isUtc());
            QCOMPARE(seal->expiresAt.micros(), Timestamp::parse(expiresAt).micros());
        }
    }

    // The four keys hold the seal as written: expiry in UTC, name trimmed;
    // clear() removes them all.
    void cacheWritesAndClearsTogether()
    {
        // Deliberately not in UTC, so the Z found at the end of the stored text shows that save()
        // converted it.
        const Timestamp expiry = Timestamp::fromMillis(Q_INT64_C(1893553445000)); // local
        cache(QStringLiteral("osk_abcdefgh"), sealLink(QStringLiteral("osk_abcdefgh"), u'Q'), expiry, QStringLiteral(" Ada  "));
        QCOMPARE(stored(ProfileSealCache::tokenKey()), QStringLiteral("osk_abcdefgh"));
        QCOMPARE(stored(ProfileSealCache::expiresAtKey()), expiry.toUtc().toIso8601());
        QVERIFY(stored(ProfileSealCache::expiresAtKey()).endsWith(u'Z'));
        QCOMPARE(stored(ProfileSealCache::displayNameKey()), QStringLiteral("Ada"));
        // Reads the entry back and puts it through the usability check, so what save() writes is
        // proved to be acceptable to the reader.
        const ProfileSealCache::Entry read = await(m_cache->read());
        QVERIFY(ProfileSealCache::usableSeal(read, QStringLiteral("Ada")));
        QVERIFY(await(m_cache->clear()));
        // Asks for the key itself, because a key left behind with empty text would look the same
        // through stored().
        for (const QString &key : {ProfileSealCache::tokenKey(), ProfileSealCache::urlKey(), ProfileSealCache::expiresAtKey(),
                                   ProfileSealCache::displayNameKey()})
            QVERIFY2(!prefs().containsKey(key), qPrintable(key));
    }

    // A cache key holding something other than text is kept aside and read
    // as missing; the profile then makes a new seal and caches it.
    void damagedCacheIsSetAsideAndReplaced()
    {
        // A number and a list, under two keys that should hold text.
        QVERIFY(await(prefs().setInt(ProfileSealCache::tokenKey(), 42)));
        QVERIFY(await(prefs().setStringList(ProfileSealCache::urlKey(), {QStringLiteral("x")})));
        await(controller().loadCachedInviteThenGenerate());
        // The copy must exist even though the key itself has been overwritten by the new seal.
        QVERIFY(SetAside::hasPreferenceCopies(prefs(), ProfileSealCache::tokenKey()));
        QVERIFY(SetAside::hasPreferenceCopies(prefs(), ProfileSealCache::urlKey()));
        QCOMPARE(m_relay->creates, 1);
        QCOMPARE(controller().safeInviteLink(), m_relay->boundLinkOf(1));
        QCOMPARE(stored(ProfileSealCache::tokenKey()), m_relay->tokenOf(1));
        QCOMPARE(stored(ProfileSealCache::urlKey()), m_relay->boundLinkOf(1));
    }

    // A fresh cached seal for this name shows without asking the relay,
    // rebound to the device's current key.
    void freshCachedSealShowsRebound()
    {
        cache(QStringLiteral("osk_cachedaa"), sealLink(QStringLiteral("osk_cachedaa"), u'O'), inHours(5), QStringLiteral("Ada"));
        // The cached link was bound with O, and the device now has N. The token must stay
        // osk_cachedaa while the commitment changes to N.
        m_relay->key = u'N';
        QSignalSpy changed(&controller(), &ProfileSealController::changed);
        await(controller().loadCachedInviteThenGenerate());
        // No creation and one binding: the cached token was reused and only its commitment was
        // made again.
        QCOMPARE(m_relay->creates, 0);
        QCOMPARE(m_relay->binds, 1);
        QCOMPARE(controller().safeInviteLink(), sealLink(QStringLiteral("osk_cachedaa"), u'N'));
        QCOMPARE(controller().sealExpiryLabel(), QStringLiteral("Expires in 24 hours."));
        QVERIFY(controller().sealError().isEmpty());
        // Asks for at least one signal, leaving the controller free to announce steps in between.
        QVERIFY(changed.count() >= 1);
    }

    // A cached seal that fails a check, has expired, or cannot be rebound
    // (no registered device) is not shown; a new one is requested and
    // overwrites the cache.
    void unusableCachedSealIsReplaced_data()
    {
        // Each row breaks a single rule: the first has five hours left but another name, the
        // second has the right name but ran out an hour ago.
        QTest::addColumn<QString>("cachedName");
        QTest::addColumn<int>("hours");
        QTest::newRow("other name") << QStringLiteral("Someone") << 5;
        QTest::newRow("expired") << QStringLiteral("Ada") << -1;
    }
    void unusableCachedSealIsReplaced()
    {
        QFETCH(QString, cachedName);
        QFETCH(int, hours);
        cache(QStringLiteral("osk_cachedaa"), sealLink(QStringLiteral("osk_cachedaa"), u'O'), inHours(hours), cachedName);
        await(controller().loadCachedInviteThenGenerate());
        QCOMPARE(m_relay->creates, 1);
        // The request must use the profile's current name, not the one found in the cache.
        QCOMPARE(m_relay->names, QStringList{QStringLiteral("Ada")});
        // The number is the fake's own device id. value(0) gives an empty optional if nothing was
        // recorded, so the comparison fails without reading past the end of the list.
        QCOMPARE(m_relay->deviceIds.value(0), std::optional<qint64>(2));
        QCOMPARE(controller().safeInviteLink(), m_relay->boundLinkOf(1));
        QCOMPARE(stored(ProfileSealCache::tokenKey()), m_relay->tokenOf(1));
        QCOMPARE(stored(ProfileSealCache::displayNameKey()), QStringLiteral("Ada"));
    }

    // "Copy Link" twice copies the same link; "Share" twice hands out two
    // fresh seals.
    void copyKeepsAndShareRotates()
    {
        // Makes seal 1. The two copies must leave it in place, and the two shares must then bring
        // seals 2 and 3.
        await(controller().generateInvite());
        QSignalSpy messages(&controller(), &ProfileSealController::messageShown);
        await(controller().copyInviteLink());
        await(controller().copyInviteLink());
        QCOMPARE(m_relay->creates, 1);
        QCOMPARE(QGuiApplication::clipboard()->text(), m_relay->boundLinkOf(1));
        QCOMPARE(messages.last().at(0).toString(), QStringLiteral("Invite link copied."));

        await(controller().shareInviteLink());
        QCOMPARE(QGuiApplication::clipboard()->text(), m_relay->boundLinkOf(2));
        await(controller().shareInviteLink());
        QCOMPARE(QGuiApplication::clipboard()->text(), m_relay->boundLinkOf(3));
        QCOMPARE(m_relay->creates, 3);
        QCOMPARE(messages.last().at(0).toString(), QStringLiteral("Fresh contact seal link copied."));
        // The cache has to follow the rotation and hold the last seal shared.
        QCOMPARE(stored(ProfileSealCache::tokenKey()), m_relay->tokenOf(3));
    }

    // "Copy Link" while "New Seal" generates joins that generation and
    // copies its link; no second seal is requested.
    void copyJoinsRunningGeneration()
    {
        // Runs before hold is set, so the renewal has an earlier seal to keep on screen.
        await(controller().generateInvite());
        m_relay->hold = true;
        bool renewed = false;
        bool copied = false;
        // The controller and the flag are passed as parameters, not captured: the coroutine keeps
        // its parameters in its own frame, while captures would vanish with the temporary lambda
        // at the first wait.
        Async::startLogged([](ProfileSealController *c, bool *done) -> QCoro::Task<void> {
            co_await c->regenerateInviteLink();
            *done = true;
        }(&controller(), &renewed), QStringLiteral("test"), QStringLiteral("renew"));
        // Started second, so that it finds the renewal already running.
        Async::startLogged([](ProfileSealController *c, bool *done) -> QCoro::Task<void> {
            co_await c->copyInviteLink();
            *done = true;
        }(&controller(), &copied), QStringLiteral("test"), QStringLiteral("copy"));
        drainEvents();
        QVERIFY(controller().isGenerating());
        QVERIFY(controller().isTracking());
        // The seal shown before stays while the new one is made.
        QCOMPARE(controller().safeInviteLink(), m_relay->boundLinkOf(1));
        // The copy must wait for the new link instead of copying the old one, which is still
        // shown.
        QVERIFY(!copied);
        m_relay->release();
        QTRY_VERIFY(renewed && copied);
        // One creation for the first seal and one for the renewal; the copy added none.
        QCOMPARE(m_relay->creates, 2);
        QCOMPARE(QGuiApplication::clipboard()->text(), m_relay->boundLinkOf(2));
        QVERIFY(!controller().isTracking());
        QVERIFY(!controller().isGenerating());
    }

    // A failed generation keeps the seal shown before it and shows the
    // failure text; registration and binding failures fail the same way.
    void failedGenerationKeepsPreviousSeal_data()
    {
        // The fault is a word that the test turns into a relay setting. Anything but the two words
        // it compares with ends in the no-address case, so a new fault needs its own branch.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("rate limited") << QStringLiteral("rateLimited")
                                      << QStringLiteral("Could not generate contact seal. Too many contact seals were requested. Wait a "
                                                        "while, then retry.");
        // The fake raises an error with its own text; the controller has to show this message in
        // place of it.
        QTest::newRow("registration fails") << QStringLiteral("readyLocal")
                                            << QStringLiteral("Could not generate contact seal. This device could not be registered "
                                                              "with the relay. Check your connection and retry.");
        // Takes the expected text from the controller, so the row checks which category is chosen
        // and not the wording.
        QTest::newRow("binding without a device")
            << QStringLiteral("noAddress")
            << ProfileSealController::inviteErrorMessage(ContactInviteFailureCategory::unknown);
    }
    void failedGenerationKeepsPreviousSeal()
    {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        // Has to succeed before the fault is switched on, otherwise there would be no earlier seal
        // to keep.
        await(controller().generateInvite());
        const QString before = controller().safeInviteLink();
        QVERIFY(!before.isEmpty());
        if (fault == QLatin1String("rateLimited"))
            m_relay->failure = ContactInviteFailureCategory::rateLimited;
        else if (fault == QLatin1String("readyLocal"))
            m_relay->failReady = true;
        else
            m_relay->noAddress = true;
        QSignalSpy messages(&controller(), &ProfileSealController::messageShown);
        // The await returns normally although the generation fails; the failure comes out through
        // sealError() and the message signal.
        await(controller().regenerateInviteLink());
        QCOMPARE(controller().safeInviteLink(), before);
        QCOMPARE(controller().sealError(), message);
        QVERIFY(!controller().isGenerating());
        QCOMPARE(messages.last().at(0).toString(), message);

        // Copy still hands out the seal shown; Share asks for a fresh one,
        // fails and puts nothing on the clipboard.
        QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
        await(controller().shareInviteLink());
        // The marker text is still there, so a failed share neither cleared the clipboard nor put
        // the old link on it.
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
        QCOMPARE(messages.last().at(0).toString(), message);
    }

    // Without any seal a failure leaves nothing to show: the error stands
    // in its place, and a retry that succeeds clears it.
    void failureWithoutSealThenRetry()
    {
        m_relay->failure = ContactInviteFailureCategory::networkError;
        await(controller().loadCachedInviteThenGenerate());
        QVERIFY(controller().safeInviteLink().isEmpty());
        // Having no seal at all gets the same label as an expired one.
        QCOMPARE(controller().sealExpiryLabel(), QStringLiteral("Expired. Refresh seal."));
        QVERIFY(controller().sealError().startsWith(QStringLiteral("Could not generate contact seal. The relay could not be reached.")));
        // A failed creation must not leave a cache entry behind.
        QVERIFY(!prefs().containsKey(ProfileSealCache::tokenKey()));
        m_relay->failure.reset();
        // Not awaited, so the result is polled for below.
        controller().retry();
        QTRY_VERIFY(!controller().safeInviteLink().isEmpty());
        QVERIFY(controller().sealError().isEmpty());
    }

    // A rename waits for a running generation, clears the cache, then
    // forces a seal for the new name.
    void renameWaitsThenRenews()
    {
        // Goes through three creations: the first seal, a renewal held at the gate, and the one
        // the rename asks for.
        await(controller().generateInvite());
        m_relay->hold = true;
        controller().retry();
        drainEvents();
        QVERIFY(controller().isGenerating());
        await(identity().setDisplayName(QStringLiteral("Ada Lovelace")));
        // Called after the new name is stored, so the generation that follows picks it up.
        controller().displayNameChanged();
        // The old link goes at once, without waiting for the relay, because it belongs to the old
        // name.
        QVERIFY(controller().safeInviteLink().isEmpty());
        drainEvents();
        // Still two after the events have run: the rename must not start its own creation while
        // the renewal is waiting.
        QCOMPARE(m_relay->creates, 2);
        m_relay->release();
        QTRY_COMPARE(m_relay->creates, 3);
        // The count reaches three as the last creation starts, so the test also waits for it to
        // end.
        QTRY_VERIFY(!controller().isGenerating());
        QCOMPARE(m_relay->names.last(), QStringLiteral("Ada Lovelace"));
        // Creation 2 was requested under the old name and finishes after the rename, so its link
        // must not be the one that stays.
        QCOMPARE(controller().safeInviteLink(), m_relay->boundLinkOf(3));
        QCOMPARE(stored(ProfileSealCache::displayNameKey()), QStringLiteral("Ada Lovelace"));
        // The same holds for the cache: the late result of creation 2 must not be left in it.
        QCOMPARE(stored(ProfileSealCache::tokenKey()), m_relay->tokenOf(3));
    }
};

// Creates the application object before the tests run; the clipboard cannot be used without one.
QTEST_MAIN(TstProfileSealController)
#include "tst_profile_seal_controller.moc"
