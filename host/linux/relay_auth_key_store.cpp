#include "linux/relay_auth_key_store.h"

#include "common/ecdsa_der.h"
#include "core/bytes.h"
#include "core/async/async.h"
#include "core/errors.h"
#include "core/log.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

namespace {

struct PkeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

bool isP256(EVP_PKEY *key)
{
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
        return false;
    char group[64] = {};
    size_t length = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1)
        return false;
    return std::strcmp(group, "prime256v1") == 0 || std::strcmp(group, "P-256") == 0;
}

PkeyPtr parsePrivateKey(const QByteArray &der)
{
    const auto *cursor = reinterpret_cast<const unsigned char *>(der.constData());
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &cursor, long(der.size())));
    if (!key || cursor != reinterpret_cast<const unsigned char *>(der.constData()) + der.size() || !isP256(key.get()))
        return nullptr;
    return key;
}

QByteArray privateKeyDer(EVP_PKEY *key)
{
    unsigned char *out = nullptr;
    const int length = i2d_PrivateKey(key, &out);
    if (length <= 0)
        return QByteArray();
    QByteArray der(reinterpret_cast<const char *>(out), length);
    OPENSSL_clear_free(out, size_t(length));
    return der;
}

} // namespace

struct RelayAuthKeyStore::State
{
    std::unique_ptr<DeviceKeyVault> vault;
    PkeyPtr key;
    QString failure;
    SingleFlight<bool> loading;
};

namespace {

// Loads the stored key, or creates one and stores it; the failure's text
// when there is no key to use.
QCoro::Task<bool> loadKey(std::shared_ptr<RelayAuthKeyStore::State> state)
{
    if (state->key)
        co_return true;
    if (!state->vault) {
        state->failure = QStringLiteral("The host has no place for the device key.");
        co_return false;
    }
    try {
        std::optional<QByteArray> stored = co_await state->vault->load();
        if (!stored) {
            PkeyPtr fresh(EVP_EC_gen("P-256"));
            QByteArray der = fresh ? privateKeyDer(fresh.get()) : QByteArray();
            if (der.isEmpty()) {
                state->failure = QStringLiteral("A new device key could not be made.");
                co_return false;
            }
            // Another process may have stored its key first: that one counts.
            co_await state->vault->storeNew(der);
            Bytes::wipe(der);
            stored = co_await state->vault->load();
            if (!stored) {
                state->failure = QStringLiteral("The new device key was not kept.");
                co_return false;
            }
        }
        PkeyPtr key = parsePrivateKey(*stored);
        Bytes::wipe(*stored);
        if (!key) {
            state->failure = QStringLiteral("The stored device key is not a P-256 private key.");
            co_return false;
        }
        state->key = std::move(key);
        state->failure.clear();
        co_return true;
    } catch (const OskelError &error) {
        state->failure = error.message();
        co_return false;
    }
}

} // namespace

RelayAuthKeyStore::RelayAuthKeyStore(std::unique_ptr<DeviceKeyVault> vault) : d(std::make_shared<State>())
{
    d->vault = std::move(vault);
}

RelayAuthKeyStore::~RelayAuthKeyStore() = default;

QCoro::Task<bool> RelayAuthKeyStore::ensureKey()
{
    const std::shared_ptr<State> state = d;
    if (state->key)
        co_return true;
    const bool loaded = co_await state->loading.run([state] { return loadKey(state); });
    if (!loaded) {
        OskelLog::debug(OskelLog::Area::Host, QStringLiteral("HostKey"), QStringLiteral("no device key to use"),
                        OskelLog::safe(state->failure, 48));
    }
    co_return loaded;
}

bool RelayAuthKeyStore::hasKey() const
{
    return d->key != nullptr;
}

QString RelayAuthKeyStore::failure() const
{
    return d->failure;
}

bool RelayAuthKeyStore::exportPublicKey(QString &spkiBase64, QString &thumbprint)
{
    EVP_PKEY *const key = d->key.get();
    if (!key)
        return false;
    unsigned char point[65];
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &length) != 1
        || length != 65 || point[0] != 0x04)
        return false;
    const std::vector<std::uint8_t> spki = EcdsaDer::spkiFromPoint(point + 1, point + 33);
    const QByteArray bytes(reinterpret_cast<const char *>(spki.data()), qsizetype(spki.size()));
    spkiBase64 = Bytes::toBase64(bytes);
    thumbprint = Bytes::toBase64Url(Bytes::sha256(bytes));
    return thumbprint.size() == 43;
}

bool RelayAuthKeyStore::sign(const QString &transcriptBase64, QString &signatureBase64)
{
    if (transcriptBase64.isEmpty() || transcriptBase64.size() > kMaxTranscriptBase64)
        return false;
    QByteArray transcript;
    try {
        transcript = Bytes::fromBase64(transcriptBase64);
    } catch (const FormatError &) {
        return false;
    }
    if (transcript.isEmpty() || transcript.size() > kMaxTranscriptBytes)
        return false;
    const QByteArray digest = Bytes::sha256(transcript);
    EVP_PKEY *const key = d->key.get();
    if (!key)
        return false;

    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (!context)
        return false;
    unsigned char der[80];
    size_t derLength = sizeof der;
    const bool signedOk = EVP_PKEY_sign_init(context) == 1
        && EVP_PKEY_sign(context, der, &derLength, reinterpret_cast<const unsigned char *>(digest.constData()),
                         size_t(digest.size()))
            == 1;
    EVP_PKEY_CTX_free(context);
    if (!signedOk)
        return false;

    // Re-encoded from r and s so the form never depends on the library's.
    const unsigned char *cursor = der;
    ECDSA_SIG *signature = d2i_ECDSA_SIG(nullptr, &cursor, long(derLength));
    if (!signature)
        return false;
    std::uint8_t r[32];
    std::uint8_t s[32];
    const bool fits = BN_bn2binpad(ECDSA_SIG_get0_r(signature), r, 32) == 32
        && BN_bn2binpad(ECDSA_SIG_get0_s(signature), s, 32) == 32;
    ECDSA_SIG_free(signature);
    if (!fits)
        return false;
    const std::vector<std::uint8_t> encoded = EcdsaDer::encodeSignature(r, s);
    signatureBase64 = Bytes::toBase64(QByteArray(reinterpret_cast<const char *>(encoded.data()), qsizetype(encoded.size())));
    return true;
}
