#include "core/relay/relay_message.h"

#include "models/voice_waveform.h"

void RelayMessage::setVoiceWaveform(const std::optional<QList<double>> &levels)
{
    m_voiceWaveform = levels ? VoiceWaveform::parse(*levels) : std::nullopt;
}

bool RelayMessage::isProfileControl() const
{
    return type == QLatin1String("profile_photo") || type == QLatin1String("profile_photo_request");
}
