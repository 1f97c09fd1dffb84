/*
 * Registers a command that decodes the JSON text on standard input, encodes it again and hands
 * that to setRawOutput(), returning a null Json beside it.
 */
#include "devtool.h"

namespace {

// json-reencode: stdin JSON text -> the codec's encoding, nothing else.
const Devtool::Registration reencode("json-reencode", "json-reencode  (stdin: one JSON text)",
                                     [](QStringList) -> QCoro::Task<Json> {
                                         const Json value = JsonCodec::decode(Devtool::readStdin());
                                         Devtool::setRawOutput(JsonCodec::encode(value));
                                         co_return Json();
                                     });

} // namespace
