#pragma once

#include "core/errors.h"

#include <QString>
#include <optional>

// The typed refusal of the attachment store; its text form is
// "Attachment storage rejected (<code>).".
class AttachmentStorageException : public CodedError
{
public:
    explicit AttachmentStorageException(const QString &code)
        : CodedError(code, QStringLiteral("Attachment storage rejected (") + code + QStringLiteral(")."))
    {
    }
    QString typeName() const override { return QStringLiteral("AttachmentStorageException"); }
};

// Which identifiers may name stored things, and the file-system-safe storage
// keys made from them.
class AttachmentStoragePolicy
{
public:
    AttachmentStoragePolicy() = delete;

    // The identifier unchanged when it may name a stored thing; otherwise
    // AttachmentStorageException "invalid_identifier".
    static QString requireProtocolIdentifier(const QString &identifier);
    static bool isValidProtocolIdentifier(const QString &identifier);
    // 64 lower-case hex digits of the SHA-256 of the identifier's UTF-8.
    static QString storageKeyForProtocolIdentifier(const QString &identifier);
    // 64 lower-case hex digits of the SHA-256 of the trimmed namespace's
    // UTF-8, one zero byte and the value's UTF-8 (not trimmed); a blank
    // namespace is "invalid_namespace".
    static QString applicationControlledKey(const QString &nameSpace, const QString &value);
    // The only extension the store writes for a MIME type (trimmed, lower
    // case; absent or unknown gives "bin").
    static QString trustedExtensionForMime(const std::optional<QString> &mime);
};
