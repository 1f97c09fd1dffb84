// The contacts screen for `oskel-devtool ui`.
#include "core/bytes.h"
#include "core/errors.h"
#include "main/screen_factory.h"
#include "screens/contacts/contacts_screen.h"
#include "ui_run.h"
#include "ui_views.h"

using DevtoolUi::UiRun;

namespace {

// The file a pick answers with: {"name", "path", "bytesB64" or null}, or
// null (a cancelled pick; also without the member).
std::optional<PickedFile> pickedFrom(const Json &input)
{
    const auto it = input.find("pickTone");
    if (it == input.end() || it->is_null())
        return std::nullopt;
    if (!it->is_object())
        throw FormatError(QStringLiteral("input member pickTone is not an object."));
    const auto text = [&it](const char *member) {
        const auto found = it->find(member);
        return found == it->end() || !found->is_string() ? QString() : JsonCodec::toQString(*found);
    };
    PickedFile picked{text("name"), text("path"), std::nullopt};
    const auto bytes = it->find("bytesB64");
    if (bytes != it->end() && bytes->is_string())
        picked.bytes = Bytes::fromBase64(JsonCodec::toQString(*bytes));
    return picked;
}

const DevtoolUi::ViewRegistration contactsScreen({
    .name = QStringLiteral("ContactsScreen"),
    .inputs = {QStringLiteral("pickTone")},
    .page = [](UiRun &run, const Json &input) -> QWidget * {
        ContactsScreenServices services = ScreenFactory(run.context()).contactsScreenServices();
        // The run never opens the platform's dialog: a pick answers with the
        // given file (records `pickFile`).
        UiRun *r = &run;
        const std::optional<PickedFile> picked = pickedFrom(input);
        services.pickFile = [r, picked](QWidget *, FilePickRequest) -> QCoro::Task<std::optional<PickedFile>> {
            r->recordCallback(QStringLiteral("pickFile"));
            co_return picked;
        };
        return new ContactsScreen(std::move(services));
    },
    .open = {},
    .root = {},
});

} // namespace
