/*
 * Stores the last contact seal as four text values in the preferences and decides whether a stored
 * one may be shown again. Reading, saving and clearing each run as one sequence through the shared
 * skeleton, key by key, so a sequence can succeed in part. The final check therefore trusts no
 * single value: it compares token, link and name with each other and with the current name before
 * it builds an invite.
 */
#include "screens/profile/profile_seal_cache.h"

#include "core/log.h"
#include "core/oskel/contact_link.h"
#include "core/preferences/preferences.h"
#include "core/store/set_aside.h"

namespace {

const QString kTag = QStringLiteral("ProfileSeal");

} // namespace

ProfileSealCache::ProfileSealCache(Preferences &preferences) : m_preferences(preferences) { }

// The key is taken by value because the coroutine still needs it after its wait.
QCoro::Task<std::optional<QString>> ProfileSealCache::readText(QString key)
{
    const std::optional<PreferenceValue> value = m_preferences.get(key);
    if (!value)
        co_return std::nullopt;
    if (const QString *text = std::get_if<QString>(&*value))
        co_return *text;
    // Not text: kept aside, read as nothing.
    try {
        co_await SetAside::preference(m_preferences, key, *value);
        OskelLog::debug(OskelLog::Area::State, kTag, QStringLiteral("Cached seal value set aside"), QStringLiteral("wrong_type"));
    } catch (const std::exception &) {
        OskelLog::debug(OskelLog::Area::State, kTag, QStringLiteral("Cached seal value not set aside"), QStringLiteral("write_failed"));
    }
    co_return std::nullopt;
}

QCoro::Task<ProfileSealCache::Entry> ProfileSealCache::read()
{
    co_return co_await m_skeleton.run<Entry>([this]() -> QCoro::Task<Entry> {
        Entry entry;
        // Before the preferences are loaded the entry stays empty, and nothing is set aside.
        if (!m_preferences.isLoaded())
            co_return entry;
        entry.token = co_await readText(tokenKey());
        entry.url = co_await readText(urlKey());
        entry.expiresAt = co_await readText(expiresAtKey());
        entry.displayName = co_await readText(displayNameKey());
        co_return entry;
    });
}

QCoro::Task<bool> ProfileSealCache::save(ContactInvite invite, QString displayName)
{
    co_return co_await m_skeleton.run<bool>([this, invite, name = displayName.trimmed()]() -> QCoro::Task<bool> {
        bool saved = co_await m_preferences.setString(tokenKey(), invite.token);
        // The wait stands left of `&& saved`, so a failed write doesn't skip the later ones. If
        // the url fails, expiry and name are still written and the result is false.
        saved = co_await m_preferences.setString(urlKey(), invite.url) && saved;
        saved = co_await m_preferences.setString(expiresAtKey(), invite.expiresAt.toUtc().toIso8601()) && saved;
        saved = co_await m_preferences.setString(displayNameKey(), name) && saved;
        if (!saved)
            OskelLog::debug(OskelLog::Area::State, kTag, QStringLiteral("Seal not cached"), QStringLiteral("write_failed"));
        co_return saved;
    });
}

QCoro::Task<bool> ProfileSealCache::clear()
{
    co_return co_await m_skeleton.run<bool>([this]() -> QCoro::Task<bool> {
        bool removed = co_await m_preferences.remove(tokenKey());
        // As in save(), one failed removal doesn't keep the other keys from being removed.
        removed = co_await m_preferences.remove(urlKey()) && removed;
        removed = co_await m_preferences.remove(expiresAtKey()) && removed;
        removed = co_await m_preferences.remove(displayNameKey()) && removed;
        if (!removed)
            OskelLog::debug(OskelLog::Area::State, kTag, QStringLiteral("Cached seal not removed"), QStringLiteral("write_failed"));
        co_return removed;
    });
}

std::optional<ContactInvite> ProfileSealCache::usableSeal(const Entry &entry, const QString &currentDisplayName)
{
    const QString token = entry.token.value_or(QString());
    if (token.isEmpty())
        return std::nullopt;
    const std::optional<Timestamp> expiry = Timestamp::tryParse(entry.expiresAt.value_or(QString()));
    if (!expiry)
        return std::nullopt;
    const QString cachedName = entry.displayName.value_or(QString()).trimmed();
    // Only outer spaces are forgiven: "Ann " matches "Ann", but "ann" does not.
    if (cachedName.isEmpty() || cachedName != currentDisplayName.trimmed())
        return std::nullopt;
    const QString url = entry.url.value_or(QString());
    if (!isSafeProfileInviteLink(url))
        return std::nullopt;
    // The keys are written one by one, so a partly failed save can leave a new token beside an old
    // link. Such a pair is refused here.
    if (shortContactInviteTokenFromLink(url) != std::optional<QString>(token))
        return std::nullopt;
    return ContactInvite{token, url, expiry->toLocal()};
}
