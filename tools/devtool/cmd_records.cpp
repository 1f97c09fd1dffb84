#include "devtool.h"

#include "core/errors.h"
#include "models/chat_message.h"
#include "models/chat_thread.h"
#include "models/contact.h"

namespace {

constexpr const char *kUsage = "record-normalize chat-message|chat-thread|contact  (stdin: one JSON object)";

// record-normalize <kind>: the record read leniently from stdin, written
// canonically on stdout and nothing else. Chat secrets are left out, as in
// the persisted chat list.
const Devtool::Registration normalize(
    "record-normalize", kUsage, [](QStringList args) -> QCoro::Task<Json> {
        if (args.size() != 1)
            Devtool::throwUsage(QString::fromLatin1(kUsage));
        const QString kind = args.first();
        if (kind != QLatin1String("chat-message") && kind != QLatin1String("chat-thread")
            && kind != QLatin1String("contact"))
            Devtool::throwUsage(QString::fromLatin1(kUsage));
        const Json input = JsonCodec::decode(Devtool::readStdin());
        if (!input.is_object())
            throw FormatError(QStringLiteral("Expected one JSON object"));
        Json output;
        if (kind == QLatin1String("chat-message"))
            output = ChatMessage::fromJson(input).toJson();
        else if (kind == QLatin1String("chat-thread"))
            output = ChatThread::fromJson(input).toJson(false);
        else
            output = Contact::fromJson(input).toJson();
        Devtool::setRawOutput(JsonCodec::encode(output));
        co_return Json();
    });

} // namespace
