/*
 * Hashes an open file in 64 KiB pieces, so memory use does not grow with the file's size.
 */
#include "platform/file_digest.h"

#include <sodium.h>

namespace FileSystem {

std::optional<std::pair<QByteArray, qint64>> sha256OfFile(ReadableFile &file, qint64 maximumBytes)
{
    // Earlier reads may have moved the position, and the digest must cover the whole file.
    file.seek(0);
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    QByteArray buffer(65536, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const qint64 count = file.read(buffer.data(), buffer.size());
        if (count <= 0)
            break;
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char *>(buffer.constData()), quint64(count));
        total += count;
        // Checked after adding, so a file of exactly maximumBytes still gets its digest.
        if (maximumBytes >= 0 && total > maximumBytes)
            return std::nullopt;
    }
    QByteArray digest(crypto_hash_sha256_BYTES, Qt::Uninitialized);
    crypto_hash_sha256_final(&state, reinterpret_cast<unsigned char *>(digest.data()));
    return std::make_pair(digest, total);
}

} // namespace FileSystem
