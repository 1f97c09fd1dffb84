#pragma once

#include "core/relay/relay_message.h"
#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>

class ChatStore;
class ContactPhotoStore;
class ContactsStore;
class IdentityStore;
class Preferences;

// Shares the own profile photo with every saved contact the user has a
// direct chat with, asks those contacts for theirs, and takes in the photos
// they send ("profile_photo" and "profile_photo_request" relay messages,
// queued in the outbox and received through the mailbox).
//
// While it runs, a pass over the direct chats runs at start and on every
// change of the own photo's revision, of the contacts or of the chats
// (passes never overlap): each direct chat with a saved contact is sent one
// photo message per own revision and one request per start. The photo sent
// is the own photo normalised once per revision and user, or none when
// sharing is off or there is no own photo (which removes it on the
// contacts' devices). A request is answered at most once in 30 seconds per
// requesting device and own revision.
//
// The outbox and the registration lie above the stores: the context links
// them in (setLinks); without them nothing is sent.
class ProfilePhotoSyncService
{
public:
    // What the service needs of the services above it.
    struct Links
    {
        // Queues a relay message in the outbox: true once it is queued.
        std::function<QCoro::Task<bool>(RelayMessage)> enqueue;
        // Whether this device is registered with the relay.
        std::function<bool()> registered;
    };

    ProfilePhotoSyncService(StandInCalls &calls, Preferences &prefs, IdentityStore &identity, ChatStore &chats,
                            ContactsStore &contacts, ContactPhotoStore &photos);
    ~ProfilePhotoSyncService();
    ProfilePhotoSyncService(const ProfilePhotoSyncService &) = delete;
    ProfilePhotoSyncService &operator=(const ProfilePhotoSyncService &) = delete;

    void setLinks(Links links);

    // Starts the service once (a second call while it runs does nothing).
    void init();
    // Queues one pass while the service runs.
    void refresh();
    // Stops the service; completes once the current pass has ended. What
    // it remembered is forgotten: the next start sends everything again.
    QCoro::Task<void> suspendAndDrain();
    bool isRunning() const;
    // Completes once the passes queued before it have ended (the service
    // runs on).
    QCoro::Task<void> settled();

    // The send gate: whether an outgoing relay message may leave. Any other
    // kind passes; a profile message only to the saved contact of its own
    // direct chat, from the own user, and a photo message only while it is
    // the current announcement of the own photo.
    bool permitsOutgoing(const RelayMessage &message) const;

    // A received "profile_photo" or "profile_photo_request" from the device
    // `sourceDeviceId` of `sourceUserId`. True when a photo was taken or an
    // answer was queued. A photo that cannot be decoded is refused (false).
    QCoro::Task<bool> receive(RelayMessage message, QString localUserId, QString sourceUserId, qint64 sourceDeviceId);
    // How many messages were handed to receive() since the service was made.
    int receivedCount() const;

    // The state, shared with the passes (defined with the service).
    struct State;

private:
    std::shared_ptr<State> d;
};
