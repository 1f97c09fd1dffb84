#pragma once

#include <windows.h>
#include <ncrypt.h>

#include <cstdint>
#include <string>
#include <vector>

// The device's P-256 key in the user's software key storage: created on
// first use as a non-exportable signing key and kept across runs; its
// private half never leaves the key storage.
class RelayAuthKeyStore
{
public:
    static constexpr const wchar_t *kKeyName = L"the_oskel_relay_auth_p256_v1";
    static constexpr std::size_t kMaxTranscriptBytes = 8192;
    static constexpr std::size_t kMaxTranscriptBase64 = 10924;

    RelayAuthKeyStore() = default;
    ~RelayAuthKeyStore();
    RelayAuthKeyStore(const RelayAuthKeyStore &) = delete;
    RelayAuthKeyStore &operator=(const RelayAuthKeyStore &) = delete;

    bool EnsureKey();
    bool ExportPublicKey(std::string *publicKeyBase64, std::string *thumbprint);
    bool Sign(const std::string &transcriptBase64, std::string *signatureBase64);

private:
    NCRYPT_PROV_HANDLE m_provider = 0;
    NCRYPT_KEY_HANDLE m_key = 0;
};

namespace RelayAuthKeyEncoding {

// Standard base64 with padding and no line breaks.
bool Base64Encode(const std::vector<std::uint8_t> &bytes, std::string *text);
// Strict standard base64; false for anything else.
bool Base64DecodeStrict(const std::string &text, std::vector<std::uint8_t> *bytes);
bool Sha256(const std::vector<std::uint8_t> &bytes, std::vector<std::uint8_t> *digest);
// Base64url without padding of the 32-byte digest.
bool Thumbprint(const std::vector<std::uint8_t> &spki, std::string *thumbprint);

} // namespace RelayAuthKeyEncoding
