// The join chat screen for `oskel-devtool ui`, and the step `scan` [texts]:
// one capture holding codes with those texts, handed to the camera scanner
// on screen (the topmost visible one).
#include "core/errors.h"
#include "main/screen_factory.h"
#include "core/oskel/oskel_relay_client.h"
#include "main/app_context.h"
#include "screens/join_chat/join_chat_screen.h"
#include "ui_run.h"
#include "ui_views.h"
#include "widgets/camera_qr_scanner.h"

using DevtoolUi::UiRun;

namespace {

// Without `relay` the relay client joins; with it a fake answers at once:
// {answer: "ok" (the group, titled `title`), "fresh" (a fresh invitation is
// required) or "fail" (no group)}. Each join is recorded as `joinGroup`.
JoinChatScreen::GroupJoin fakeJoin(UiRun &run, const Json &relay)
{
    if (!relay.is_object())
        throw FormatError(QStringLiteral("input member relay is not an object."));
    const QString answer = DevtoolUi::inputText(relay, "answer", QStringLiteral("ok"));
    if (answer != QLatin1String("ok") && answer != QLatin1String("fresh") && answer != QLatin1String("fail"))
        throw FormatError(QStringLiteral("relay answer is not ok, fresh or fail."));
    const QString title = DevtoolUi::inputText(relay, "title", QString());
    UiRun *r = &run;
    return [r, answer, title](QString groupId, std::optional<QString> token, std::optional<QString> inviteTitle,
                              QString userId) -> QCoro::Task<std::optional<OskelGroupResponse>> {
        const auto orNull = [](const std::optional<QString> &value) { return value ? JsonCodec::str(*value) : Json(); };
        r->recordCallback(QStringLiteral("joinGroup"),
                          Json::array({JsonCodec::str(groupId), orNull(token), orNull(inviteTitle), JsonCodec::str(userId)}));
        if (answer == QLatin1String("fresh"))
            throw OskelFreshGroupInviteRequired();
        if (answer == QLatin1String("fail"))
            co_return std::nullopt;
        OskelGroupResponse group;
        group.ok = true;
        group.groupId = groupId;
        group.title = title;
        group.memberUserIds = {userId};
        co_return group;
    };
}

const DevtoolUi::ViewRegistration joinChatScreen({
    .name = QStringLiteral("JoinChatScreen"),
    .inputs = {QStringLiteral("initialInvite"), QStringLiteral("relay")},
    .page = [](UiRun &run, const Json &input) -> QWidget * {
        std::optional<QString> invite;
        if (input.contains("initialInvite") && !input.at("initialInvite").is_null())
            invite = DevtoolUi::inputText(input, "initialInvite", QString());
        JoinChatScreen::GroupJoin join;
        if (input.contains("relay"))
            join = fakeJoin(run, input.at("relay"));
        return new JoinChatScreen(ScreenFactory(run.context()).joinChatServices(), invite, std::move(join));
    },
    .open = {},
    .root = {},
});

const DevtoolUi::StepRegistration scan("scan", [](UiRun &run, Json argument) -> QCoro::Task<void> {
    if (!argument.is_array())
        throw ArgumentError(QStringLiteral("\"scan\" takes a list of texts"));
    QrCapture capture;
    for (const Json &text : argument) {
        if (!text.is_string())
            throw ArgumentError(QStringLiteral("\"scan\" takes a list of texts"));
        capture.texts.append(JsonCodec::toQString(text));
    }
    CameraQrScanner *scanner = nullptr;
    for (CameraQrScanner *candidate : run.window()->findChildren<CameraQrScanner *>()) {
        if (candidate->isVisible())
            scanner = candidate;
    }
    if (!scanner)
        throw StateError(QStringLiteral("No camera scanner is on screen."));
    scanner->handCapture(capture);
    co_return;
});

} // namespace
