#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

class AttachmentTransferCoordinator;
class VoiceNoteStorage;

// A received voice note kept as a file.
struct IncomingVoiceNote
{
    QString filePath;
    QString mimeType;
};

// Decodes a voice note received from the relay and stores it under its
// envelope id (which is also its message's id), on the inbound attachment
// limiter. Any refusal or failure on the way answers none, so the message
// is kept as its fixed text; the decoded bytes are zero-filled on every
// path.
class IncomingVoiceNoteIngest
{
public:
    IncomingVoiceNoteIngest(VoiceNoteStorage &storage, AttachmentTransferCoordinator &transfers);
    IncomingVoiceNoteIngest(const IncomingVoiceNoteIngest &) = delete;
    IncomingVoiceNoteIngest &operator=(const IncomingVoiceNoteIngest &) = delete;

    QCoro::Task<std::optional<IncomingVoiceNote>> ingest(QString voiceMime, QString voiceB64, QString envelopeId);

private:
    VoiceNoteStorage &m_storage;
    AttachmentTransferCoordinator &m_transfers;
};
