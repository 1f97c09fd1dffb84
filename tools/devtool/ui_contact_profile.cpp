// The contact profile screen for `oskel-devtool ui`.
#include "main/screen_factory.h"
#include "screens/contacts/contact_profile_screen.h"
#include "ui_run.h"
#include "ui_views.h"

using DevtoolUi::UiRun;

namespace {

// Its devices come from the relay directory and its safety numbers from the
// profile's engine, as in the app. The run never opens the platform's file
// dialog: a photo pick is recorded (`pickFile`) and answers nothing.
const DevtoolUi::ViewRegistration contactProfile({
    .name = QStringLiteral("ContactProfileScreen"),
    .inputs = {QStringLiteral("contactId")},
    .page = [](UiRun &run, const Json &input) -> QWidget * {
        ContactProfileServices services = ScreenFactory(run.context()).contactProfileServices();
        UiRun *r = &run;
        services.pickFile = [r](QWidget *, FilePickRequest) -> QCoro::Task<std::optional<PickedFile>> {
            r->recordCallback(QStringLiteral("pickFile"));
            co_return std::nullopt;
        };
        return new ContactProfileScreen(std::move(services), DevtoolUi::inputText(input, "contactId", QString()));
    },
    .open = {},
    .root = {},
});

} // namespace
