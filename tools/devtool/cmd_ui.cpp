/*
 * Shows one registered view offscreen, drives it with a scripted list of steps and returns what
 * happened as JSON. Arguments, script step names and input member names are checked first, so a
 * mistake in them ends the command before the stores are initialised. After that the host
 * channels, the stores, the run's clock and the run itself are set up in that order, and the steps
 * act on the run one after another. The run gathers dumps, callbacks and a result along the way,
 * which are read once the last step has settled.
 */
#include "devtool.h"
#include "devtool_host.h"
#include "devtool_startup.h"
#include "ui_run.h"

#include "core/errors.h"
#include "core/timestamp.h"

#include <QApplication>
#include <QFile>

namespace {

const QString kUsage = QStringLiteral(
    "ui VIEW [--size WxH] [--now ISO] [--input JSON] [--script FILE] [--png FILE] [--reduced-motion] | ui --list");

// Moves the caller's index onto the value, so the argument loop does not meet it again: with
// --size at index 1, the value is read at 2 and the loop goes on at 3. A value that itself begins
// with two dashes is taken as it is.
QString takeValue(QStringList &args, qsizetype &i)
{
    if (i + 1 >= args.size())
        Devtool::throwUsage(kUsage);
    return args.at(++i);
}

QSize parseSize(const QString &text)
{
    // Only a lower-case x separates the sides. "1280x820" gives 1280 and 820; "1280" and "1x2x3"
    // do not split into two parts, so both flags stay false and the size is refused. Each side may
    // be 1 to 10000.
    const QStringList parts = text.split(u'x');
    bool okW = false;
    bool okH = false;
    const int w = parts.size() == 2 ? parts.at(0).toInt(&okW) : 0;
    const int h = parts.size() == 2 ? parts.at(1).toInt(&okH) : 0;
    if (!okW || !okH || w <= 0 || h <= 0 || w > 10000 || h > 10000)
        throw ArgumentError(QStringLiteral("--size takes WxH in logical pixels."));
    return QSize(w, h);
}

Json readScript(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw StateError(QStringLiteral("The script file cannot be read."));
    const Json script = JsonCodec::decode(file.readAll());
    if (!script.is_array())
        throw FormatError(QStringLiteral("A script is a JSON list of one-member objects."));
    // The whole script is checked before any step runs, so an unknown name in the last step fails
    // without the earlier ones having taken effect. Only the names are checked here; a step's
    // value is first looked at when the step runs.
    for (const Json &step : script) {
        // This test must come before the key is read: only an object's iterator has a key, and an
        // empty object has no first member.
        if (!step.is_object() || step.size() != 1)
            throw FormatError(QStringLiteral("A script is a JSON list of one-member objects."));
        const QString name = QString::fromStdString(step.begin().key());
        if (!DevtoolUi::steps().count(name))
            throw ArgumentError(QStringLiteral("Unknown script step \"%1\".").arg(name));
    }
    return script;
}

// ui VIEW ...: shows a registered view offscreen after the start-up store
// initialisation, runs the script and prints the dumps, the final tree, the
// view's result and the callbacks it made.
const Devtool::Registration ui("ui", kUsage.toLatin1().constData(), [](QStringList args) -> QCoro::Task<Json> {
    // Matches only when --list is the sole argument, and answers without initialising the stores.
    // Next to other arguments it falls through to the option loop and ends in the usage error.
    if (args == QStringList{QStringLiteral("--list")}) {
        Json names = Json::array();
        for (const auto &[name, descriptor] : DevtoolUi::views())
            names.push_back(JsonCodec::str(name));
        Json out = Json::object();
        out["views"] = std::move(names);
        co_return out;
    }
    std::optional<QString> view;
    QSize size(1280, 820);
    std::optional<Timestamp> now;
    Json input = Json::object();
    Json script = Json::array();
    std::optional<QString> png;
    bool reducedMotion = false;
    // Options may stand before or after the view name, and a repeated one replaces the earlier
    // value: with "--png a --png b" only b is written. A second bare word or an unknown option
    // ends in the usage error.
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString arg = args.at(i);
        if (arg == QStringLiteral("--size"))
            size = parseSize(takeValue(args, i));
        else if (arg == QStringLiteral("--now"))
            now = Timestamp::parse(takeValue(args, i));
        else if (arg == QStringLiteral("--input"))
            input = JsonCodec::decode(takeValue(args, i));
        else if (arg == QStringLiteral("--script"))
            script = readScript(takeValue(args, i));
        else if (arg == QStringLiteral("--png"))
            png = takeValue(args, i);
        else if (arg == QStringLiteral("--reduced-motion"))
            reducedMotion = true;
        else if (!view && !arg.startsWith(QStringLiteral("--")))
            view = arg;
        else
            Devtool::throwUsage(kUsage);
    }
    if (!view)
        Devtool::throwUsage(kUsage);
    const auto found = DevtoolUi::views().find(*view);
    if (found == DevtoolUi::views().end())
        throw ArgumentError(QStringLiteral("Unknown view \"%1\".").arg(*view));
    const DevtoolUi::ViewDescriptor &descriptor = found->second;
    if (!input.is_object())
        throw FormatError(QStringLiteral("--input is a JSON object."));
    // Members the view does not declare are refused by name, so a misspelt one is reported instead
    // of being passed on. The values are not checked here.
    for (auto it = input.begin(); it != input.end(); ++it) {
        if (!descriptor.inputs.contains(QString::fromStdString(it.key())))
            throw ArgumentError(QStringLiteral("Unknown input member \"%1\".").arg(QString::fromStdString(it.key())));
    }
    // Animations run unless reduced motion is asked for (the offscreen
    // platform's own default is off).
    QApplication::setEffectEnabled(Qt::UI_General, !reducedMotion);

    // The host's channels as the program has them, so that views which
    // reach the relay sign with this profile's device key; the run records
    // the shell channel's calls itself (it takes that channel over below).
    Devtool::HostChannels host(&Devtool::context().binaryMessenger());
    co_await Devtool::initializeStores();
    // From here the view's timers and animations run on the run's clock.
    DevtoolUi::RunClock clock(now.value_or(Clock().now()));
    DevtoolUi::UiRun run(Devtool::context(), clock, size);
    run.show(descriptor, input);
    // Without --script the list is empty and the view is only shown. The lookup by name cannot
    // miss, since readScript has already refused unknown names.
    for (const Json &step : script) {
        const QString name = QString::fromStdString(step.begin().key());
        co_await DevtoolUi::steps().at(name)(run, step.begin().value());
        // Settling after every step, the last included, means that the next step and the final
        // tree start from a settled view.
        run.settle();
    }
    Json out = Json::object();
    out["dumps"] = run.dumps;
    out["final"] = run.tree();
    // Null when the run holds no result at the end of the script.
    out["result"] = run.result ? DevtoolUi::variantToJson(*run.result) : Json(nullptr);
    out["callbacks"] = run.callbacks;
    // No step runs after the final tree is read, so the picture is taken at the same point of the
    // script.
    if (png)
        run.writePng(*png);
    co_return out;
});

} // namespace
