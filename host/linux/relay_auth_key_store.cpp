#include "linux/relay_auth_key_store.h"

#include "common/ecdsa_der.h"
#include "core/bytes.h"
#include "core/errors.h"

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

RelayAuthKeyStore::RelayAuthKeyStore(std::unique_ptr<DeviceKeyVault> vault) : m_vault(std::move(vault)) { }

RelayAuthKeyStore::~RelayAuthKeyStore()
{
    EVP_PKEY_free(m_key);
}

bool RelayAuthKeyStore::ensureKey()
{
    if (m_key)
        return true;
    if (!m_vault)
        return false;
    try {
        std::optional<QByteArray> stored = m_vault->load();
        if (!stored) {
            PkeyPtr fresh(EVP_EC_gen("P-256"));
            if (!fresh)
                return false;
            QByteArray der = privateKeyDer(fresh.get());
            if (der.isEmpty())
                return false;
            // Another process may have stored its key first: that one counts.
            m_vault->storeNew(der);
            Bytes::wipe(der);
            stored = m_vault->load();
            if (!stored)
                return false;
        }
        PkeyPtr key = parsePrivateKey(*stored);
        Bytes::wipe(*stored);
        if (!key)
            return false;
        m_key = key.release();
        return true;
    } catch (const OskelError &) {
        return false;
    }
}

bool RelayAuthKeyStore::exportPublicKey(QString &spkiBase64, QString &thumbprint)
{
    if (!ensureKey())
        return false;
    unsigned char point[65];
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(m_key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &length) != 1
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
    if (!ensureKey())
        return false;

    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_pkey(nullptr, m_key, nullptr);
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
