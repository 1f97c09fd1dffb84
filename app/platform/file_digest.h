#pragma once

#include "platform/file_system.h"

#include <QByteArray>
#include <optional>
#include <utility>

namespace FileSystem {

// The SHA-256 of an open file from its start, read in pieces, and the
// number of bytes read; none as soon as more than `maximumBytes` were read
// (no limit when negative). Throws StateError as `ReadableFile::read` does.
std::optional<std::pair<QByteArray, qint64>> sha256OfFile(ReadableFile &file, qint64 maximumBytes = -1);

} // namespace FileSystem
