/*
 * Turns a text into a contact payload, a short invite token or the first reason to refuse it.
 * parseProfileQrPayload() runs its checks in a fixed order, from blank and length tests through
 * scheme, host and path to the query, the expiry and the ids, and the first failure decides the
 * status. The query is vetted by the local helpers before parseContactLink() reads the link; the
 * parsed ids and name are then checked as well. Only constant tables outlive a call.
 */
#include "core/oskel/profile_qr_payload.h"

#include "core/oskel/contact_link.h"
#include "core/strict_uri.h"
#include "oskel_config.h"

#include <QRegularExpression>
#include <QSet>

namespace {

// Both limits are inclusive and count UTF-16 code units after trimming, so a payload of 2048 units
// passes and one of 2049 is refused.
constexpr qsizetype kMaxPayloadLength = 2048;
constexpr qsizetype kMaxContactIdLength = 128;

// Words that mark private content in a key or a value. Unlike the key check
// of a profile link, a key here loses every character outside [a-z0-9]
// before the comparison, and values are searched for the words.
const QStringList &privateRiskWords()
{
    static const QStringList words{
        QStringLiteral("body"),         QStringLiteral("message"),        QStringLiteral("messagebody"),
        QStringLiteral("preview"),      QStringLiteral("sender"),         QStringLiteral("sendername"),
        QStringLiteral("username"),     QStringLiteral("roomname"),       QStringLiteral("channeltitle"),
        QStringLiteral("groupname"),    QStringLiteral("email"),          QStringLiteral("phone"),
        QStringLiteral("invitecode"),   QStringLiteral("token"),          QStringLiteral("fcmtoken"),
        QStringLiteral("fcm"),          QStringLiteral("servicetoken"),   QStringLiteral("privatekey"),
        QStringLiteral("secret"),       QStringLiteral("sharedsecret"),   QStringLiteral("serviceaccount"),
    };
    return words;
}

// Keys are compared exactly and with case: "contactId" passes, "contactid" is refused as an
// unknown field.
const QSet<QString> &allowedKeys()
{
    static const QSet<QString> keys{
        QStringLiteral("id"),       QStringLiteral("i"),     QStringLiteral("contactId"),     QStringLiteral("userId"),
        QStringLiteral("displayName"), QStringLiteral("name"), QStringLiteral("n"),         QStringLiteral("oskelDeviceId"),
        QStringLiteral("deviceId"), QStringLiteral("d"),     QStringLiteral("seal"),          QStringLiteral("s"),
        QStringLiteral("expires"),  QStringLiteral("x"),
    };
    return keys;
}

// Values that are numbers or times by construction.
const QSet<QString> &valueCheckExemptKeys()
{
    // Without this a ten-digit expiry such as 1700000000 would look like a phone number and be
    // refused as private. Only the value test is skipped; the key itself is still vetted.
    static const QSet<QString> keys{QStringLiteral("x"), QStringLiteral("expires"), QStringLiteral("d"),
                                    QStringLiteral("deviceId"), QStringLiteral("oskelDeviceId")};
    return keys;
}

// "Sender-Name" becomes "sendername", so case, spaces and punctuation make no difference; a text
// without Latin letters or ASCII digits becomes empty.
QString normalizeRiskMarker(const QString &text)
{
    QString marker;
    for (QChar c : text.trimmed().toLower()) {
        if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))
            marker.append(c);
    }
    return marker;
}

// A substring search over the joined text: "My phone" becomes "myphone" and matches "phone", and a
// word split by a space is matched too.
bool containsPrivateRiskValue(const QString &text)
{
    const QString marker = normalizeRiskMarker(text);
    if (marker.isEmpty())
        return false;
    for (const QString &word : privateRiskWords()) {
        if (marker.contains(word))
            return true;
    }
    return false;
}

bool containsEmailAddress(const QString &text)
{
    static const QRegularExpression email(QStringLiteral("[A-Za-z0-9_.+-]+@[A-Za-z0-9_.-]+\\.[A-Za-z]{2,}"));
    return email.match(text).hasMatch();
}

// At least seven digits and nothing but digits, "+", "-", "(", ")", "." and
// white space. Digits of any script count.
bool looksLikePhone(const QString &text)
{
    // "12-34-567" has seven digits and counts, "123-456" has six and does not, and one letter
    // anywhere ends the test with false.
    int digits = 0;
    for (QChar c : text) {
        if (c.isDigit())
            ++digits;
        else if (!c.isSpace() && !QStringView(u"+-().").contains(c))
            return false;
    }
    return digits >= 7;
}

bool containsEmailOrPhone(const QString &text)
{
    const QString trimmed = text.trimmed();
    return !trimmed.isEmpty() && (containsEmailAddress(trimmed) || looksLikePhone(trimmed));
}

// The pattern is anchored because a match could otherwise be found in just a part of the id, and
// its "+" rejects an empty one. An id of digits alone passes at six, "123456", but not at seven,
// where it looks like a phone number.
bool isSafeOpaqueContactId(const QString &id)
{
    static const QRegularExpression opaque(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._~-]+")));
    return id.size() <= kMaxContactIdLength && !id.contains(u'@') && !looksLikePhone(id) && opaque.match(id).hasMatch();
}

ProfileQrPayloadResult refused(ProfileQrPayloadStatus status)
{
    return ProfileQrPayloadResult{status, std::nullopt, std::nullopt};
}

// The first refusal the query earns, if any.
std::optional<ProfileQrPayloadStatus> vetQuery(const StrictUri &uri)
{
    for (const QString &rawKey : uri.queryKeys()) {
        const QString key = rawKey.trimmed();
        // The risk words are tried before the allowed keys, so "sender_name" is reported as
        // privateRisk, not as unknownField.
        if (privateRiskWords().contains(normalizeRiskMarker(key)))
            return ProfileQrPayloadStatus::privateRisk;
        if (!allowedKeys().contains(key))
            return ProfileQrPayloadStatus::unknownField;
        if (valueCheckExemptKeys().contains(key))
            continue;
        // The value is looked up by the raw key, since trimming may have changed it from the form
        // the query holds.
        const QString value = uri.queryValue(rawKey).value_or(QString()).trimmed();
        if (containsPrivateRiskValue(value) || containsEmailOrPhone(value))
            return ProfileQrPayloadStatus::privateRisk;
    }
    return std::nullopt;
}

} // namespace

QString profileQrPayloadStatusWord(ProfileQrPayloadStatus status)
{
    switch (status) {
    case ProfileQrPayloadStatus::valid: return QStringLiteral("valid");
    case ProfileQrPayloadStatus::empty: return QStringLiteral("empty");
    case ProfileQrPayloadStatus::tooLong: return QStringLiteral("too_long");
    case ProfileQrPayloadStatus::malformed: return QStringLiteral("malformed");
    case ProfileQrPayloadStatus::unsupportedScheme: return QStringLiteral("unsupported_scheme");
    case ProfileQrPayloadStatus::unsupportedHost: return QStringLiteral("unsupported_host");
    case ProfileQrPayloadStatus::unsupportedPath: return QStringLiteral("unsupported_path");
    case ProfileQrPayloadStatus::unknownField: return QStringLiteral("unknown_field");
    case ProfileQrPayloadStatus::privateRisk: return QStringLiteral("private_risk");
    case ProfileQrPayloadStatus::shortInvite: return QStringLiteral("short_invite");
    case ProfileQrPayloadStatus::expired: return QStringLiteral("expired");
    case ProfileQrPayloadStatus::missingContactId: return QStringLiteral("missing_contact_id");
    case ProfileQrPayloadStatus::unsafeContactId: return QStringLiteral("unsafe_contact_id");
    }
    // The switch has no default, which lets a compiler warn when a new status has no word; only a
    // value outside the enumerators gets here.
    return QString();
}

QString ProfileQrPayload::displayName() const
{
    const QString name = m_link.displayName.trimmed();
    return name.isEmpty() ? QStringLiteral("Oskel Contact") : name;
}

QString ProfileQrPayload::shortContactId() const
{
    return shortOskelContactId(contactId());
}

QString shortOskelContactId(const QString &id)
{
    const QString trimmed = id.trimmed();
    // 6 + 3 + 4 is 13, so shortening anything below 13 would make it longer. "abcdefghijklm"
    // becomes "abcdef...jklm", the same length.
    if (trimmed.size() < 13)
        return trimmed;
    return trimmed.left(6) + QStringLiteral("...") + trimmed.right(4);
}

ProfileQrPayloadResult parseProfileQrPayload(const QString &text)
{
    using Status = ProfileQrPayloadStatus;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return refused(Status::empty);
    if (trimmed.size() > kMaxPayloadLength)
        return refused(Status::tooLong);
    const std::optional<StrictUri> uri = StrictUri::parse(trimmed);
    if (!uri || uri->scheme.isEmpty())
        return refused(Status::malformed);
    if (uri->scheme != QLatin1String("https"))
        return refused(Status::unsupportedScheme);
    if (uri->host != QStringLiteral(OSKEL_WEB_HOST).toLower())
        return refused(Status::unsupportedHost);
    // Asked before the path and query checks, which could refuse an invite link for its path or
    // its keys.
    if (std::optional<QString> token = shortContactInviteTokenFromLink(text))
        return ProfileQrPayloadResult{Status::shortInvite, std::nullopt, token};
    if (uri->path != QLatin1String("/contact"))
        return refused(Status::unsupportedPath);
    if (const std::optional<Status> refusal = vetQuery(*uri))
        return refused(*refusal);
    // Comes after the vetting, so an expired link with an unknown key reports unknownField.
    if (profileInviteLinkIsExpired(text))
        return refused(Status::expired);

    ParsedContactLink link = parseContactLink(text);
    const QString contactId = link.contactId.trimmed();
    if (contactId.isEmpty())
        return refused(Status::missingContactId);
    if (!isSafeOpaqueContactId(contactId))
        return refused(Status::unsafeContactId);
    // The user id is optional: a missing or blank one passes, but one that is present must meet
    // the contact id's rule.
    const QString userId = link.userId.value_or(QString()).trimmed();
    if (!userId.isEmpty() && !isSafeOpaqueContactId(userId))
        return refused(Status::unsafeContactId);
    // vetQuery() looked at the query values; this tests the name as parseContactLink() read it,
    // which is the one the payload carries.
    if (containsPrivateRiskValue(link.displayName) || containsEmailOrPhone(link.displayName))
        return refused(Status::privateRisk);
    // A payload read from a link is never relay-resolved.
    link.relayResolved = false;
    link.expectedCommitment.reset();
    return ProfileQrPayloadResult{Status::valid, ProfileQrPayload(std::move(link)), std::nullopt};
}
