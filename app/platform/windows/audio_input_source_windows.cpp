#include "platform/audio_input_source.h"

namespace AudioInputSource {

// The default capture endpoint through WASAPI (shared mode).
QByteArray elementDescription()
{
    return QByteArrayLiteral("wasapi2src");
}

} // namespace AudioInputSource
