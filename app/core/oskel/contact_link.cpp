/*
 * Takes contact links apart and judges them with StrictUri, keeping no state beyond constants
 * built on first use. parseContactLink looks for ids in the query first, then at the last path
 * segment, and in the end keeps the whole text as the contact id. The checks are separate and
 * parse the text again themselves. isSafeProfileInviteLink accepts a short invite link at once and
 * otherwise asks for the plain profile form; it does not look at the expiry, which
 * profileInviteLinkIsExpired judges on its own.
 */
#include "core/oskel/contact_link.h"

#include "core/strict_uri.h"
#include "oskel_config.h"

#include <QRegularExpression>
#include <QSet>

namespace {

// Compared with the text as given, before trimming, so surrounding blanks count too.
constexpr qsizetype kMaxLinkLength = 2048;
// Beyond this many seconds from 1970 an instant leaves the date range.
constexpr qint64 kMaxExpirySeconds = 8'640'000'000'000LL;

const QString &siteHost()
{
    // Lower-cased because isSiteWithoutExtras compares hosts with regard to case.
    static const QString host = QStringLiteral(OSKEL_WEB_HOST).toLower();
    return host;
}

// Query keys that name private content, compared trimmed, lower-cased and
// without "_".
const QSet<QString> &privateRiskKeys()
{
    // Entries must be in lower case and free of "_", or they can never match: the query key
    // "FCM_Token" is looked up as "fcmtoken".
    static const QSet<QString> keys{
        QStringLiteral("body"),         QStringLiteral("message"),       QStringLiteral("messagebody"),
        QStringLiteral("preview"),      QStringLiteral("sender"),        QStringLiteral("sendername"),
        QStringLiteral("username"),     QStringLiteral("roomname"),      QStringLiteral("channeltitle"),
        QStringLiteral("groupname"),    QStringLiteral("email"),         QStringLiteral("phone"),
        QStringLiteral("invitecode"),   QStringLiteral("token"),         QStringLiteral("fcmtoken"),
        QStringLiteral("servicetoken"), QStringLiteral("privatekey"),    QStringLiteral("secret"),
        QStringLiteral("sharedsecret"), QStringLiteral("serviceaccount"),
    };
    return keys;
}

const QRegularExpression &shortInviteTokenPattern()
{
    // Anchored at both ends: "osk_" and 8 to 64 characters, 12 to 68 in all. "osk_abc1234" has
    // only 7 after the prefix and is refused.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("osk_[A-Za-z0-9_-]{8,64}")));
    return pattern;
}

// The whole fragment is 47 characters long: the 4 of "ok1." and 43 more. The dot is escaped so
// that no other character can stand in its place.
constexpr QLatin1String kCommitmentFragment("ok1\\.[A-Za-z0-9_-]{43}");

QString trimmedOrEmpty(const std::optional<QString> &value)
{
    return value ? value->trimmed() : QString();
}

std::optional<QString> nonBlank(const QString &value)
{
    return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
}

// Text that is not a whole number, such as "2a", reads as no device instead of failing the link.
// Sign and range are not checked here.
std::optional<qint64> readDeviceId(const std::optional<QString> &value)
{
    if (!value)
        return std::nullopt;
    bool ok = false;
    const qint64 device = value->trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(device) : std::nullopt;
}

// "i" is listed here and also among the user id's keys in parseContactLink, so a link with just
// "i=7" gets 7 as both contact id and user id.
std::optional<QString> contactIdValue(const StrictUri &uri)
{
    return uri.firstPresent({QLatin1String("id"), QLatin1String("contactId"), QLatin1String("i")});
}

std::optional<QString> expiryValue(const StrictUri &uri)
{
    return uri.firstPresent({QLatin1String("expires"), QLatin1String("x")});
}

bool isSiteWithoutExtras(const StrictUri &uri)
{
    return uri.scheme == QLatin1String("https") && uri.hasAuthority && uri.host == siteHost() && !uri.hasUserInfo
        && !uri.port;
}

} // namespace

const ParsedContactLink &emptyParsedContactLink()
{
    static const ParsedContactLink empty;
    return empty;
}

std::optional<Timestamp> parseInviteExpiry(const std::optional<QString> &value)
{
    const QString text = trimmedOrEmpty(value);
    if (text.isEmpty())
        return std::nullopt;
    bool isInteger = false;
    const qint64 seconds = text.toLongLong(&isInteger);
    // 0 and negative numbers are not taken as seconds; they go on to the date reader below.
    if (isInteger && seconds > 0) {
        // So far ahead that no date holds it: a link without a usable
        // expiry, as if it had none.
        if (seconds > kMaxExpirySeconds)
            return std::nullopt;
        // At the limit the product is 8.64e18 microseconds, still inside the signed 64-bit range
        // of about 9.22e18, so the range check has to stay ahead of this line.
        return Timestamp::fromMicros(seconds * 1'000'000, true).toLocal();
    }
    const std::optional<Timestamp> parsed = Timestamp::tryParse(text);
    if (!parsed)
        return std::nullopt;
    return parsed->toLocal();
}

ParsedContactLink parseContactLink(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return emptyParsedContactLink();

    const std::optional<StrictUri> uri = StrictUri::parse(trimmed);
    // Text with neither a scheme nor a slash is a bare id even when it parses, so "alice" is not
    // treated as a one-segment path.
    if (!uri || (uri->scheme.isEmpty() && !trimmed.contains(u'/'))) {
        ParsedContactLink bare;
        bare.contactId = trimmed;
        return bare;
    }

    const QString name = trimmedOrEmpty(
        uri->firstPresent({QLatin1String("displayName"), QLatin1String("name"), QLatin1String("n")}));
    const QString user = trimmedOrEmpty(uri->firstPresent({QLatin1String("userId"), QLatin1String("i")}));
    const std::optional<qint64> device = readDeviceId(uri->firstPresent(
        {QLatin1String("deviceId"), QLatin1String("oskelDeviceId"), QLatin1String("signalDeviceId"), QLatin1String("d")}));
    const QString id = trimmedOrEmpty(contactIdValue(*uri));
    const std::optional<Timestamp> expiry = parseInviteExpiry(expiryValue(*uri));
    const std::optional<QString> seal =
        nonBlank(trimmedOrEmpty(uri->firstPresent({QLatin1String("seal"), QLatin1String("s")})));

    ParsedContactLink link;
    link.displayName = name;
    // One id is enough. A link with "userId=5" alone uses 5 as the contact id too, while one with
    // "id=5" alone leaves userId unset.
    if (!id.isEmpty() || !user.isEmpty()) {
        link.contactId = id.isEmpty() ? user : id;
        link.userId = nonBlank(user);
        link.deviceId = device;
        link.expiresAt = expiry;
        link.seal = seal;
        return link;
    }

    // Without ids in the query the last path segment serves, so a path "/contact/42" gives "42".
    // "contact" and "join" name the page, not a person, and are passed over in any letter case.
    const QString last = uri->pathSegments.isEmpty() ? QString() : uri->pathSegments.last().trimmed();
    if (!last.isEmpty() && last.compare(QLatin1String("contact"), Qt::CaseInsensitive) != 0
        && last.compare(QLatin1String("join"), Qt::CaseInsensitive) != 0) {
        link.contactId = last;
        link.deviceId = device;
        link.expiresAt = expiry;
        link.seal = seal;
        return link;
    }

    // Nothing names a contact, so the whole text becomes the id. A display name is kept, but
    // device, expiry and seal are dropped.
    link.contactId = trimmed;
    return link;
}

bool isSafeProfileInviteLink(const QString &text)
{
    if (shortContactInviteTokenFromLink(text))
        return true;
    const std::optional<StrictUri> uri = StrictUri::parse(text.trimmed());
    return uri && isSiteWithoutExtras(*uri) && !uri->hasFragment && text.size() <= kMaxLinkLength
        && uri->path == QLatin1String("/contact") && !trimmedOrEmpty(contactIdValue(*uri)).isEmpty()
        && !profileInviteLinkHasPrivateRiskFields(text);
}

bool profileInviteLinkHasPrivateRiskFields(const QString &text)
{
    const std::optional<StrictUri> uri = StrictUri::parse(text.trimmed());
    if (!uri)
        return true;
    for (const auto &pair : uri->queryPairs) {
        // Only the keys are looked at; a value never makes a link risky here.
        const QString key = pair.first.trimmed().toLower().remove(u'_');
        if (privateRiskKeys().contains(key))
            return true;
    }
    return false;
}

bool profileInviteLinkIsExpired(const QString &text)
{
    const std::optional<StrictUri> uri = StrictUri::parse(text.trimmed());
    if (!uri)
        return true;
    const std::optional<Timestamp> expiry = parseInviteExpiry(expiryValue(*uri));
    return expiry && !expiry->isAfter(Timestamp::now());
}

std::optional<QString> shortContactInviteTokenFromLink(const QString &text)
{
    const std::optional<StrictUri> uri = StrictUri::parse(text.trimmed());
    if (!uri || !isSiteWithoutExtras(*uri) || text.size() > kMaxLinkLength)
        return std::nullopt;
    // A fragment may be absent, but one that is there must be a commitment from end to end. The
    // token returned does not carry it, so a caller that needs it has to read it from the link.
    if (uri->hasFragment && !QRegularExpression(QRegularExpression::anchoredPattern(kCommitmentFragment)).match(uri->fragment).hasMatch())
        return std::nullopt;
    if (!uri->queryPairs.isEmpty() || uri->pathSegments.size() != 2)
        return std::nullopt;
    // "/C/" counts like "/c/", while the token after it keeps its case.
    const QString kind = uri->pathSegments.first().trimmed().toLower();
    if (kind != QLatin1String("c") && kind != QLatin1String("i"))
        return std::nullopt;
    const QString token = uri->pathSegments.last().trimmed();
    if (!shortInviteTokenPattern().match(token).hasMatch())
        return std::nullopt;
    return token;
}

bool isOskelShortContactInviteLink(const QString &text)
{
    return shortContactInviteTokenFromLink(text).has_value();
}
