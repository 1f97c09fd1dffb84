/*
 * Keeps per-item secrets as text entries in secure storage, each named by a fixed prefix plus an
 * identifier. Registration records and chat secrets share three trimming helpers that treat an
 * empty identifier or a blank value as nothing. Attachment keys are stricter: they must decode to
 * 32 bytes, and they live under a name derived from the protocol identifier, with an older name
 * made of the identifier itself as fallback. Reading a key found under that older name may write
 * it under the derived name, so a read can also change storage. The integrity secret is only read
 * here.
 */
#include "core/security/local_security_material.h"

#include "core/attachments/attachment_storage_policy.h"
#include "core/constant_time.h"
#include "core/errors.h"
#include "core/security/secure_storage_service.h"
#include "core/store/set_aside.h"

#include <QRegularExpression>

namespace {

const QString kRegistrationPrefix = QStringLiteral("oskel_registration_state_");
const QString kChatSecretPrefix = QStringLiteral("oskel_chat_secret_");
const QString kAttachmentKeyPrefix = QStringLiteral("oskel_attachment_key_");
const QString kIntegritySecret = QStringLiteral("oskel_local_integrity_secret_v1");
constexpr qsizetype kKeyLength = 32;

// The strings and the identifier are taken by value because a coroutine's frame keeps its own
// parameters across suspension, while `secure` is a reference and must outlive the task.
QCoro::Task<void> storeTrimmed(SecureStorageService &secure, QString prefix, NormalizedId id, QString value)
{
    const QString trimmedValue = value.trimmed();
    // A blank value is dropped without an error and does not erase: whatever was stored before
    // stays. Removing an entry takes deleteTrimmed().
    if (id.isEmpty() || trimmedValue.isEmpty())
        co_return;
    co_await secure.write(prefix + id.value(), trimmedValue);
}

QCoro::Task<std::optional<QString>> readTrimmed(SecureStorageService &secure, QString prefix, NormalizedId id)
{
    if (id.isEmpty())
        co_return std::nullopt;
    const std::optional<QString> value = co_await secure.read(prefix + id.value());
    if (!value || value->trimmed().isEmpty())
        co_return std::nullopt;
    co_return value->trimmed();
}

QCoro::Task<void> deleteTrimmed(SecureStorageService &secure, QString prefix, NormalizedId id)
{
    if (id.isEmpty())
        co_return;
    co_await secure.deleteKey(prefix + id.value());
}

// Tells whether an identifier looks like a derived storage key, 64 lower-case hex digits. Such an
// identifier makes its older name ambiguous, since the same entry could be the current one of
// another attachment.
bool isDigestForm(const QString &id)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
    return pattern.match(id).hasMatch();
}

// Text that is not base64 and base64 of another length, say 16 bytes, both end at the same
// StateError, so callers handle a single failure for a malformed key.
SecretBuffer decodeAttachmentKey(const QString &text)
{
    try {
        SecretBuffer key(Bytes::fromBase64(text.trimmed()));
        if (key.size() == kKeyLength)
            return key;
    } catch (const FormatError &) {
    }
    throw StateError(QStringLiteral("Invalid stored attachment key."));
}

// None means the entry is absent. An entry that is present but blank throws, as any malformed key
// does.
QCoro::Task<std::optional<SecretBuffer>> readDecoded(SecureStorageService &secure, QString name)
{
    const std::optional<QString> text = co_await secure.read(name);
    if (!text)
        co_return std::nullopt;
    co_return decodeAttachmentKey(*text);
}

} // namespace

QCoro::Task<void> LocalSecurityMaterial::storeOskelRegistrationState(QString record, NormalizedId userId)
{
    co_await storeTrimmed(m_secure, kRegistrationPrefix, userId, record);
}

QCoro::Task<std::optional<QString>> LocalSecurityMaterial::readOskelRegistrationState(NormalizedId userId)
{
    co_return co_await readTrimmed(m_secure, kRegistrationPrefix, userId);
}

QCoro::Task<void> LocalSecurityMaterial::deleteOskelRegistrationState(NormalizedId userId)
{
    co_await deleteTrimmed(m_secure, kRegistrationPrefix, userId);
}

QCoro::Task<std::optional<QString>> LocalSecurityMaterial::setAsideOskelRegistrationState(NormalizedId userId)
{
    if (userId.isEmpty())
        co_return std::nullopt;
    const QString key = kRegistrationPrefix + userId.value();
    const std::optional<QString> stored = co_await m_secure.read(key);
    // Tests presence only, so a blank record, which readTrimmed() reports as none, is still set
    // aside, and the text is passed on untrimmed.
    if (!stored)
        co_return std::nullopt;
    co_return co_await SetAside::secure(m_secure, key, *stored);
}

QCoro::Task<void> LocalSecurityMaterial::storeChatSharedSecret(NormalizedId chatId, QString secret)
{
    co_await storeTrimmed(m_secure, kChatSecretPrefix, chatId, secret);
}

QCoro::Task<std::optional<QString>> LocalSecurityMaterial::readChatSharedSecret(NormalizedId chatId)
{
    co_return co_await readTrimmed(m_secure, kChatSecretPrefix, chatId);
}

QCoro::Task<void> LocalSecurityMaterial::deleteChatSharedSecret(NormalizedId chatId)
{
    co_await deleteTrimmed(m_secure, kChatSecretPrefix, chatId);
}

QCoro::Task<void> LocalSecurityMaterial::storeAttachmentKey(QString protocolId, QByteArray key)
{
    const QString storageName = kAttachmentKeyPrefix + AttachmentStoragePolicy::storageKeyForProtocolIdentifier(protocolId);
    const QString legacyName = kAttachmentKeyPrefix + protocolId;
    if (key.size() != kKeyLength)
        throw StateError(QStringLiteral("Attachment key length is invalid."));
    // Looks for a key already held for this identifier, first under the derived name, then under
    // the older one unless that entry might belong to another attachment. A malformed entry throws
    // here, before anything is written.
    std::optional<SecretBuffer> existing = co_await readDecoded(m_secure, storageName);
    if (!existing && !isDigestForm(protocolId))
        existing = co_await readDecoded(m_secure, legacyName);
    // Storing the same key again is allowed and rewrites it; a different key is refused, because
    // overwriting would lose the one that existing data was encrypted with.
    if (existing && !ConstantTime::equalsBytes(existing->bytes(), key))
        throw StateError(QStringLiteral("Attachment key collision detected."));
    existing.reset();

    QString text = Bytes::toBase64(key);
    co_await m_secure.write(storageName, text);
    Bytes::wipe(text);
    // Success is reported only once the stored text decodes back to the same bytes. Text that no
    // longer decodes counts as not verified.
    const std::optional<QString> readBack = co_await m_secure.read(storageName);
    bool verified = false;
    if (readBack) {
        try {
            const SecretBuffer stored(Bytes::fromBase64(readBack->trimmed()));
            verified = ConstantTime::equalsBytes(stored.bytes(), key);
        } catch (const FormatError &) {
        }
    }
    if (!verified)
        throw StateError(QStringLiteral("Attachment key could not be verified."));
}

QCoro::Task<std::optional<QByteArray>> LocalSecurityMaterial::readAttachmentKey(QString protocolId, AttachmentKeyVerifier verify)
{
    const QString storageName = kAttachmentKeyPrefix + AttachmentStoragePolicy::storageKeyForProtocolIdentifier(protocolId);
    const QString legacyName = kAttachmentKeyPrefix + protocolId;
    const std::optional<QString> current = co_await m_secure.read(storageName);
    // A non-blank entry under the derived name decides the outcome: it is returned, or throws when
    // malformed, with no look at the older name and no call to `verify`.
    if (current && !current->trimmed().isEmpty()) {
        const SecretBuffer key = decodeAttachmentKey(*current);
        // Copies the bytes out, since the SecretBuffer holding them ends with this scope.
        co_return QByteArray(key.bytes().constData(), key.size());
    }
    const bool blankCurrent = current.has_value();
    std::optional<SecretBuffer> legacy;
    if (legacyName != storageName)
        legacy = co_await readDecoded(m_secure, legacyName);
    if (!legacy) {
        // A blank entry shows that something was once written here, so without an older key to
        // fall back on it is an error, not "no key".
        if (blankCurrent)
            throw StateError(QStringLiteral("Invalid stored attachment key."));
        co_return std::nullopt;
    }
    if (isDigestForm(protocolId)) {
        // A digest-form identifier may be someone's storage key: the caller
        // proves the key by decrypting with it, and it is not moved.
        co_await verify(QByteArray(legacy->bytes().constData(), legacy->size()));
    } else if (!blankCurrent) {
        // Copies the key to the derived name and leaves the older entry in place until
        // deleteAttachmentKey(). Skipped when the current entry is blank, because
        // storeAttachmentKey() would throw on decoding it; the older key is then returned without
        // being moved.
        co_await storeAttachmentKey(protocolId, QByteArray(legacy->bytes().constData(), legacy->size()));
    }
    co_return QByteArray(legacy->bytes().constData(), legacy->size());
}

QCoro::Task<void> LocalSecurityMaterial::deleteAttachmentKey(QString protocolId, bool preserveCurrentKey)
{
    const QString storageName = kAttachmentKeyPrefix + AttachmentStoragePolicy::storageKeyForProtocolIdentifier(protocolId);
    const QString legacyName = kAttachmentKeyPrefix + protocolId;
    if (!preserveCurrentKey)
        co_await m_secure.deleteKey(storageName);
    // With `preserveCurrentKey` set, this is the only removal, clearing just the older entry. A
    // digest-form identifier keeps that entry, which may be another attachment's current key.
    if (legacyName != storageName && !isDigestForm(protocolId))
        co_await m_secure.deleteKey(legacyName);
}

// Absent gives none, but a malformed secret throws: FormatError from the decoding, StateError for
// a wrong length. The text is not trimmed first, unlike attachment keys.
QCoro::Task<std::optional<QByteArray>> LocalSecurityMaterial::readExistingIntegritySecret()
{
    const std::optional<QString> text = co_await m_secure.read(kIntegritySecret);
    if (!text)
        co_return std::nullopt;
    QByteArray bytes = Bytes::fromBase64(*text);
    if (bytes.size() != kKeyLength) {
        Bytes::wipe(bytes);
        throw StateError(QStringLiteral("Invalid stored integrity key."));
    }
    co_return bytes;
}

QCoro::Task<std::optional<QByteArray>> LocalSecurityMaterial::readUsableIntegritySecret()
{
    const std::optional<QString> text = co_await m_secure.read(kIntegritySecret);
    if (!text)
        co_return std::nullopt;
    QByteArray bytes;
    try {
        bytes = Bytes::fromBase64(*text);
    } catch (const FormatError &) {
        co_return std::nullopt;
    }
    if (bytes.size() != kKeyLength) {
        Bytes::wipe(bytes);
        co_return std::nullopt;
    }
    co_return bytes;
}
