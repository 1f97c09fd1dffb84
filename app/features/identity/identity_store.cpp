#include "features/identity/identity_store.h"

#include "core/errors.h"
#include "state/contact_photo_store.h"
#include "state/store/store_skeleton.h"

namespace {

StoreSkeleton &skeleton()
{
    static StoreSkeleton value(QStringLiteral("the local identity"));
    return value;
}

std::optional<LocalIdentity> &current()
{
    static std::optional<LocalIdentity> identity;
    return identity;
}

void publish(LocalIdentity identity)
{
    current() = identity;
    auto &notifier = IdentityStore::identityNotifier();
    if (notifier.value() == identity)
        notifier.notifyListeners(); // a load that changed nothing is still announced
    else
        notifier.setValue(std::move(identity));
}

} // namespace

ValueNotifier<LocalIdentity> &IdentityStore::identityNotifier()
{
    static ValueNotifier<LocalIdentity> notifier{LocalIdentity{}};
    return notifier;
}

QCoro::Task<void> IdentityStore::init(bool existingOnly)
{
    co_await skeleton().run<void>([existingOnly]() -> QCoro::Task<void> {
        publish(co_await LocalIdentity::loadOrCreate(existingOnly));
    });
}

QCoro::Task<void> IdentityStore::setDisplayName(QString name)
{
    co_await updateUsernameCustom(std::move(name));
}

QCoro::Task<void> IdentityStore::updateUsernameCustom(QString name)
{
    co_await skeleton().run<void>([name]() -> QCoro::Task<void> {
        co_await identity().setUsernameCustom(name);
        publish(co_await LocalIdentity::loadOrCreate());
    });
}

QCoro::Task<void> IdentityStore::setAvatarPath(std::optional<QString> path)
{
    co_await skeleton().run<void>([path]() -> QCoro::Task<void> {
        co_await identity().setAvatarPath(path);
        co_await ContactPhotoStore::markOwnPhotoChanged();
        publish(co_await LocalIdentity::loadOrCreate());
    });
}

bool IdentityStore::isLoaded()
{
    return current().has_value();
}

const LocalIdentity &IdentityStore::identity()
{
    if (!current())
        throw StateError(QStringLiteral("The local identity is not loaded yet."));
    return *current();
}

void IdentityStore::resetForTests()
{
    skeleton() = StoreSkeleton(QStringLiteral("the local identity"));
    current().reset();
    identityNotifier().setValue(LocalIdentity{});
}
