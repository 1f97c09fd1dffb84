#pragma once

#include "core/async/completer.h"
#include "core/async/task_scope.h"
#include "core/oskel/contact_invite_client.h"
#include "screens/profile/profile_screen_services.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

class IdentityStore;
class ProfileSealCache;

// The contact seal of the own profile: a 24-hour invite link from the
// relay, bound to this device's identity key, kept in the seal cache
// between visits. Generation is single flight: while one runs, callers join
// it, and a forced one starts afresh only once the running one has left its
// generating phase. A failed generation keeps the seal shown before it.
// Owned by the screen; every step after a wait checks it is still there.
class ProfileSealController : public QObject
{
    Q_OBJECT

public:
    ProfileSealController(ProfileSealServices services, IdentityStore &identity, std::shared_ptr<ProfileSealCache> cache,
                          QObject *parent = nullptr);
    ~ProfileSealController() override;

    // What the screen shows.
    const std::optional<ContactInvite> &activeSeal() const { return m_active; }
    bool isGenerating() const { return m_generating; }
    // The failure text shown in place of the seal; empty for none.
    QString sealError() const { return m_error; }
    bool isTracking() const { return m_tracked.has_value(); }
    bool activeSealIsStale() const;
    // The active seal's trimmed link when it is a safe invite link, else empty.
    QString safeInviteLink() const;
    // "Expires in 24 hours." while the seal lasts, else "Expired. Refresh seal.".
    QString sealExpiryLabel() const;
    // "Could not generate contact seal. " and the category's text (none
    // counts as unknown).
    static QString inviteErrorMessage(std::optional<ContactInviteFailureCategory> category);
    // The trimmed display name the seal is made for.
    QString currentDisplayName() const;

    // The cached seal when it passes every check, rebound to this device's
    // current key; none otherwise (a failing entry stays stored).
    QCoro::Task<std::optional<ContactInvite>> loadCachedInvite();
    // Shows the cached seal, or generates one when there is none or it has
    // expired.
    QCoro::Task<void> loadCachedInviteThenGenerate();
    QCoro::Task<std::optional<ContactInvite>> generateInvite(bool force = false);
    // A link to hand out: the active seal's, or a fresh one when asked to
    // rotate or when there is no usable seal.
    QCoro::Task<std::optional<QString>> ensureInviteLink(bool rotate = false);
    // "Copy Link", "Share" and "New Seal".
    QCoro::Task<void> copyInviteLink();
    QCoro::Task<void> shareInviteLink();
    QCoro::Task<void> regenerateInviteLink();
    // After a rename: waits for a running generation, clears the cache and
    // forces a new seal for the new name.
    QCoro::Task<void> refreshInviteAfterProfileChange();
    // The display name changed: the seal goes at once, a new one follows.
    void displayNameChanged();
    // "Try Again".
    void retry();

    // Runs `task` in the controller's scope (ended with it).
    void start(QCoro::Task<void> task, const QString &event);

Q_SIGNALS:
    // The seal, its error or the generating flag changed.
    void changed();
    // A message for the snack bar.
    void messageShown(const QString &text);

private:
    using Result = std::optional<ContactInvite>;

    QCoro::Task<Result> performGenerateInvite(bool force);
    QCoro::Task<Result> boundInvite(ContactInvite invite);
    // The text of the last failure: the one shown, else the client's.
    QString failureText() const;
    void showInviteFailure();

    const ProfileSealServices m_services;
    IdentityStore &m_identity;
    const std::shared_ptr<ProfileSealCache> m_cache;
    std::optional<ContactInvite> m_active;
    bool m_generating = false;
    QString m_error;
    std::optional<SharedFuture<Result>> m_tracked;
    quint64 m_trackedId = 0;
    // Last: cancelled first when the controller goes.
    TaskScope m_scope{QStringLiteral("ProfileSeal")};
};
