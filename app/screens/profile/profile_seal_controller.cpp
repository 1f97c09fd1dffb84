/*
 * Turns the relay's invites into the seal the profile shows, copies and shares. A new invite
 * passes through registration, creation, binding to this device and the cache before it becomes
 * the active seal; a cached one is checked and bound again first. Callers go through
 * generateInvite(), which lets them share one running generation by way of the tracked future.
 * Because the controller can go during a wait, the coroutines that use it afterwards hold a
 * guarded pointer and test it first. Changes reach the screen through changed(), and snack bar
 * texts through messageShown().
 */
#include "screens/profile/profile_seal_controller.h"

#include "core/async/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/oskel/contact_link.h"
#include "features/identity/identity_store.h"
#include "screens/profile/profile_seal_cache.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

namespace {

const QString kTag = QStringLiteral("ProfileSeal");

// This device could not be registered with the relay, so no seal can name it.
QString registrationFailureText()
{
    return QStringLiteral("Could not generate contact seal. This device could not be registered with the relay. Check your "
                          "connection and retry.");
}

// Turns a task with a result into the plain task that start() accepts.
template<typename T>
QCoro::Task<void> ignoreResult(QCoro::Task<T> task)
{
    co_await std::move(task);
}

} // namespace

ProfileSealController::ProfileSealController(ProfileSealServices services, IdentityStore &identity,
                                             std::shared_ptr<ProfileSealCache> cache, QObject *parent)
    : QObject(parent), m_services(std::move(services)), m_identity(identity), m_cache(std::move(cache))
{
}

ProfileSealController::~ProfileSealController()
{
    // Runs while the members still exist, before their own destruction begins.
    m_scope.cancel();
}

void ProfileSealController::start(QCoro::Task<void> task, const QString &event)
{
    m_scope.start(std::move(task), event);
}

bool ProfileSealController::activeSealIsStale() const
{
    return m_active && m_active->isStale();
}

QString ProfileSealController::safeInviteLink() const
{
    if (!m_active)
        return QString();
    const QString link = m_active->url.trimmed();
    return isSafeProfileInviteLink(link) ? link : QString();
}

QString ProfileSealController::sealExpiryLabel() const
{
    // Without an active seal the label is the expired one as well.
    if (m_active && m_active->expiresAt.isAfter(Timestamp::now()))
        return QStringLiteral("Expires in 24 hours.");
    return QStringLiteral("Expired. Refresh seal.");
}

QString ProfileSealController::inviteErrorMessage(std::optional<ContactInviteFailureCategory> category)
{
    return QStringLiteral("Could not generate contact seal. ")
        + ContactInviteFailureCategoryLabel::safeUserMessage(category.value_or(ContactInviteFailureCategory::unknown));
}

QString ProfileSealController::currentDisplayName() const
{
    return m_identity.identityNotifier().value().displayName.trimmed();
}

QString ProfileSealController::failureText() const
{
    // The error kept from the last generation goes first, since it can tell a failed registration
    // from a failed creation. Without it, the client's last category is used, or unknown when
    // there is none.
    if (!m_error.isEmpty())
        return m_error;
    return inviteErrorMessage(m_services.lastCreateFailure ? m_services.lastCreateFailure() : std::nullopt);
}

void ProfileSealController::showInviteFailure()
{
    Q_EMIT messageShown(failureText());
}

// Only the url changes; token and expiry are carried over. Without a local address or a binding
// function there is no result, so callers never get the unbound link back.
QCoro::Task<ProfileSealController::Result> ProfileSealController::boundInvite(ContactInvite invite)
{
    const std::optional<OskelAddress> address = m_services.localAddress ? m_services.localAddress() : std::nullopt;
    if (!address || !m_services.bindOwnLink)
        co_return std::nullopt;
    // The function is copied into the coroutine, and nothing of the controller is used after the
    // wait, so no guarded pointer is needed here.
    const auto bind = m_services.bindOwnLink;
    try {
        QString url = co_await bind(invite.url, *address);
        co_return ContactInvite{invite.token, std::move(url), invite.expiresAt};
    } catch (const CancelledError &) {
        // Cancellation is passed on, so that it doesn't count as a failed binding.
        throw;
    } catch (const std::exception &) {
        // No registered key here, or it belongs to another device: no link
        // goes out without this device's commitment.
        OskelLog::debug(OskelLog::Area::Main, kTag, QStringLiteral("Seal not bound"), QStringLiteral("bind_failed"));
        co_return std::nullopt;
    }
}

QCoro::Task<ProfileSealController::Result> ProfileSealController::loadCachedInvite()
{
    QPointer<ProfileSealController> self(this);
    // This copy keeps the cache alive should the controller go during the read.
    const std::shared_ptr<ProfileSealCache> cache = m_cache;
    const ProfileSealCache::Entry entry = co_await cache->read();
    if (!self)
        co_return std::nullopt;
    // The name is read after the wait, so a rename during the read already makes the old seal
    // unusable.
    const Result cached = ProfileSealCache::usableSeal(entry, currentDisplayName());
    if (!cached)
        co_return std::nullopt;
    co_return co_await boundInvite(*cached);
}

QCoro::Task<void> ProfileSealController::loadCachedInviteThenGenerate()
{
    QPointer<ProfileSealController> self(this);
    const Result cached = co_await loadCachedInvite();
    if (!self)
        co_return;
    // An expired seal passes usableSeal(), so staleness has to be tested here.
    if (!cached || cached->isStale()) {
        co_await generateInvite();
        co_return;
    }
    m_active = cached;
    m_error.clear();
    Q_EMIT changed();
}

QCoro::Task<ProfileSealController::Result> ProfileSealController::generateInvite(bool force)
{
    // An unforced call joins whatever is tracked. A forced one joins only while m_generating is
    // set; after that the tracked run has nothing left to produce, and tracking is dropped in
    // favour of a new run.
    if (m_tracked) {
        if (!force || m_generating) {
            SharedFuture<Result> running = *m_tracked;
            co_return co_await running;
        }
        m_tracked.reset();
    }
    if (!force && m_active && !activeSealIsStale())
        co_return Result(m_active);
    // The task starts running at once and may finish without ever waiting. Only an unfinished one
    // is tracked, since there is nothing to join in a finished one.
    SharedFuture<Result> future = Async::share(performGenerateInvite(force));
    const quint64 id = ++m_trackedId;
    if (!future.isDone()) {
        m_tracked = future;
        // Registered before this caller's wait, so tracking has ended by the
        // time any caller sees the result.
        start(
            [](QPointer<ProfileSealController> self, SharedFuture<Result> run, quint64 runId) -> QCoro::Task<void> {
                // The outcome is ignored here because each caller gets it, error included, from
                // its own wait on the shared future.
                try {
                    co_await run;
                } catch (...) {
                }
                // The number keeps an old run from ending the tracking of a newer one. If run 4
                // was replaced by run 5, the end of run 4 finds 5 here and leaves m_tracked alone.
                if (self && self->m_trackedId == runId)
                    self->m_tracked.reset();
            }(QPointer<ProfileSealController>(this), future, id),
            QStringLiteral("track generation"));
    }
    co_return co_await future;
}

QCoro::Task<ProfileSealController::Result> ProfileSealController::performGenerateInvite(bool force)
{
    QPointer<ProfileSealController> self(this);
    if (!force && m_active && !activeSealIsStale())
        co_return Result(m_active);
    // Set before the first wait, so a forced call arriving during the run sees it and joins.
    m_generating = true;
    m_error.clear();
    Q_EMIT changed();

    // Services, cache, name and user id are copied before the first wait. The seal is thus made
    // and cached for the name held at the start, even if the name changes meanwhile.
    const ProfileSealServices services = m_services;
    const std::shared_ptr<ProfileSealCache> cache = m_cache;
    const QString name = currentDisplayName();
    const QString userId = m_identity.identityNotifier().value().userId;
    Result invite;
    bool registrationFailed = false;
    try {
        // Tells the handler below which step threw: true up to the end of readyLocal(), false from
        // there on.
        bool registering = true;
        try {
            std::optional<OskelAddress> address;
            if (services.readyLocal)
                address = co_await services.readyLocal();
            registering = false;
            if (!self)
                co_return std::nullopt;
            std::optional<qint64> deviceId;
            // Only ids from 1 up are passed on. With 0, or without an address, the relay is still
            // asked, but with no device id.
            if (address && address->deviceId >= 1)
                deviceId = address->deviceId;
            invite = co_await services.createInvite(userId, name, deviceId);
        } catch (const CancelledError &) {
            throw;
        } catch (const std::exception &) {
            registrationFailed = registering;
            invite.reset();
            OskelLog::debug(OskelLog::Area::Main, kTag, QStringLiteral("Seal not generated"),
                            registering ? QStringLiteral("registration_failed") : QStringLiteral("create_failed"));
        }
        if (!self)
            co_return std::nullopt;
        if (invite) {
            // An invite that can't be bound counts as a failed generation: it is neither cached
            // nor shown.
            invite = co_await boundInvite(*invite);
            if (!self)
                co_return std::nullopt;
        }
        if (invite) {
            try {
                // A failed save is no failed generation. The seal is shown all the same and is
                // merely missing from the cache at the next visit.
                co_await cache->save(*invite, name);
            } catch (const CancelledError &) {
                throw;
            } catch (const std::exception &) {
                OskelLog::debug(OskelLog::Area::Main, kTag, QStringLiteral("Seal not cached"), QStringLiteral("write_failed"));
            }
            // The seal is complete at this point, so callers still waiting get it even though the
            // controller has gone.
            if (!self)
                co_return Result(invite);
        }
    } catch (const CancelledError &) {
        // Without this reset a cancelled run would leave the screen generating and make later
        // forced calls try to join it.
        if (self) {
            m_generating = false;
            Q_EMIT changed();
        }
        throw;
    }
    // A failed generation keeps the seal shown before it.
    if (invite)
        m_active = invite;
    m_generating = false;
    if (invite)
        m_error.clear();
    else if (registrationFailed)
        m_error = registrationFailureText();
    else
        m_error = inviteErrorMessage(services.lastCreateFailure ? services.lastCreateFailure() : std::nullopt);
    // Sent once seal, flag and error are all set, so listeners see them agree.
    Q_EMIT changed();
    co_return Result(invite);
}

QCoro::Task<std::optional<QString>> ProfileSealController::ensureInviteLink(bool rotate)
{
    // With a fresh active seal and no rotation, force is false and generateInvite() can return
    // that seal without asking the relay.
    const bool force = rotate || !m_active || activeSealIsStale();
    const Result invite = co_await generateInvite(force);
    if (!invite)
        co_return std::nullopt;
    const QString link = invite->url.trimmed();
    if (!isSafeProfileInviteLink(link))
        co_return std::nullopt;
    co_return link;
}

QCoro::Task<void> ProfileSealController::copyInviteLink()
{
    QPointer<ProfileSealController> self(this);
    const std::optional<QString> link = co_await ensureInviteLink();
    if (!self)
        co_return;
    if (!link) {
        showInviteFailure();
        co_return;
    }
    QGuiApplication::clipboard()->setText(*link);
    Q_EMIT messageShown(QStringLiteral("Invite link copied."));
}

QCoro::Task<void> ProfileSealController::shareInviteLink()
{
    QPointer<ProfileSealController> self(this);
    // Every share hands out a freshly issued seal.
    const std::optional<QString> link = co_await ensureInviteLink(true);
    if (!self)
        co_return;
    if (!link) {
        showInviteFailure();
        co_return;
    }
    QGuiApplication::clipboard()->setText(*link);
    Q_EMIT messageShown(QStringLiteral("Fresh contact seal link copied."));
}

QCoro::Task<void> ProfileSealController::regenerateInviteLink()
{
    QPointer<ProfileSealController> self(this);
    const Result invite = co_await generateInvite(true);
    if (!self)
        co_return;
    // The failure text is read after the run has stored its error.
    Q_EMIT messageShown(invite ? QStringLiteral("New contact seal ready.") : failureText());
}

QCoro::Task<void> ProfileSealController::refreshInviteAfterProfileChange()
{
    QPointer<ProfileSealController> self(this);
    // A forced call would join a run still generating, and that run carries the old name. It could
    // also write its seal to the cache after the clearing below. Hence the wait comes first.
    if (m_tracked) {
        SharedFuture<Result> running = *m_tracked;
        try {
            co_await running;
        } catch (...) {
            // Its failure is its own; the new name gets a new seal anyway.
        }
        if (!self)
            co_return;
    }
    const std::shared_ptr<ProfileSealCache> cache = m_cache;
    co_await cache->clear();
    if (!self)
        co_return;
    // The run waited for may have set the old name's seal again, so it is dropped here even after
    // displayNameChanged() has done so.
    m_active.reset();
    m_error.clear();
    Q_EMIT changed();
    co_await generateInvite(true);
}

void ProfileSealController::displayNameChanged()
{
    // Dropped before any wait, so the seal with the old name leaves the screen at once.
    m_active.reset();
    m_error.clear();
    Q_EMIT changed();
    start(refreshInviteAfterProfileChange(), QStringLiteral("refresh seal"));
}

void ProfileSealController::retry()
{
    // Forced, yet it still joins a generation in progress, so repeated taps don't start several.
    start(ignoreResult(generateInvite(true)), QStringLiteral("generate seal"));
}
