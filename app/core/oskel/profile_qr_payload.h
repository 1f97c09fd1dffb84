#pragma once

#include "core/oskel/parsed_contact_link.h"

#include <QString>
#include <optional>

// Whether a scanned or routed text may be offered for adding as a contact,
// and why not. Only the product web site's profile link ("/contact", read
// key by key and value by value so that nothing private is taken from a
// scanned code) and its short invite link (handed back as a token to
// resolve) are accepted. Pure; safe on any thread.

// In this order; the word forms are those of the log lines.
enum class ProfileQrPayloadStatus {
    valid,
    empty,
    tooLong,
    malformed,
    unsupportedScheme,
    unsupportedHost,
    unsupportedPath,
    unknownField,
    privateRisk,
    shortInvite,
    expired,
    missingContactId,
    unsafeContactId,
};

// "valid", "too_long", "unsupported_scheme", ...
QString profileQrPayloadStatusWord(ProfileQrPayloadStatus status);

// A contact offered for adding: one parsed link, seen through the forms the
// screens show.
class ProfileQrPayload
{
public:
    ProfileQrPayload() = default;
    explicit ProfileQrPayload(ParsedContactLink link) : m_link(std::move(link)) { }

    const ParsedContactLink &link() const { return m_link; }
    // Trimmed; "Oskel Contact" when blank.
    QString displayName() const;
    QString contactId() const { return m_link.contactId.trimmed(); }
    QString shortContactId() const;
    std::optional<OskelAddress> oskelAddress() const { return m_link.oskelAddress(); }

private:
    ParsedContactLink m_link;
};

struct ProfileQrPayloadResult
{
    ProfileQrPayloadStatus status = ProfileQrPayloadStatus::empty;
    // Only with `valid`.
    std::optional<ProfileQrPayload> payload;
    // Only with `shortInvite`.
    std::optional<QString> shortInviteToken;
};

ProfileQrPayloadResult parseProfileQrPayload(const QString &text);

// An id as shown: trimmed, and from 13 characters on its first 6, "..." and
// its last 4.
QString shortOskelContactId(const QString &id);
