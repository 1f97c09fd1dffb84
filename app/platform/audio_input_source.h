#pragma once

#include <QByteArray>

// The platform's microphone as a media pipeline source: the description of
// the source element that reads the default input device. One
// implementation per OS.
namespace AudioInputSource {

QByteArray elementDescription();

} // namespace AudioInputSource
