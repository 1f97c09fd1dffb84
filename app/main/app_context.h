#pragma once

#include "core/async/completer.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <memory>

struct AppContextParts;
class AppLifecycle;
class OskelEphemeralClient;
class AppLockCredentials;
class AttachmentAssembler;
class IncomingAttachmentIngest;
class BinaryMessenger;
class AppUpdateService;
class BackupReminderStore;
class CallPolicyStore;
class CallService;
class ChatCipher;
class ChatAppearanceStore;
class ChatCategoryStore;
class ChatDeletionCoordinator;
class ChatDraftStore;
class ChatReadabilityStore;
class ChatStore;
class ChatUnreadStore;
class ContactAppearanceStore;
class ContactPhotoStore;
class ContactsStore;
class ConversationConnectionState;
class ConversationRefreshService;
class DateTimeFormatStore;
class DesktopOskelHelperBridge;
class DesktopOskelHelperClient;
class DesktopShellService;
class DirectDeviceApproval;
class DeviceAuthentication;
class IdentityStore;
class IntegrityProtectedJsonStore;
class LocalDataProtection;
class LocalSecurityMaterial;
class MediaCipher;
class AttachmentTransferCoordinator;
class MediaPolicyStore;
class MediaStorage;
class MessageEditService;
class MessageStore;
class NotificationDeliveryJournal;
class NavigatorKey;
class NotificationHealth;
class NotificationRecoveryService;
class OrientationLock;
class OskelChatTrust;
class OskelGroupTrustStore;
class OskelLocalTrust;
class OskelVerificationStore;
class OskelBackgroundCallCatchUp;
class OskelDataLifecycle;
class OskelHttpTransport;
class OskelMailboxSyncService;
class OskelBackgroundCatchUp;
class NotificationWakeStore;
class OskelEnvelopeDecoder;
class OskelEnvelopeTrust;
class OskelDirectThreadRouting;
class OskelMessageRequests;
class OskelPlatformStorage;
class OskelRelayClient;
class OskelStore;
class OskelThemeStore;
class OutboxQueue;
class OutboxService;
class OskelMessageTransport;
class OskelOutboundTransportService;
class OskelPeerStore;
class Preferences;
class PendingDeepLinkStore;
class ProfilePhotoSyncService;
class PushRuntimeStore;
class PushService;
class PushStore;
class ReadReceiptsStore;
class RelayAuthService;
class RelayReleaseGate;
class ReplayProtectionStore;
class SealedRecordReader;
class SecureStorageService;
class SecurityStore;
class StandInCalls;
class StarredMessageStore;
class StickerStore;
class ScreenCaptureProtection;
class TextScaleStore;
class TypingIndicatorService;
class TypingIndicatorsStore;
class UndoSendStore;
class VoiceNoteCache;
class VoiceNoteStorage;
class VoiceNotesStore;

// The application's stores and services, owned in one place. The root builds
// one context at start-up (after the storage root is initialised) and hands
// it to the bootstrap, the root view and the services; the devtool and the
// tests build a fresh one. The objects live in parts, one per layer
// (`AppContextParts`, main/app_context_parts.h): each part is built from
// the parts below it and the parts are destroyed from the top down. The
// storage root comes first (the entry point's, initialised, or a fresh one
// that the devtool initialises later), with the messenger to the host (the
// host's, or the context's own); the preferences facility takes the storage
// root's file store (none before the storage root is initialised; tests
// install their own); the secure storage facade goes over the platform's
// store in the storage root. The getters below reach into the parts; screens
// and widgets take small bundles of what they use instead of the context.
class AppContext : public QObject
{
    Q_OBJECT

public:
    // A fresh storage root and a messenger of its own (devtool, tests).
    explicit AppContext(QObject *parent = nullptr);
    // The application's: the storage root the entry point initialised and
    // the host's messenger (which outlives the context).
    AppContext(std::unique_ptr<OskelPlatformStorage> platformStorage, BinaryMessenger &binaryMessenger,
               QObject *parent = nullptr);
    // Closes first (below) when nobody did.
    ~AppContext() override;

    // Closing, before anything is destroyed: the services part ends the
    // pipeline's work (ServicesPart::close gives the order), then the loop
    // runs the resumptions that released, and destruction may follow from
    // the top layer down: nothing runs into the objects any more.
    // Single flight; later calls await the first.
    QCoro::Task<void> close();
    bool isClosed() const;

    // The layer-ordered parts the objects below live in.
    AppContextParts &parts();

    OskelPlatformStorage &platformStorage();
    BinaryMessenger &binaryMessenger();
    Preferences &preferences();

    // Security facilities.
    SecureStorageService &secureStorageService();
    LocalDataProtection &localDataProtection();
    LocalSecurityMaterial &localSecurityMaterial();
    IntegrityProtectedJsonStore &integrityProtectedJsonStore();
    SealedRecordReader &sealedRecordReader();
    ReplayProtectionStore &replayProtectionStore();
    AppLockCredentials &appLockCredentials();
    ChatCipher &chatCipher();

    // Foundation.
    StandInCalls &standInCalls();
    AppLifecycle &appLifecycle();
    OskelDataLifecycle &oskelDataLifecycle();
    RelayReleaseGate &relayReleaseGate();
    PushRuntimeStore &pushRuntimeStore();
    IdentityStore &identityStore();
    SecurityStore &securityStore();
    PendingDeepLinkStore &pendingDeepLinkStore();

    // Stores.
    ChatStore &chatStore();
    ChatCategoryStore &chatCategoryStore();
    ChatUnreadStore &chatUnreadStore();
    OskelStore &oskelStore();
    ContactsStore &contactsStore();
    ContactPhotoStore &contactPhotoStore();
    MediaStorage &mediaStorage();
    VoiceNoteStorage &voiceNoteStorage();
    MessageStore &messageStore();
    ChatAppearanceStore &chatAppearanceStore();
    ContactAppearanceStore &contactAppearanceStore();
    PushStore &pushStore();
    NotificationHealth &notificationHealth();
    NotificationDeliveryJournal &notificationDeliveryJournal();
    VoiceNotesStore &voiceNotesStore();
    StickerStore &stickerStore();
    ReadReceiptsStore &readReceiptsStore();
    TypingIndicatorsStore &typingIndicatorsStore();
    TypingIndicatorService &typingIndicatorService();
    MediaCipher &mediaCipher();
    AttachmentTransferCoordinator &attachmentTransferCoordinator();
    AttachmentAssembler &attachmentAssembler();
    IncomingAttachmentIngest &incomingAttachmentIngest();
    MediaPolicyStore &mediaPolicyStore();
    CallPolicyStore &callPolicyStore();
    OskelThemeStore &oskelThemeStore();
    DateTimeFormatStore &dateTimeFormatStore();
    TextScaleStore &textScaleStore();
    ChatReadabilityStore &chatReadabilityStore();
    UndoSendStore &undoSendStore();
    BackupReminderStore &backupReminderStore();
    AppUpdateService &appUpdateService();
    VoiceNoteCache &voiceNoteCache();
    ChatDraftStore &chatDraftStore();
    StarredMessageStore &starredMessageStore();
    OutboxQueue &outboxQueue();
    ConversationConnectionState &conversationConnectionState();

    // Services the root view starts.
    OrientationLock &orientationLock();
    CallService &callService();
    OskelBackgroundCallCatchUp &oskelBackgroundCallCatchUp();
    NotificationRecoveryService &notificationRecoveryService();
    PushService &pushService();
    OskelMailboxSyncService &oskelMailboxSyncService();
    // One headless mailbox pass for the background worker.
    OskelBackgroundCatchUp &oskelBackgroundCatchUp();
    NotificationWakeStore &notificationWakeStore();
    DesktopShellService &desktopShellService();
    OutboxService &outboxService();
    // The outbound transport the outbox and the typing indicators send through.
    OskelMessageTransport &oskelMessageTransport();
    // The same object as itself (typing send, send plan, devtool).
    OskelOutboundTransportService &oskelOutboundTransportService();
    ProfilePhotoSyncService &profilePhotoSyncService();

    // The platform's device authentication; tests and the devtool's screen
    // runs put a scripted one in its place (a null one changes nothing).
    DeviceAuthentication &deviceAuthentication();
    void setDeviceAuthentication(std::shared_ptr<DeviceAuthentication> authentication);
    // The platform's screen-capture protection; tests and the devtool's
    // screen runs put a recording one in its place (a null one changes
    // nothing).
    ScreenCaptureProtection &screenCaptureProtection();
    void setScreenCaptureProtection(std::shared_ptr<ScreenCaptureProtection> protection);

    // Services over the stores.
    ConversationRefreshService &conversationRefreshService();
    ChatDeletionCoordinator &chatDeletionCoordinator();
    MessageEditService &messageEditService();

    // The engine: the helper process's client (started once the root is
    // shown) and the bridge over it.
    DesktopOskelHelperClient &desktopOskelHelperClient();
    DesktopOskelHelperBridge &desktopOskelHelperBridge();
    // Incoming envelopes: the trust they are checked against, their decoder
    // (the mailbox decodes through it) and the routing to local chats.
    OskelEnvelopeTrust &oskelEnvelopeTrust();
    OskelEnvelopeDecoder &oskelEnvelopeDecoder();
    OskelDirectThreadRouting &oskelDirectThreadRouting();

    // The one key of the application's root navigator: the start-up hands it
    // to the data lifecycle; the root view attaches its navigator to it and
    // hands it to the call and push services.
    NavigatorKey &navigatorKey();

    // Relay access.
    RelayAuthService &relayAuthService();
    OskelHttpTransport &oskelHttpTransport();
    // The relay's REST client (registration, directories, send, groups,
    // mailbox), over the relay transport.
    OskelRelayClient &oskelRelayClient();

    // Device trust: this device's approvals of peer devices and group
    // members (removed with their contact or group chat).
    OskelLocalTrust &oskelLocalTrust();
    OskelVerificationStore &oskelVerificationStore();
    OskelGroupTrustStore &oskelGroupTrustStore();
    OskelChatTrust &oskelChatTrust();
    OskelPeerStore &oskelPeerStore();
    DirectDeviceApproval &directDeviceApproval();
    // The relay's ephemeral interface (typing indicators).
    OskelEphemeralClient &oskelEphemeralClient();

    // Message requests and the direct approval of a requesting device.
    OskelMessageRequests &oskelMessageRequests();

private:
    AppContext(std::unique_ptr<OskelPlatformStorage> platformStorage, BinaryMessenger *binaryMessenger,
               QObject *parent);

    std::unique_ptr<AppContextParts> d;
    SharedFuture<void> m_closing;
    bool m_closed = false;
};
