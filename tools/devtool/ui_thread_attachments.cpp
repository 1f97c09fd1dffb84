// Script steps for sending attachments from the conversation in
// `oskel-devtool ui`.
#include "core/errors.h"
#include "platform/file_picker.h"
#include "ui_views.h"

namespace {

// ["path", ...]: the next system file dialog answers with these files
// instead of opening; an empty list answers as a cancelled pick.
const DevtoolUi::StepRegistration pickFiles("pickFiles", [](DevtoolUi::UiRun &, Json argument) -> QCoro::Task<void> {
    if (!argument.is_array())
        throw ArgumentError(QStringLiteral("\"pickFiles\" takes a list of paths"));
    QStringList paths;
    for (const Json &path : argument) {
        if (!path.is_string())
            throw ArgumentError(QStringLiteral("\"pickFiles\" takes a list of paths"));
        paths.append(JsonCodec::toQString(path));
    }
    queueSystemFileDialogAnswer(paths);
    co_return;
});

} // namespace
