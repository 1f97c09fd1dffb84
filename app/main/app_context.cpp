#include "main/app_context.h"

#include "core/async/async.h"
#include "core/log.h"

#include <QCoreApplication>
#include <QTimer>

#include "state/stand_ins/app_update_service.h"

#include "core/channels/binary_messenger.h"
#include "core/chat/chat_deletion_coordinator.h"
#include "core/chat/conversation_connection_state.h"
#include "core/messages/message_edit_service.h"
#include "core/navigation/navigator_key.h"
#include "core/oskel/desktop_oskel_helper_bridge.h"
#include "core/oskel/desktop_oskel_helper_client.h"
#include "core/oskel/direct_device_approval.h"
#include "core/oskel/oskel_chat_trust.h"
#include "core/oskel/oskel_group_trust_store.h"
#include "core/oskel/oskel_local_trust.h"
#include "core/oskel/oskel_message_requests.h"
#include "core/oskel/oskel_peer_store.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/oskel/oskel_verification_store.h"
#include "core/preferences/preferences.h"
#include "core/recovery/oskel_platform_storage.h"
#include "core/relay/relay_release_gate.h"
#include "core/security/app_lock_credentials.h"
#include "core/security/chat_cipher.h"
#include "core/security/integrity_protected_json_store.h"
#include "core/security/local_data_protection.h"
#include "core/security/local_security_material.h"
#include "core/security/replay_protection_store.h"
#include "core/security/secure_storage_service.h"
#include "core/ui/desktop_shell_service.h"
#include "widgets/kit/orientation_lock.h"
#include "core/store/sealed_record_reader.h"
#include "features/identity/identity_store.h"
#include "platform/app_lifecycle.h"
#include "platform/device_authentication.h"
#include "platform/preferred_orientations.h"
#include "state/stand_ins/attachment_assembler.h"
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
#include "state/stand_ins/media_cipher.h"
#include "state/stand_ins/media_policy_store.h"
#include "state/stand_ins/media_storage.h"
#include "state/message_store.h"
#include "state/notification_delivery_journal.h"
#include "state/stand_ins/notification_health.h"
#include "state/stand_ins/notification_recovery_service.h"
#include "state/stand_ins/oskel_background_call_catch_up.h"
#include "state/stand_ins/oskel_data_lifecycle.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/oskel/oskel_mailbox_sync_service.h"
#include "state/stand_ins/incoming_attachment_ingest.h"
#include "state/stand_ins/incoming_voice_note_ingest.h"
#include "state/stand_ins/notification_wake_store.h"
#include "core/oskel/oskel_direct_thread_routing.h"
#include "core/oskel/oskel_envelope_decoder.h"
#include "core/oskel/chat_trust_envelope_trust.h"
#include "core/oskel/oskel_message_requests.h"
#include "core/oskel/oskel_store.h"
#include "core/oskel/oskel_outbound_transport_service.h"
#include "core/oskel/outbox_service.h"
#include "core/oskel/stand_in_outbound_media.h"
#include "state/stand_ins/oskel_theme_store.h"
#include "state/outbox_queue.h"
#include "state/pending_deep_link_store.h"
#include "state/stand_ins/profile_photo_sync_service.h"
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
#include "state/stand_ins/voice_note_cache.h"
#include "state/stand_ins/voice_note_storage.h"
#include "state/stand_ins/voice_notes_store.h"
#include "core/oskel/platform_relay_identity_proof_provider.h"
#include "core/relay/http_relay_auth_api.h"
#include "core/relay/oskel_http_transport.h"
#include "core/relay/platform_relay_auth_key.h"
#include "core/relay/relay_auth_service.h"
#include "core/relay/secure_relay_auth_credential_store.h"
#include "core/oskel/relay_auth_local_identity.h"
#include "core/oskel/oskel_ephemeral_client.h"
#include "core/oskel/production_typing_backend.h"
#include "core/oskel/typing_links.h"
#include "core/oskel/typing_indicator_service.h"

// Members in construction order: an object may take references to those above it.
struct AppContext::Objects
{
    Objects(std::unique_ptr<OskelPlatformStorage> storage, BinaryMessenger *messenger)
        : platformStorage(storage ? std::move(storage) : std::make_unique<OskelPlatformStorage>()),
          binaryMessenger(messenger ? messenger : &ownMessenger)
    {
    }

    // The storage root: every directory, the preferences file store and the
    // support path come from it.
    std::unique_ptr<OskelPlatformStorage> platformStorage;
    // The road to the host: the host's, or this context's own.
    BinaryMessenger ownMessenger;
    BinaryMessenger *binaryMessenger;

    // The preferences every store keeps its values in.
    Preferences preferences{platformStorage->preferencesStore()};

    // The door to the platform's protected key-value store, under everything
    // that keeps keys or secrets.
    SecureStorageService secureStorageService{platformStorage.get()};

    // Security facilities: the local envelopes and per-item secrets first,
    // the sealed records over them, then what keeps its data in sealed
    // records or secure storage.
    LocalDataProtection localDataProtection{secureStorageService};
    LocalSecurityMaterial localSecurityMaterial{secureStorageService};
    IntegrityProtectedJsonStore integrityProtectedJsonStore{secureStorageService, localDataProtection, localSecurityMaterial};
    SealedRecordReader sealedRecordReader{localDataProtection, integrityProtectedJsonStore, localSecurityMaterial};
    ReplayProtectionStore replayProtectionStore{preferences, integrityProtectedJsonStore, sealedRecordReader};
    AppLockCredentials appLockCredentials{secureStorageService, preferences, localDataProtection};
    ChatCipher chatCipher;

    // Foundation: what the entry needs before any view, identity, app lock,
    // the parked deep link.
    StandInCalls standInCalls;
    AppLifecycle appLifecycle;
    OskelDataLifecycle oskelDataLifecycle;
    RelayReleaseGate relayReleaseGate;
    PushRuntimeStore pushRuntimeStore{standInCalls};
    IdentityStore identityStore{preferences};
    SecurityStore securityStore{preferences, appLockCredentials};
    PendingDeepLinkStore pendingDeepLinkStore;

    // The stores, in the order the start-up loads them.
    ChatStore chatStore{preferences, integrityProtectedJsonStore, sealedRecordReader, localSecurityMaterial, chatCipher};
    ChatCategoryStore chatCategoryStore{preferences};
    ChatUnreadStore chatUnreadStore{preferences, identityStore};
    // The relay's REST client keeps only the transport's address (built
    // below, before any request can start); device registration asks it and
    // the engine (also below) once the context is complete.
    OskelRelayClient oskelRelayClient{oskelHttpTransport};
    OskelStore oskelStore{preferences,     identityStore,    integrityProtectedJsonStore, sealedRecordReader,
                          localSecurityMaterial, oskelRelayClient, desktopOskelHelperBridge};
    ContactsStore contactsStore{preferences};
    ContactPhotoStore contactPhotoStore{standInCalls, *platformStorage};
    // The files that messages own, then the message store over them.
    MediaStorage mediaStorage;
    VoiceNoteStorage voiceNoteStorage;
    MessageStore messageStore{preferences, identityStore, localDataProtection, mediaStorage, voiceNoteStorage, *platformStorage};
    ChatAppearanceStore chatAppearanceStore{standInCalls};
    ContactAppearanceStore contactAppearanceStore{standInCalls};
    PushStore pushStore{standInCalls};
    NotificationHealth notificationHealth{standInCalls};
    NotificationDeliveryJournal notificationDeliveryJournal{standInCalls};
    VoiceNotesStore voiceNotesStore{standInCalls};
    StickerStore stickerStore{standInCalls};
    ReadReceiptsStore readReceiptsStore{preferences};
    TypingIndicatorsStore typingIndicatorsStore{preferences};
    MediaCipher mediaCipher{standInCalls};
    AttachmentAssembler attachmentAssembler{standInCalls};
    MediaPolicyStore mediaPolicyStore{standInCalls};
    CallPolicyStore callPolicyStore{standInCalls};
    OskelThemeStore oskelThemeStore{standInCalls};
    DateTimeFormatStore dateTimeFormatStore{standInCalls};
    TextScaleStore textScaleStore{standInCalls};
    ChatReadabilityStore chatReadabilityStore{preferences};
    UndoSendStore undoSendStore{preferences};
    BackupReminderStore backupReminderStore{preferences};
    AppUpdateService appUpdateService;
    VoiceNoteCache voiceNoteCache{standInCalls};
    ChatDraftStore chatDraftStore{secureStorageService};
    StarredMessageStore starredMessageStore{secureStorageService};
    OutboxQueue outboxQueue{preferences, localDataProtection};
    ConversationConnectionState conversationConnectionState;

    // The services the root view starts, in its order.
    OrientationLock orientationLock{&PreferredOrientations::apply};
    CallService callService{standInCalls};
    OskelBackgroundCallCatchUp oskelBackgroundCallCatchUp{standInCalls};
    NotificationRecoveryService notificationRecoveryService{standInCalls};
    PushService pushService{standInCalls};
    // Incoming media and push wakes, as far as the mailbox needs them.
    NotificationWakeStore notificationWakeStore;
    IncomingVoiceNoteIngest incomingVoiceNoteIngest;
    IncomingAttachmentIngest incomingAttachmentIngest;
    // The mailbox sync: most of what it works with is built below; it asks
    // nothing of them before its first pass.
    OskelMailboxSyncService::Services mailboxServices()
    {
        OskelMailboxSyncService::Services s;
        s.journal = &notificationDeliveryJournal;
        s.health = &notificationHealth;
        s.messages = &messageStore;
        s.chats = &chatStore;
        s.unread = &chatUnreadStore;
        s.contacts = &contactsStore;
        s.identity = &identityStore;
        s.registration = &oskelStore;
        s.replay = &replayProtectionStore;
        s.requests = &oskelMessageRequests;
        s.verification = &oskelVerificationStore;
        s.chatTrust = &oskelChatTrust;
        s.routing = &oskelDirectThreadRouting;
        s.edits = &messageEditService;
        s.refresh = &conversationRefreshService;
        s.connection = &conversationConnectionState;
        s.push = &pushService;
        s.pushStore = &pushStore;
        s.profilePhotos = &profilePhotoSyncService;
        s.voiceIngest = &incomingVoiceNoteIngest;
        s.attachmentIngest = &incomingAttachmentIngest;
        s.relay = &oskelRelayClient;
        s.bridge = &desktopOskelHelperBridge;
        s.secure = &secureStorageService;
        s.security = &securityStore;
        s.mediaCipher = &mediaCipher;
        s.wakes = &notificationWakeStore;
        return s;
    }
    OskelMailboxSyncService oskelMailboxSyncService{standInCalls, mailboxServices()};
    OskelBackgroundCatchUp oskelBackgroundCatchUp{oskelMailboxSyncService, mailboxServices()};
    DesktopShellService desktopShellService{chatUnreadStore.unreadNotifier(), *binaryMessenger};
    ProfilePhotoSyncService profilePhotoSyncService{standInCalls};
    // The outbound transport: chat trust, the engine, the relay's REST and
    // ephemeral interfaces, this device's registration, and the media
    // services' stand-ins. Most of them are built further down: it keeps
    // only references until its first send, after the context is complete.
    OskelOutboundTransportService oskelOutboundTransportService{
        chatStore,
        identityStore,
        desktopOskelHelperBridge,
        oskelChatTrust,
        oskelPeerStore,
        OskelOutboundTransportService::Relay::of(oskelRelayClient),
        OskelOutboundTransportService::Registration::of(oskelStore, desktopOskelHelperBridge),
        OskelOutboundTransportService::Ephemeral::of(oskelEphemeralClient),
        standInOutboundMedia(standInCalls, voiceNoteStorage, profilePhotoSyncService)};
    OskelMessageTransport &oskelMessageTransport = oskelOutboundTransportService;
    // Retries restart the helper of the engine below (declared later; used
    // only once the outbox runs).
    OutboxService outboxService{messageStore, outboxQueue, undoSendStore, identityStore, oskelMessageTransport,
                                OutboxService::HelperProcess{
                                    [this] { return desktopOskelHelperBridge.isConfiguredSync(); },
                                    [this] { return desktopOskelHelperBridge.restartGeneration(); },
                                    [this] { return desktopOskelHelperBridge.restartHelper(); }},
                                mediaStorage, voiceNoteStorage, profilePhotoSyncService};

    // The platform's device authentication (the PIN screen's biometric unlock).
    std::shared_ptr<DeviceAuthentication> deviceAuthentication = DeviceAuthentication::createForPlatform();

    // Services over the stores: refresh, deletion, edits.
    ConversationRefreshService conversationRefreshService{chatStore, messageStore, chatUnreadStore};
    ChatDeletionCoordinator chatDeletionCoordinator{preferences, chatStore, messageStore, chatUnreadStore, chatDraftStore, starredMessageStore, outboxQueue, outboxService,
                                                    oskelMailboxSyncService, chatAppearanceStore, pushStore,
                                                    integrityProtectedJsonStore, sealedRecordReader};
    MessageEditService messageEditService{identityStore, chatStore, messageStore, outboxService, oskelStore,
                                          notificationDeliveryJournal};

    // The engine in its helper process; a data reset never replaces the
    // client (it restarts the process).
    DesktopOskelHelperClient desktopOskelHelperClient;
    DesktopOskelHelperBridge desktopOskelHelperBridge{desktopOskelHelperClient};

    NavigatorKey navigatorKey;

    // Relay access: the device key (host channel), the identity proof
    // (engine), the authentication endpoints, the stored session, the
    // service over them, and the transport every relay request leaves by.
    PlatformRelayAuthKey relayAuthKey{*binaryMessenger};
    PlatformRelayIdentityProofProvider relayIdentityProofProvider{desktopOskelHelperBridge};
    HttpRelayAuthApi relayAuthApi;
    SecureRelayAuthCredentialStore relayAuthCredentialStore{secureStorageService};
    RelayAuthLocalIdentity relayAuthLocalIdentity{identityStore, oskelStore};
    RelayAuthService relayAuthService{relayAuthKey, relayAuthCredentialStore, relayAuthApi, relayAuthLocalIdentity,
                                      relayIdentityProofProvider};
    OskelHttpTransport oskelHttpTransport{relayAuthService};

    // Device trust.
    OskelLocalTrust oskelLocalTrust{secureStorageService};
    OskelVerificationStore oskelVerificationStore{secureStorageService};
    OskelGroupTrustStore oskelGroupTrustStore{secureStorageService, contactsStore};
    OskelChatTrust oskelChatTrust{oskelVerificationStore, oskelGroupTrustStore, chatStore, desktopOskelHelperBridge};
    OskelPeerStore oskelPeerStore{preferences, integrityProtectedJsonStore, sealedRecordReader};
    // Message requests from devices not approved yet, staged in secure
    // storage.
    OskelMessageRequests oskelMessageRequests{secureStorageService, oskelVerificationStore};
    DirectDeviceApproval directDeviceApproval{
        desktopOskelHelperBridge, oskelVerificationStore, oskelPeerStore,
        [this](QString userId) -> QCoro::Task<std::optional<OskelDevicesResponse>> {
            co_return co_await oskelRelayClient.fetchDevices(std::move(userId));
        },
        DirectDeviceApproval::LocalDevice{[this] { return oskelStore.localAddress(); },
                                          [this]() -> QCoro::Task<bool> {
                                              co_await oskelStore.ensureReady(desktopOskelHelperBridge);
                                              co_return oskelStore.localAddress().has_value();
                                          }}};

    // Incoming envelopes: the trust they are checked against, their decoder
    // over the engine, and the routing of their messages to local chats.
    ChatTrustEnvelopeTrust oskelEnvelopeTrust{oskelVerificationStore, oskelChatTrust, oskelPeerStore};
    OskelEnvelopeDecoder oskelEnvelopeDecoder{desktopOskelHelperBridge, oskelEnvelopeTrust, chatStore};
    OskelDirectThreadRouting oskelDirectThreadRouting{identityStore, chatStore, contactsStore, oskelEnvelopeTrust};

    // Typing indicators: the relay's ephemeral interface, the backend over
    // it, the engine and the trust links, and the service.
    OskelEphemeralClient oskelEphemeralClient{oskelHttpTransport};
    ProductionTypingBackend typingIndicatorBackend{oskelEphemeralClient, desktopOskelHelperBridge,
                                                   typingLinks(oskelStore, oskelChatTrust, oskelOutboundTransportService)};
    TypingIndicatorService typingIndicatorService{typingIndicatorsStore, securityStore, chatStore, appLifecycle,
                                                  typingIndicatorBackend};

    // Closing (AppContext::close()).
    SharedFuture<void> closing;
    bool closed = false;
};

AppContext::AppContext(QObject *parent) : AppContext(nullptr, nullptr, parent) { }

AppContext::AppContext(std::unique_ptr<OskelPlatformStorage> platformStorage, BinaryMessenger &binaryMessenger,
                       QObject *parent)
    : AppContext(std::move(platformStorage), &binaryMessenger, parent)
{
}

AppContext::AppContext(std::unique_ptr<OskelPlatformStorage> platformStorage, BinaryMessenger *binaryMessenger,
                       QObject *parent)
    : QObject(parent), d(std::make_unique<Objects>(std::move(platformStorage), binaryMessenger))
{
    // Identity sits below the stores: it announces a new own photo, and the
    // contact photos follow.
    ContactPhotoStore &photos = d->contactPhotoStore;
    d->identityStore.setOwnPhotoChangedHandler([&photos] { return photos.markOwnPhotoChanged(); });

    // A removed group chat or contact takes its trust records with it.
    OskelLocalTrust &trust = d->oskelLocalTrust;
    d->chatStore.setGroupTrustForgetter([&trust](QString chatId) { return trust.forgetGroup(std::move(chatId)); });
    d->contactsStore.setRemovalSteps(
        [&trust](QString contactId) { return trust.forgetContact(std::move(contactId)); }, nullptr);
    // The mailbox decodes with the engine, which is built after it.
    d->oskelMailboxSyncService.setEnvelopeDecoder(d->oskelEnvelopeDecoder);
}

// Closing: see close() in the header for the order.
namespace {
constexpr qint64 kCloseGraceMs = 10000;

// One turn of the event loop: the resumptions queued so far run.
QCoro::Task<void> nextTurn()
{
    Completer<void> turn;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [turn]() mutable { turn.complete(); }, Qt::QueuedConnection);
    co_await turn.future();
}
} // namespace

AppContext::~AppContext()
{
    if (!d->closed && QCoreApplication::instance()) {
        try {
            Async::waitFor(close());
        } catch (...) {
            OskelLog::debug(OskelLog::Area::Main, QStringLiteral("Context"), QStringLiteral("close"), QStringLiteral("failed"));
        }
    }
}

bool AppContext::isClosed() const
{
    return d->closed;
}

QCoro::Task<void> AppContext::close()
{
    if (!d->closing.isValid()) {
        Objects &o = *d;
        d->closing = Async::share([](Objects &o) -> QCoro::Task<void> {
            o.chatDeletionCoordinator.cancel();
            o.typingIndicatorService.cancel();
            o.oskelMailboxSyncService.cancel();
            o.outboxService.cancel();
            // Work that waits on a helper that does not answer: the helper
            // is shut down after a grace period (real time, whatever the
            // process clock), which ends every request it holds.
            QTimer grace;
            grace.setSingleShot(true);
            QObject::connect(&grace, &QTimer::timeout, &grace, [&o] {
                OskelLog::debug(OskelLog::Area::Main, QStringLiteral("Context"), QStringLiteral("close"),
                                QStringLiteral("timeout"));
                o.desktopOskelHelperClient.shutDown();
            });
            grace.start(int(kCloseGraceMs));
            co_await o.chatDeletionCoordinator.closed();
            co_await o.typingIndicatorService.closed();
            co_await o.oskelMailboxSyncService.closed();
            co_await o.outboxService.closed();
            grace.stop();
            o.desktopOskelHelperClient.shutDown();
            co_await nextTurn();
            co_await nextTurn();
            o.closed = true;
        }(o));
    }
    SharedFuture<void> closing = d->closing;
    co_await closing;
}

OskelPlatformStorage &AppContext::platformStorage()
{
    return *d->platformStorage;
}

BinaryMessenger &AppContext::binaryMessenger()
{
    return *d->binaryMessenger;
}

Preferences &AppContext::preferences()
{
    return d->preferences;
}

SecureStorageService &AppContext::secureStorageService()
{
    return d->secureStorageService;
}

LocalDataProtection &AppContext::localDataProtection()
{
    return d->localDataProtection;
}

LocalSecurityMaterial &AppContext::localSecurityMaterial()
{
    return d->localSecurityMaterial;
}

IntegrityProtectedJsonStore &AppContext::integrityProtectedJsonStore()
{
    return d->integrityProtectedJsonStore;
}

SealedRecordReader &AppContext::sealedRecordReader()
{
    return d->sealedRecordReader;
}

ReplayProtectionStore &AppContext::replayProtectionStore()
{
    return d->replayProtectionStore;
}

AppLockCredentials &AppContext::appLockCredentials()
{
    return d->appLockCredentials;
}

ChatCipher &AppContext::chatCipher()
{
    return d->chatCipher;
}

StandInCalls &AppContext::standInCalls()
{
    return d->standInCalls;
}

AppLifecycle &AppContext::appLifecycle()
{
    return d->appLifecycle;
}

OskelDataLifecycle &AppContext::oskelDataLifecycle()
{
    return d->oskelDataLifecycle;
}

RelayReleaseGate &AppContext::relayReleaseGate()
{
    return d->relayReleaseGate;
}

PushRuntimeStore &AppContext::pushRuntimeStore()
{
    return d->pushRuntimeStore;
}

IdentityStore &AppContext::identityStore()
{
    return d->identityStore;
}

SecurityStore &AppContext::securityStore()
{
    return d->securityStore;
}

PendingDeepLinkStore &AppContext::pendingDeepLinkStore()
{
    return d->pendingDeepLinkStore;
}

ChatStore &AppContext::chatStore()
{
    return d->chatStore;
}

ChatCategoryStore &AppContext::chatCategoryStore()
{
    return d->chatCategoryStore;
}

ChatUnreadStore &AppContext::chatUnreadStore()
{
    return d->chatUnreadStore;
}

OskelRelayClient &AppContext::oskelRelayClient()
{
    return d->oskelRelayClient;
}

OskelStore &AppContext::oskelStore()
{
    return d->oskelStore;
}

ContactsStore &AppContext::contactsStore()
{
    return d->contactsStore;
}

ContactPhotoStore &AppContext::contactPhotoStore()
{
    return d->contactPhotoStore;
}

MediaStorage &AppContext::mediaStorage()
{
    return d->mediaStorage;
}

VoiceNoteStorage &AppContext::voiceNoteStorage()
{
    return d->voiceNoteStorage;
}

MessageStore &AppContext::messageStore()
{
    return d->messageStore;
}

ChatAppearanceStore &AppContext::chatAppearanceStore()
{
    return d->chatAppearanceStore;
}

ContactAppearanceStore &AppContext::contactAppearanceStore()
{
    return d->contactAppearanceStore;
}

PushStore &AppContext::pushStore()
{
    return d->pushStore;
}

NotificationHealth &AppContext::notificationHealth()
{
    return d->notificationHealth;
}

NotificationDeliveryJournal &AppContext::notificationDeliveryJournal()
{
    return d->notificationDeliveryJournal;
}

VoiceNotesStore &AppContext::voiceNotesStore()
{
    return d->voiceNotesStore;
}

StickerStore &AppContext::stickerStore()
{
    return d->stickerStore;
}

ReadReceiptsStore &AppContext::readReceiptsStore()
{
    return d->readReceiptsStore;
}

TypingIndicatorsStore &AppContext::typingIndicatorsStore()
{
    return d->typingIndicatorsStore;
}

TypingIndicatorService &AppContext::typingIndicatorService()
{
    return d->typingIndicatorService;
}

MediaCipher &AppContext::mediaCipher()
{
    return d->mediaCipher;
}

AttachmentAssembler &AppContext::attachmentAssembler()
{
    return d->attachmentAssembler;
}

MediaPolicyStore &AppContext::mediaPolicyStore()
{
    return d->mediaPolicyStore;
}

CallPolicyStore &AppContext::callPolicyStore()
{
    return d->callPolicyStore;
}

OskelThemeStore &AppContext::oskelThemeStore()
{
    return d->oskelThemeStore;
}

DateTimeFormatStore &AppContext::dateTimeFormatStore()
{
    return d->dateTimeFormatStore;
}

TextScaleStore &AppContext::textScaleStore()
{
    return d->textScaleStore;
}

ChatReadabilityStore &AppContext::chatReadabilityStore()
{
    return d->chatReadabilityStore;
}

UndoSendStore &AppContext::undoSendStore()
{
    return d->undoSendStore;
}

AppUpdateService &AppContext::appUpdateService()
{
    return d->appUpdateService;
}

BackupReminderStore &AppContext::backupReminderStore()
{
    return d->backupReminderStore;
}

VoiceNoteCache &AppContext::voiceNoteCache()
{
    return d->voiceNoteCache;
}

ChatDraftStore &AppContext::chatDraftStore()
{
    return d->chatDraftStore;
}

StarredMessageStore &AppContext::starredMessageStore()
{
    return d->starredMessageStore;
}

OutboxQueue &AppContext::outboxQueue()
{
    return d->outboxQueue;
}

ConversationConnectionState &AppContext::conversationConnectionState()
{
    return d->conversationConnectionState;
}

OrientationLock &AppContext::orientationLock()
{
    return d->orientationLock;
}

CallService &AppContext::callService()
{
    return d->callService;
}

OskelBackgroundCallCatchUp &AppContext::oskelBackgroundCallCatchUp()
{
    return d->oskelBackgroundCallCatchUp;
}

NotificationRecoveryService &AppContext::notificationRecoveryService()
{
    return d->notificationRecoveryService;
}

PushService &AppContext::pushService()
{
    return d->pushService;
}

OskelMailboxSyncService &AppContext::oskelMailboxSyncService()
{
    return d->oskelMailboxSyncService;
}

DeviceAuthentication &AppContext::deviceAuthentication()
{
    return *d->deviceAuthentication;
}

void AppContext::setDeviceAuthentication(std::shared_ptr<DeviceAuthentication> authentication)
{
    if (authentication)
        d->deviceAuthentication = std::move(authentication);
}

DesktopShellService &AppContext::desktopShellService()
{
    return d->desktopShellService;
}

OskelMessageTransport &AppContext::oskelMessageTransport()
{
    return d->oskelMessageTransport;
}

OskelOutboundTransportService &AppContext::oskelOutboundTransportService()
{
    return d->oskelOutboundTransportService;
}

OutboxService &AppContext::outboxService()
{
    return d->outboxService;
}

ProfilePhotoSyncService &AppContext::profilePhotoSyncService()
{
    return d->profilePhotoSyncService;
}

ConversationRefreshService &AppContext::conversationRefreshService()
{
    return d->conversationRefreshService;
}

ChatDeletionCoordinator &AppContext::chatDeletionCoordinator()
{
    return d->chatDeletionCoordinator;
}

MessageEditService &AppContext::messageEditService()
{
    return d->messageEditService;
}

DesktopOskelHelperClient &AppContext::desktopOskelHelperClient()
{
    return d->desktopOskelHelperClient;
}

OskelEnvelopeTrust &AppContext::oskelEnvelopeTrust()
{
    return d->oskelEnvelopeTrust;
}

OskelEnvelopeDecoder &AppContext::oskelEnvelopeDecoder()
{
    return d->oskelEnvelopeDecoder;
}

OskelDirectThreadRouting &AppContext::oskelDirectThreadRouting()
{
    return d->oskelDirectThreadRouting;
}

DesktopOskelHelperBridge &AppContext::desktopOskelHelperBridge()
{
    return d->desktopOskelHelperBridge;
}

NavigatorKey &AppContext::navigatorKey()
{
    return d->navigatorKey;
}

RelayAuthService &AppContext::relayAuthService()
{
    return d->relayAuthService;
}

OskelHttpTransport &AppContext::oskelHttpTransport()
{
    return d->oskelHttpTransport;
}

OskelLocalTrust &AppContext::oskelLocalTrust()
{
    return d->oskelLocalTrust;
}

OskelVerificationStore &AppContext::oskelVerificationStore()
{
    return d->oskelVerificationStore;
}

OskelGroupTrustStore &AppContext::oskelGroupTrustStore()
{
    return d->oskelGroupTrustStore;
}

OskelChatTrust &AppContext::oskelChatTrust()
{
    return d->oskelChatTrust;
}

OskelPeerStore &AppContext::oskelPeerStore()
{
    return d->oskelPeerStore;
}

OskelBackgroundCatchUp &AppContext::oskelBackgroundCatchUp()
{
    return d->oskelBackgroundCatchUp;
}

NotificationWakeStore &AppContext::notificationWakeStore()
{
    return d->notificationWakeStore;
}

OskelMessageRequests &AppContext::oskelMessageRequests()
{
    return d->oskelMessageRequests;
}

DirectDeviceApproval &AppContext::directDeviceApproval()
{
    return d->directDeviceApproval;
}

OskelEphemeralClient &AppContext::oskelEphemeralClient()
{
    return d->oskelEphemeralClient;
}
