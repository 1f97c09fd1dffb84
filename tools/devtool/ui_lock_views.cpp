/*
 * Registers two screens built from the run's own context, so they work on its stores. The home
 * screen takes no input. For the PIN screen, the input is first turned into a scripted
 * authentication, which is installed in the context and only then handed to the screen along with
 * the options. That replacement stays in the context after the builder returns.
 */
#include "ui_run.h"
#include "main/screen_factory.h"

#include "core/errors.h"
#include "main/app_context.h"
#include "platform/scripted_device_authentication.h"
#include "screens/home/home_screen.h"
#include "screens/lock/pin_entry_screen.h"

// The home screen and the PIN screen for `oskel-devtool ui`. The PIN screen
// runs with a scripted device authentication described by "deviceAuth"
// {supported, answer: "verified" | "declined" | "failed"}; its callbacks
// are recorded.
namespace {

using DevtoolUi::UiRun;

// Only an absent member gives `fallback`; an explicit null is not a boolean and throws.
bool inputBool(const Json &input, const char *member, bool fallback)
{
    if (!input.contains(member))
        return fallback;
    if (!input.at(member).is_boolean())
        throw FormatError(QStringLiteral("input member %1 is not a boolean.").arg(QString::fromLatin1(member)));
    return input.at(member).get<bool>();
}

std::shared_ptr<ScriptedDeviceAuthentication> scriptedAuthentication(const Json &input)
{
    auto authentication = std::make_shared<ScriptedDeviceAuthentication>();
    // Without "deviceAuth" the device counts as having no authentication, so these values are set
    // before the early return.
    authentication->supported = false;
    authentication->biometrics = false;
    if (!input.contains("deviceAuth"))
        return authentication;
    const Json &description = input.at("deviceAuth");
    if (!description.is_object())
        throw FormatError(QStringLiteral("input member deviceAuth is not an object."));
    // Once "deviceAuth" is given the default turns round: an empty object {} means supported, with
    // biometrics, answering "verified".
    authentication->supported = inputBool(description, "supported", true);
    authentication->biometrics = authentication->supported;
    const QString answer = DevtoolUi::inputText(description, "answer", QStringLiteral("verified"));
    const auto scripted = ScriptedDeviceAuthentication::answerFromText(answer);
    // An unknown word gives no answer and throws, so a misspelt one does not quietly fall back to
    // "verified".
    if (!scripted)
        throw FormatError(QStringLiteral("deviceAuth.answer must be verified, declined or failed."));
    authentication->answer = *scripted;
    return authentication;
}

const DevtoolUi::ViewRegistration homeScreen({
    .name = QStringLiteral("HomeScreen"),
    .inputs = {},
    .page = [](UiRun &run, const Json &) -> QWidget * { return new HomeScreen(ScreenFactory(run.context()).homeServices()); },
    .open = {},
    .root = {},
});

const DevtoolUi::ViewRegistration pinEntryScreen({
    .name = QStringLiteral("PinEntryScreen"),
    .inputs = {QStringLiteral("isSetup"), QStringLiteral("pinLength"), QStringLiteral("biometricEnabled"),
               QStringLiteral("forgotPin"), QStringLiteral("deviceAuth")},
    .page = [](UiRun &run, const Json &input) -> QWidget * {
        auto authentication = scriptedAuthentication(input);
        // Has to come before the screen is built, because the constructor call below takes the
        // authentication back out of the context.
        run.context().setDeviceAuthentication(authentication);
        PinEntryOptions options;
        options.isSetup = inputBool(input, "isSetup", false);
        options.pinLength = int(DevtoolUi::inputInt(input, "pinLength", 6));
        options.biometricEnabled = inputBool(input, "biometricEnabled", false);
        UiRun *runPtr = &run;
        // The callback is left empty unless asked for, whereas `onUnlocked` is set on every run.
        if (inputBool(input, "forgotPin", false))
            options.onForgotPin = [runPtr] { runPtr->recordCallback(QStringLiteral("onForgotPin")); };
        options.onUnlocked = [runPtr] { runPtr->recordCallback(QStringLiteral("onUnlocked")); };
        return new PinEntryScreen(run.context().securityStore(), run.context().deviceAuthentication(), std::move(options));
    },
    .open = {},
    .root = {},
});

} // namespace
