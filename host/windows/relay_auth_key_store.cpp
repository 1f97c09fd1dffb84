#include "relay_auth_key_store.h"

#include "common/ecdsa_der.h"

#include <bcrypt.h>
#include <wincrypt.h>

namespace {

constexpr SECURITY_STATUS kBadKeyset = SECURITY_STATUS(0x80090016L);
constexpr SECURITY_STATUS kKeyExists = SECURITY_STATUS(0x8009000FL);
constexpr DWORD kSilent = 0x40;
constexpr ULONG kEccPublicP256Magic = 0x31534345; // "ECS1"

void FreeKey(NCRYPT_KEY_HANDLE *key)
{
    if (*key)
        NCryptFreeObject(*key);
    *key = 0;
}

} // namespace

namespace RelayAuthKeyEncoding {

bool Base64Encode(const std::vector<std::uint8_t> &bytes, std::string *text)
{
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD length = 0;
    if (!CryptBinaryToStringA(bytes.data(), DWORD(bytes.size()), flags, nullptr, &length))
        return false;
    std::string out(length, '\0');
    if (!CryptBinaryToStringA(bytes.data(), DWORD(bytes.size()), flags, out.data(), &length))
        return false;
    out.resize(length);
    while (!out.empty() && out.back() == '\0')
        out.pop_back();
    *text = out;
    return true;
}

bool Base64DecodeStrict(const std::string &text, std::vector<std::uint8_t> *bytes)
{
    const DWORD flags = CRYPT_STRING_BASE64 | 0x20000000; // CRYPT_STRING_STRICT
    DWORD size = 0;
    if (!CryptStringToBinaryA(text.data(), DWORD(text.size()), flags, nullptr, &size, nullptr, nullptr))
        return false;
    if (size < 1 || size > RelayAuthKeyStore::kMaxTranscriptBytes)
        return false;
    std::vector<std::uint8_t> out(size);
    if (!CryptStringToBinaryA(text.data(), DWORD(text.size()), flags, out.data(), &size, nullptr, nullptr))
        return false;
    out.resize(size);
    *bytes = std::move(out);
    return true;
}

bool Sha256(const std::vector<std::uint8_t> &bytes, std::vector<std::uint8_t> *digest)
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
        return false;
    std::vector<std::uint8_t> out(32);
    const NTSTATUS status = BCryptHash(algorithm, nullptr, 0, const_cast<PUCHAR>(bytes.data()), ULONG(bytes.size()),
                                       out.data(), ULONG(out.size()));
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (status != 0)
        return false;
    *digest = std::move(out);
    return true;
}

bool Thumbprint(const std::vector<std::uint8_t> &spki, std::string *thumbprint)
{
    std::vector<std::uint8_t> digest;
    std::string text;
    if (!Sha256(spki, &digest) || !Base64Encode(digest, &text))
        return false;
    for (char &c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    *thumbprint = text;
    return text.size() == 43;
}

} // namespace RelayAuthKeyEncoding

RelayAuthKeyStore::~RelayAuthKeyStore()
{
    FreeKey(&m_key);
    if (m_provider)
        NCryptFreeObject(m_provider);
}

bool RelayAuthKeyStore::EnsureKey()
{
    if (m_key)
        return true;
    if (!m_provider && NCryptOpenStorageProvider(&m_provider, MS_KEY_STORAGE_PROVIDER, 0) != 0) {
        m_provider = 0;
        return false;
    }
    SECURITY_STATUS status = NCryptOpenKey(m_provider, &m_key, kKeyName, 0, kSilent);
    if (status == kBadKeyset) {
        status = NCryptCreatePersistedKey(m_provider, &m_key, BCRYPT_ECDSA_P256_ALGORITHM, kKeyName, 0, 0);
        if (status == kKeyExists) {
            status = NCryptOpenKey(m_provider, &m_key, kKeyName, 0, kSilent);
        } else if (status == 0) {
            DWORD exportPolicy = 0;
            DWORD usage = NCRYPT_ALLOW_SIGNING_FLAG;
            status = NCryptSetProperty(m_key, NCRYPT_EXPORT_POLICY_PROPERTY, reinterpret_cast<PBYTE>(&exportPolicy),
                                       sizeof exportPolicy, 0);
            if (status == 0)
                status = NCryptSetProperty(m_key, NCRYPT_KEY_USAGE_PROPERTY, reinterpret_cast<PBYTE>(&usage),
                                           sizeof usage, 0);
            if (status == 0)
                status = NCryptFinalizeKey(m_key, 0);
        }
    }
    if (status != 0) {
        FreeKey(&m_key);
        return false;
    }
    // An existing key is used only when it is confirmed non-exportable.
    DWORD policy = 0xFFFFFFFF;
    DWORD written = 0;
    if (NCryptGetProperty(m_key, NCRYPT_EXPORT_POLICY_PROPERTY, reinterpret_cast<PBYTE>(&policy), sizeof policy,
                          &written, 0)
            != 0
        || written != sizeof policy || policy != 0) {
        FreeKey(&m_key);
        return false;
    }
    return true;
}

bool RelayAuthKeyStore::ExportPublicKey(std::string *publicKeyBase64, std::string *thumbprint)
{
    if (!EnsureKey())
        return false;
    std::uint8_t blob[72];
    DWORD written = 0;
    if (NCryptExportKey(m_key, 0, BCRYPT_ECCPUBLIC_BLOB, nullptr, blob, sizeof blob, &written, 0) != 0
        || written != sizeof blob)
        return false;
    const auto word = [&](int offset) {
        return ULONG(blob[offset]) | ULONG(blob[offset + 1]) << 8 | ULONG(blob[offset + 2]) << 16
            | ULONG(blob[offset + 3]) << 24;
    };
    if (word(0) != kEccPublicP256Magic || word(4) != 32)
        return false;
    const std::vector<std::uint8_t> spki = EcdsaDer::spkiFromPoint(blob + 8, blob + 40);
    return RelayAuthKeyEncoding::Base64Encode(spki, publicKeyBase64) && RelayAuthKeyEncoding::Thumbprint(spki, thumbprint);
}

bool RelayAuthKeyStore::Sign(const std::string &transcriptBase64, std::string *signatureBase64)
{
    if (transcriptBase64.empty() || transcriptBase64.size() > kMaxTranscriptBase64)
        return false;
    std::vector<std::uint8_t> transcript;
    std::vector<std::uint8_t> digest;
    if (!RelayAuthKeyEncoding::Base64DecodeStrict(transcriptBase64, &transcript)
        || !RelayAuthKeyEncoding::Sha256(transcript, &digest))
        return false;
    if (!EnsureKey())
        return false;
    std::uint8_t raw[64];
    DWORD written = 0;
    if (NCryptSignHash(m_key, nullptr, digest.data(), DWORD(digest.size()), raw, sizeof raw, &written, kSilent) != 0
        || written != sizeof raw)
        return false;
    return RelayAuthKeyEncoding::Base64Encode(EcdsaDer::encodeSignature(raw, raw + 32), signatureBase64);
}
