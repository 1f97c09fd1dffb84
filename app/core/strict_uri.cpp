#include "core/strict_uri.h"

#include "core/strict_utf8.h"

#include <QSet>

namespace {

bool isAlpha(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

bool isHex(QChar c)
{
    return isDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

bool isUnreserved(QChar c)
{
    return isAlpha(c) || isDigit(c) || c == u'-' || c == u'.' || c == u'_' || c == u'~';
}

bool isSubDelim(QChar c)
{
    return QStringView(u"!$&'()*+,;=").contains(c);
}

// Characters that RFC 3986 allows nowhere in a URI (besides "%" outside an
// escape, "[" and "]" outside an IP literal, which are checked apart).
bool isForbidden(QChar c)
{
    const char16_t u = c.unicode();
    return u <= 0x20 || u == 0x7f || QStringView(u"\"<>\\^`{|}").contains(c)
        || (u >= 0x80 && u <= 0x9f);
}

// Every "%" starts an escape of two hex digits.
bool escapesWellFormed(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'%')
            continue;
        if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))
            return false;
        i += 2;
    }
    return true;
}

// Percent escapes decoded as UTF-8; with `plusIsSpace` a "+" first becomes a
// space (form decoding). None when the bytes are not UTF-8.
std::optional<QString> percentDecoded(QStringView text, bool plusIsSpace)
{
    if (!text.contains(u'%') && !(plusIsSpace && text.contains(u'+')))
        return text.toString();
    QByteArray bytes;
    const QByteArray utf8 = text.toUtf8();
    bytes.reserve(utf8.size());
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        if (c == '+' && plusIsSpace) {
            bytes.append(' ');
        } else if (c == '%') {
            bytes.append(char(QByteArray::fromHex(utf8.mid(i + 1, 2)).at(0)));
            i += 2;
        } else {
            bytes.append(c);
        }
    }
    return StrictUtf8::decode(bytes);
}

bool isScheme(QStringView text)
{
    if (text.isEmpty() || !isAlpha(text.front()))
        return false;
    for (QChar c : text) {
        if (!isAlpha(c) && !isDigit(c) && c != u'+' && c != u'-' && c != u'.')
            return false;
    }
    return true;
}

bool isRegName(QStringView text)
{
    for (QChar c : text) {
        if (!isUnreserved(c) && !isSubDelim(c))
            return false;
    }
    return true;
}

// An IP literal between brackets: an IPv6 address (hex digits, ":" and a
// dotted IPv4 tail) or an IPvFuture form.
bool isIpLiteral(QStringView inner)
{
    if (inner.isEmpty())
        return false;
    if (inner.front() == u'v' || inner.front() == u'V') {
        const qsizetype dot = inner.indexOf(u'.');
        if (dot < 2 || dot + 1 >= inner.size())
            return false;
        for (QChar c : inner.mid(1, dot - 1)) {
            if (!isHex(c))
                return false;
        }
        for (QChar c : inner.mid(dot + 1)) {
            if (!isUnreserved(c) && !isSubDelim(c) && c != u':')
                return false;
        }
        return true;
    }
    if (!inner.contains(u':'))
        return false;
    for (QChar c : inner) {
        if (!isHex(c) && c != u':' && c != u'.')
            return false;
    }
    return true;
}

bool isUserInfo(QStringView text)
{
    for (QChar c : text) {
        if (!isUnreserved(c) && !isSubDelim(c) && c != u':' && c != u'%' && c.unicode() < 0x80)
            return false;
    }
    return escapesWellFormed(text);
}

// The authority's parts into `uri`; false when malformed.
bool readAuthority(QStringView authority, StrictUri &uri)
{
    const qsizetype at = authority.lastIndexOf(u'@');
    if (at >= 0) {
        const QStringView info = authority.left(at);
        if (!isUserInfo(info))
            return false;
        uri.hasUserInfo = true;
        uri.userInfo = info.toString();
        authority = authority.mid(at + 1);
    }
    QStringView host = authority;
    QStringView port;
    bool hasPortColon = false;
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        if (close < 0 || !isIpLiteral(authority.mid(1, close - 1)))
            return false;
        host = authority.left(close + 1);
        const QStringView rest = authority.mid(close + 1);
        if (!rest.isEmpty()) {
            if (rest.front() != u':')
                return false;
            hasPortColon = true;
            port = rest.mid(1);
        }
    } else {
        const qsizetype colon = authority.indexOf(u':');
        if (colon >= 0) {
            host = authority.left(colon);
            port = authority.mid(colon + 1);
            hasPortColon = true;
        }
        if (!isRegName(host))
            return false;
    }
    uri.host = host.toString().toLower();
    if (hasPortColon && !port.isEmpty()) {
        if (port.size() > 5)
            return false;
        for (QChar c : port) {
            if (!isDigit(c))
                return false;
        }
        const int value = port.toInt();
        if (value > 65535)
            return false;
        if (!(value == 443 && uri.scheme == QLatin1String("https")))
            uri.port = value;
    }
    return true;
}

bool readQuery(QStringView query, StrictUri &uri)
{
    if (query.isEmpty())
        return true;
    for (QStringView pair : query.split(u'&')) {
        const qsizetype eq = pair.indexOf(u'=');
        const QStringView rawKey = eq < 0 ? pair : pair.left(eq);
        const QStringView rawValue = eq < 0 ? QStringView() : pair.mid(eq + 1);
        const std::optional<QString> key = percentDecoded(rawKey, true);
        const std::optional<QString> value = percentDecoded(rawValue, true);
        if (!key || !value)
            return false;
        if (key->isEmpty())
            continue;
        uri.queryPairs.append({*key, *value});
    }
    return true;
}

bool readPath(QStringView path, StrictUri &uri)
{
    QStringView rest = path;
    if (rest.startsWith(u'/'))
        rest = rest.mid(1);
    if (rest.isEmpty())
        return true;
    for (QStringView segment : rest.split(u'/')) {
        const std::optional<QString> decoded = percentDecoded(segment, false);
        if (!decoded)
            return false;
        uri.pathSegments.append(*decoded);
    }
    return true;
}

} // namespace

std::optional<StrictUri> StrictUri::parse(const QString &text)
{
    for (QChar c : text) {
        if (isForbidden(c))
            return std::nullopt;
    }
    if (!escapesWellFormed(text))
        return std::nullopt;

    StrictUri uri;
    QStringView rest(text);

    // The fragment first: everything after the first "#".
    const qsizetype hash = rest.indexOf(u'#');
    if (hash >= 0) {
        uri.hasFragment = true;
        uri.fragment = rest.mid(hash + 1).toString();
        if (uri.fragment.contains(u'#'))
            return std::nullopt;
        rest = rest.left(hash);
    }
    const qsizetype question = rest.indexOf(u'?');
    QStringView query;
    if (question >= 0) {
        uri.hasQuery = true;
        query = rest.mid(question + 1);
        rest = rest.left(question);
    }

    // A scheme: what comes before the first ":" when no "/" comes earlier.
    const qsizetype colon = rest.indexOf(u':');
    const qsizetype slash = rest.indexOf(u'/');
    if (colon >= 0 && (slash < 0 || colon < slash)) {
        const QStringView scheme = rest.left(colon);
        // A text whose first segment holds a ":" but no scheme before it is
        // neither an absolute URI nor a relative reference.
        if (!isScheme(scheme))
            return std::nullopt;
        uri.scheme = scheme.toString().toLower();
        rest = rest.mid(colon + 1);
    }

    if (rest.startsWith(u"//")) {
        rest = rest.mid(2);
        const qsizetype end = rest.indexOf(u'/');
        const QStringView authority = end < 0 ? rest : rest.left(end);
        uri.hasAuthority = true;
        if (!readAuthority(authority, uri))
            return std::nullopt;
        rest = end < 0 ? QStringView() : rest.mid(end);
    }

    // Brackets belong to an IP-literal host only.
    if (rest.contains(u'[') || rest.contains(u']') || query.contains(u'[') || query.contains(u']')
        || QStringView(uri.fragment).contains(u'[') || QStringView(uri.fragment).contains(u']'))
        return std::nullopt;

    uri.path = rest.toString();
    if (!readPath(rest, uri) || !readQuery(query, uri))
        return std::nullopt;
    return uri;
}

bool StrictUri::hasQueryKey(const QString &key) const
{
    for (const auto &pair : queryPairs) {
        if (pair.first == key)
            return true;
    }
    return false;
}

std::optional<QString> StrictUri::queryValue(const QString &key) const
{
    for (auto it = queryPairs.crbegin(); it != queryPairs.crend(); ++it) {
        if (it->first == key)
            return it->second;
    }
    return std::nullopt;
}

std::optional<QString> StrictUri::firstPresent(std::initializer_list<QLatin1String> keys) const
{
    for (const QLatin1String key : keys) {
        if (std::optional<QString> value = queryValue(key))
            return value;
    }
    return std::nullopt;
}

QStringList StrictUri::queryKeys() const
{
    QStringList keys;
    QSet<QString> seen;
    for (const auto &pair : queryPairs) {
        if (!seen.contains(pair.first)) {
            seen.insert(pair.first);
            keys.append(pair.first);
        }
    }
    return keys;
}

bool StrictUri::hasRepeatedQueryKey() const
{
    return queryKeys().size() != queryPairs.size();
}

QString formEncode(const QString &value)
{
    static const QByteArray kept = QByteArrayLiteral("-_.!~*'()");
    QString out;
    const QByteArray utf8 = value.toUtf8();
    out.reserve(utf8.size());
    for (const char byte : utf8) {
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || kept.contains(byte))
            out.append(QChar(c));
        else if (c == ' ')
            out.append(u'+');
        else
            out.append(QStringLiteral("%%1").arg(c, 2, 16, QLatin1Char('0')).toUpper());
    }
    return out;
}
