/*
 * Builds four small widget pages for the devtool's UI run and registers each under a view name
 * with the input members it accepts. A page function turns the run's JSON input into widget
 * parameters and returns a new page; a refused value throws before any widget is allocated. The QR
 * code and the contact seal share one preset lookup, so both take the same names. The two tiles
 * get their stores, and the typing tile its service, from the run's AppContext instead of making
 * their own.
 */
#include "widgets/kit/oskel_avatar.h"
#include "ui_run.h"
#include "ui_views.h"

#include "core/errors.h"
#include "main/app_context.h"
#include "core/oskel/typing_indicator_service.h"
#include "widgets/oskel_contact_seal.h"
#include "widgets/oskel_qr_code.h"
#include "widgets/setting_switch_tiles.h"
#include "widgets/settings_sections.h"

#include <QCoro/QCoroSignal>
#include <QPainter>
#include <memory>

// The QR code, the contact seal and the readability and typing-indicator tiles.
namespace {

using DevtoolUi::UiRun;

// A name that presetNamed does not know ends the page with an error, so a misspelt preset is never
// drawn as the default one.
OskelContactSealPreset presetOf(const Json &input)
{
    const QString name = DevtoolUi::inputText(input, "preset", QStringLiteral("obsidian"));
    const auto preset = OskelContactSeal::presetNamed(name);
    if (!preset)
        throw ArgumentError(QStringLiteral("\"preset\" must be obsidian, neon, rose or signal"));
    return *preset;
}


QWidget *qrCodePage(UiRun &, const Json &input)
{
    const OskelContactSeal::Palette &palette = OskelContactSeal::paletteOf(presetOf(input));
    OskelQrCode::Params params;
    params.data = DevtoolUi::inputText(input, "data", QStringLiteral("https://oskel.example/c/sample"));
    params.size = int(DevtoolUi::inputInt(input, "size", 258));
    params.moduleColor = palette.qrModule;
    params.frameColor = palette.qrFrame;
    params.coreColor = palette.qrCore;
    params.accentColor = palette.qrAccent;
    // The page has no layout; it owns the code as its child and the code stays where move puts it.
    auto *page = new QWidget;
    auto *code = new OskelQrCode(params, page);
    code->setObjectName(QStringLiteral("oskel-qr-code"));
    code->move(0, 0);
    return page;
}

QWidget *contactSealPage(UiRun &run, const Json &input)
{
    OskelContactSeal::Params params;
    params.payload = DevtoolUi::inputText(input, "payload", QStringLiteral("https://oskel.example/c/sample"));
    params.displayName = DevtoolUi::inputText(input, "displayName", QStringLiteral("Oskel Contact"));
    params.subtitle = DevtoolUi::inputText(input, "subtitle", QString());
    // Read before the avatar is allocated: presetOf can throw, and an avatar without a parent
    // would then have no owner to delete it.
    params.preset = presetOf(input);
    // The avatar the profile screen gives the seal: radius 19, a white 16 px
    // weight-900 letter.
    const QString name = params.displayName.trimmed().isEmpty() ? QStringLiteral("Oskel Contact") : params.displayName;
    // Only the letter uses the fallback name. A display name of three spaces takes its letter from
    // "Oskel Contact", while params.displayName still hands the spaces to the seal.
    params.avatar = new OskelAvatar(OskelAvatar::initialOf(name, QStringLiteral("O")), std::nullopt, 19, 0, OskelAvatar::TextStyle{Qt::white, 16, 900});
    // Holds the run by reference, so the run must outlive the page.
    params.onPresetChanged = [&run](OskelContactSealPreset preset) {
        run.recordCallback(QStringLiteral("onPresetChanged"), Json::array({OskelContactSeal::valueName(preset).toStdString()}));
    };
    return new SettingsPageBody({new OskelContactSeal(params)}, 560);
}

QWidget *readabilityTilePage(UiRun &run, const Json &)
{
    return new SettingsPageBody({new SettingsCard({new ChatReadabilityTile(run.context().chatReadabilityStore())})});
}

// With neither member the service keeps the probe it has. With either one a scripted probe
// replaces it, and this happens before the tile is constructed, so a probe the tile starts at once
// is already the scripted one.
QWidget *typingTilePage(UiRun &run, const Json &input)
{
    TypingIndicatorService &service = run.context().typingIndicatorService();
    const bool hasAvailability = input.contains("availability") && !input.at("availability").is_null();
    const bool hasProbe = input.contains("probe") && !input.at("probe").is_null();
    if (hasAvailability || hasProbe) {
        // With {"probe": true} alone the first answer is false and the later ones are true, which
        // shows a tile turning available on a second check.
        const QString first = DevtoolUi::inputText(input, "availability", QStringLiteral("unavailable"));
        if (first != QLatin1String("checking") && first != QLatin1String("available") && first != QLatin1String("unavailable"))
            throw ArgumentError(QStringLiteral("\"availability\" must be checking, available or unavailable"));
        if (hasProbe && !input.at("probe").is_boolean())
            throw ArgumentError(QStringLiteral("\"probe\" must be a boolean"));
        // Without a probe member the later answers follow the first: true for available, false for
        // unavailable and also for checking.
        const bool forced = hasProbe ? input.at("probe").get<bool>() : first == QLatin1String("available");
        // Shared, so that copies of the lambda count together and its const call operator can
        // still raise the count.
        auto calls = std::make_shared<int>(0);
        auto never = std::make_shared<QObject>();
        // The first probe answers `availability` ("checking": never); every
        // later one answers `probe`.
        service.setProbeForTests([calls, never, first, forced]() -> QCoro::Task<bool> {
            // The count goes up before the wait, so a second probe gets its answer even while the
            // first one hangs.
            if ((*calls)++ == 0) {
                if (first == QLatin1String("checking"))
                    co_await qCoro(never.get(), &QObject::objectNameChanged);
                co_return first == QLatin1String("available");
            }
            co_return forced;
        });
    }
    return new SettingsPageBody(
        {new SettingsCard({new TypingIndicatorPrivacyTile(run.context().typingIndicatorsStore(), service)})});
}

// The list must name each member the page function reads: the present step refuses an input member
// that is missing from it.
const DevtoolUi::ViewRegistration qrCode(DevtoolUi::ViewDescriptor{
    QStringLiteral("OskelQrCode"), {QStringLiteral("data"), QStringLiteral("size"), QStringLiteral("preset")}, qrCodePage, {}, {}});
const DevtoolUi::ViewRegistration contactSeal(DevtoolUi::ViewDescriptor{
    QStringLiteral("OskelContactSeal"),
    {QStringLiteral("payload"), QStringLiteral("displayName"), QStringLiteral("subtitle"), QStringLiteral("preset")},
    contactSealPage,
    {},
    {}});
const DevtoolUi::ViewRegistration readabilityTile(DevtoolUi::ViewDescriptor{QStringLiteral("ChatReadabilityTile"), {}, readabilityTilePage, {}, {}});
const DevtoolUi::ViewRegistration typingTile(DevtoolUi::ViewDescriptor{
    QStringLiteral("TypingIndicatorPrivacyTile"), {QStringLiteral("availability"), QStringLiteral("probe")}, typingTilePage, {}, {}});

} // namespace
