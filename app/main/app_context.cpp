/*
 * Owns the application's object graph through one AppContextParts and hands out references into
 * it. The public constructors end in the private one, which builds the parts at once, so the
 * accessors are plain lookups that create nothing and do not check whether the context is closed.
 * Closing runs once through a shared future: it ends the work of the services part, gives the
 * event loop two turns and only then sets the closed flag. The destructor waits for that before
 * the parts go. Device authentication and screen-capture protection can be replaced while the
 * context lives.
 */
#include "main/app_context.h"

#include "main/app_context_parts.h"

#include "core/async/async.h"
#include "core/log.h"

#include <QCoreApplication>
#include <QTimer>

// The second null selects the private overload, since a reference cannot bind to it, and tells the
// parts that there is no host messenger.
AppContext::AppContext(QObject *parent) : AppContext(nullptr, nullptr, parent) { }

// Takes over the storage but only the address of the messenger, which is why the messenger has to
// live longer than the context.
AppContext::AppContext(std::unique_ptr<OskelPlatformStorage> platformStorage, BinaryMessenger &binaryMessenger,
                       QObject *parent)
    : AppContext(std::move(platformStorage), &binaryMessenger, parent)
{
}

// The parts are built in the initialiser list: if that throws, no context exists and its
// destructor, with the closing in it, does not run.
AppContext::AppContext(std::unique_ptr<OskelPlatformStorage> platformStorage, BinaryMessenger *binaryMessenger,
                       QObject *parent)
    : QObject(parent), d(std::make_unique<AppContextParts>(std::move(platformStorage), binaryMessenger))
{
}

// Closing: see close() in the header for the order.
namespace {
// Ten seconds, in milliseconds, handed to ServicesPart::close.
constexpr qint64 kCloseGraceMs = 10000;

// One turn of the event loop: the resumptions queued so far run.
QCoro::Task<void> nextTurn()
{
    Completer<void> turn;
    // The queued call is posted behind the events already waiting, so those run before the await
    // ends. A direct call would complete at once and let nothing run. It needs the application
    // object and a running loop in its thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [turn]() mutable { turn.complete(); }, Qt::QueuedConnection);
    co_await turn.future();
}
} // namespace

AppContext::~AppContext()
{
    // Closing first (see close()); then `d` goes, and with it the parts,
    // from the top layer down (services, state, identity, relay, storage,
    // platform), so nothing outlives what it calls; `d` keeps its address
    // meanwhile, so work that ends while an upper part goes still reaches
    // the parts below through the accessors.
    if (!m_closed && QCoreApplication::instance()) {
        // Blocks until the closing is done, joining one that is already under way. It is left out
        // without an application object, because nextTurn posts to that object.
        try {
            Async::waitFor(close());
        } catch (...) {
            // An exception leaving a destructor would end the process, so a failed closing is only
            // logged and the parts are destroyed all the same.
            OskelLog::debug(OskelLog::Area::Main, QStringLiteral("Context"), QStringLiteral("close"), QStringLiteral("failed"));
        }
    }
}

bool AppContext::isClosed() const
{
    // Stays false while the closing is still running, and also after one that failed.
    return m_closed;
}

QCoro::Task<void> AppContext::close()
{
    // The future is kept once set, so a closing that failed is not started again by a later call.
    if (!m_closing.isValid()) {
        // Guards the write to m_closed at the end of the coroutine, which could otherwise touch a
        // context that is gone.
        QPointer<AppContext> self(this);
        // The lambda captures nothing on purpose: parameters are kept in the coroutine's frame,
        // while captures would vanish with the temporary lambda at the first suspension.
        // `services` is still a reference, so the part has to stay alive until the coroutine ends.
        m_closing = Async::share([](ServicesPart &services, QPointer<AppContext> self) -> QCoro::Task<void> {
            co_await services.close(kCloseGraceMs);
            // The first turn runs the resumptions that the closing queued; whatever those queue in
            // turn gets the second.
            co_await nextTurn();
            co_await nextTurn();
            if (self)
                self->m_closed = true;
        }(d->services, self));
    }
    // The local copy keeps the future usable while this call is suspended, without going back to
    // the member.
    SharedFuture<void> closing = m_closing;
    co_await closing;
}

AppContextParts &AppContext::parts()
{
    return *d;
}

void AppContext::setDeviceAuthentication(std::shared_ptr<DeviceAuthentication> authentication)
{
    // Null is ignored so that the getter can dereference without a check. Replacing may destroy
    // the former object, so a reference taken from the getter earlier must not be used afterwards.
    if (authentication)
        d->platform.deviceAuthentication = std::move(authentication);
}

void AppContext::setScreenCaptureProtection(std::shared_ptr<ScreenCaptureProtection> protection)
{
    // The same rule as for device authentication: install the replacement before anyone keeps a
    // reference to the current one.
    if (protection)
        d->platform.screenCaptureProtection = std::move(protection);
}

ScreenCaptureProtection &AppContext::screenCaptureProtection()
{
    return *d->platform.screenCaptureProtection;
}

OskelPlatformStorage &AppContext::platformStorage()
{
    // The storage is held through a pointer, and the reference is good for as long as the storage
    // part holds it.
    return *d->storage.platformStorage;
}

BinaryMessenger &AppContext::binaryMessenger()
{
    return d->platform.binaryMessenger;
}

Preferences &AppContext::preferences()
{
    // The storage part goes after services, state, identity and relay, so objects in those layers
    // can still use the preferences while they are being destroyed.
    return d->storage.preferences;
}

SecureStorageService &AppContext::secureStorageService()
{
    return d->storage.secureStorageService;
}

LocalDataProtection &AppContext::localDataProtection()
{
    return d->storage.localDataProtection;
}

LocalSecurityMaterial &AppContext::localSecurityMaterial()
{
    return d->storage.localSecurityMaterial;
}

IntegrityProtectedJsonStore &AppContext::integrityProtectedJsonStore()
{
    return d->storage.integrityProtectedJsonStore;
}

SealedRecordReader &AppContext::sealedRecordReader()
{
    return d->storage.sealedRecordReader;
}

ReplayProtectionStore &AppContext::replayProtectionStore()
{
    return d->storage.replayProtectionStore;
}

AppLockCredentials &AppContext::appLockCredentials()
{
    return d->storage.appLockCredentials;
}

ChatCipher &AppContext::chatCipher()
{
    return d->storage.chatCipher;
}

StandInCalls &AppContext::standInCalls()
{
    // Each accessor names the part that owns its object, and that part decides when the object is
    // destroyed. When moving an object, keep it above everything it calls.
    return d->state.standInCalls;
}

AppLifecycle &AppContext::appLifecycle()
{
    return d->platform.appLifecycle;
}

OskelDataLifecycle &AppContext::oskelDataLifecycle()
{
    return d->state.oskelDataLifecycle;
}

RelayReleaseGate &AppContext::relayReleaseGate()
{
    // Sits below identity, state and services, so it is still there while those three are taken
    // down.
    return d->relay.relayReleaseGate;
}

PushRuntimeStore &AppContext::pushRuntimeStore()
{
    return d->state.pushRuntimeStore;
}

IdentityStore &AppContext::identityStore()
{
    // Lives below the state part, so the stores there may rely on it up to their own end.
    return d->identity.identityStore;
}

SecurityStore &AppContext::securityStore()
{
    return d->state.securityStore;
}

PendingDeepLinkStore &AppContext::pendingDeepLinkStore()
{
    return d->state.pendingDeepLinkStore;
}

ChatStore &AppContext::chatStore()
{
    return d->state.chatStore;
}

ChatCategoryStore &AppContext::chatCategoryStore()
{
    return d->state.chatCategoryStore;
}

ChatUnreadStore &AppContext::chatUnreadStore()
{
    return d->state.chatUnreadStore;
}

OskelRelayClient &AppContext::oskelRelayClient()
{
    return d->services.oskelRelayClient;
}

OskelStore &AppContext::oskelStore()
{
    // Unlike the chat, contact and message stores, this one belongs to the services part and is
    // gone before they are.
    return d->services.oskelStore;
}

ContactsStore &AppContext::contactsStore()
{
    return d->state.contactsStore;
}

ContactPhotoStore &AppContext::contactPhotoStore()
{
    return d->state.contactPhotoStore;
}

MediaStorage &AppContext::mediaStorage()
{
    return d->state.mediaStorage;
}

VoiceNoteStorage &AppContext::voiceNoteStorage()
{
    return d->state.voiceNoteStorage;
}

MessageStore &AppContext::messageStore()
{
    return d->state.messageStore;
}

ChatAppearanceStore &AppContext::chatAppearanceStore()
{
    return d->state.chatAppearanceStore;
}

ContactAppearanceStore &AppContext::contactAppearanceStore()
{
    return d->state.contactAppearanceStore;
}

PushStore &AppContext::pushStore()
{
    return d->state.pushStore;
}

NotificationHealth &AppContext::notificationHealth()
{
    return d->state.notificationHealth;
}

NotificationDeliveryJournal &AppContext::notificationDeliveryJournal()
{
    return d->state.notificationDeliveryJournal;
}

VoiceNotesStore &AppContext::voiceNotesStore()
{
    return d->state.voiceNotesStore;
}

StickerStore &AppContext::stickerStore()
{
    return d->state.stickerStore;
}

ReadReceiptsStore &AppContext::readReceiptsStore()
{
    return d->state.readReceiptsStore;
}

TypingIndicatorsStore &AppContext::typingIndicatorsStore()
{
    return d->state.typingIndicatorsStore;
}

TypingIndicatorService &AppContext::typingIndicatorService()
{
    // The service is in the top part and the settings store above it in the state part, so the
    // store outlives the service.
    return d->services.typingIndicatorService;
}

MediaCipher &AppContext::mediaCipher()
{
    return d->state.mediaCipher;
}

AttachmentTransferCoordinator &AppContext::attachmentTransferCoordinator()
{
    return d->state.attachmentTransferCoordinator;
}

AttachmentAssembler &AppContext::attachmentAssembler()
{
    return d->state.attachmentAssembler;
}

IncomingAttachmentIngest &AppContext::incomingAttachmentIngest()
{
    return d->state.incomingAttachmentIngest;
}

MediaPolicyStore &AppContext::mediaPolicyStore()
{
    return d->state.mediaPolicyStore;
}

CallPolicyStore &AppContext::callPolicyStore()
{
    return d->state.callPolicyStore;
}

OskelThemeStore &AppContext::oskelThemeStore()
{
    return d->state.oskelThemeStore;
}

DateTimeFormatStore &AppContext::dateTimeFormatStore()
{
    return d->state.dateTimeFormatStore;
}

TextScaleStore &AppContext::textScaleStore()
{
    return d->state.textScaleStore;
}

ChatReadabilityStore &AppContext::chatReadabilityStore()
{
    return d->state.chatReadabilityStore;
}

UndoSendStore &AppContext::undoSendStore()
{
    return d->state.undoSendStore;
}

AppUpdateService &AppContext::appUpdateService()
{
    // Despite its name it belongs to the state part, which close() does not call directly.
    return d->state.appUpdateService;
}

BackupReminderStore &AppContext::backupReminderStore()
{
    return d->state.backupReminderStore;
}

VoiceNoteCache &AppContext::voiceNoteCache()
{
    return d->state.voiceNoteCache;
}

ChatDraftStore &AppContext::chatDraftStore()
{
    return d->state.chatDraftStore;
}

StarredMessageStore &AppContext::starredMessageStore()
{
    return d->state.starredMessageStore;
}

OutboxQueue &AppContext::outboxQueue()
{
    // The queue is state and the OutboxService belongs to the services part, so the queue is still
    // there while the service ends.
    return d->state.outboxQueue;
}

ConversationConnectionState &AppContext::conversationConnectionState()
{
    // Owned by the services part, so it goes before the stores of the state part.
    return d->services.conversationConnectionState;
}

OrientationLock &AppContext::orientationLock()
{
    return d->platform.orientationLock;
}

CallService &AppContext::callService()
{
    // The call service is in the state part: it is destroyed after the services part, and close()
    // passes it no call of its own.
    return d->state.callService;
}

OskelBackgroundCallCatchUp &AppContext::oskelBackgroundCallCatchUp()
{
    return d->state.oskelBackgroundCallCatchUp;
}

NotificationRecoveryService &AppContext::notificationRecoveryService()
{
    return d->state.notificationRecoveryService;
}

PushService &AppContext::pushService()
{
    return d->state.pushService;
}

OskelMailboxSyncService &AppContext::oskelMailboxSyncService()
{
    return d->services.oskelMailboxSyncService;
}

DeviceAuthentication &AppContext::deviceAuthentication()
{
    // Fetch this again for each use instead of keeping the reference, since
    // setDeviceAuthentication can put another object in its place.
    return *d->platform.deviceAuthentication;
}

DesktopShellService &AppContext::desktopShellService()
{
    return d->services.desktopShellService;
}

OskelMessageTransport &AppContext::oskelMessageTransport()
{
    return d->services.oskelMessageTransport;
}

OskelOutboundTransportService &AppContext::oskelOutboundTransportService()
{
    return d->services.oskelOutboundTransportService;
}

OutboxService &AppContext::outboxService()
{
    return d->services.outboxService;
}

ProfilePhotoSyncService &AppContext::profilePhotoSyncService()
{
    return d->state.profilePhotoSyncService;
}

ConversationRefreshService &AppContext::conversationRefreshService()
{
    return d->state.conversationRefreshService;
}

ChatDeletionCoordinator &AppContext::chatDeletionCoordinator()
{
    return d->services.chatDeletionCoordinator;
}

MessageEditService &AppContext::messageEditService()
{
    return d->services.messageEditService;
}

DesktopOskelHelperClient &AppContext::desktopOskelHelperClient()
{
    return d->services.desktopOskelHelperClient;
}

OskelEnvelopeTrust &AppContext::oskelEnvelopeTrust()
{
    return d->services.oskelEnvelopeTrust;
}

OskelEnvelopeDecoder &AppContext::oskelEnvelopeDecoder()
{
    return d->services.oskelEnvelopeDecoder;
}

OskelDirectThreadRouting &AppContext::oskelDirectThreadRouting()
{
    return d->services.oskelDirectThreadRouting;
}

DesktopOskelHelperBridge &AppContext::desktopOskelHelperBridge()
{
    return d->services.desktopOskelHelperBridge;
}

NavigatorKey &AppContext::navigatorKey()
{
    // The platform part is the last to go, so the key outlives the call and push services that are
    // handed it.
    return d->platform.navigatorKey;
}

RelayAuthService &AppContext::relayAuthService()
{
    // Belongs to the services part, not to the relay part, and so is destroyed before the release
    // gate.
    return d->services.relayAuthService;
}

OskelHttpTransport &AppContext::oskelHttpTransport()
{
    return d->services.oskelHttpTransport;
}

OskelLocalTrust &AppContext::oskelLocalTrust()
{
    return d->services.oskelLocalTrust;
}

OskelVerificationStore &AppContext::oskelVerificationStore()
{
    // The trust and peer stores live beside the services, so none of them may be used from the
    // state part while that is being destroyed.
    return d->services.oskelVerificationStore;
}

OskelGroupTrustStore &AppContext::oskelGroupTrustStore()
{
    return d->services.oskelGroupTrustStore;
}

OskelChatTrust &AppContext::oskelChatTrust()
{
    return d->services.oskelChatTrust;
}

OskelPeerStore &AppContext::oskelPeerStore()
{
    return d->services.oskelPeerStore;
}

OskelBackgroundCatchUp &AppContext::oskelBackgroundCatchUp()
{
    return d->services.oskelBackgroundCatchUp;
}

NotificationWakeStore &AppContext::notificationWakeStore()
{
    // In the state part, so it outlasts the background catch-up above.
    return d->state.notificationWakeStore;
}

OskelMessageRequests &AppContext::oskelMessageRequests()
{
    return d->services.oskelMessageRequests;
}

DirectDeviceApproval &AppContext::directDeviceApproval()
{
    return d->services.directDeviceApproval;
}

OskelEphemeralClient &AppContext::oskelEphemeralClient()
{
    // Part of the top layer like the typing service, so it is among the first objects to go.
    return d->services.oskelEphemeralClient;
}
