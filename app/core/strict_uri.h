#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

// A URI reference read by the grammar of RFC 3986, without the repairs that
// QUrl makes to a malformed text. Links that users paste or scan are read
// through it, so what a link names cannot depend on how leniently it was
// read.
//
// What counts as malformed: a scheme that is not a letter followed by
// letters, digits, "+", "-" or "."; a first path segment holding a ":" in a
// text without scheme; a host outside the grammar (a percent escape in the
// host included), a port that is not a number up to 65535; a "%" not
// followed by two hex digits; a decoded component that is not UTF-8; a
// space, a control character or one of  " < > \ ^ ` { | }  anywhere; "[" or
// "]" outside an IP-literal host. Characters beyond ASCII are taken as they
// are outside the authority.
struct StrictUri
{
    // Lower-cased; empty when the text has none.
    QString scheme;
    bool hasAuthority = false;
    // Any "@" in the authority is user info, even with nothing before it.
    bool hasUserInfo = false;
    QString userInfo;
    // Lower-cased.
    QString host;
    // An explicit port; https with port 443 has none.
    std::optional<int> port;
    // The path as written (still percent-encoded).
    QString path;
    // The path's segments, percent-decoded: "/a/b" gives a and b, "/a/"
    // gives a and an empty one, "" and "/" give none.
    QStringList pathSegments;
    bool hasQuery = false;
    // The query's pairs in order, form-decoded ("+" a space, then percent
    // escapes); a pair whose key is empty is left out, a pair without "="
    // has an empty value.
    QList<QPair<QString, QString>> queryPairs;
    // A bare "#" is a fragment (hasFragment, empty text).
    bool hasFragment = false;
    // The fragment as written (still percent-encoded).
    QString fragment;

    // The text parsed as it is (callers trim); none when malformed.
    static std::optional<StrictUri> parse(const QString &text);

    bool hasQueryKey(const QString &key) const;
    // The last value of the key (a repeated key keeps its last value).
    std::optional<QString> queryValue(const QString &key) const;
    // The value of the first of `keys` that is present, even when empty.
    std::optional<QString> firstPresent(std::initializer_list<QLatin1String> keys) const;
    // The distinct keys in the order they first occur.
    QStringList queryKeys() const;
    bool hasRepeatedQueryKey() const;
};

// Form encoding of one query key or value: letters, digits and
// - _ . ! ~ * ' ( ) as they are, a space as "+", every other character
// percent-encoded as UTF-8.
QString formEncode(const QString &value);
