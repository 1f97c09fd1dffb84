#pragma once

#include "core/value_notifier.h"
#include "features/identity/local_identity.h"

#include <QCoro/QCoroTask>
#include <functional>
#include <memory>

// The current local identity, published to the screens. Every load and
// every change publishes a new record. Loads and changes run one at a time
// on the store's write queue, in call order.
class IdentityStore
{
public:
    // Told when the own photo changes, before the new record is published
    // (the contact photos move their own-photo revision on).
    using OwnPhotoChanged = std::function<QCoro::Task<void>()>;

    explicit IdentityStore(Preferences &prefs);
    ~IdentityStore();
    IdentityStore(const IdentityStore &) = delete;
    IdentityStore &operator=(const IdentityStore &) = delete;

    // Before the first load: empty id, the placeholder name, no avatar or code.
    ValueNotifier<LocalIdentity> &identityNotifier();

    // Loads (and on the first start creates) the identity. A failure leaves
    // the current record and the notifier as they were.
    QCoro::Task<void> init(bool existingOnly = false);
    QCoro::Task<void> setDisplayName(QString name);
    QCoro::Task<void> updateUsernameCustom(QString name);
    QCoro::Task<void> setAvatarPath(std::optional<QString> path);

    bool isLoaded() const;
    // The loaded record; StateError before the first init() has completed.
    const LocalIdentity &identity() const;
    bool usernameCustom() const { return identity().usernameCustom; }
    QString publicId() const { return identity().userId; }
    std::optional<QString> avatarPath() const { return identity().avatarPath; }

    // Whether a message's sender is the local user: "local" (what this device
    // stores for its own messages) or, once loaded, the local user's id. A
    // blank sender is nobody.
    bool isSelfSender(const QString &senderId) const;

    void setOwnPhotoChangedHandler(OwnPhotoChanged handler);

private:
    struct State;
    std::shared_ptr<State> d;
};
