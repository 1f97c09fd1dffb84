/*
 * Reads, migrates, creates and checks the app lock's credentials. Reads go through
 * readOrMigrateCredential, which prefers the secure value, moves a legacy preference over when
 * there is no conflict, and throws when an existing value cannot be read. The get-or-create
 * methods depend on that throw: a missing value leads to a new secret, an unreadable one must not.
 * Writes are read back before they count as done. Both stores can change while a coroutine is
 * suspended, so the migration steps reload and compare again before they alter anything.
 */
#include "core/security/app_lock_credentials.h"

#include "core/bytes.h"
#include "core/constant_time.h"
#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/security/local_data_protection.h"
#include "core/security/secure_storage_service.h"

#include <QMessageAuthenticationCode>
#include <QtEndian>

namespace {

const char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr qint64 kTotpStepSeconds = 30;
constexpr int kRecoveryWordCount = 12;
constexpr int kAuthSecretBytes = 20;

[[noreturn]] void fail(const char *message)
{
    throw StateError(QString::fromLatin1(message));
}

// Two missing values are equal, and a missing one never equals a present one. Only two present
// values reach the constant-time comparison.
bool sameValue(const std::optional<QString> &a, const std::optional<QString> &b)
{
    if (!a || !b)
        return !a && !b;
    return ConstantTime::equalsUtf8(*a, *b);
}

// The secure value as stored. A blank value, one in the protected
// preference form, or a key that is there but does not read, is unreadable.
QCoro::Task<std::optional<QString>> readSecure(SecureStorageService &storage, QString key)
{
    std::optional<QString> value = co_await storage.read(key);
    if (!value) {
        // The read alone cannot tell a missing key from one that fails to read. Returning none for
        // the latter would let a caller create a new credential over the existing one.
        if (co_await storage.containsKey(key))
            fail("Existing protected credential is unreadable.");
        co_return std::nullopt;
    }
    if (value->trimmed().isEmpty() || value->startsWith(QLatin1String("oskel-credential:")))
        fail("Existing protected credential is unreadable.");
    co_return value;
}

// The preference text of `key`; a value that is not text is no credential.
std::optional<QString> legacyText(Preferences &prefs, const QString &key)
{
    return prefs.getString(key);
}

// Keeps a plain legacy value that conflicts with the secure one, protected
// in place.
QCoro::Task<void> preserveConflictingLegacy(Preferences &prefs, LocalDataProtection &protection, QString key,
                                            QString legacy)
{
    // Protecting the text suspends, so the preference is reloaded and must still hold the same
    // plain value before it is overwritten; otherwise a newer value would be lost.
    const QString protectedText = co_await protection.protectLegacyCredential(key, legacy);
    co_await prefs.reload();
    if (legacyText(prefs, key) != legacy || !co_await prefs.setString(key, protectedText))
        fail("Legacy credential changed during preservation.");
    co_await prefs.reload();
    bool verified = legacyText(prefs, key) == protectedText;
    if (verified) {
        try {
            // The stored form must open again to the original text, as the plain copy has just
            // been replaced. The opened text is wiped once compared, and an exception counts as a
            // failed check.
            QString opened = co_await protection.openLegacyCredential(key, protectedText);
            verified = ConstantTime::equalsUtf8(opened, legacy);
            Bytes::wipe(opened);
        } catch (const std::exception &) {
            verified = false;
        }
    }
    if (!verified)
        fail("Legacy credential preservation readback failed.");
}

// Moves the legacy value into secure storage (unless the same value is
// already there) and removes the preference.
QCoro::Task<QString> moveAndRetire(SecureStorageService &storage, Preferences &prefs, QString key, QString legacyStored, std::optional<QString> secure,
                                   QString value)
{
    // Both stores must still hold what the caller based its decision on. The secure value is
    // compared in its untrimmed form, as it was read.
    co_await prefs.reload();
    if (legacyText(prefs, key) != legacyStored || !sameValue(co_await storage.read(key), secure))
        fail("Credential changed during migration.");
    if (!secure)
        co_await storage.write(key, value);
    // The secure copy is confirmed before the preference is removed, so a failed write leaves the
    // legacy copy in place.
    const std::optional<QString> readBack = co_await storage.read(key);
    if (!sameValue(readBack, secure ? secure : std::optional<QString>(value)))
        fail("Protected credential verification failed.");
    // Compared once more, because the write and the read back gave another writer time to change
    // the preference.
    co_await prefs.reload();
    if (legacyText(prefs, key) != legacyStored || !co_await prefs.remove(key))
        fail("Legacy credential cleanup failed.");
    // Reloading checks that the removal holds in the stored preferences and not just in memory.
    co_await prefs.reload();
    if (prefs.containsKey(key))
        fail("Legacy credential retirement was not persisted.");
    co_return value;
}

QCoro::Task<void> writeSensitiveValue(SecureStorageService &storage, Preferences &prefs, QString key, QString value)
{
    // Without a matching read back this throws before the legacy copy is touched.
    co_await storage.write(key, value);
    const std::optional<QString> readBack = co_await storage.read(key);
    if (!sameValue(readBack, value))
        fail("Protected credential verification failed.");
    // The secure copy is what counts; a legacy copy left behind is moved
    // again (or found equal) by the next read.
    co_await prefs.remove(key);
}

bool isBlank(const std::optional<QString> &value)
{
    return !value || value->trimmed().isEmpty();
}

} // namespace

AppLockCredentials::AppLockCredentials(SecureStorageService &secure, Preferences &prefs, LocalDataProtection &protection)
    : m_secure(secure), m_prefs(prefs), m_protection(protection)
{
}

const QStringList &AppLockCredentials::recoveryWords()
{
    static const QStringList words = {
        QStringLiteral("void"),     QStringLiteral("ashen"),   QStringLiteral("umbral"),  QStringLiteral("crimson"),
        QStringLiteral("gilded"),   QStringLiteral("obsidian"), QStringLiteral("silent"),  QStringLiteral("hollow"),
        QStringLiteral("violet"),   QStringLiteral("ebon"),    QStringLiteral("iron"),    QStringLiteral("wraith"),
        QStringLiteral("sable"),    QStringLiteral("runed"),   QStringLiteral("dread"),   QStringLiteral("arcane"),
        QStringLiteral("nomad"),    QStringLiteral("acolyte"), QStringLiteral("warden"),  QStringLiteral("seeker"),
        QStringLiteral("scribe"),   QStringLiteral("pilgrim"), QStringLiteral("cipher"),  QStringLiteral("sentinel"),
        QStringLiteral("vessel"),   QStringLiteral("herald"),  QStringLiteral("ranger"),  QStringLiteral("invoker"),
        QStringLiteral("whisper"),  QStringLiteral("bound"),   QStringLiteral("traveler"), QStringLiteral("adept"),
    };
    return words;
}

QCoro::Task<std::optional<QString>> AppLockCredentials::readOrMigrateCredential(QString key)
{
    const std::optional<QString> secure = co_await readSecure(m_secure, key);
    // The trimmed form is what callers get and what is compared with the legacy value; the
    // untrimmed one is kept for the recheck in moveAndRetire.
    const std::optional<QString> current = secure ? std::optional<QString>(secure->trimmed()) : std::nullopt;

    Preferences &prefs = m_prefs;
    co_await prefs.reload();
    const std::optional<QString> stored = legacyText(prefs, key);
    if (isBlank(stored))
        co_return current;

    const bool isProtected = LocalDataProtection::isProtectedLegacyCredential(*stored);
    QString legacy;
    if (isProtected) {
        try {
            legacy = co_await m_protection.openLegacyCredential(key, *stored);
        } catch (...) {
            // A legacy copy that does not open matters only when it is the sole copy. Then the
            // error goes on to the caller, so that the credential is not taken for missing.
            if (current)
                co_return current;
            throw;
        }
    } else {
        legacy = *stored;
    }
    const QString trimmed = legacy.trimmed();
    if (trimmed.isEmpty())
        co_return current;

    // On a conflict the secure value wins. A plain legacy value is protected in place, while one
    // already protected stays as it is.
    if (current && !ConstantTime::equalsUtf8(*current, trimmed)) {
        if (!isProtected)
            co_await preserveConflictingLegacy(prefs, m_protection, key, legacy);
        co_return current;
    }
    // Reached when the secure value is missing or equal to the legacy one; in both cases the
    // preference can go.
    co_return co_await moveAndRetire(m_secure, prefs, key, *stored, secure, trimmed);
}

QCoro::Task<void> AppLockCredentials::migrateLegacySensitiveValues()
{
    // The moves run in turn, and an exception in one leaves the later ones undone.
    co_await readOrMigrateCredential(pinKey());
    co_await readOrMigrateCredential(recoveryPhraseKey());
    co_await readOrMigrateCredential(authSecretKey());
}

QCoro::Task<std::optional<QString>> AppLockCredentials::getPin()
{
    // The key is passed by value, so the coroutine owns it after this temporary is gone.
    return readOrMigrateCredential(pinKey());
}

QCoro::Task<bool> AppLockCredentials::hasPin()
{
    co_return !isBlank(co_await getPin());
}

QCoro::Task<void> AppLockCredentials::setPin(QString pin)
{
    // Trimmed as verifyPin trims its entry, so surrounding blanks never decide a match.
    pin = pin.trimmed();
    if (pin.isEmpty())
        co_return;
    co_await writeSensitiveValue(m_secure, m_prefs, pinKey(), pin);
}

QCoro::Task<bool> AppLockCredentials::verifyPin(QString entry)
{
    const std::optional<QString> stored = co_await getPin();
    if (isBlank(stored))
        co_return false;
    co_return ConstantTime::equalsUtf8(*stored, entry.trimmed());
}

QCoro::Task<QString> AppLockCredentials::getOrCreateRecoveryPhrase()
{
    const std::optional<QString> existing = co_await readOrMigrateCredential(recoveryPhraseKey());
    if (!isBlank(existing)) {
        QString phrase = existing->trimmed();
        co_return phrase;
    }
    QStringList words;
    // Words may repeat. Twelve picks from 32 words allow 32^12, or 2^60, phrases. The list's size
    // sets this figure, so shortening the list weakens new phrases.
    for (int i = 0; i < kRecoveryWordCount; ++i)
        words.append(recoveryWords().at(int(Bytes::randomUniform(quint32(recoveryWords().size())))));
    const QString phrase = words.join(QLatin1Char(' '));
    // The phrase is returned only after it is stored and verified, so a user is never shown one
    // that was not kept.
    co_await writeSensitiveValue(m_secure, m_prefs, recoveryPhraseKey(), phrase);
    co_return phrase;
}

QCoro::Task<bool> AppLockCredentials::verifyRecoveryPhrase(QString entry)
{
    const std::optional<QString> stored = co_await readOrMigrateCredential(recoveryPhraseKey());
    if (isBlank(stored))
        co_return false;
    // Both sides are normalised, so an entry may differ in case and spacing but not in the words
    // or their order.
    co_return ConstantTime::equalsUtf8(normalizePhrase(*stored), normalizePhrase(entry));
}

QCoro::Task<QString> AppLockCredentials::getOrCreateAuthSecret()
{
    const std::optional<QString> existing = co_await readOrMigrateCredential(authSecretKey());
    if (!isBlank(existing)) {
        QString secret = existing->trimmed();
        co_return secret;
    }
    // Twenty bytes are 160 bits, exactly 32 base32 characters with none left over. The raw bytes
    // are wiped as soon as the text form exists.
    QByteArray bytes = Bytes::randomBytes(kAuthSecretBytes);
    const QString secret = base32Encode(bytes);
    Bytes::wipe(bytes);
    co_await writeSensitiveValue(m_secure, m_prefs, authSecretKey(), secret);
    co_return secret;
}

QCoro::Task<std::optional<QString>> AppLockCredentials::readExistingAuthSecret()
{
    return readOrMigrateCredential(authSecretKey());
}

QString AppLockCredentials::normalizePhrase(const QString &text)
{
    // Words are separated by any run of Unicode white space (QChar::isSpace:
    // tabs, line breaks, no-break and ideographic spaces, ...).
    const QString lower = text.trimmed().toLower();
    QString out;
    out.reserve(lower.size());
    bool pendingBlank = false;
    // A blank is only noted here and written before the next word, so none ends up at the start or
    // the end. For example, "Void \t ASHEN" becomes "void ashen".
    for (const QChar c : lower) {
        if (c.isSpace()) {
            pendingBlank = !out.isEmpty();
            continue;
        }
        if (pendingBlank)
            out += QLatin1Char(' ');
        pendingBlank = false;
        out += c;
    }
    return out;
}

QString AppLockCredentials::generateTotpCode(const QString &secret, quint64 counter)
{
    QByteArray key = base32Decode(secret);
    if (key.isEmpty())
        return {};
    QByteArray message(8, '\0');
    // The HMAC input is the counter as eight bytes, most significant first; another byte order
    // would give codes no authenticator app shows.
    qToBigEndian(counter, message.data());
    QByteArray mac = QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha1);
    Bytes::wipe(key);
    const auto *bytes = reinterpret_cast<const uchar *>(mac.constData());
    // The low four bits of the last byte choose where to read, from 0 to 15. Four bytes from there
    // end at index 18 at the latest, inside the 20-byte SHA-1 result. The mask then clears the top
    // bit.
    const int offset = bytes[mac.size() - 1] & 0x0f;
    const quint32 value = qFromBigEndian<quint32>(bytes + offset) & 0x7fffffffu;
    Bytes::wipe(mac);
    // Leading zeros are kept, so a remainder of 1234 gives "001234"; verifyTotp compares all six
    // characters.
    return QStringLiteral("%1").arg(value % 1000000u, 6, 10, QLatin1Char('0'));
}

bool AppLockCredentials::verifyTotp(const QString &entry, const QString &secret, qint64 unixSeconds)
{
    QString digits;
    // Everything but ASCII digits is dropped, so "123 456" is accepted as "123456".
    for (const QChar c : entry) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits.append(c);
    }
    if (digits.size() != 6)
        return false;
    // Accepting the neighbouring steps allows for clock drift and slow typing. At 59 seconds the
    // step is 1, so the codes of steps 0, 1 and 2 match.
    const qint64 step = unixSeconds / kTotpStepSeconds;
    for (qint64 s = step - 1; s <= step + 1; ++s) {
        // Just after the epoch the previous step would be -1, which would turn into a huge
        // unsigned counter.
        if (s < 0)
            continue;
        // A secret that decodes to nothing gives an empty code, which cannot equal six digits.
        if (ConstantTime::equalsBytes(generateTotpCode(secret, quint64(s)).toUtf8(), digits.toUtf8()))
            return true;
    }
    return false;
}

QString AppLockCredentials::base32Encode(const QByteArray &bytes)
{
    QString out;
    // Rounds the bit count up to whole characters: one byte needs two, twenty need 32.
    out.reserve((bytes.size() * 8 + 4) / 5);
    quint32 buffer = 0;
    int bits = 0;
    for (const char byte : bytes) {
        // Old bits shifted out at the top have already been written. At most four are still
        // waiting when a byte arrives, so 32 bits are ample.
        buffer = (buffer << 8) | quint8(byte);
        bits += 8;
        while (bits >= 5) {
            out.append(QLatin1Char(kBase32Alphabet[(buffer >> (bits - 5)) & 0x1f]));
            bits -= 5;
        }
    }
    // Leftover bits are filled with zeros on the right and no "=" padding is added. The byte 0x66
    // gives 01100 and then 110, filled to 11000, hence "MY".
    if (bits > 0)
        out.append(QLatin1Char(kBase32Alphabet[(buffer << (5 - bits)) & 0x1f]));
    return out;
}

QByteArray AppLockCredentials::base32Decode(const QString &text)
{
    QByteArray out;
    quint32 buffer = 0;
    int bits = 0;
    // Characters outside the alphabet are skipped, not refused, so blanks, hyphens and "=" in a
    // typed secret do no harm. Lower case is accepted too.
    for (const QChar c : text.toUpper()) {
        int value;
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            value = c.unicode() - 'A';
        else if (c >= QLatin1Char('2') && c <= QLatin1Char('7'))
            value = c.unicode() - '2' + 26;
        else
            continue;
        buffer = (buffer << 5) | quint32(value);
        bits += 5;
        // A byte is written once eight bits are there, and a shorter rest at the end is dropped:
        // "MY" carries ten bits and gives the single byte 0x66.
        if (bits >= 8) {
            out.append(char((buffer >> (bits - 8)) & 0xff));
            bits -= 8;
        }
    }
    return out;
}
