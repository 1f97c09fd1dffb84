// The contact link screen for `oskel-devtool ui`.
#include "main/app_context.h"
#include "main/screen_factory.h"
#include "screens/contacts/contact_link_screen.h"
#include "ui_run.h"
#include "ui_views.h"

using DevtoolUi::UiRun;

namespace {

const DevtoolUi::ViewRegistration contactLink({
    .name = QStringLiteral("ContactLinkScreen"),
    .inputs = {QStringLiteral("link")},
    .page = [](UiRun &run, const Json &input) -> QWidget * {
        // A link that is absent, null or not text becomes nullopt without an error, and the screen
        // is then made without a link. Text is passed on unchecked, so a malformed link can be
        // shown to the screen too.
        const auto it = input.find("link");
        std::optional<QString> link;
        if (it != input.end() && it->is_string())
            link = QString::fromStdString(it->get<std::string>());
        return ScreenFactory(run.context()).contactLinkScreen(link);
    },
    .open = {},
    .root = {},
});

} // namespace
