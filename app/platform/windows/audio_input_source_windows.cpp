#include "platform/audio_input_source.h"

namespace AudioInputSource {

// The default capture endpoint through WASAPI, in shared mode at low
// latency so the level meter follows speech closely.
QByteArray elementDescription()
{
    return QByteArrayLiteral("wasapi2src low-latency=true");
}

} // namespace AudioInputSource
