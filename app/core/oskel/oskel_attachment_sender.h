#pragma once

#include "core/async/task_scope.h"
#include "core/oskel/helper_restarts.h"
#include "core/oskel/oskel_outbound_transport_service.h"
#include "core/relay/relay_message.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <array>
#include <functional>
#include <optional>

class IdentityStore;
class MediaStorage;

// Sends an own attachment message: the attachment's stored object, already
// sealed under its own media key, goes out in numbered chunks of 49,152
// bytes, each its own relay message ("attachment_chunk") encrypted for every
// destination of one send plan, then one "attachment_manifest" with the
// media key, the object's SHA-256 digest and the chunk count. Each of them
// is tried up to three times; a chunk that fails ends the send, and a later
// attempt sends every chunk again from the first.
//
// Before anything is sent the message is checked against its object: the
// display name and MIME type, the object's length (the plaintext size plus
// the envelope's 33 bytes), the object opened under a key of its own, and
// the plaintext's detected type. Only the sealed object is sent; the key
// copy and the plaintext are zero-filled on every way out.
//
// Runs as one task of the outbound transfer limiter, which keeps attachment
// sends apart. One object of the application context; its task scope holds
// the sends under way and the waits between tries.
class OskelAttachmentSender
{
public:
    static constexpr qint64 kChunkBytes = 49152;
    static constexpr qint64 kMaxChunks = 342;
    static constexpr qsizetype kMaxChunkChars = 65536;
    static constexpr qint64 kMaxPlaintextBytes = 16777216;
    static constexpr qint64 kEnvelopeOverhead = 33;
    static constexpr qint64 kMediaKeyBytes = 32;
    // The waits before the first, second and third try.
    static constexpr std::array<qint64, 3> kTryWaitsMs{0, 450, 1100};

    // What a send needs of the outbound transport: the send plan and the
    // plan send (no destination required), and the name sends carry.
    struct Transport
    {
        // None when there is no destination; raises OskelApprovalNeeded
        // when only unapproved devices of other users are listed.
        std::function<QCoro::Task<std::optional<OskelSendPlan>>(ChatThreadPtr chat)> prepareSendPlan;
        std::function<QCoro::Task<OskelMessageTransportResult>(RelayMessage message, OskelSendPlan plan)> sendWithPlan;
        // This user's display name.
        std::function<QString()> senderName;

        static Transport of(OskelOutboundTransportService &service, IdentityStore &identity);
    };

    OskelAttachmentSender(MediaStorage &media, Transport transport, HelperRestarts restarts);
    OskelAttachmentSender(const OskelAttachmentSender &) = delete;
    OskelAttachmentSender &operator=(const OskelAttachmentSender &) = delete;

    // The transport's media with its attachment sends going through `sender`.
    static OskelOutboundTransportService::Media sendingThrough(OskelOutboundTransportService::Media media,
                                                               OskelAttachmentSender &sender);

    // Sends the message's attachment: `sent` once every chunk and the
    // manifest went out; `verificationRequired` or `unavailable` from the
    // send plan (before any chunk is read); `failed` for everything else.
    QCoro::Task<OskelMessageTransportResult> sendAttachmentMessage(ChatMessagePtr message, ChatThreadPtr chat);

    // The manifest of an attachment message; throws AttachmentLimitException
    // for a display name, MIME type or plaintext size it refuses.
    static RelayMessage buildAttachmentManifestMessage(const ChatMessage &message, const QString &keyB64,
                                                       const ChatThread &chat, qint64 chunkCount,
                                                       const QString &digest, const QString &senderName);
    RelayMessage buildAttachmentManifestMessage(const ChatMessage &message, const QString &keyB64,
                                                const ChatThread &chat, qint64 chunkCount,
                                                const QString &digest) const;

    // Up to three plan sends of `message`, with the waits of kTryWaitsMs on
    // the process clock; before the second and third, the helper is
    // restarted unless something restarted it since the failed try began (a
    // restart under way is joined). Whether one of them gave `sent`.
    QCoro::Task<bool> sendRelayMessageWithRetry(RelayMessage message, OskelSendPlan plan);

    // Shutdown: waits between tries end at once and the sends under way fail.
    void cancel() { m_scope.cancel(); }
    QCoro::Task<void> closed() { return m_scope.closed(); }

private:
    struct Secrets;

    QCoro::Task<OskelMessageTransportResult> send(ChatMessagePtr message, ChatThreadPtr chat, Secrets &secrets);

    MediaStorage &m_media;
    Transport m_transport;
    HelperRestarts m_restarts;
    TaskScope m_scope{QStringLiteral("OskelAttachments")};
};
