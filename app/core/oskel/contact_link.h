#pragma once

#include "core/oskel/parsed_contact_link.h"
#include "core/timestamp.h"

#include <QString>
#include <optional>

// Contact links: the profile link on the product web site (path "/contact",
// the contact's identifiers in the query), its short-key and path-id
// variants, a bare id, and the short invite link ("/c/" or "/i/" and a
// relay-issued "osk_" token). Pure functions, safe on any thread; none of
// them fails on malformed input.

// Reads any of the forms above (the short invite link is resolved by the
// contact-invite client, not here). Never fails: a text that is not a URI is
// a bare id.
ParsedContactLink parseContactLink(const QString &text);

// An expiry value: whole seconds since 1970 (above 0), else an ISO-8601 date
// or date-time (local when it names no zone); in local time. None when
// blank, unreadable, or beyond the representable range.
std::optional<Timestamp> parseInviteExpiry(const std::optional<QString> &value);

// A short invite link, or a profile link of the product web site that has
// nothing more than the contact's identifiers: https, the site's host, no
// user info, port or fragment, at most 2048 characters, path "/contact", a
// contact id, and no private-risk key.
bool isSafeProfileInviteLink(const QString &text);
// Whether a query key names something private (message text, names of
// people or rooms, tokens, secrets, e-mail, phone). Unparseable text counts
// as risky.
bool profileInviteLinkHasPrivateRiskFields(const QString &text);
// Whether the link's expiry is not after now. No expiry: false; unparseable
// text: true.
bool profileInviteLinkIsExpired(const QString &text);
// The "osk_" token of a short invite link on the product web site, or none.
std::optional<QString> shortContactInviteTokenFromLink(const QString &text);
bool isOskelShortContactInviteLink(const QString &text);

// The empty result (empty id and name, nothing else).
const ParsedContactLink &emptyParsedContactLink();
