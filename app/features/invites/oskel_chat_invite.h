#pragma once

#include <QString>
#include <QUrl>
#include <optional>

// A group chat invitation: the chat id, and what the invitation may carry
// besides (title, the relay's one-time join token, a shared secret, a
// transport marker). Read from pasted or scanned text by `parse`.
struct OskelChatInvite
{
    QString chatId;
    std::optional<QString> title;
    std::optional<QString> token;
    std::optional<QString> sharedSecret;
    std::optional<QString> transport;

    // An invitation, or nothing, from a text: a link to the product web
    // site's "/join" with the chat id in its query and the token in the
    // fragment "og1.<token>", a link whose last path segment is a chat id, a
    // JSON invitation object, or a bare chat id. Never throws.
    static std::optional<OskelChatInvite> parse(const QString &text);
    // 1 to 256 characters of [A-Za-z0-9._:-], the first a letter or digit.
    static bool isSupportedChatId(const QString &text);
    // 43 characters of the base64url alphabet.
    static bool isValidToken(const QString &text);

    // The join link: https to the product web site, the path "/join", the
    // form-encoded query keys chatId, title and transport (the last two only
    // when not blank) and, with a token, the fragment "og1.<token>". The
    // shared secret is never written. FormatError when the trimmed chat id
    // is not supported ("Invalid group identifier.") or the token is not
    // valid ("Invalid group invitation.").
    QString toInviteLink() const;
    QUrl toUri() const;
};
