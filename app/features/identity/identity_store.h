#pragma once

#include "core/value_notifier.h"
#include "features/identity/local_identity.h"

#include <QCoro/QCoroTask>

// The current local identity, published to the screens. Every load and
// every change publishes a new record. Loads and changes run one at a time
// on the store's write queue, in call order.
class IdentityStore
{
public:
    IdentityStore() = delete;

    // Before the first load: empty id, the placeholder name, no avatar or code.
    static ValueNotifier<LocalIdentity> &identityNotifier();

    // Loads (and on the first start creates) the identity. A failure leaves
    // the current record and the notifier as they were.
    static QCoro::Task<void> init(bool existingOnly = false);
    static QCoro::Task<void> setDisplayName(QString name);
    static QCoro::Task<void> updateUsernameCustom(QString name);
    static QCoro::Task<void> setAvatarPath(std::optional<QString> path);

    static bool isLoaded();
    // The loaded record; StateError before the first init() has completed.
    static const LocalIdentity &identity();
    static bool usernameCustom() { return identity().usernameCustom; }
    static QString publicId() { return identity().userId; }
    static std::optional<QString> avatarPath() { return identity().avatarPath; }

    static void resetForTests();
};
