#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

// A received voice note kept as a file.
struct IncomingVoiceNote
{
    QString filePath;
    QString mimeType;
};

// Placeholder until received voice notes are stored: every one is refused,
// so the message is kept as its fixed text.
class IncomingVoiceNoteIngest
{
public:
    QCoro::Task<std::optional<IncomingVoiceNote>> ingest(QString voiceMime, QString voiceB64, QString envelopeId)
    {
        Q_UNUSED(voiceMime);
        Q_UNUSED(voiceB64);
        Q_UNUSED(envelopeId);
        co_return std::nullopt;
    }
};
