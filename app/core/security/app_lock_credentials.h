#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>

class LocalDataProtection;
class Preferences;
class SecureStorageService;

// The three credentials that open the app lock: the PIN, the recovery phrase
// and the authenticator (TOTP) secret. Each lives in secure storage under its
// key; older builds kept it in the preferences file under the same key, in
// the clear or in the protected form "oskel-credential:1:", and every read
// moves such a copy into secure storage and retires it (a conflicting plain
// copy stays, protected in place). Entries are compared in constant time.
//
// SecurityStore offers these operations to the screens; the code generator
// and base32 are public for the devtool and tests.
class AppLockCredentials
{
public:
    AppLockCredentials(SecureStorageService &secure, Preferences &prefs, LocalDataProtection &protection);
    AppLockCredentials(const AppLockCredentials &) = delete;
    AppLockCredentials &operator=(const AppLockCredentials &) = delete;

    static QString pinKey() { return QStringLiteral("am_security_pin"); }
    static QString recoveryPhraseKey() { return QStringLiteral("am_recovery_phrase"); }
    static QString authSecretKey() { return QStringLiteral("am_auth_secret"); }
    static const QStringList &recoveryWords();

    QCoro::Task<std::optional<QString>> getPin();
    QCoro::Task<bool> hasPin();
    // A blank PIN is ignored.
    QCoro::Task<void> setPin(QString pin);
    QCoro::Task<bool> verifyPin(QString entry);

    QCoro::Task<QString> getOrCreateRecoveryPhrase();
    QCoro::Task<bool> verifyRecoveryPhrase(QString entry);

    QCoro::Task<QString> getOrCreateAuthSecret();
    // Never creates one.
    QCoro::Task<std::optional<QString>> readExistingAuthSecret();

    // The credentials in the order PIN, recovery phrase, authenticator secret,
    // each moved out of the preferences when a copy is still there.
    QCoro::Task<void> migrateLegacySensitiveValues();

    // The stored value of `key` (trimmed), after moving a legacy copy.
    QCoro::Task<std::optional<QString>> readOrMigrateCredential(QString key);

    // Six-digit TOTP (HMAC-SHA1, 30-second steps) with the base32 `secret`;
    // the empty text when the secret decodes to no bytes.
    static QString generateTotpCode(const QString &secret, quint64 counter);
    // The entry's digits against the steps before, at and after the one of
    // `unixSeconds`.
    static bool verifyTotp(const QString &entry, const QString &secret, qint64 unixSeconds);
    static QString base32Encode(const QByteArray &bytes);
    static QByteArray base32Decode(const QString &text);
    // Lower case, words separated by single blanks (any run of Unicode white
    // space separates words).
    static QString normalizePhrase(const QString &text);

private:
    SecureStorageService &m_secure;
    Preferences &m_prefs;
    LocalDataProtection &m_protection;
};
