#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <optional>


// The one form a profile or contact photo is kept and sent in: a 256 x 256
// JPEG of at most 64 KiB without metadata.
namespace ProfilePhotoCodec {
// Normalises any supported image; fails with StateError when it cannot.
// Pure and slow: callers run it off the event loop.
QByteArray normalize(const QByteArray &bytes);
}

// Stores the image at `path` as the user's own photo in the application's
// photo directory; its path, or nothing on any problem (never fails).
QCoro::Task<std::optional<QString>> copyProfilePhotoToAppStorage(QString path);
