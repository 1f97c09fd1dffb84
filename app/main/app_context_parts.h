#pragma once

// The application context's parts, one per layer of docs/ARCHITECTURE.md,
// lowest first. Each part is built only from the parts below it (its
// constructor takes them), so an object cannot take a reference to one of a
// later layer: that part does not exist yet where it is built. Inside a part
// the members are declared in the order they are built in, each from those
// above it. `AppContextParts` holds the parts in layer order, so they are
// destroyed from the top down and nothing outlives what it calls.

#include "core/channels/binary_messenger.h"
#include "core/chat/chat_deletion_coordinator.h"
#include "core/chat/conversation_connection_state.h"
#include "core/messages/message_edit_service.h"
#include "core/navigation/navigator_key.h"
#include "core/oskel/chat_trust_envelope_trust.h"
#include "core/oskel/contact_invite_client.h"
#include "core/oskel/desktop_oskel_helper_bridge.h"
#include "core/oskel/desktop_oskel_helper_client.h"
#include "core/oskel/direct_device_approval.h"
#include "core/oskel/helper_restarts.h"
#include "core/oskel/oskel_attachment_sender.h"
#include "core/oskel/oskel_chat_trust.h"
#include "core/oskel/oskel_direct_thread_routing.h"
#include "core/oskel/oskel_envelope_decoder.h"
#include "core/oskel/oskel_ephemeral_client.h"
#include "core/oskel/oskel_group_trust_store.h"
#include "core/oskel/oskel_local_trust.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "core/oskel/oskel_message_requests.h"
#include "core/oskel/oskel_outbound_transport_service.h"
#include "core/oskel/oskel_peer_store.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/oskel/oskel_store.h"
#include "core/oskel/oskel_verification_store.h"
#include "core/oskel/outbox_service.h"
#include "core/oskel/platform_relay_identity_proof_provider.h"
#include "core/oskel/production_typing_backend.h"
#include "core/oskel/relay_auth_local_identity.h"
#include "core/attachments/attachment_transfer_coordinator.h"
#include "core/oskel/stand_in_outbound_media.h"
#include "core/oskel/typing_indicator_service.h"
#include "core/oskel/typing_links.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/relay/http_relay_auth_api.h"
#include "core/relay/oskel_http_transport.h"
#include "core/relay/platform_relay_auth_key.h"
#include "core/relay/relay_auth_service.h"
#include "core/relay/relay_release_gate.h"
#include "core/relay/secure_relay_auth_credential_store.h"
#include "core/security/app_lock_credentials.h"
#include "core/security/chat_cipher.h"
#include "core/security/integrity_protected_json_store.h"
#include "core/security/local_data_protection.h"
#include "core/security/local_security_material.h"
#include "core/security/replay_protection_store.h"
#include "core/security/secure_storage_service.h"
#include "core/store/sealed_record_reader.h"
#include "core/ui/desktop_shell_service.h"
#include "widgets/kit/orientation_lock.h"
#include "features/identity/identity_store.h"
#include "platform/app_lifecycle.h"
#include "platform/device_authentication.h"
#include "platform/preferred_orientations.h"
#include "platform/screen_capture_protection.h"
#include "state/stand_ins/app_update_service.h"
#include "state/attachment_assembler.h"
#include "state/backup_reminder_store.h"
#include "state/stand_ins/call_policy_store.h"
#include "state/stand_ins/call_service.h"
#include "state/stand_ins/chat_appearance_store.h"
#include "state/chat_category_store.h"
#include "state/chat_draft_store.h"
#include "state/chat_readability_store.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/stand_ins/contact_appearance_store.h"
#include "state/contact_photo_store.h"
#include "state/contacts_store.h"
#include "state/conversation_refresh_service.h"
#include "state/date_time_format_store.h"
#include "state/incoming_attachment_ingest.h"
#include "state/incoming_voice_note_ingest.h"
#include "state/media_cipher.h"
#include "state/media_policy_store.h"
#include "state/media_storage.h"
#include "state/message_store.h"
#include "state/notification_delivery_journal.h"
#include "state/stand_ins/notification_health.h"
#include "state/stand_ins/notification_recovery_service.h"
#include "state/stand_ins/notification_wake_store.h"
#include "state/stand_ins/oskel_background_call_catch_up.h"
#include "state/stand_ins/oskel_data_lifecycle.h"
#include "state/stand_ins/oskel_theme_store.h"
#include "state/outbox_queue.h"
#include "state/pending_deep_link_store.h"
#include "state/profile_photo_sync_service.h"
#include "state/stand_ins/push_runtime_store.h"
#include "state/stand_ins/push_service.h"
#include "state/stand_ins/push_store.h"
#include "state/read_receipts_store.h"
#include "state/security_store.h"
#include "state/stand_ins/stand_in_calls.h"
#include "state/starred_message_store.h"
#include "state/stand_ins/sticker_store.h"
#include "state/stand_ins/text_scale_store.h"
#include "state/typing_indicators_store.h"
#include "state/undo_send_store.h"
#include "state/voice_note_cache.h"
#include "state/voice_note_storage.h"
#include "state/voice_notes_store.h"

#include <functional>
#include <memory>

// Toolkit and platform: the road to the host, the process's lifecycle, the
// platform's user verification, the orientation lock and the root
// navigator's key.
struct PlatformPart
{
    // The host's messenger (which outlives the context), or none: the part's own.
    explicit PlatformPart(BinaryMessenger *messenger);
    PlatformPart(const PlatformPart &) = delete;
    PlatformPart &operator=(const PlatformPart &) = delete;

    BinaryMessenger ownMessenger;
    BinaryMessenger &binaryMessenger;
    AppLifecycle appLifecycle;
    // The PIN screen's biometric unlock; tests and the devtool's screen runs
    // put a scripted one in its place.
    std::shared_ptr<DeviceAuthentication> deviceAuthentication = DeviceAuthentication::createForPlatform();
    OrientationLock orientationLock{&PreferredOrientations::apply};
    // Keeps windows out of screen captures; tests and the devtool's screen
    // runs put a recording one in its place.
    std::shared_ptr<ScreenCaptureProtection> screenCaptureProtection = ScreenCaptureProtection::platform();
    // The one key of the application's root navigator: the start-up hands it
    // to the data lifecycle; the root view attaches its navigator to it.
    NavigatorKey navigatorKey;
};

// Storage: the storage root (every directory, the preferences file store and
// the support path come from it), the preferences, the secure storage and
// the security facilities over them.
struct StoragePart
{
    // The storage root the entry point initialised, or none: a fresh one.
    explicit StoragePart(std::unique_ptr<OskelPlatformStorage> storage);
    StoragePart(const StoragePart &) = delete;
    StoragePart &operator=(const StoragePart &) = delete;

    std::unique_ptr<OskelPlatformStorage> platformStorage;
    // The preferences every store keeps its values in (none before the
    // storage root is initialised; tests install their own).
    Preferences preferences{platformStorage->preferencesStore()};
    // The door to the platform's protected key-value store.
    SecureStorageService secureStorageService{platformStorage.get()};
    // The local envelopes and per-item secrets first, the sealed records over
    // them, then what keeps its data in sealed records or secure storage.
    LocalDataProtection localDataProtection{secureStorageService};
    LocalSecurityMaterial localSecurityMaterial{secureStorageService};
    IntegrityProtectedJsonStore integrityProtectedJsonStore{secureStorageService, localDataProtection,
                                                            localSecurityMaterial};
    SealedRecordReader sealedRecordReader{localDataProtection, integrityProtectedJsonStore, localSecurityMaterial};
    ReplayProtectionStore replayProtectionStore{preferences, integrityProtectedJsonStore, sealedRecordReader};
    AppLockCredentials appLockCredentials{secureStorageService, preferences, localDataProtection};
    ChatCipher chatCipher;
};

// Models: the relay's release gate and what relay authentication keeps
// below the engine (the device key over the host channel, the endpoints,
// the stored session).
struct RelayPart
{
    RelayPart(PlatformPart &platform, StoragePart &storage);
    RelayPart(const RelayPart &) = delete;
    RelayPart &operator=(const RelayPart &) = delete;

    RelayReleaseGate relayReleaseGate;
    PlatformRelayAuthKey relayAuthKey;
    HttpRelayAuthApi relayAuthApi;
    SecureRelayAuthCredentialStore relayAuthCredentialStore;
};

// Identity: the local identity (below the stores: it holds the self-sender
// rule and announces a changed own photo to whoever listens).
struct IdentityPart
{
    explicit IdentityPart(StoragePart &storage);
    IdentityPart(const IdentityPart &) = delete;
    IdentityPart &operator=(const IdentityPart &) = delete;

    IdentityStore identityStore;
};

// State: the stores, in the order the start-up loads them, and the state
// services the root view starts.
struct StatePart
{
    StatePart(StoragePart &storage, IdentityPart &identity);
    // Takes back what it connected to the identity.
    ~StatePart();
    StatePart(const StatePart &) = delete;
    StatePart &operator=(const StatePart &) = delete;

    IdentityStore &identity;

    StandInCalls standInCalls;
    OskelDataLifecycle oskelDataLifecycle;
    PushRuntimeStore pushRuntimeStore{standInCalls};
    SecurityStore securityStore;
    PendingDeepLinkStore pendingDeepLinkStore;

    ChatStore chatStore;
    ChatCategoryStore chatCategoryStore;
    ChatUnreadStore chatUnreadStore;
    ContactsStore contactsStore;
    ContactPhotoStore contactPhotoStore;
    // The files that messages own, then the message store over them.
    MediaStorage mediaStorage;
    VoiceNoteCache voiceNoteCache;
    VoiceNoteStorage voiceNoteStorage;
    MessageStore messageStore;
    ChatAppearanceStore chatAppearanceStore{standInCalls};
    ContactAppearanceStore contactAppearanceStore{standInCalls};
    PushStore pushStore{standInCalls};
    NotificationHealth notificationHealth{standInCalls};
    NotificationDeliveryJournal notificationDeliveryJournal{standInCalls};
    VoiceNotesStore voiceNotesStore;
    StickerStore stickerStore{standInCalls};
    ReadReceiptsStore readReceiptsStore;
    TypingIndicatorsStore typingIndicatorsStore;
    MediaCipher mediaCipher;
    AttachmentAssembler attachmentAssembler;
    MediaPolicyStore mediaPolicyStore;
    CallPolicyStore callPolicyStore{standInCalls};
    OskelThemeStore oskelThemeStore{standInCalls};
    DateTimeFormatStore dateTimeFormatStore{standInCalls};
    TextScaleStore textScaleStore{standInCalls};
    ChatReadabilityStore chatReadabilityStore;
    UndoSendStore undoSendStore;
    BackupReminderStore backupReminderStore;
    AppUpdateService appUpdateService;
    ChatDraftStore chatDraftStore;
    StarredMessageStore starredMessageStore;
    OutboxQueue outboxQueue;
    // The limiters of incoming and outgoing attachment work.
    AttachmentTransferCoordinator attachmentTransferCoordinator;

    // The state services the root view starts, in its order.
    CallService callService{standInCalls};
    OskelBackgroundCallCatchUp oskelBackgroundCallCatchUp{standInCalls};
    NotificationRecoveryService notificationRecoveryService{standInCalls};
    PushService pushService{standInCalls};
    ProfilePhotoSyncService profilePhotoSyncService;
    // Incoming media and push wakes, as far as the mailbox needs them.
    NotificationWakeStore notificationWakeStore;
    IncomingVoiceNoteIngest incomingVoiceNoteIngest{voiceNoteStorage, attachmentTransferCoordinator};
    IncomingAttachmentIngest incomingAttachmentIngest;
    // Services over the stores.
    ConversationRefreshService conversationRefreshService{chatStore, messageStore, chatUnreadStore};
};

// Services: the engine first (everything below calls it, so it goes last),
// relay access over it, this device's registration, device trust, incoming
// envelopes, the outbound pipeline, the mailbox and what works over them.
struct ServicesPart
{
    ServicesPart(PlatformPart &platform, StoragePart &storage, RelayPart &relay, IdentityPart &identity,
                 StatePart &state);
    // Takes back what it connected to the stores below and refuses the
    // relay authentication's last asks before anything is destroyed.
    ~ServicesPart();
    ServicesPart(const ServicesPart &) = delete;

    // Ends the pipeline's work before anything is destroyed:
    //  1. cancels this device's registration (its callers stop waiting on
    //     it at once) and every service's task scope, the users before what
    //     they use: chat deletion, typing indicators, mailbox sync, outbox.
    //     Nothing starts any more; timers end at once, running work at its
    //     next step;
    //  2. awaits each scope's closed() in the same order (a deletion awaits
    //     the drains of the outbox and the mailbox). Work waiting on the
    //     helper or the relay ends as its request does; after `graceMs` (real
    //     time) the helper client is shut down so that none waits longer;
    //  3. shuts down the helper client: what unowned work still awaits from
    //     it fails with CancelledError and resumes now, while everything it
    //     returns into is alive; the helper process ends and is waited for;
    //  4. aborts the relay requests still on their way and awaits the end
    //     of the registration, which writes nothing after step 1.
    QCoro::Task<void> close(qint64 graceMs);
    // Step 1 of close() alone, for a context that can no longer run its
    // loop: nothing starts any more and what resumes ends at its next step.
    void cancel();
    ServicesPart &operator=(const ServicesPart &) = delete;

    StatePart &state;

    // The engine in its helper process; a data reset never replaces the
    // client (it restarts the process).
    DesktopOskelHelperClient desktopOskelHelperClient;
    DesktopOskelHelperBridge desktopOskelHelperBridge{desktopOskelHelperClient};

    // Relay access: the identity proof (engine), who this device is, the
    // service over them and the relay's key, endpoints and stored session,
    // and the transport every relay request leaves by.
    PlatformRelayIdentityProofProvider relayIdentityProofProvider{desktopOskelHelperBridge};
    RelayAuthLocalIdentity relayAuthLocalIdentity;
    RelayAuthService relayAuthService;
    OskelHttpTransport oskelHttpTransport{relayAuthService};
    // The relay's REST client (registration, directories, send, groups,
    // mailbox) and its ephemeral interface (typing indicators).
    OskelRelayClient oskelRelayClient{oskelHttpTransport};
    OskelEphemeralClient oskelEphemeralClient{oskelHttpTransport};
    // The relay's contact-seal service (seals made and resolved).
    ContactInviteClient contactInviteClient{oskelHttpTransport, relayAuthService};

    // This device's registration with the relay and the engine.
    OskelStore oskelStore;

    // Device trust: this device's approvals of peer devices and group
    // members (removed with their contact or group chat).
    OskelLocalTrust oskelLocalTrust;
    OskelVerificationStore oskelVerificationStore;
    OskelGroupTrustStore oskelGroupTrustStore;
    OskelChatTrust oskelChatTrust;
    OskelPeerStore oskelPeerStore;
    // Message requests from devices not approved yet, staged in secure
    // storage, and the direct approval of a requesting device.
    OskelMessageRequests oskelMessageRequests;
    DirectDeviceApproval directDeviceApproval;

    // Incoming envelopes: the trust they are checked against, their decoder
    // over the engine, and the routing of their messages to local chats.
    ChatTrustEnvelopeTrust oskelEnvelopeTrust;
    OskelEnvelopeDecoder oskelEnvelopeDecoder;
    OskelDirectThreadRouting oskelDirectThreadRouting;

    ConversationConnectionState conversationConnectionState;

    // The helper restarts that retries ask for, shared by the outbox and the
    // attachment sends so that one restart serves both.
    HelperRestarts helperRestarts;
    // The outbound transport (chat trust, the engine, the relay's REST and
    // ephemeral interfaces, this device's registration, the media services'
    // stand-ins), the attachment sends over it, the outbox over it and the
    // edits over the outbox.
    OskelOutboundTransportService oskelOutboundTransportService;
    OskelAttachmentSender oskelAttachmentSender;
    OskelMessageTransport &oskelMessageTransport = oskelOutboundTransportService;
    OutboxService outboxService;
    MessageEditService messageEditService;

    // The mailbox sync and the headless pass of the background worker.
    OskelMailboxSyncService oskelMailboxSyncService;
    OskelBackgroundCatchUp oskelBackgroundCatchUp;

    ChatDeletionCoordinator chatDeletionCoordinator;

    // Typing indicators: the backend over the ephemeral interface, the
    // engine and the trust links, and the service.
    ProductionTypingBackend typingIndicatorBackend;
    TypingIndicatorService typingIndicatorService;

    // The taskbar badge over the unread counts, through the host channel.
    DesktopShellService desktopShellService;

private:
    OskelMailboxSyncService::Services mailboxServices(StoragePart &storage, IdentityPart &identity);

    // Set once the part is being destroyed: relay authentication asks
    // the registration (built after it) for the device id, and is refused
    // from then on.
    bool m_closing = false;
};

// The parts in layer order: built upwards, destroyed downwards.
struct AppContextParts
{
    AppContextParts(std::unique_ptr<OskelPlatformStorage> storageRoot, BinaryMessenger *messenger)
        : platform(messenger), storage(std::move(storageRoot)), relay(platform, storage), identity(storage),
          state(storage, identity), services(platform, storage, relay, identity, state)
    {
    }

    PlatformPart platform;
    StoragePart storage;
    RelayPart relay;
    IdentityPart identity;
    StatePart state;
    ServicesPart services;
};
