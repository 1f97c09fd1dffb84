#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

// The one form a profile or contact photo is kept and sent in: a 256 x 256
// JPEG of at most 64 KiB without metadata.
namespace ProfilePhotoCodec {

inline constexpr int kSide = 256;
inline constexpr int kQuality = 80;
// The largest image file taken in, and the largest photo kept or sent.
inline constexpr qint64 kMaxInputBytes = 16 * 1024 * 1024;
inline constexpr qint64 kMaxPhotoBytes = 64 * 1024;
// The most pixels an image may have, read from its header before decoding.
inline constexpr qint64 kMaxPixels = 25'000'000;

// Normalises any supported image (recognised by content; EXIF orientation
// applied; scaled so that the shorter side is 256 px, nearest pixel, and the
// centred square cut out; encoded as JPEG at quality 80 without EXIF, ICC
// or text). FormatError "Profile photo is too large." for an empty or
// oversized input or a JPEG above 64 KiB, "Unsupported profile photo." for
// an unrecognised image or bad or too large dimensions, "Invalid profile
// photo." when it does not decode. Pure and slow: callers run it off the
// event loop (normalizeOffLoop).
QByteArray normalize(const QByteArray &bytes);

// normalize() on the thread pool; the bytes are handed over, the JPEG comes
// back.
QCoro::Task<QByteArray> normalizeOffLoop(QByteArray bytes);

} // namespace ProfilePhotoCodec

// Stores the image at `path` as the user's own photo, "avatar-<SHA-256 of
// the JPEG>.jpg" in "profile" under `documentsDirectory` (the application's
// documents directory, ContactPhotoStore::documentsDirectory()). Gives the
// stored file's path, or nothing on any problem (never fails). A photo
// stored before is found by its name and not written again; earlier photos
// stay on disk.
QCoro::Task<std::optional<QString>> copyProfilePhotoToAppStorage(QString path, QString documentsDirectory);
