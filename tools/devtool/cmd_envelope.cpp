#include "devtool_host.h"
#include "devtool_startup.h"

#include "core/oskel/oskel_envelope_decoder.h"
#include "core/oskel/oskel_store.h"
#include "core/relay/relay_client.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"

namespace {

// envelope-decode (stdin: an inbound envelope as JSON): decrypts it with
// this device's address and checks it as the mailbox does; prints {"ok",
// "encrypted", "message": the payload map or null}.
const Devtool::Registration envelopeDecode(
    "envelope-decode", "envelope-decode (stdin: an inbound envelope)", [](QStringList args) -> QCoro::Task<Json> {
        if (!args.isEmpty())
            Devtool::throwUsage(QStringLiteral("envelope-decode (stdin: an inbound envelope)"));
        const Json input = JsonCodec::decode(Devtool::readStdin());
        const OskelInboundEnvelope envelope = OskelInboundEnvelope::fromJson(input);

        Devtool::HostChannels host(&Devtool::context().binaryMessenger());
        co_await Devtool::initializeStores();
        AppContext &context = Devtool::context();
        const OskelAddress localAddress{context.identityStore().publicId(), co_await context.oskelStore().ensureLocalDeviceId()};
        const RelayDecodeResult result = co_await context.oskelEnvelopeDecoder().decrypt(envelope, localAddress);
        co_return Json{{"ok", result.ok()},
                       {"encrypted", result.encrypted},
                       {"message", result.message ? RelayClient::payloadMapForMessage(*result.message) : Json(nullptr)}};
    });

} // namespace
