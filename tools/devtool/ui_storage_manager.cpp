// The storage manager for `oskel-devtool ui`.
#include "main/screen_factory.h"
#include "screens/storage/storage_manager_screen.h"
#include "ui_run.h"
#include "ui_views.h"

using DevtoolUi::UiRun;

namespace {

// It scans the run's own storage root, as the app does; until the Data &
// Storage screen opens it, this and the screen factory are its ways in.
const DevtoolUi::ViewRegistration storageManager({
    .name = QStringLiteral("StorageManagerScreen"),
    .inputs = {},
    .page = [](UiRun &run, const Json &) -> QWidget * {
        return new StorageManagerScreen(ScreenFactory(run.context()).storageManagerServices());
    },
    .open = {},
    .root = {},
});

} // namespace
