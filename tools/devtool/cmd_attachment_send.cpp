#include "devtool.h"
#include "devtool_host.h"
#include "devtool_startup.h"

#include "core/attachments/attachment_limits.h"
#include "core/bytes.h"
#include "core/oskel/oskel_attachment_sender.h"
#include "core/oskel/oskel_outbound_transport_service.h"
#include "main/app_context.h"
#include "state/media_cipher.h"
#include "state/media_storage.h"
#include "state/message_store.h"

#include <QFileInfo>
#include <QUuid>

namespace {

// attachment-send CHAT_ID FILE MIME: after the start-up's store
// initialisation, stores FILE as a new attachment (under a key of its own),
// adds the own attachment message that names it and sends it once through
// the outbound transport, outside any queue; prints {"messageId",
// "attachmentId", "result": the result's name, "chunks": the number of
// chunks its object makes}.
const Devtool::Registration attachmentSend(
    "attachment-send", "attachment-send CHAT_ID FILE MIME", [](QStringList args) -> QCoro::Task<Json> {
        if (args.size() != 3)
            Devtool::throwUsage(QStringLiteral("attachment-send CHAT_ID FILE MIME"));
        const QString chatId = args.at(0);
        const QString file = args.at(1);
        const QString mime = args.at(2);
        Devtool::HostChannels host(&Devtool::context().binaryMessenger());
        co_await Devtool::initializeStores();
        AppContext &context = Devtool::context();

        const QString attachmentId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        SecretBuffer bytes(AttachmentLimits::readFileBoundedSync(file, AttachmentLimits::kMaxPlaintextBytes));
        const qint64 size = bytes.size();
        QString path;
        {
            SecretBuffer key(MediaCipher::generateAttachmentKey());
            path = co_await context.mediaStorage().storeEncryptedBytes(bytes.bytes(), attachmentId, key.bytes());
        }
        bytes.clear();

        const QString name = QFileInfo(file).fileName();
        MessageDraft draft;
        draft.type = QStringLiteral("attachment");
        draft.id = attachmentId;
        draft.attachmentId = attachmentId;
        draft.attachmentName = name;
        draft.attachmentMime = mime;
        draft.attachmentSize = size;
        draft.attachmentPath = path;
        draft.attachmentInline = false;
        const ChatMessagePtr added = co_await context.messageStore().addMessage(
            chatId, context.identityStore().identity().userId, QStringLiteral("Attachment: ") + name, draft);
        if (!added)
            throw ArgumentError(QStringLiteral("The message was refused."));
        const OskelMessageTransportResult result =
            co_await context.oskelOutboundTransportService().sendChatMessage(added);

        Json out = Json::object();
        out["messageId"] = JsonCodec::str(added->id());
        out["attachmentId"] = JsonCodec::str(attachmentId);
        out["result"] = JsonCodec::str(oskelMessageTransportResultName(result));
        out["chunks"] = (size + OskelAttachmentSender::kEnvelopeOverhead + OskelAttachmentSender::kChunkBytes - 1)
            / OskelAttachmentSender::kChunkBytes;
        co_return out;
    });

} // namespace
