/*
 * Sets up the two profiles in two steps: registerBoth fills in the registrations and user ids, and
 * approveEachOther needs those ids, so it comes second. Inside, a failure travels as a JSON value
 * that is not an object or as an empty chat id, which the two methods turn into false.
 */
#include "support/two_profiles.h"

namespace TestSupport {

namespace {

Json registered(const DevtoolHome &home, TwoProfiles::Seed seed, const QString &name)
{
    const Json out = registerIn(home);
    if (!out.is_object() || seed == TwoProfiles::Seed::None)
        return out;
    const Json values{{"security", Json{{"appLock", false}}}, {"identity", Json{{"displayName", name.toStdString()}}}};
    const auto [seeded, seedOut] = home.run({QStringLiteral("seed")}, JsonCodec::encode(values));
    if (seeded != 0) {
        qWarning("%s", JsonCodec::encode(seedOut).constData());
        // Null is not an object, so registerBoth takes a failed seed for a failed registration.
        return Json();
    }
    return out;
}

QString approve(const DevtoolHome &home, const QString &peerId, const QString &name)
{
    const auto [code, chat] = home.run({QStringLiteral("contact-approve"), peerId, name});
    if (code != 0) {
        qWarning("%s", JsonCodec::encode(chat).constData());
        return {};
    }
    return JsonCodec::toQString(chat["chatId"]);
}

} // namespace

bool TwoProfiles::registerBoth(Seed seed)
{
    // Both profiles are registered before either result is checked, so Bob's run happens even when
    // Alice's failed.
    aliceRegistration = registered(alice, seed, QStringLiteral("Alice"));
    bobRegistration = registered(bob, seed, QStringLiteral("Bob"));
    if (!aliceRegistration.is_object() || !bobRegistration.is_object())
        return false;
    aliceId = JsonCodec::toQString(aliceRegistration["userId"]);
    bobId = JsonCodec::toQString(bobRegistration["userId"]);
    return true;
}

bool TwoProfiles::approveEachOther()
{
    chatAtAlice = approve(alice, bobId, QStringLiteral("Bob"));
    chatAtBob = approve(bob, aliceId, QStringLiteral("Alice"));
    return !chatAtAlice.isEmpty() && !chatAtBob.isEmpty();
}

} // namespace TestSupport
