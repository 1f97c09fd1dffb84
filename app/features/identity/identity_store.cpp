/*
 * Keeps the loaded local identity and announces its changes. Loads and edits run as coroutines
 * through one skeleton; an edit writes to the preferences, reloads the record from there and
 * publishes it. The state sits behind a shared pointer that these coroutines copy, so it outlives
 * the store while one is running. The preferences are held by reference and must outlive both.
 */
#include "features/identity/identity_store.h"

#include "core/errors.h"
#include "core/store/store_skeleton.h"

struct IdentityStore::State
{
    explicit State(Preferences &prefs) : prefs(prefs) { }

    Preferences &prefs;
    StoreSkeleton skeleton{QStringLiteral("the local identity")};
    // Empty until the first publish. The notifier holds a blank record from the start, so it
    // cannot tell whether anything was loaded.
    std::optional<LocalIdentity> current;
    ValueNotifier<LocalIdentity> notifier{LocalIdentity{}};
    OwnPhotoChanged ownPhotoChanged;

    void publish(LocalIdentity identity)
    {
        // Set before the notifier fires, so a listener that calls identity() gets the new record.
        current = identity;
        if (notifier.value() == identity)
            notifier.notifyListeners(); // a load that changed nothing is still announced
        else
            notifier.setValue(std::move(identity));
    }

    const LocalIdentity &loaded() const
    {
        if (!current)
            throw StateError(QStringLiteral("The local identity is not loaded yet."));
        return *current;
    }
};

IdentityStore::IdentityStore(Preferences &prefs) : d(std::make_shared<State>(prefs)) { }

IdentityStore::~IdentityStore() = default;

ValueNotifier<LocalIdentity> &IdentityStore::identityNotifier()
{
    return d->notifier;
}

QCoro::Task<void> IdentityStore::init(bool existingOnly)
{
    const std::shared_ptr<State> s = d;
    co_await s->skeleton.run<void>([s, existingOnly]() -> QCoro::Task<void> {
        // Publishing comes after the load, so a load that throws leaves both copies of the record
        // untouched.
        s->publish(co_await LocalIdentity::loadOrCreate(s->prefs, existingOnly));
    });
}

QCoro::Task<void> IdentityStore::setDisplayName(QString name)
{
    co_await updateUsernameCustom(std::move(name));
}

QCoro::Task<void> IdentityStore::updateUsernameCustom(QString name)
{
    const std::shared_ptr<State> s = d;
    co_await s->skeleton.run<void>([s, name]() -> QCoro::Task<void> {
        // The loaded check runs inside the queued work, so an edit called right after init() can
        // wait its turn behind the load.
        co_await s->loaded().setUsernameCustom(s->prefs, name);
        s->publish(co_await LocalIdentity::loadOrCreate(s->prefs));
    });
}

QCoro::Task<void> IdentityStore::setAvatarPath(std::optional<QString> path)
{
    const std::shared_ptr<State> s = d;
    co_await s->skeleton.run<void>([s, path]() -> QCoro::Task<void> {
        co_await s->loaded().setAvatarPath(s->prefs, path);
        // The local copy keeps the handler alive across the await even if another one is set
        // meanwhile.
        if (const OwnPhotoChanged changed = s->ownPhotoChanged)
            co_await changed();
        s->publish(co_await LocalIdentity::loadOrCreate(s->prefs));
    });
}

bool IdentityStore::isLoaded() const
{
    return d->current.has_value();
}

const LocalIdentity &IdentityStore::identity() const
{
    return d->loaded();
}

bool IdentityStore::isSelfSender(const QString &senderId) const
{
    const QString id = senderId.trimmed();
    if (id.isEmpty())
        return false;
    if (id == QLatin1String("local"))
        return true;
    // publicId() throws before the first load, so this test must precede it; "local" is recognised
    // even then.
    if (!isLoaded())
        return false;
    const QString self = publicId().trimmed();
    return !self.isEmpty() && id == self;
}

void IdentityStore::setOwnPhotoChangedHandler(OwnPhotoChanged handler)
{
    d->ownPhotoChanged = std::move(handler);
}
