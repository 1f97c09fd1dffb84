// The own profile screen for `oskel-devtool ui`.
#include "core/errors.h"
#include "core/oskel/contact_link.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "main/screen_factory.h"
#include "screens/profile/profile_screen.h"
#include "ui_run.h"
#include "ui_views.h"

using DevtoolUi::UiRun;

namespace {

// Finds a category by comparing the label of each value from 0 up to `unknown`. This relies on the
// values being consecutive with `unknown` last; one added after it would not be found.
std::optional<ContactInviteFailureCategory> categoryLabelled(const QString &label)
{
    for (int i = 0; i <= int(ContactInviteFailureCategory::unknown); ++i) {
        const auto category = ContactInviteFailureCategory(i);
        if (ContactInviteFailureCategoryLabel::logLabel(category) == label)
            return category;
    }
    return std::nullopt;
}

// The seal the relay answers with: {"url", "expiresAt"}.
std::optional<ContactInvite> sealFrom(const Json &input)
{
    const auto it = input.find("seal");
    // No seal is a valid input and leaves the choice to the caller; a seal that is present but
    // malformed throws.
    if (it == input.end() || it->is_null())
        return std::nullopt;
    if (!it->is_object())
        throw FormatError(QStringLiteral("input member seal is not an object."));
    const QString url = DevtoolUi::inputText(*it, "url", QString());
    // The token is taken from the link itself, so the input cannot give a token and a link that
    // disagree.
    const std::optional<QString> token = shortContactInviteTokenFromLink(url);
    if (!token)
        throw ArgumentError(QStringLiteral("\"seal.url\" must be a short contact seal link"));
    const std::optional<Timestamp> expiry = Timestamp::tryParse(DevtoolUi::inputText(*it, "expiresAt", QString()));
    if (!expiry)
        throw ArgumentError(QStringLiteral("\"seal.expiresAt\" must be an ISO-8601 date-time"));
    return ContactInvite{*token, url, expiry->toLocal()};
}

const DevtoolUi::ViewRegistration profileScreen({
    .name = QStringLiteral("ProfileScreen"),
    .inputs = {QStringLiteral("pickPhoto"), QStringLiteral("seal"), QStringLiteral("sealFailure")},
    .page = [](UiRun &run, const Json &input) -> QWidget * {
        ProfileScreenServices services = ScreenFactory(run.context()).profileScreenServices();
        UiRun *r = &run;
        // The run never opens the platform's dialog: a pick answers with the
        // given path, or as cancelled (records `pickFile`).
        const QString picked = DevtoolUi::inputText(input, "pickPhoto", QString());
        // The pick happens after this builder has returned, so the path is captured by value and
        // the run by pointer.
        services.pickFile = [r, picked](QWidget *, FilePickRequest) -> QCoro::Task<std::optional<PickedFile>> {
            r->recordCallback(QStringLiteral("pickFile"));
            if (picked.isEmpty())
                co_return std::nullopt;
            // The name is the part after the last slash: "/tmp/photos/me.png" gives "me.png", and
            // a path without a slash is its own name.
            co_return PickedFile{picked.section(u'/', -1), picked, std::nullopt};
        };
        // With "seal" or "sealFailure" the relay side answers as given and
        // the link is shown as it came (records `createInvite`); without
        // them the seal comes from the relay.
        const std::optional<ContactInvite> seal = sealFrom(input);
        const QString failureLabel = DevtoolUi::inputText(input, "sealFailure", QString());
        const std::optional<ContactInviteFailureCategory> failure = categoryLabelled(failureLabel);
        // An empty label means no failure was asked for. Any other label has to match a category,
        // so a misspelt one does not silently send the seal to the relay.
        if (!failureLabel.isEmpty() && !failure)
            throw ArgumentError(QStringLiteral("\"sealFailure\" must name a seal failure category"));
        // Either input is enough to replace the whole group of seal operations below, so faked and
        // real ones are not mixed among them.
        if (seal || failure) {
            IdentityStore *identity = &run.context().identityStore();
            // The user id is read from the store at each call, so a changed identity is picked up.
            // The device id is fixed at 1.
            services.seal.localAddress = [identity] { return OskelAddress{identity->identityNotifier().value().userId, 1}; };
            services.seal.readyLocal = [identity]() -> QCoro::Task<std::optional<OskelAddress>> {
                co_return OskelAddress{identity->identityNotifier().value().userId, 1};
            };
            services.seal.bindOwnLink = [](QString link, OskelAddress) -> QCoro::Task<QString> { co_return link; };
            // Only the display name is recorded. With just "sealFailure" given, `seal` is empty
            // and the screen gets no invite, for which `lastCreateFailure` then holds the reason.
            services.seal.createInvite = [r, seal](QString, QString displayName, std::optional<qint64>)
                -> QCoro::Task<std::optional<ContactInvite>> {
                r->recordCallback(QStringLiteral("createInvite"), Json::array({displayName.toStdString()}));
                co_return seal;
            };
            services.seal.lastCreateFailure = [seal, failure]() -> std::optional<ContactInviteFailureCategory> {
                // The seal wins when both inputs are given: the invite succeeds and no failure is
                // reported.
                return seal ? std::nullopt : failure;
            };
        }
        return new ProfileScreen(std::move(services));
    },
    .open = {},
    .root = {},
});

} // namespace
