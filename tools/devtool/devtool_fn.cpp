#include "devtool.h"
#include "devtool_fn_registry.h"

#include "core/errors.h"

namespace {

constexpr const char *kUsage = "fn <function>  (stdin: one JSON object of arguments; prints {\"result\": ...})";

// fn <name>: one registered library function over the arguments on stdin.
const Devtool::Registration fn("fn", kUsage, [](QStringList args) -> QCoro::Task<Json> {
    if (args.size() != 1)
        Devtool::throwUsage(QString::fromLatin1(kUsage));
    const DevtoolFn::Function *function = DevtoolFn::find(args.first());
    if (!function)
        throw ArgumentError(QStringLiteral("Unknown function; known: ") + DevtoolFn::names().join(QStringLiteral(", ")));
    const Json input = JsonCodec::decode(Devtool::readStdin());
    if (!input.is_object())
        throw ArgumentError(QStringLiteral("Expected one JSON object of arguments"));
    co_return Json{{"result", (*function)(input)}};
});

} // namespace
