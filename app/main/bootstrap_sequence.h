#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AppContext;
class NotificationRecoveryService;
class PushRuntimeStore;
class TaskScope;

// One step of the start-up: what it runs, whether the start-up waits for it,
// and, for the one step whose failure must not stop the start-up, the debug
// line written instead.
struct BootstrapStep
{
    int number = 0;
    QString name;
    std::function<QCoro::Task<void>()> run;
    bool awaited = true;
    std::optional<QString> failureLogLine;
};

namespace BootstrapSequence {

inline constexpr qint64 kMinimumSplashMillis = 1700;
inline constexpr auto kSplashStatusText = "Opening the oskel...";
inline constexpr auto kPushStatusText = "Not used on this platform";

// The stores and services in the order the application brings them up:
// each may rely on the ones before it having loaded. Step 0 reads the
// preferences file that every later store reads its values from, so an
// unreadable file fails the start-up (and a retry reads it again). Step 1
// ends, once a pending wipe or restore is finished, with the check of the
// stores' local keys: a key that is present but malformed fails the start-up
// with LocalKeyLostError before any store reads its value. The steps
// work on `context`'s objects; a step that runs after the context is gone
// fails with CancelledError.
std::vector<BootstrapStep> standardSteps(AppContext &context);

// Runs the steps strictly one after another; the first failure ends the run
// (except a step with a failure log line) and the later steps do not run. A
// step that is not awaited is started in `background` (a scope of the run's
// own when none is given) and left running; a cancelled scope starts none.
QCoro::Task<void> bootstrapApp(std::vector<BootstrapStep> steps, std::shared_ptr<TaskScope> background = {});

// bootstrapApp() beside the minimum splash time: completes, or fails with the
// bootstrap's failure, no sooner than 1,700 ms after it began, and no later
// than the bootstrap itself when that takes longer. The minimum starts
// first; `beforeSteps` (the splash getting on screen) is awaited before the
// first step, and its time counts towards the minimum.
QCoro::Task<void> runBootstrapSequence(std::vector<BootstrapStep> steps,
                                       std::function<QCoro::Task<void>()> beforeSteps = {},
                                       std::shared_ptr<TaskScope> background = {});

// Records that push messaging is not used here.
QCoro::Task<void> prepareFirebaseMessagingDoorbell(PushRuntimeStore &pushRuntime);

// Catches up on notification wakes; the result is dropped.
QCoro::Task<void> reconcileNotificationWake(NotificationRecoveryService &recovery);

} // namespace BootstrapSequence
