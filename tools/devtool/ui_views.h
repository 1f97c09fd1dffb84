#pragma once

#include "core/async/clock.h"
#include "core/async/completer.h"
#include "core/json/json_codec.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <map>
#include <optional>

class AppContext;
class ModalLayer;
class Navigator;
class QWidget;

// The views `oskel-devtool ui` can show and the script steps it runs. A
// screen's work registers its views (and any steps of its own) with static
// registrations in a tools/devtool/ui_*.cpp file:
//
//   const DevtoolUi::ViewRegistration sample({
//       .name = "SettingsSample",
//       .inputs = {"title", "maxWidth"},
//       .page = [](DevtoolUi::UiRun &run, const Json &input) -> QWidget * { ... },
//   });
//
// `page` builds the first page of a frame like the root's; `open` opens a
// sheet, dialog or flow over an empty page as its caller would and returns
// what it closes with; `root` builds the whole window (the root application).
// Views record the callbacks they were given with UiRun::recordCallback.
namespace DevtoolUi {

class UiRun;

struct ViewDescriptor
{
    QString name;
    // The members --input accepts: the view's parameters and the fakes it declares.
    QStringList inputs;
    std::function<QWidget *(UiRun &run, const Json &input)> page;
    std::function<QCoro::Task<QVariant>(UiRun &run, const Json &input)> open;
    std::function<QWidget *(UiRun &run)> root;
};

struct ViewRegistration
{
    explicit ViewRegistration(ViewDescriptor descriptor);
};

// A step gets its argument (the value of its one-member object); a failure
// fails the run.
using StepHandler = std::function<QCoro::Task<void>(UiRun &run, Json argument)>;

struct StepRegistration
{
    StepRegistration(const char *name, StepHandler handler);
};

const std::map<QString, ViewDescriptor> &views();
const std::map<QString, StepHandler> &steps();

// Reads a view's input member with a default.
QString inputText(const Json &input, const char *member, const QString &fallback);
qint64 inputInt(const Json &input, const char *member, qint64 fallback);

// The clock of a run: starts at a given time and moves only when told;
// every timer due on the way fires in order, also those set while moving.
class RunClock : public Clock
{
public:
    explicit RunClock(Timestamp start);
    ~RunClock() override;
    Timestamp now() const override { return m_now; }
    QCoro::Task<void> sleep(qint64 milliseconds) override;
    qint64 elapsedMillis() const override { return m_elapsed; }
    // Moves the clock, letting the event loop run after every timer fired.
    void advance(qint64 milliseconds, const std::function<void()> &settle);

private:
    Timestamp m_now;
    qint64 m_elapsed = 0;
    quint64 m_order = 0;
    std::map<std::pair<qint64, quint64>, Completer<void>> m_sleepers;
};

} // namespace DevtoolUi
