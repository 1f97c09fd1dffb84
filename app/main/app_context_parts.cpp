/*
 * Builds the application's layers from the bottom up and wires the connections that point the
 * other way. The constructors hand each object references to what it works on; where a lower store
 * must reach something built later, a callback is installed in a constructor body, and the same
 * part's destructor takes it back. Shutdown has two stages: close() cancels and awaits the running
 * work while the event loop still turns, then the destructors cut the remaining callbacks. Because
 * nearly everything is shared by reference, the declaration order in the header decides what
 * exists at each moment, both while building and while destroying.
 */
#include "main/app_context_parts.h"

#include "core/log.h"

#include <QTimer>

#include "core/errors.h"

namespace {

// The directory of a user, or none when the relay gave none.
QCoro::Task<std::optional<OskelDevicesResponse>> devicesOrNone(OskelRelayClient *relay, QString userId)
{
    // The relay's result is reduced to an optional here, so a caller learns that there is no
    // directory but not why. The user id is taken by value because it has to live in the
    // coroutine's frame across the wait; the relay is only pointed to and must outlive the task.
    co_return (co_await relay->fetchDevices(std::move(userId))).toOptional();
}

} // namespace

// Both branches are lvalues, so the reference binds to the host's messenger or to the part's own
// member without a copy. The own messenger is declared first and therefore exists by the time it
// may be bound.
PlatformPart::PlatformPart(BinaryMessenger *messenger) : binaryMessenger(messenger ? *messenger : ownMessenger) { }

// After this initialiser the pointer is never null, which the rest of the part relies on: the
// preferences and the secure storage are initialised in the header from platformStorage, declared
// ahead of them.
StoragePart::StoragePart(std::unique_ptr<OskelPlatformStorage> storage)
    : platformStorage(storage ? std::move(storage) : std::make_unique<OskelPlatformStorage>())
{
}

// The key goes through whichever messenger the platform part settled on, the host's or its own.
RelayPart::RelayPart(PlatformPart &platform, StoragePart &storage)
    : relayAuthKey(platform.binaryMessenger), relayAuthCredentialStore(storage.secureStorageService)
{
}

IdentityPart::IdentityPart(StoragePart &storage) : identityStore(storage.preferences) { }

// Members are constructed in the header's declaration order, not in the order written here, so
// moving a declaration changes what exists when an initialiser runs. For example, mediaStorage is
// handed mediaCipher before that member is constructed, so a reference to it can be kept there but
// not used yet.
StatePart::StatePart(StoragePart &storage, IdentityPart &identityPart)
    : identity(identityPart.identityStore),
      securityStore(storage.preferences, storage.appLockCredentials),
      chatStore(storage.preferences, storage.integrityProtectedJsonStore, storage.sealedRecordReader,
                storage.localSecurityMaterial, storage.chatCipher),
      chatCategoryStore(storage.preferences),
      chatUnreadStore(storage.preferences, identity),
      contactsStore(storage.preferences),
      contactPhotoStore(standInCalls, storage.preferences, *storage.platformStorage),
      mediaStorage(*storage.platformStorage, storage.localSecurityMaterial, storage.localDataProtection, mediaCipher),
      voiceNoteCache(*storage.platformStorage),
      voiceNoteStorage(*storage.platformStorage, storage.localDataProtection, storage.secureStorageService, voiceNoteCache),
      messageStore(storage.preferences, identity, storage.localDataProtection, mediaStorage, voiceNoteStorage,
                   *storage.platformStorage),
      voiceNotesStore(storage.preferences),
      readReceiptsStore(storage.preferences),
      typingIndicatorsStore(storage.preferences),
      mediaCipher(storage.localDataProtection, storage.secureStorageService, securityStore),
      attachmentAssembler(mediaStorage, storage.localDataProtection),
      mediaPolicyStore(storage.preferences),
      chatReadabilityStore(storage.preferences),
      undoSendStore(storage.preferences),
      backupReminderStore(storage.preferences),
      chatDraftStore(storage.secureStorageService),
      starredMessageStore(storage.secureStorageService),
      outboxQueue(storage.preferences, storage.localDataProtection),
      profilePhotoSyncService(standInCalls, storage.preferences, identity, chatStore, contactsStore, contactPhotoStore),
      incomingAttachmentIngest(attachmentAssembler, attachmentTransferCoordinator, mediaCipher, mediaStorage,
                               messageStore)
{
    // The identity announces a new own photo; the contact photos follow.
    ContactPhotoStore &photos = contactPhotoStore;
    // Only the photo store is captured, by a reference that stays valid as long as this part. The
    // identity lives in a lower part and would keep the handler longer, so the destructor has to
    // remove it.
    identity.setOwnPhotoChangedHandler([&photos]() -> QCoro::Task<void> { co_await photos.markOwnPhotoChanged(); });
}

StatePart::~StatePart()
{
    // The destructor body runs before the members are destroyed, so the handler goes while
    // contactPhotoStore still exists. A photo change announced later finds no handler instead of a
    // dead store.
    identity.setOwnPhotoChangedHandler(nullptr);
}

// The dependencies form a ring: registration uses the relay client, which uses the transport,
// which uses the authentication service, which needs the device id kept by the registration. The
// lambda below breaks it by looking the registration up at call time. It must not be called during
// construction, since oskelStore and m_closing are both initialised after the object that receives
// it.
ServicesPart::ServicesPart(PlatformPart &platform, StoragePart &storage, RelayPart &relay, IdentityPart &identity,
                           StatePart &statePart)
    : state(statePart),
      // The one turn upwards: relay authentication needs this device's id,
      // which the registration (built below, over the authenticated relay)
      // keeps. It is asked only once a request authenticates, and refused
      // once this part is going.
      relayAuthLocalIdentity(identity.identityStore,
                             [this]() -> QCoro::Task<qint64> {
                                 // This lambda is not a coroutine, so the exception leaves the
                                 // call itself and no task is returned.
                                 if (m_closing)
                                     throw CancelledError();
                                 return oskelStore.ensureLocalDeviceId();
                             }),
      relayAuthService(relay.relayAuthKey, relay.relayAuthCredentialStore, relay.relayAuthApi, relayAuthLocalIdentity,
                       relayIdentityProofProvider),
      oskelStore(storage.preferences, identity.identityStore, storage.integrityProtectedJsonStore,
                 storage.sealedRecordReader, storage.localSecurityMaterial, oskelRelayClient, desktopOskelHelperBridge),
      oskelLocalTrust(storage.secureStorageService),
      oskelVerificationStore(storage.secureStorageService),
      oskelGroupTrustStore(storage.secureStorageService, state.contactsStore),
      oskelChatTrust(oskelVerificationStore, oskelGroupTrustStore, state.chatStore, desktopOskelHelperBridge),
      oskelPeerStore(storage.preferences, storage.integrityProtectedJsonStore, storage.sealedRecordReader),
      oskelMessageRequests(storage.secureStorageService, oskelVerificationStore),
      directDeviceApproval(
          desktopOskelHelperBridge, oskelVerificationStore, oskelPeerStore,
          [&relayClient = oskelRelayClient](QString userId) -> QCoro::Task<std::optional<OskelDevicesResponse>> {
              // The helper coroutine copies the pointer and takes over the id, so its task does
              // not depend on this lambda's captures.
              return devicesOrNone(&relayClient, std::move(userId));
          },
          DirectDeviceApproval::LocalDevice{
              [&registration = oskelStore] { return registration.localAddress(); },
              [&registration = oskelStore, &bridge = desktopOskelHelperBridge]() -> QCoro::Task<bool> {
                  // The outcome is read from the registration after the wait: finishing without a
                  // local address yields false, while an exception from ensureReady() passes on to
                  // the caller. The captured reference is used again after the suspension, so the
                  // closure must stay alive until the task ends.
                  co_await registration.ensureReady(bridge);
                  co_return registration.localAddress().has_value();
              }}),
      oskelEnvelopeTrust(oskelVerificationStore, oskelChatTrust, oskelPeerStore),
      oskelEnvelopeDecoder(desktopOskelHelperBridge, oskelEnvelopeTrust, state.chatStore),
      oskelDirectThreadRouting(identity.identityStore, state.chatStore, state.contactsStore, oskelEnvelopeTrust),
      // Retries restart the engine's helper process.
      helperRestarts(HelperRestarts::Process{
          [&bridge = desktopOskelHelperBridge] { return bridge.isConfiguredSync(); },
          [&bridge = desktopOskelHelperBridge] { return bridge.restartGeneration(); },
          [&bridge = desktopOskelHelperBridge] { return bridge.restartHelper(); }}),
      // Attachments go out through the sender built next (only a reference
      // is kept here; the transport asks for it once a send runs).
      oskelOutboundTransportService(state.chatStore, identity.identityStore, desktopOskelHelperBridge, oskelChatTrust,
                                    oskelPeerStore, OskelOutboundTransportService::Relay::of(oskelRelayClient),
                                    OskelOutboundTransportService::Registration::of(oskelStore, desktopOskelHelperBridge),
                                    OskelOutboundTransportService::Ephemeral::of(oskelEphemeralClient),
                                    OskelAttachmentSender::sendingThrough(
                                        standInOutboundMedia(state.standInCalls, state.voiceNoteStorage,
                                                             state.profilePhotoSyncService,
                                                             state.attachmentTransferCoordinator),
                                        oskelAttachmentSender)),
      oskelAttachmentSender(state.mediaStorage,
                            OskelAttachmentSender::Transport::of(oskelOutboundTransportService, identity.identityStore),
                            helperRestarts),
      outboxService(state.messageStore, state.outboxQueue, state.undoSendStore, identity.identityStore,
                    oskelMessageTransport, helperRestarts, state.mediaStorage, state.voiceNoteStorage,
                    state.profilePhotoSyncService),
      messageEditService(identity.identityStore, state.chatStore, state.messageStore, outboxService, oskelStore,
                         state.notificationDeliveryJournal),
      oskelMailboxSyncService(state.standInCalls, mailboxServices(storage, identity), oskelEnvelopeDecoder),
      oskelBackgroundCatchUp(oskelMailboxSyncService, mailboxServices(storage, identity)),
      chatDeletionCoordinator(storage.preferences, state.chatStore, state.messageStore, state.chatUnreadStore,
                              state.chatDraftStore, state.starredMessageStore, state.outboxQueue, outboxService,
                              oskelMailboxSyncService, state.chatAppearanceStore, state.pushStore,
                              storage.integrityProtectedJsonStore, storage.sealedRecordReader),
      typingIndicatorBackend(oskelEphemeralClient, desktopOskelHelperBridge,
                             typingLinks(oskelStore, oskelChatTrust, oskelOutboundTransportService)),
      typingIndicatorService(state.typingIndicatorsStore, state.securityStore, state.chatStore, platform.appLifecycle,
                             typingIndicatorBackend),
      desktopShellService(state.chatUnreadStore.unreadNotifier(), platform.binaryMessenger)
{
    // A removed group chat or contact takes its trust records with it.
    OskelLocalTrust &trust = oskelLocalTrust;
    // The chat store belongs to the state part and outlives the trust store captured here, so the
    // destructor must clear this callback.
    state.chatStore.setGroupTrustForgetter([&trust](QString chatId) { return trust.forgetGroup(std::move(chatId)); });
    ContactPhotoStore &photos = state.contactPhotoStore;
    // The two steps are told apart by position: trust records first, the contact's photo second.
    state.contactsStore.setRemovalSteps(
        [&trust](QString contactId) { return trust.forgetContact(std::move(contactId)); },
        [&photos](QString contactId) { return photos.forget(std::move(contactId)); });
    // The photo exchange sends through the outbox once this device is
    // registered.
    OutboxService &outbox = outboxService;
    OskelStore &registration = oskelStore;
    // The address is checked anew at each call, so a registration that completes later is noticed
    // without setting the links again.
    state.profilePhotoSyncService.setLinks(
        {[&outbox](RelayMessage message) { return outbox.enqueueRelayMessage(std::move(message)); },
         [&registration] { return registration.localAddress().has_value(); }});
}

ServicesPart::~ServicesPart()
{
    // Set before anything else, because oskelStore is destroyed earlier than
    // relayAuthLocalIdentity, which could otherwise still ask it for the device id.
    m_closing = true;
    // Requests still waiting on the engine end now, while everything that
    // waits on them exists; none starts after.
    desktopOskelHelperClient.close();
    // The stores cleared from here on live in the state part, which is destroyed after this one.
    // Left in place, their callbacks would refer to destroyed trust, outbox and registration
    // objects.
    state.chatStore.setGroupTrustForgetter(nullptr);
    state.contactsStore.setRemovalSteps(nullptr, nullptr);
    state.profilePhotoSyncService.setLinks({});
}

void ServicesPart::cancel()
{
    oskelStore.cancel();
    chatDeletionCoordinator.cancel();
    typingIndicatorService.cancel();
    oskelMailboxSyncService.cancel();
    outboxService.cancel();
    // Comes after the outbox because the outbox's transport sends its attachments through this
    // sender.
    oskelAttachmentSender.cancel();
}

// Needs a running event loop, for the timer as well as for the awaited work, and the part must
// stay alive until the task finishes, since the coroutine and the timer's lambda both use it.
QCoro::Task<void> ServicesPart::close(qint64 graceMs)
{
    cancel();
    QTimer grace;
    grace.setSingleShot(true);
    // The timer is also the connection's context object and lives in the coroutine frame, so it
    // cannot fire into this part once the frame is gone, even if an await below throws.
    QObject::connect(&grace, &QTimer::timeout, &grace, [this] {
        OskelLog::debug(OskelLog::Area::Main, QStringLiteral("Context"), QStringLiteral("close"),
                        QStringLiteral("timeout"));
        // Reaching the limit does not end close(): it ends the requests to the helper so that the
        // awaits below can finish. With graceMs at 2000, the client is shut down after about two
        // seconds and the coroutine goes on waiting for whatever scope is still open.
        desktopOskelHelperClient.shutDown();
    });
    // One period covers all five awaits together, not each of them. The value is narrowed to int,
    // so it must not exceed 2147483647 ms, roughly 24.8 days.
    grace.start(int(graceMs));
    co_await chatDeletionCoordinator.closed();
    co_await typingIndicatorService.closed();
    co_await oskelMailboxSyncService.closed();
    co_await outboxService.closed();
    co_await oskelAttachmentSender.closed();
    grace.stop();
    // Runs on both paths; after a timeout it is the second shutDown() on the same client.
    desktopOskelHelperClient.shutDown();
    // Nothing that waits on the relay is left: what is still on its way
    // ends now, and with it the registration.
    oskelRelayClient.abortOpenRequests();
    // Awaited last, once the abort has ended the relay requests that the registration may still be
    // waiting on.
    co_await oskelStore.closed();
}

// Gathers plain addresses and owns nothing, so the two copies made in the constructor refer to the
// same objects. It is called from the initialiser list, while later members do not exist yet: each
// member of this part listed here is declared above oskelMailboxSyncService, and an added one
// should be too if the sync's constructor is to find it built.
OskelMailboxSyncService::Services ServicesPart::mailboxServices(StoragePart &storage, IdentityPart &identity)
{
    OskelMailboxSyncService::Services s;
    s.journal = &state.notificationDeliveryJournal;
    s.health = &state.notificationHealth;
    s.messages = &state.messageStore;
    s.chats = &state.chatStore;
    s.unread = &state.chatUnreadStore;
    s.contacts = &state.contactsStore;
    s.identity = &identity.identityStore;
    s.registration = &oskelStore;
    s.replay = &storage.replayProtectionStore;
    s.requests = &oskelMessageRequests;
    s.verification = &oskelVerificationStore;
    s.chatTrust = &oskelChatTrust;
    s.routing = &oskelDirectThreadRouting;
    s.edits = &messageEditService;
    s.refresh = &state.conversationRefreshService;
    s.connection = &conversationConnectionState;
    s.push = &state.pushService;
    s.pushStore = &state.pushStore;
    s.profilePhotos = &state.profilePhotoSyncService;
    s.voiceIngest = &state.incomingVoiceNoteIngest;
    s.attachmentIngest = &state.incomingAttachmentIngest;
    s.relay = &oskelRelayClient;
    s.bridge = &desktopOskelHelperBridge;
    s.secure = &storage.secureStorageService;
    s.security = &state.securityStore;
    s.mediaCipher = &state.mediaCipher;
    s.wakes = &state.notificationWakeStore;
    return s;
}
