/*
 * Registers two commands that observe or drive the typing indicators of one chat for a bounded
 * time. Both check their arguments with the same parser, set up the host channels and open the
 * chat through a shared helper that returns the typing service. Events then reach a listener or a
 * signal handler while the command waits in awaited delays, so the handler is attached before the
 * wait begins. Each command ends by awaiting suspendAndDrain on the service and returns the
 * collected events as JSON.
 */
#include "devtool.h"
#include "devtool_host.h"
#include "devtool_startup.h"

#include "core/async/async.h"
#include "core/errors.h"
#include "core/oskel/typing_indicator_service.h"
#include "state/chat_store.h"

#include <QObject>
#include <algorithm>

// Typing indicators over the profile: watch a chat, or type in it.
namespace {

QString availabilityName(TypingAvailability availability)
{
    switch (availability) {
    case TypingAvailability::checking:
        return QStringLiteral("checking");
    case TypingAvailability::available:
        return QStringLiteral("available");
    case TypingAvailability::unavailable:
        return QStringLiteral("unavailable");
    }
    // Reached only by a value outside the enumerators; without a default case the compiler can
    // warn when a new one is added.
    return QString();
}

struct TypingRun
{
    QString chatId;
    qint64 seconds = 0;
};

TypingRun parse(const QStringList &args, const QString &usage)
{
    bool ok = false;
    // The count is tested before the second argument is read, so a short list leaves ok false
    // instead of indexing past the end. For the seconds, 1 and 3600 pass, while 0, 3601 and "abc"
    // end in the usage error.
    const qint64 seconds = args.size() == 2 ? args.at(1).toLongLong(&ok) : 0;
    if (args.size() != 2 || !ok || seconds < 1 || seconds > 3600 || args.at(0).trimmed().isEmpty())
        Devtool::throwUsage(usage);
    return TypingRun{args.at(0).trimmed(), seconds};
}

qint64 elapsed()
{
    return Clock::instance().elapsedMillis();
}

// The start-up's stores, the application in the foreground and the chat
// open; the stored setting and lock decide the rest.
QCoro::Task<TypingIndicatorService *> openChat(QString chatId)
{
    co_await Devtool::initializeStores();
    AppContext &context = Devtool::context();
    // The lookup needs the stores initialised above. An unknown id stops here, before the service
    // is given an active chat.
    if (!context.chatStore().getChat(NormalizedId(chatId)))
        throw ArgumentError(QStringLiteral("No chat with this id."));
    context.appLifecycle().report(AppLifecycleState::Resumed);
    TypingIndicatorService &service = context.typingIndicatorService();
    service.didChangeAppLifecycleState(AppLifecycleState::Resumed);
    service.setActiveChat(chatId);
    co_return &service;
}

// typing-watch CHAT_ID SECONDS: {"availability", "changes": [{"atMs", "typing"}]}.
const Devtool::Registration watch(
    "typing-watch", "typing-watch CHAT_ID SECONDS", [](QStringList args) -> QCoro::Task<Json> {
        const TypingRun run = parse(args, QStringLiteral("typing-watch CHAT_ID SECONDS"));
        Devtool::HostChannels host(&Devtool::context().binaryMessenger());
        // Taken before the chat is opened, so atMs includes the start-up: a change 300 ms after a
        // start-up of 700 ms is recorded as 1000.
        const qint64 start = elapsed();
        TypingIndicatorService *service = co_await openChat(run.chatId);
        Json changes = Json::array();
        // Starts empty, so a first notification with nobody typing in this chat adds no entry.
        QSet<QString> last;
        QObject listening;
        const QString chatId = run.chatId;
        // The handler writes to locals of this coroutine by reference; they stay alive in its
        // frame across the delay below.
        service->state().typingByChat().addListener(&listening, [&, chatId] {
            const QSet<QString> now = service->state().typingByChat().value().value(chatId);
            if (now == last)
                return;
            last = now;
            QStringList users(now.begin(), now.end());
            // QSet has no fixed iteration order; sorting keeps the printed lists comparable
            // between runs.
            std::sort(users.begin(), users.end());
            Json typing = Json::array();
            for (const QString &user : users)
                typing.push_back(JsonCodec::str(user));
            changes.push_back(Json{{"atMs", elapsed() - start}, {"typing", typing}});
        });
        co_await Async::delay(run.seconds * 1000);
        // Read before the service is suspended, so the output gives the state at the end of the
        // watch.
        const TypingAvailability availability = service->availability().value();
        co_await service->suspendAndDrain();
        co_return Json{{"availability", JsonCodec::str(availabilityName(availability))}, {"changes", changes}};
    });

// typing-send CHAT_ID SECONDS: once the service is ready (waited for at most
// 10 s), a keystroke a second for SECONDS, then 5 s and any send still
// running; {"dispatches": [{"atMs", "active", "sent"}]}.
const Devtool::Registration send(
    "typing-send", "typing-send CHAT_ID SECONDS", [](QStringList args) -> QCoro::Task<Json> {
        const TypingRun run = parse(args, QStringLiteral("typing-send CHAT_ID SECONDS"));
        Devtool::HostChannels host(&Devtool::context().binaryMessenger());
        TypingIndicatorService *service = co_await openChat(run.chatId);
        for (int waited = 0; waited < 100 && !service->isReady(); ++waited)
            co_await Async::delay(100);
        Json dispatches = Json::array();
        // A provisional base for dispatches reported before the first keystroke. The handler holds
        // it by reference, so the new value set below applies to later entries.
        qint64 firstKey = elapsed();
        QObject listening;
        QObject::connect(service, &TypingIndicatorService::dispatched, &listening,
                         [&dispatches, &firstKey](qint64 startedAtMs, bool active, bool sent) {
                             dispatches.push_back(Json{{"atMs", startedAtMs - firstKey}, {"active", active}, {"sent", sent}});
                         });
        // If the wait ran out, no keystroke is made and the command goes straight to draining and
        // printing what it has.
        if (service->isReady()) {
            firstKey = elapsed();
            // For 3 seconds the keystrokes fall at about 0, 1 and 2 s, and the loop ends at about
            // 3 s.
            for (qint64 key = 0; key < run.seconds; ++key) {
                service->updateLocalTyping(run.chatId, true);
                co_await Async::delay(1000);
            }
            co_await Async::delay(5000);
            // This wait has no limit of its own; it keeps the handler attached until the running
            // send has finished.
            while (service->isDispatching())
                co_await Async::delay(50);
        }
        co_await service->suspendAndDrain();
        co_return Json{{"dispatches", dispatches}};
    });

} // namespace
