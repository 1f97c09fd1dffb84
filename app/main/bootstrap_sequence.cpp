/*
 * Turns the start-up into a list of deferred steps and runs it beside a minimum splash time.
 * standardSteps() binds each step to the context through a guarded pointer, so building the list
 * starts nothing. bootstrapApp() then walks it in order, and a failure leaves the loop unless the
 * step has a log line. runBootstrapSequence() wraps that walk and holds back its outcome, good or
 * bad, until the minimum has passed. List order is a dependency order, so moving a step can make
 * it read a store that has not loaded.
 */
#include "main/bootstrap_sequence.h"

#include "core/async/async.h"
#include "core/async/task_scope.h"
#include "core/log.h"
#include "core/chat/chat_deletion_coordinator.h"
#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/security/local_data_protection.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "state/attachment_assembler.h"
#include "state/backup_reminder_store.h"
#include "state/stand_ins/call_policy_store.h"
#include "state/stand_ins/chat_appearance_store.h"
#include "state/chat_category_store.h"
#include "state/chat_readability_store.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/stand_ins/contact_appearance_store.h"
#include "state/contact_photo_store.h"
#include "state/contacts_store.h"
#include "state/conversation_refresh_service.h"
#include "state/date_time_format_store.h"
#include "state/media_cipher.h"
#include "state/media_storage.h"
#include "state/media_policy_store.h"
#include "state/message_store.h"
#include "state/stand_ins/notification_health.h"
#include "state/stand_ins/notification_recovery_service.h"
#include "state/stand_ins/oskel_data_lifecycle.h"
#include "core/oskel/oskel_store.h"
#include "state/stand_ins/oskel_theme_store.h"
#include "state/stand_ins/push_runtime_store.h"
#include "state/stand_ins/push_store.h"
#include "state/read_receipts_store.h"
#include "state/security_store.h"
#include "state/stand_ins/sticker_store.h"
#include "state/stand_ins/text_scale_store.h"
#include "core/oskel/typing_indicator_service.h"
#include "state/typing_indicators_store.h"
#include "state/undo_send_store.h"
#include "state/voice_note_cache.h"
#include "state/voice_note_storage.h"
#include "state/voice_notes_store.h"

#include <QPointer>

namespace BootstrapSequence {

namespace {

// A pending wipe or an interrupted restore is finished first; then a local
// key of the stores that is present but malformed stops the start-up before
// any store fails over it, so the start-up can offer to start over.
QCoro::Task<void> recoverBeforeStores(AppContext &context)
{
    // The context can be destroyed while the recovery is awaited, which would leave the reference
    // parameter dangling; the QPointer turns null instead and is checked before the next use.
    const QPointer<AppContext> guard(&context);
    co_await context.oskelDataLifecycle().recoverBeforeStoreBootstrap();
    if (!guard)
        throw CancelledError();
    co_await guard->localDataProtection().requireUsableStoreKeys();
}

} // namespace

std::vector<BootstrapStep> standardSteps(AppContext &context)
{
    using Task = QCoro::Task<void>;
    const QPointer<AppContext> guard(&context);
    const auto step = [guard](int number, QString name, std::function<Task(AppContext &)> run) {
        BootstrapStep made;
        made.number = number;
        made.name = std::move(name);
        // The guard is tested when the step runs, not when the list is built. This wrapper is no
        // coroutine, so CancelledError leaves the call itself; awaiting callers see it just as
        // they would a failed task.
        made.run = [guard, run = std::move(run)]() -> Task {
            if (!guard)
                throw CancelledError();
            return run(*guard);
        };
        return made;
    };
    // Step 10 passes on the messages that step 9 loads, so it has to stay behind it. The lambdas
    // take the context as a parameter and capture nothing: a coroutine's captures live in the
    // lambda object, not in its frame, and could be gone after a wait.
    std::vector<BootstrapStep> steps = {
        step(0, QStringLiteral("preferences"), [](AppContext &c) { return c.preferences().reload(); }),
        step(1, QStringLiteral("data lifecycle recovery"), [](AppContext &c) { return recoverBeforeStores(c); }),
        step(2, QStringLiteral("chats"), [](AppContext &c) { return c.chatStore().init(); }),
        step(3, QStringLiteral("chat categories"), [](AppContext &c) { return c.chatCategoryStore().init(); }),
        step(4, QStringLiteral("unread counts"), [](AppContext &c) { return c.chatUnreadStore().init(); }),
        step(5, QStringLiteral("local identity"), [](AppContext &c) { return c.identityStore().init(false); }),
        step(6, QStringLiteral("device registration"), [](AppContext &c) { return c.oskelStore().init(); }),
        step(7, QStringLiteral("contacts"), [](AppContext &c) { return c.contactsStore().init(); }),
        step(8, QStringLiteral("contact photos"), [](AppContext &c) { return c.contactPhotoStore().init(); }),
        step(9, QStringLiteral("messages"), [](AppContext &c) { return c.messageStore().init(); }),
        step(10, QStringLiteral("orphaned voice files"), [](AppContext &c) { return c.voiceNoteStorage().migrateOrphanedVoiceFiles(c.messageStore().messages()); }),
        step(11, QStringLiteral("chat appearance"), [](AppContext &c) { return c.chatAppearanceStore().init(); }),
        step(12, QStringLiteral("contact appearance"), [](AppContext &c) { return c.contactAppearanceStore().init(); }),
        step(13, QStringLiteral("push settings"), [](AppContext &c) { return c.pushStore().init(); }),
        step(14, QStringLiteral("interrupted chat deletions"), [](AppContext &c) { return c.chatDeletionCoordinator().recoverPendingAndOrphanedDeletions(); }),
        step(15, QStringLiteral("notification health"), [](AppContext &c) { return c.notificationHealth().init(); }),
        step(16, QStringLiteral("voice-note settings"), [](AppContext &c) { return c.voiceNotesStore().init(); }),
        step(17, QStringLiteral("stickers"), [](AppContext &c) { return c.stickerStore().init(); }),
        step(18, QStringLiteral("app lock"), [](AppContext &c) { return c.securityStore().init(true); }),
        step(19, QStringLiteral("read receipts"), [](AppContext &c) { return c.readReceiptsStore().init(); }),
        step(20, QStringLiteral("typing switch"), [](AppContext &c) { return c.typingIndicatorsStore().init(); }),
        step(21, QStringLiteral("typing service"), [](AppContext &c) -> Task {
             // There is nothing to await here; the co_return makes the lambda a coroutine, so it
             // yields the task the list expects.
             c.typingIndicatorService().init();
             co_return;
         }),
        step(22, QStringLiteral("media keys"), [](AppContext &c) { return c.mediaCipher().init(); }),
        step(23, QStringLiteral("partial transfer cleanup"), [](AppContext &c) -> Task {
             // Decrypted previews a crash left behind go before any screen
             // can make one; the partial transfers are cleaned up either way.
             const QPointer<AppContext> context(&c);
             // C++ does not allow co_await inside a catch handler, so the failure is stored and
             // the cleanup is awaited after it. If the sweep alone fails, its exception is
             // rethrown at the end; if the cleanup fails as well, that later exception is the one
             // that leaves the step.
             std::exception_ptr sweepFailure;
             try {
                 co_await c.mediaStorage().removeLeftoverPreviews();
             } catch (...) {
                 sweepFailure = std::current_exception();
             }
             if (!context)
                 throw CancelledError();
             co_await context->attachmentAssembler().cleanupExpired();
             if (sweepFailure)
                 std::rethrow_exception(sweepFailure);
         }),
        step(24, QStringLiteral("media policy"), [](AppContext &c) { return c.mediaPolicyStore().init(); }),
        step(25, QStringLiteral("call policy"), [](AppContext &c) { return c.callPolicyStore().init(); }),
        step(26, QStringLiteral("theme"), [](AppContext &c) { return c.oskelThemeStore().init(); }),
        step(27, QStringLiteral("date and time format"), [](AppContext &c) { return c.dateTimeFormatStore().init(); }),
        step(28, QStringLiteral("text scale"), [](AppContext &c) { return c.textScaleStore().init(); }),
        step(29, QStringLiteral("readability"), [](AppContext &c) { return c.chatReadabilityStore().init(); }),
        step(30, QStringLiteral("undo send"), [](AppContext &c) { return c.undoSendStore().init(); }),
        step(31, QStringLiteral("backup reminder"), [](AppContext &c) { return c.backupReminderStore().init(); }),
        step(32, QStringLiteral("conversation refreshes resumed"), [](AppContext &c) -> Task {
             c.conversationRefreshService().resumeRefreshes();
             co_return;
         }),
        step(33, QStringLiteral("voice cache expiry"), [](AppContext &c) { return c.voiceNoteCache().expireAbandonedFiles(); }),
    };
    // steps[n] is step n.
    steps[23].failureLogLine = QStringLiteral("[Attachment] Partial-transfer cleanup was deferred.");
    // These indices are positions in the list, not the number field. Inserting a step at position
    // 10 would put the media keys at 23, and their failure would then be logged and passed over
    // instead of stopping the start-up.
    steps[33].awaited = false;
    return steps;
}

QCoro::Task<void> bootstrapApp(std::vector<BootstrapStep> steps, std::shared_ptr<TaskScope> background)
{
    // A scope made here cannot be reached from outside, so a caller that wants to cancel or await
    // the background steps has to pass its own.
    if (!background)
        background = std::make_shared<TaskScope>(QStringLiteral("Startup"));
    for (const BootstrapStep &step : steps) {
        if (!step.awaited) {
            // Reports its own problems; the start-up does not wait for it.
            background->start(step.run, QStringLiteral("background_step"));
            continue;
        }
        if (!step.failureLogLine) {
            // An exception here leaves the loop and reaches the caller, so no later step starts.
            co_await step.run();
            continue;
        }
        try {
            co_await step.run();
        } catch (...) {
            // CancelledError is swallowed here too. If the context goes during step 23, the line
            // is logged, but step 24 finds the guard empty and throws again, so the run still
            // ends.
            OskelLog::debugLine(OskelLog::Area::Main, *step.failureLogLine);
        }
    }
}

QCoro::Task<void> runBootstrapSequence(std::vector<BootstrapStep> steps, std::function<QCoro::Task<void>()> beforeSteps,
                                       std::shared_ptr<TaskScope> background)
{
    // Started before anything else, so the bootstrap's own time (however much
    // of it holds the event loop) runs beside the minimum, not after it.
    auto minimum = Async::share(Async::delay(kMinimumSplashMillis));
    // Kept until the minimum has been awaited, which a catch handler could not do. A failure in
    // beforeSteps is held in the same way, and then no step runs.
    std::exception_ptr failure;
    try {
        if (beforeSteps)
            co_await beforeSteps();
        co_await bootstrapApp(std::move(steps), std::move(background));
    } catch (...) {
        failure = std::current_exception();
    }
    // A bootstrap that fails after 200 ms waits here another 1,500 ms before its failure is
    // rethrown; one that took 2,500 ms finds the minimum already over and goes straight on.
    co_await minimum;
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> prepareFirebaseMessagingDoorbell(PushRuntimeStore &pushRuntime)
{
    // The setter receives a status text, not a flag. The text must stay within Latin-1, or this
    // conversion would garble it.
    pushRuntime.setFirebaseReady(QString::fromLatin1(kPushStatusText));
    co_return;
}

QCoro::Task<void> reconcileNotificationWake(NotificationRecoveryService &recovery)
{
    // A failure passes on to the caller. The service is held by reference, so it has to outlive
    // this wait.
    co_await recovery.reconcile();
}

} // namespace BootstrapSequence
