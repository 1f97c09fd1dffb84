/*
 * Three devtool commands: one computes an authenticator code from a secret and a time, the other
 * two write to and query the replay protection store. Each is a namespace-level constant whose
 * coroutine checks its arguments, does its work and returns one JSON object. The replay commands
 * open the storage before they touch the store, while the code command needs no storage at all.
 */
#include "devtool.h"
#include "devtool_storage.h"

#include "core/errors.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/security/app_lock_credentials.h"
#include "core/security/replay_protection_store.h"
#include "main/app_context.h"

namespace {

// The count must match exactly. An empty text still counts as an argument, so an identifier that
// is not given has to be passed as "".
void requireArgs(const QStringList &args, qsizetype count, const char *usage)
{
    if (args.size() != count)
        Devtool::throwUsage(QString::fromLatin1(usage));
}

qint64 parseSeconds(const QString &text)
{
    bool ok = false;
    const qint64 seconds = text.toLongLong(&ok);
    // ok is also false for empty text and for a number beyond 64 bits. Negative values must stop
    // here, because -30 / 30 = -1 would turn into a huge counter in the cast to quint64.
    if (!ok || seconds < 0)
        throw ArgumentError(QStringLiteral("UNIX_SECONDS must be a non-negative integer."));
    return seconds;
}

Json seenResult(bool seen)
{
    Json out = Json::object();
    out["seen"] = seen;
    return out;
}

// totp SECRET UNIX_SECONDS: the six-digit authenticator code of that time.
const Devtool::Registration totp(
    "totp", "totp SECRET UNIX_SECONDS", [](QStringList args) -> QCoro::Task<Json> {
        requireArgs(args, 2, "totp SECRET UNIX_SECONDS");
        const qint64 seconds = parseSeconds(args.at(1));
        // The counter is the number of whole 30-second steps: 59 gives 1, 60 gives 2.
        const QString code = AppLockCredentials::generateTotpCode(args.at(0).trimmed(), quint64(seconds / 30));
        if (code.isEmpty())
            throw ArgumentError(QStringLiteral("SECRET holds no base32 characters."));
        Json out = Json::object();
        out["code"] = JsonCodec::str(code);
        co_return out;
    });

// replay-remember SCOPE ENVELOPE_ID SENDER_ID MESSAGE_ID: remembers the
// envelope (and the message when both identifiers are given) and answers
// whether it is now seen.
const Devtool::Registration replayRemember(
    "replay-remember", "replay-remember SCOPE ENVELOPE_ID SENDER_ID MESSAGE_ID", [](QStringList args) -> QCoro::Task<Json> {
        requireArgs(args, 4, "replay-remember SCOPE ENVELOPE_ID SENDER_ID MESSAGE_ID");
        co_await Devtool::openStorage();
        ReplayProtectionStore &replay = Devtool::context().replayProtectionStore();
        const NormalizedId scope(args.at(0)), envelope(args.at(1)), sender(args.at(2)), message(args.at(3));
        // The command line names the sender before the message, but the store takes the message
        // first.
        co_await replay.remember(scope, envelope, message, sender);
        co_return seenResult(co_await replay.hasSeen(scope, envelope, message, sender));
    });

// replay-has-seen SCOPE ENVELOPE_ID SENDER_ID MESSAGE_ID.
const Devtool::Registration replayHasSeen(
    "replay-has-seen", "replay-has-seen SCOPE ENVELOPE_ID SENDER_ID MESSAGE_ID", [](QStringList args) -> QCoro::Task<Json> {
        requireArgs(args, 4, "replay-has-seen SCOPE ENVELOPE_ID SENDER_ID MESSAGE_ID");
        co_await Devtool::openStorage();
        const NormalizedId scope(args.at(0)), envelope(args.at(1)), sender(args.at(2)), message(args.at(3));
        co_return seenResult(co_await Devtool::context().replayProtectionStore().hasSeen(scope, envelope, message, sender));
    });

} // namespace
