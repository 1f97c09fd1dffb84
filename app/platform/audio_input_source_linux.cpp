#include "platform/audio_input_source.h"

namespace AudioInputSource {

// The sound server's default source.
QByteArray elementDescription()
{
    return QByteArrayLiteral("pulsesrc");
}

} // namespace AudioInputSource
