// libsecret's GLib headers use `signals` as a member name: include them
// before anything from Qt defines it as a keyword.
#undef signals
#include <libsecret/secret.h>

#include "platform/secret_service_client.h"

#include "core/async/async.h"
#include "core/bytes.h"
#include "core/log.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace {

const QString kTag = QStringLiteral("SecretService");

// A session bus is reachable without starting one: GLib must never
// autolaunch a bus (or an X11 helper) just to find out.
bool sessionBusConfigured()
{
    // An address set in the environment counts without being tried; a dead bus shows up later as
    // the call's error.
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    // Otherwise the socket in the user's runtime folder is looked for: with
    // XDG_RUNTIME_DIR=/run/user/1000 that is /run/user/1000/bus.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFile::exists(QDir(runtime).filePath(QStringLiteral("bus")));
}

// The schema and attribute table of one item, released with the object.
struct LibsecretItem
{
    explicit LibsecretItem(const SecretServiceItem &item)
    {
        // Maps each attribute name to its type. The types are integers packed into pointers, so
        // the table frees its keys but not its values.
        GHashTable *types = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
        attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
        for (const auto &[name, value] : item.attributes) {
            // The tables keep copies: toUtf8() makes a temporary that is gone at the end of the
            // statement. A name listed twice keeps its last value.
            g_hash_table_insert(types, g_strdup(name.toUtf8().constData()), GINT_TO_POINTER(SECRET_SCHEMA_ATTRIBUTE_STRING));
            g_hash_table_insert(attributes, g_strdup(name.toUtf8().constData()), g_strdup(value.toUtf8().constData()));
        }
        // SECRET_SCHEMA_NONE makes the schema's name part of the match, so items of another schema
        // with equal attributes are not found. The schema copies the type table's entries, so the
        // table can go right after.
        schema = secret_schema_newv(item.schema.toUtf8().constData(), SECRET_SCHEMA_NONE, types);
        g_hash_table_unref(types);
    }
    ~LibsecretItem()
    {
        secret_schema_unref(schema);
        g_hash_table_unref(attributes);
    }
    LibsecretItem(const LibsecretItem &) = delete;
    LibsecretItem &operator=(const LibsecretItem &) = delete;

    SecretSchema *schema = nullptr;
    GHashTable *attributes = nullptr;
};

// A GCancellable that the call's cancellation cancels from any thread; the
// hook holds its own reference, so a late cancel never reaches a freed one.
struct LibsecretCancellable
{
    explicit LibsecretCancellable(SecretServiceCancellation &cancellation) : owner(cancellation)
    {
        std::shared_ptr<GCancellable> shared(g_cancellable_new(), [](GCancellable *object) { g_object_unref(object); });
        held = shared;
        // Cancels the new object at once when the call was cancelled already, so the libsecret
        // call that follows ends early.
        owner.setHook([shared] { g_cancellable_cancel(shared.get()); });
    }
    // Detaches the finished call. A cancel() that has already copied the hook may still run it, on
    // the reference that copy holds.
    ~LibsecretCancellable() { owner.setHook({}); }
    LibsecretCancellable(const LibsecretCancellable &) = delete;
    LibsecretCancellable &operator=(const LibsecretCancellable &) = delete;

    GCancellable *get() const { return held.get(); }

    SecretServiceCancellation &owner;
    std::shared_ptr<GCancellable> held;
};

// Takes ownership of `error` and frees it once its message is copied. A missing error or a
// cancellation is decided first: G_DBUS_ERROR_SERVICE_UNKNOWN gives unavailable, but refused when
// the call was cancelled, which run() then reports as timedOut.
SecretServiceAnswer failure(GError *error, bool cancelled)
{
    SecretServiceAnswer answer;
    answer.reason = error ? QString::fromUtf8(error->message) : QStringLiteral("no reason given");
    // A dismissed prompt ends a call without an error.
    if (!error || cancelled || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        answer.status = SecretServiceStatus::refused;
    else if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        answer.status = SecretServiceStatus::refused;
    else if (error && error->domain == G_DBUS_ERROR
             && (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER
                 || error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || error->code == G_DBUS_ERROR_FILE_NOT_FOUND))
        answer.status = SecretServiceStatus::unavailable;
    else if (error && error->domain == G_IO_ERROR
             && (error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_CONNECTION_REFUSED))
        answer.status = SecretServiceStatus::unavailable;
    else
        answer.status = SecretServiceStatus::failed;
    if (error)
        g_error_free(error);
    return answer;
}

SecretServiceAnswer noBus()
{
    return SecretServiceAnswer{SecretServiceStatus::unavailable, std::nullopt, false, QStringLiteral("no session bus")};
}

class LibsecretCalls : public SecretServiceCalls
{
public:
    SecretServiceAnswer lookup(const SecretServiceItem &item, SecretServiceCancellation &cancellation) override
    {
        if (!sessionBusConfigured())
            return noBus();
        const LibsecretItem native(item);
        const LibsecretCancellable cancellable(cancellation);
        GError *error = nullptr;
        gchar *password = secret_password_lookupv_sync(native.schema, native.attributes, cancellable.get(), &error);
        // No error and no password is still an answered call: it says only that no secret came
        // back, and SecretServiceClient::lookup() then finds out whether the item is missing or
        // locked.
        if (error) {
            if (password)
                secret_password_free(password);
            return failure(error, cancellation.isCancelled());
        }
        SecretServiceAnswer answer{SecretServiceStatus::answered, std::nullopt, password != nullptr, QString()};
        if (password) {
            answer.secret = QByteArray(password);
            secret_password_free(password);
        }
        return answer;
    }

    SecretServiceAnswer search(const SecretServiceItem &item, SecretServiceCancellation &cancellation) override
    {
        if (!sessionBusConfigured())
            return noBus();
        const LibsecretItem native(item);
        const LibsecretCancellable cancellable(cancellation);
        GError *error = nullptr;
        GList *found = secret_password_searchv_sync(native.schema, native.attributes, SECRET_SEARCH_NONE,
                                                    cancellable.get(), &error);
        if (error) {
            g_list_free_full(found, g_object_unref);
            return failure(error, cancellation.isCancelled());
        }
        const bool any = found != nullptr;
        g_list_free_full(found, g_object_unref);
        return SecretServiceAnswer{SecretServiceStatus::answered, std::nullopt, any, QString()};
    }

    SecretServiceAnswer store(const SecretServiceItem &item, const QString &label, const QByteArray &secret,
                              SecretServiceCancellation &cancellation) override
    {
        if (!sessionBusConfigured())
            return noBus();
        const LibsecretItem native(item);
        const LibsecretCancellable cancellable(cancellation);
        GError *error = nullptr;
        // The secret is handed over as a C string, so it must hold no zero byte: whatever follows
        // one would not be stored.
        const gboolean stored = secret_password_storev_sync(native.schema, native.attributes, SECRET_COLLECTION_DEFAULT,
                                                            label.toUtf8().constData(), secret.constData(),
                                                            cancellable.get(), &error);
        // A false result without an error is a dismissed prompt, which failure() reports as
        // refused.
        if (error || !stored)
            return failure(error, cancellation.isCancelled());
        return SecretServiceAnswer{SecretServiceStatus::answered, std::nullopt, true, QString()};
    }
};

QCoro::Task<SecretServiceAnswer> awaitAnswer(QFuture<SecretServiceAnswer> future)
{
    co_return co_await future;
}

SecretServiceClient *g_installed = nullptr;

} // namespace

QString toString(SecretServiceStatus status)
{
    switch (status) {
    case SecretServiceStatus::answered:
        return QStringLiteral("answered");
    case SecretServiceStatus::refused:
        return QStringLiteral("refused");
    case SecretServiceStatus::timedOut:
        return QStringLiteral("timed_out");
    case SecretServiceStatus::unavailable:
        return QStringLiteral("unavailable");
    case SecretServiceStatus::failed:
        return QStringLiteral("failed");
    }
    return QStringLiteral("failed");
}

// A second call returns without running the hook. The hook is copied under the lock and run after
// it, so a hook that calls back into this object does not deadlock on the mutex.
void SecretServiceCancellation::cancel()
{
    std::function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled)
            return;
        m_cancelled = true;
        hook = m_hook;
    }
    if (hook)
        hook();
}

bool SecretServiceCancellation::isCancelled() const
{
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

// Flag and hook change under the same lock, so a cancel() racing with this is not lost: either it
// sees the new hook and runs it, or this call sees the flag and runs the hook itself.
void SecretServiceCancellation::setHook(std::function<void()> hook)
{
    bool runNow = false;
    {
        std::lock_guard lock(m_mutex);
        m_hook = hook;
        runNow = m_cancelled && hook;
    }
    if (runNow)
        hook();
}

std::shared_ptr<SecretServiceCalls> SecretServiceCalls::libsecret()
{
    return std::make_shared<LibsecretCalls>();
}

// Shared by the client and its running tasks, so a task resumed after the client is gone still
// finds its state.
struct SecretServiceClient::State
{
    std::shared_ptr<SecretServiceCalls> calls;
    // One worker: the calls never overlap, and a call that hangs holds up
    // only the Secret Service.
    QThreadPool worker;
    // Guards inFlight, which holds the cancellation of each call from before it is queued until
    // its task resumes.
    std::mutex mutex;
    QList<std::shared_ptr<SecretServiceCancellation>> inFlight;
    // Event loop only.
    SecretServiceStatus closedBy = SecretServiceStatus::answered;
};

SecretServiceClient::SecretServiceClient(std::shared_ptr<SecretServiceCalls> calls) : d(std::make_shared<State>())
{
    d->calls = std::move(calls);
    d->worker.setMaxThreadCount(1);
}

// Cancelling comes before waiting: a running call may sit behind a prompt that only its
// cancellation ends, and a queued one sees the flag and returns without asking.
SecretServiceClient::~SecretServiceClient()
{
    {
        std::lock_guard lock(d->mutex);
        for (const auto &cancellation : std::as_const(d->inFlight))
            cancellation->cancel();
    }
    d->worker.waitForDone();
}

bool SecretServiceClient::isClosed() const
{
    return d->closedBy != SecretServiceStatus::answered;
}

SecretServiceStatus SecretServiceClient::closedBy() const
{
    return d->closedBy;
}

SecretServiceClient &SecretServiceClient::instance()
{
    if (g_installed)
        return *g_installed;
    static SecretServiceClient service(SecretServiceCalls::libsecret());
    return service;
}

void SecretServiceClient::setInstance(SecretServiceClient *service)
{
    g_installed = service;
}

// Carries lookup(), search() and store() through the same steps: answer at once if closed,
// register a cancellation, queue `call` on the worker thread, wait for it or the time limit, then
// close the client on any status but answered.
QCoro::Task<SecretServiceAnswer> SecretServiceClient::run(QString what, Call call)
{
    // A local copy of the state, since the client may be destroyed while this task waits; nothing
    // after the wait goes through `this`.
    const std::shared_ptr<State> state = d;
    if (state->closedBy != SecretServiceStatus::answered)
        co_return SecretServiceAnswer{state->closedBy, std::nullopt, false, QStringLiteral("not asked again in this run")};
    auto cancellation = std::make_shared<SecretServiceCancellation>();
    {
        std::lock_guard lock(state->mutex);
        state->inFlight.append(cancellation);
    }
    std::shared_ptr<SecretServiceCalls> calls = state->calls;
    // The lambda holds its own references, because it can outlast this task's wait. Time spent
    // queued counts too: if one call hangs from 0 s until it is cancelled at 60 s, a second one
    // asked at 10 s has 10 s left when the worker is freed.
    QFuture<SecretServiceAnswer> future = QtConcurrent::run(&state->worker, [calls, cancellation, call] {
        // Given up before it started: nothing is asked.
        if (cancellation->isCancelled())
            return SecretServiceAnswer{SecretServiceStatus::timedOut, std::nullopt, false, QStringLiteral("given up")};
        try {
            return call(*calls, *cancellation);
        } catch (...) {
            return SecretServiceAnswer{SecretServiceStatus::failed, std::nullopt, false, QStringLiteral("call failed")};
        }
    });
    SecretServiceAnswer answer;
    try {
        answer = co_await Async::withDeadline(awaitAnswer(future), kTimeLimitMs);
    } catch (const TimeoutError &) {
        // The deadline ends only the wait. The cancellation ends the blocking call itself, which
        // would otherwise keep the single worker busy.
        cancellation->cancel();
        answer = SecretServiceAnswer{SecretServiceStatus::timedOut, std::nullopt, false,
                                     QStringLiteral("no answer within the time limit")};
    }
    {
        std::lock_guard lock(state->mutex);
        state->inFlight.removeAll(cancellation);
    }
    // A call cancelled by the time limit reports the time-out, whatever the
    // worker made of the cancellation.
    if (cancellation->isCancelled())
        answer.status = SecretServiceStatus::timedOut;
    // Failed closes the client too, not just refused, timedOut and unavailable. With calls
    // overlapping, the first to end badly sets closedBy and is logged; later ones leave both
    // alone.
    if (!answer.isAnswered() && state->closedBy == SecretServiceStatus::answered) {
        state->closedBy = answer.status;
        OskelLog::debug(OskelLog::Area::Security, kTag, QStringLiteral("not asked again in this run after ") + what,
                        toString(answer.status));
        OskelLog::debugLine(OskelLog::Area::Security,
                            QStringLiteral("[SecretService] reason ") + OskelLog::safe(answer.reason, 96)
                                + QStringLiteral(" category=") + toString(answer.status));
    }
    co_return answer;
}

QCoro::Task<SecretServiceAnswer> SecretServiceClient::lookup(SecretServiceItem item)
{
    // Both steps run as one job, so they share one time limit and one cancellation.
    co_return co_await run(QStringLiteral("lookup"), [item](SecretServiceCalls &calls, SecretServiceCancellation &cancel) {
        SecretServiceAnswer answer = calls.lookup(item, cancel);
        if (!answer.isAnswered() || answer.secret)
            return answer;
        // None: no item, or one whose keyring stayed locked.
        const SecretServiceAnswer present = calls.search(item, cancel);
        if (!present.isAnswered())
            return present;
        // Reported as refused, this also closes the client, and the caller does not take the
        // locked item for a missing one.
        if (present.found)
            return SecretServiceAnswer{SecretServiceStatus::refused, std::nullopt, true,
                                       QStringLiteral("the item stays locked")};
        return answer;
    });
}

QCoro::Task<SecretServiceAnswer> SecretServiceClient::search(SecretServiceItem item)
{
    co_return co_await run(QStringLiteral("search"), [item](SecretServiceCalls &calls, SecretServiceCancellation &cancel) {
        return calls.search(item, cancel);
    });
}

QCoro::Task<SecretServiceAnswer> SecretServiceClient::store(SecretServiceItem item, QString label, QByteArray secret)
{
    // Wiped when the last holder (this task or the worker's call) lets go.
    auto held = std::make_shared<const SecretBuffer>(std::move(secret));
    // The callable is copied on its way to the worker; sharing the buffer keeps those copies from
    // duplicating the secret.
    co_return co_await run(QStringLiteral("store"),
                           [item, label, held](SecretServiceCalls &calls, SecretServiceCancellation &cancel) {
                               return calls.store(item, label, held->bytes(), cancel);
                           });
}
