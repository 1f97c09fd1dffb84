/*
 * Exchanges profile photos with saved contacts through relay messages. init() hooks listeners onto
 * the photo revision, the contacts and the chats; a change queues runPass() on a serial queue,
 * which takes one snapshot of the own photo and hands photo and request messages to the linked
 * outbox. Incoming messages take another path: receive() checks them, then stores a photo or lets
 * answerRequest() send the snapshot back. Both paths share State through a shared_ptr, so a
 * suspended coroutine can outlive the service. A pass that runs before setLinks() ends without
 * sending.
 */
#include "state/profile_photo_sync_service.h"

#include "core/async/async.h"
#include "core/async/clock.h"
#include "core/attachments/attachment_limits.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/normalized_id.h"
#include "core/store/store_persistence_queue.h"
#include "core/preferences/preferences.h"
#include "features/identity/identity_store.h"
#include "features/identity/local_identity.h"
#include "state/chat_store.h"
#include "state/contact_photo_store.h"
#include "state/contacts_store.h"
#include "state/profile_photo_codec.h"

#include <QHash>
#include <QSet>
#include <QUuid>

namespace {

// A requesting device is answered at most once in this time for each own
// revision; answer times older than kForgetAnswersMs are dropped.
constexpr qint64 kAnswerIntervalMs = 30 * 1000;
constexpr qint64 kForgetAnswersMs = 300 * 1000;

// What is sent: the own photo (base64 of the normalised JPEG) or none, and
// its revision.
struct Snapshot
{
    std::optional<QString> photo;
    qint64 revision = 0;
};

} // namespace

// Holds plain references to the stores, which the shared_ptr does not keep alive, so code that
// resumes after a wait has to check alive before it touches them.
struct ProfilePhotoSyncService::State
{
    State(StandInCalls &calls, Preferences &prefs, IdentityStore &identity, ChatStore &chats, ContactsStore &contacts,
          ContactPhotoStore &photos)
        : calls(calls), prefs(prefs), identity(identity), chats(chats), contacts(contacts), photos(photos)
    {
    }

    StandInCalls &calls;
    Preferences &prefs;
    IdentityStore &identity;
    ChatStore &chats;
    ContactsStore &contacts;
    ContactPhotoStore &photos;
    Links links;

    // False once the service is gone: work that resumes after it ends.
    bool alive = true;
    bool started = false;
    // Raised by each suspension and by the destructor. A pass carries the value it was queued
    // under, so one queued before a stop stays dead even if init() has set started to true again.
    quint64 generation = 0;
    StorePersistenceQueue work;
    int revisionListener = 0;
    int contactsListener = 0;
    int chatsListener = 0;

    // Chat key -> the own revision last queued as a photo message there.
    QHash<QString, qint64> scheduled;
    // Chat keys whose request was queued.
    QSet<QString> requested;
    // Answer key -> when a request with that key was last answered (ms).
    QHash<QString, qint64> responses;
    // The last snapshot, valid for its revision and user together. An unset user differs even from
    // an empty user id, so a reset cache cannot be hit.
    qint64 cachedRevision = -1;
    std::optional<QString> cachedPhoto;
    std::optional<QString> cachedUser;
    int received = 0;

    bool runs(quint64 pass) const { return alive && started && generation == pass; }
    // The own photo as stored: the identity moves the revision on before it
    // publishes its new record, so the record may still name the old one.
    std::optional<QString> ownPhotoPath() const
    {
        if (!prefs.isInstalled() || !prefs.isLoaded())
            return std::nullopt;
        const QString path = prefs.getString(LocalIdentityKeys::avatarPath()).value_or(QString()).trimmed();
        return path.isEmpty() ? std::nullopt : std::optional(path);
    }
    QString ownUserId() const { return identity.isLoaded() ? identity.identity().userId.trimmed() : QString(); }
    bool isSavedContact(const QString &contactId) const
    {
        return !contactId.isEmpty() && contacts.getById(NormalizedId(contactId)) != nullptr;
    }
};

namespace {

using State = ProfilePhotoSyncService::State;
using StatePtr = std::shared_ptr<State>;

QString contactOf(const ChatThreadPtr &chat)
{
    return chat ? chat->contactId().value_or(QString()).trimmed() : QString();
}

// The pointer picks the kind: null builds a request, anything else a photo message. A snapshot
// with an empty photo still builds a photo message, which announces that there is none. The chat
// must not be null.
RelayMessage messageFor(const State &s, const ChatThreadPtr &chat, const Snapshot *photo)
{
    RelayMessage message;
    message.messageId = QStringLiteral("profile_") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    message.chatId = chat->id();
    message.directPeerId = contactOf(chat);
    message.senderId = s.ownUserId();
    message.senderName = s.identity.isLoaded() ? s.identity.identity().displayName : QString();
    message.createdAt = Clock::instance().now().toUtc();
    if (photo)
        message.payload = RelayProfilePhotoPayload{photo->photo, photo->revision};
    else
        message.payload = RelayProfilePhotoRequestPayload{};
    return message;
}

QCoro::Task<bool> enqueue(StatePtr s, RelayMessage message)
{
    // False leaves the caller's record untouched, so the next pass tries the message again.
    if (!s->links.enqueue)
        co_return false;
    co_return co_await s->links.enqueue(std::move(message));
}

// The own photo as it is sent, computed once per revision and user.
QCoro::Task<Snapshot> snapshotOf(StatePtr s)
{
    // Repeats until the revision and the user are the same before and after the read. If revision
    // 4 becomes 5 meanwhile, the bytes may belong to either, so they are dropped and the next
    // round works for 5.
    while (true) {
        const QString user = s->ownUserId();
        qint64 revision = s->photos.ownRevision().value();
        if (revision < 1) {
            // The first revision is made when it is first needed.
            revision = co_await s->photos.markOwnPhotoChanged();
            if (!s->alive)
                throw CancelledError();
        }
        // The sharing flag and the file are read only on a miss, so the same revision and user get
        // the earlier result back, a missing photo included.
        if (revision == s->cachedRevision && std::optional<QString>(user) == s->cachedUser)
            co_return Snapshot{s->cachedPhoto, revision};
        std::optional<QString> photo;
        const std::optional<QString> path = s->ownPhotoPath();
        if (s->photos.sharingEnabled().value() && path) {
            try {
                QByteArray bytes = co_await AttachmentLimits::readFileBounded(*path, ProfilePhotoCodec::kMaxInputBytes);
                const QByteArray jpeg = co_await ProfilePhotoCodec::normalizeOffLoop(std::move(bytes));
                photo = Bytes::toBase64NonSecret(jpeg);
            } catch (const FormatError &) {
            } catch (const StateError &) {
                // The file cannot be read: no photo.
            } catch (const CodedError &) {
                // Empty or too large.
            }
            if (!s->alive)
                throw CancelledError();
        }
        // A change made during the read wins: start again.
        if (s->photos.ownRevision().value() == revision && s->ownUserId() == user) {
            s->cachedRevision = revision;
            s->cachedPhoto = photo;
            s->cachedUser = user;
            co_return Snapshot{photo, revision};
        }
    }
}

QCoro::Task<bool> sendPhoto(StatePtr s, ChatThreadPtr chat, Snapshot snapshot)
{
    // Checked again because answerRequest() waits for the snapshot first, and the contact may be
    // deleted or the service stopped meanwhile.
    if (!s->alive || !s->started || !s->isSavedContact(contactOf(chat)))
        co_return false;
    co_return co_await enqueue(s, messageFor(*s, chat, &snapshot));
}

// One pass over the direct chats, queued under generation `pass`.
QCoro::Task<void> runPass(StatePtr s, quint64 pass)
{
    if (!s->runs(pass) || !s->links.registered || !s->links.registered())
        co_return;
    const Snapshot snapshot = co_await snapshotOf(s);
    if (!s->runs(pass))
        co_return;
    const QString user = s->ownUserId();
    for (const ChatThreadPtr &chat : s->chats.chats()) {
        const QString contactId = contactOf(chat);
        if (contactId.isEmpty())
            continue;
        if (!s->runs(pass))
            co_return;
        if (!s->isSavedContact(contactId))
            continue;
        // The own user id is part of the key, so a changed account sends again in the same chats.
        // User u1, chat c7 and contact u2 give "u1:c7:u2"; once revision 3 is queued there, later
        // passes skip the photo until the revision is 4.
        const QString key = user + QLatin1Char(':') + chat->id() + QLatin1Char(':') + contactId;
        if (s->scheduled.value(key, -1) != snapshot.revision) {
            const bool queued = co_await sendPhoto(s, chat, snapshot);
            if (!s->runs(pass))
                co_return;
            if (queued)
                s->scheduled.insert(key, snapshot.revision);
        }
        // Holds no revision, so a contact is asked once until suspendAndDrain() clears the set,
        // however often the own photo changes.
        if (!s->requested.contains(key)) {
            const bool queued = co_await enqueue(s, messageFor(*s, chat, nullptr));
            if (!s->runs(pass))
                co_return;
            if (queued)
                s->requested.insert(key);
        }
    }
}

void queuePass(const StatePtr &s)
{
    if (!s->alive || !s->started)
        return;
    const quint64 pass = s->generation;
    Async::startLogged(s->work.run<void>([s, pass]() { return runPass(s, pass); }), QStringLiteral("ProfilePhotoSync"),
                       QStringLiteral("pass"));
}

void removeListeners(State &s)
{
    if (s.revisionListener)
        s.photos.ownRevision().removeListener(s.revisionListener);
    if (s.contactsListener)
        s.contacts.contactsNotifier().removeListener(s.contactsListener);
    if (s.chatsListener)
        s.chats.chatsNotifier().removeListener(s.chatsListener);
    s.revisionListener = s.contactsListener = s.chatsListener = 0;
}

// The source id must be trimmed and not empty: contactOf() trims too, and an empty id would match
// the first chat without a contact.
QCoro::Task<bool> answerRequest(StatePtr s, QString sourceUserId, qint64 sourceDeviceId)
{
    if (!s->started)
        co_return false;
    ChatThreadPtr chat;
    for (const ChatThreadPtr &candidate : s->chats.chats()) {
        if (contactOf(candidate) == sourceUserId) {
            chat = candidate;
            break;
        }
    }
    if (!chat)
        co_return false;
    const Snapshot snapshot = co_await snapshotOf(s);
    // The revision in the key lets a new photo through at once: a device answered for revision 3
    // gets revision 4 without waiting.
    const QString key =
        sourceUserId + QLatin1Char(':') + QString::number(sourceDeviceId) + QLatin1Char(':') + QString::number(snapshot.revision);
    const qint64 now = Clock::instance().now().millis();
    const auto answered = s->responses.constFind(key);
    // An answer at 100000 ms blocks a request at 129999 ms, since 100000 > 99999, but not one at
    // 130000 ms, since 100000 > 100000 is false.
    if (answered != s->responses.constEnd() && *answered > now - kAnswerIntervalMs)
        co_return false;
    s->responses.removeIf([now](const auto &entry) { return entry.value() < now - kForgetAnswersMs; });
    // Noted before the wait in sendPhoto(), so that a second request arriving during it finds the
    // entry and is refused.
    s->responses.insert(key, now);
    co_return co_await sendPhoto(s, chat, snapshot);
}

} // namespace

ProfilePhotoSyncService::ProfilePhotoSyncService(StandInCalls &calls, Preferences &prefs, IdentityStore &identity,
                                                 ChatStore &chats, ContactsStore &contacts, ContactPhotoStore &photos)
    : d(std::make_shared<State>(calls, prefs, identity, chats, contacts, photos))
{
}

// Does not wait for a running pass: it marks the state as dead, and the pass ends at its next
// check. Resetting the links releases what their callbacks captured.
ProfilePhotoSyncService::~ProfilePhotoSyncService()
{
    removeListeners(*d);
    d->alive = false;
    d->started = false;
    ++d->generation;
    d->links = {};
}

void ProfilePhotoSyncService::setLinks(Links links)
{
    d->links = std::move(links);
}

void ProfilePhotoSyncService::init()
{
    const StatePtr s = d;
    s->calls.record(QStringLiteral("ProfilePhotoSyncService.init"));
    if (s->started)
        return;
    s->started = true;
    // The weak pointer keeps the listeners held by the stores from prolonging the life of State.
    const auto refreshOnChange = [weak = std::weak_ptr<State>(s)]() {
        if (const StatePtr state = weak.lock())
            queuePass(state);
    };
    s->revisionListener = s->photos.ownRevision().addListener(refreshOnChange);
    s->contactsListener = s->contacts.contactsNotifier().addListener(refreshOnChange);
    s->chatsListener = s->chats.chatsNotifier().addListener(refreshOnChange);
    queuePass(s);
}

void ProfilePhotoSyncService::refresh()
{
    d->calls.record(QStringLiteral("ProfilePhotoSyncService.refresh"));
    queuePass(d);
}

bool ProfilePhotoSyncService::isRunning() const
{
    return d->started;
}

QCoro::Task<void> ProfilePhotoSyncService::settled()
{
    const StatePtr s = d;
    co_await s->work.drain();
}

QCoro::Task<void> ProfilePhotoSyncService::suspendAndDrain()
{
    const StatePtr s = d;
    s->calls.record(QStringLiteral("ProfilePhotoSyncService.suspendAndDrain"));
    // Stopping comes before the wait, so that the current pass ends at its next check and those
    // still queued return at once.
    s->started = false;
    ++s->generation;
    removeListeners(*s);
    co_await s->work.drain();
    // Cleared after the wait, because snapshotOf() checks alive and not the generation: a pass
    // that is ending can still fill the cache.
    s->scheduled.clear();
    s->requested.clear();
    s->responses.clear();
    s->cachedRevision = -1;
    s->cachedPhoto.reset();
    s->cachedUser.reset();
}

// Judges the message against the present state, not that at queueing: a contact deleted or a photo
// replaced since then gets it refused. While the own user id is empty, no profile message passes.
bool ProfilePhotoSyncService::permitsOutgoing(const RelayMessage &message) const
{
    if (!message.isProfileControl())
        return true;
    const ChatThreadPtr chat = d->chats.getChat(NormalizedId(message.chatId));
    const QString contactId = contactOf(chat);
    const QString self = d->ownUserId();
    if (contactId.isEmpty() || contactId != message.directPeerId.value_or(QString()).trimmed() || self.isEmpty()
        || message.senderId.trimmed() != self || !d->isSavedContact(contactId))
        return false;
    if (const auto *photo = message.as<RelayProfilePhotoPayload>())
        return d->photos.isCurrentShare(photo->photoB64, photo->revision);
    return true;
}

QCoro::Task<bool> ProfilePhotoSyncService::receive(RelayMessage message, QString localUserId, QString sourceUserId,
                                                   qint64 sourceDeviceId)
{
    const StatePtr s = d;
    ++s->received;
    const QString self = localUserId.trimmed();
    const QString sender = sourceUserId.trimmed();
    // What the message claims has to agree with the ids from the caller: senderId with the sender,
    // directPeerId with the own user. A message from the own user, such as from a second device,
    // is refused.
    if (!message.isProfileControl() || !message.body.isEmpty() || sourceDeviceId <= 0 || sender.isEmpty() || self.isEmpty()
        || message.senderId.trimmed() != sender || sender == self
        || message.directPeerId.value_or(QString()).trimmed() != self || !s->isSavedContact(sender))
        co_return false;
    if (const auto *photo = message.as<RelayProfilePhotoPayload>()) {
        try {
            // A photo is taken in even while the service is stopped; only answerRequest() looks at
            // started.
            co_return co_await s->photos.receiveSharedPhoto(sender, photo->revision, photo->photoB64);
        } catch (const FormatError &) {
            co_return false;
        }
    }
    co_return co_await answerRequest(s, sender, sourceDeviceId);
}

int ProfilePhotoSyncService::receivedCount() const
{
    return d->received;
}
