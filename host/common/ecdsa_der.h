#pragma once

// Encodings of the device key shared by every OS layer of the host program.
// Plain C++ only: the Windows layer is built without Qt.

#include <array>
#include <cstdint>
#include <vector>

namespace EcdsaDer {

// The DER prefix of a P-256 SubjectPublicKeyInfo with an uncompressed point;
// X and Y (32 bytes each, big-endian) follow it, 91 bytes in all.
inline constexpr std::array<std::uint8_t, 27> kSpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
    0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
inline constexpr std::size_t kSpkiLength = 91;

// Appends one minimal DER INTEGER for a 32-byte big-endian unsigned value:
// leading zero bytes dropped (keeping at least the last), a 0x00 in front
// when the first kept byte has its high bit set.
inline void encodeDerInteger(const std::uint8_t *value32, std::vector<std::uint8_t> &out)
{
    std::size_t start = 0;
    while (start < 31 && value32[start] == 0)
        ++start;
    const bool pad = (value32[start] & 0x80) != 0;
    out.push_back(0x02);
    out.push_back(std::uint8_t(32 - start + (pad ? 1 : 0)));
    if (pad)
        out.push_back(0x00);
    out.insert(out.end(), value32 + start, value32 + 32);
}

// The Ecdsa-Sig-Value SEQUENCE of r and s (each 32 bytes, big-endian).
inline std::vector<std::uint8_t> encodeSignature(const std::uint8_t *r32, const std::uint8_t *s32)
{
    std::vector<std::uint8_t> integers;
    encodeDerInteger(r32, integers);
    encodeDerInteger(s32, integers);
    std::vector<std::uint8_t> out;
    out.push_back(0x30);
    out.push_back(std::uint8_t(integers.size()));
    out.insert(out.end(), integers.begin(), integers.end());
    return out;
}

inline std::vector<std::uint8_t> spkiFromPoint(const std::uint8_t *x32, const std::uint8_t *y32)
{
    std::vector<std::uint8_t> out(kSpkiPrefix.begin(), kSpkiPrefix.end());
    out.insert(out.end(), x32, x32 + 32);
    out.insert(out.end(), y32, y32 + 32);
    return out;
}

} // namespace EcdsaDer
