#include "devtool.h"
#include "devtool_host.h"
#include "devtool_startup.h"

#include "core/oskel/oskel_outbound_transport_service.h"
#include "main/app_context.h"
#include "state/message_store.h"

namespace {

// transport-send CHAT_ID TEXT: after the start-up's store initialisation,
// adds the own text message and sends it once through the outbound
// transport, outside any queue; prints {"messageId", "result": the result's
// name}.
const Devtool::Registration transportSend(
    "transport-send", "transport-send CHAT_ID TEXT", [](QStringList args) -> QCoro::Task<Json> {
        if (args.size() != 2)
            Devtool::throwUsage(QStringLiteral("transport-send CHAT_ID TEXT"));
        Devtool::HostChannels host(&Devtool::context().binaryMessenger());
        const ChatMessagePtr added = co_await Devtool::addOwnTextMessage(args.at(0), args.at(1));
        AppContext &context = Devtool::context();
        const OskelMessageTransportResult result =
            co_await context.oskelOutboundTransportService().sendChatMessage(added);
        Json out = Json::object();
        out["messageId"] = JsonCodec::str(added->id());
        out["result"] = JsonCodec::str(oskelMessageTransportResultName(result));
        co_return out;
    });

} // namespace
