/*
 * Creates the screens and gathers the stores, services and callbacks each one works with. build()
 * picks the screen for a route key, a matching services method fills its bundle from the context,
 * and the screen's constructor takes that bundle. Bundles mostly hold plain pointers or references
 * into the context, so the context must outlive every screen. Callbacks that open further screens
 * carry a copy of the factory, which means they do not depend on the factory object that made
 * them.
 */
#include "main/screen_factory.h"

#include "core/app_version.h"
#include "core/async/clock.h"
#include "core/oskel/oskel_store.h"
#include "core/oskel/contact_invite_client.h"
#include "core/oskel/desktop_oskel_helper_bridge.h"
#include "core/oskel/direct_device_approval.h"
#include "core/oskel/oskel_relay_client.h"
#include "core/oskel/oskel_store.h"
#include "main/app_context.h"
#include "main/screen_placeholder.h"
#include "main/storage_manager_production.h"
#include "screens/chat_list/chat_list_services.h"
#include "screens/chat_list/my_chats_screen.h"
#include "screens/contacts/contact_profile_screen.h"
#include "screens/storage/storage_manager_screen.h"
#include "screens/contacts/contacts_screen.h"
#include "screens/contacts/add_contact_dialog.h"
#include "screens/contacts/contact_link_screen.h"
#include "screens/contacts/profile_qr_scan_screen.h"
#include "screens/conversation/thread_screen.h"
#include "screens/drawer/oskel_drawer.h"
#include "screens/home/home_screen.h"
#include "screens/join_chat/join_chat_screen.h"
#include "screens/profile/profile_screen.h"
#include "screens/start_chat/start_chat_screen.h"
#include "state/contact_photo_store.h"
#include "state/profile_photo_codec.h"
#include "core/security/local_data_protection.h"
#include "state/tone_storage.h"
#include "state/voice_note_storage.h"
#include "widgets/media_voice_audio_player.h"
#include "widgets/message_request_services.h"

namespace {

// The relay directory of a user, or none when the relay gave none.
QCoro::Task<std::optional<OskelDevicesResponse>> devicesOrNone(OskelRelayClient *relay, QString userId)
{
    // A failed answer becomes an empty optional, so the reason is not visible to the caller. The
    // relay is a plain pointer and must live until the task ends.
    co_return (co_await relay->fetchDevices(std::move(userId))).toOptional();
}

// Whether the relay has (or now made) the group.
QCoro::Task<bool> groupEnsured(OskelRelayClient *relay, QString creatorUserId, QString chatId, QString title)
{
    // Reduces the relay's answer to yes or no; a caller that gets false cannot tell why.
    co_return (co_await relay->ensureGroup(std::move(creatorUserId), std::move(chatId), std::move(title))).ok();
}

// A new invitation token of the group, or none when the relay gave none
// (its limit of open invitations is raised as OskelGroupInviteLimit).
QCoro::Task<std::optional<QString>> groupInvitationOrNone(OskelRelayClient *relay, QString chatId)
{
    co_return (co_await relay->createGroupInvitation(std::move(chatId))).toOptional();
}

} // namespace

// Returns a new widget without a parent on each call, so the caller must take ownership. The
// argument reaches the join-chat screen, the contact link screen and the placeholder; the other
// screens ignore it.
QWidget *ScreenFactory::build(RootRoutes::Screen screen, const std::optional<QString> &argument) const
{
    switch (screen) {
    case RootRoutes::Screen::Home:
        return new HomeScreen(homeServices());
    case RootRoutes::Screen::StartChat:
        return new StartChatScreen(startChatServices());
    case RootRoutes::Screen::JoinChat:
        return new JoinChatScreen(joinChatServices(), argument);
    case RootRoutes::Screen::MyChats:
        return new MyChatsScreen(chatListServices());
    case RootRoutes::Screen::Contacts:
        return new ContactsScreen(contactsScreenServices());
    case RootRoutes::Screen::ProfileQrScan:
        return new ProfileQrScanScreen(profileQrScanServices(), false);
    case RootRoutes::Screen::ContactLink:
        return contactLinkScreen(argument);
    case RootRoutes::Screen::Profile:
        return new ProfileScreen(profileScreenServices());
    // Notifications, for example, has no case here and gets a placeholder with its class name. A
    // newly added key also ends here, and because of the default the compiler does not point it
    // out.
    default:
        return new ScreenPlaceholder(RootRoutes::screenClassName(screen), argument.value_or(QString()));
    }
}

std::function<QWidget *()> ScreenFactory::builder(RootRoutes::Screen screen, std::optional<QString> argument) const
{
    // Everything is captured by value, so the function can be kept and called later, even after
    // this factory is gone. Each call builds another widget.
    return [factory = *this, screen, argument = std::move(argument)] { return factory.build(screen, argument); };
}

ProfileQrScanServices ScreenFactory::profileQrScanServices() const
{
    AppContext &c = *m_context;
    ProfileQrScanServices s;
    s.contacts = &c.contactsStore();
    s.peers = &c.oskelPeerStore();
    // The capture binds to the context's object itself and not to a local, so the callback stays
    // valid after this method returns, for as long as the context lives.
    s.acceptInvite = [&approval = c.directDeviceApproval()](ParsedContactLink link) { return approval.acceptInvite(std::move(link)); };
    s.resolveLink = [&client = c.contactInviteClient()](QString link) { return client.resolveLink(std::move(link)); };
    return s;
}

ContactLinkServices ScreenFactory::contactLinkServices() const
{
    AppContext &c = *m_context;
    ContactLinkServices s{*this};
    s.contacts = &c.contactsStore();
    s.chats = &c.chatStore();
    s.peers = &c.oskelPeerStore();
    s.identity = &c.identityStore();
    // Borrowed from the scanner's bundle so that a link opened on this screen and a scanned one go
    // through the same approval and the same client.
    const ProfileQrScanServices scan = profileQrScanServices();
    s.acceptInvite = scan.acceptInvite;
    s.resolveLink = scan.resolveLink;
    return s;
}

QWidget *ScreenFactory::contactLinkScreen(const std::optional<QString> &link) const
{
    return new ContactLinkScreen(contactLinkServices(), link);
}

ProfileScreenServices ScreenFactory::profileScreenServices() const
{
    AppContext &c = *m_context;
    ProfileScreenServices s;
    s.identity = &c.identityStore();
    s.security = &c.securityStore();
    s.preferences = &c.preferences();
    s.contactPhotos = &c.contactPhotoStore();
    s.captureProtection = &c.screenCaptureProtection();
    s.pickFile = systemFilePicker();
    // The directory is asked for when a photo is copied, not when the bundle is made; the bundle
    // holds just the pointer to the photo store.
    s.copyPhotoToAppStorage = [photos = &c.contactPhotoStore()](QString path) {
        return copyProfilePhotoToAppStorage(std::move(path), photos->documentsDirectory());
    };
    s.packageVersion = [] { return compiledAppVersion(); };
    // These three are references, so capturing them by reference below binds to the context's
    // objects. Made into local values, they would leave the callbacks dangling once this method
    // returns.
    OskelStore &oskel = c.oskelStore();
    DirectDeviceApproval &approval = c.directDeviceApproval();
    ContactInviteClient &invites = c.contactInviteClient();
    s.seal.localAddress = [&oskel] { return oskel.localAddress(); };
    s.seal.readyLocal = [&approval] { return approval.readyLocal(); };
    s.seal.bindOwnLink = [&approval](QString link, OskelAddress address) { return approval.bindOwnLink(std::move(link), std::move(address)); };
    // Strings are taken by value and moved on, so the caller's text need not outlive the call. An
    // empty device id is passed through as it is.
    s.seal.createInvite = [&invites](QString userId, QString displayName, std::optional<qint64> deviceId) {
        return invites.createWithEnrollment(std::move(userId), std::move(displayName), deviceId);
    };
    // Asks the client that createInvite uses, at the time of the call; the bundle keeps no copy of
    // the failure.
    s.seal.lastCreateFailure = [&invites] { return invites.lastCreateFailure(); };
    s.scan = profileQrScanServices();
    return s;
}

AddContactServices ScreenFactory::addContactServices() const
{
    return AddContactServices{profileQrScanServices(), *this};
}

HomeScreenServices ScreenFactory::homeServices() const
{
    AppContext &c = *m_context;
    // The values are matched by position, so their order must follow the declaration of
    // HomeScreenServices. Device authentication is passed as a function, which puts off asking the
    // context for it until it is needed; the spelled-out return type keeps the result a reference,
    // where a deduced one would try to copy the object.
    return HomeScreenServices{c.securityStore(),
                              c.identityStore(),
                              c.pendingDeepLinkStore(),
                              c.orientationLock(),
                              [&c]() -> DeviceAuthentication & { return c.deviceAuthentication(); },
                              c.appUpdateService(),
                              c.appLifecycle(),
                              *this};
}

StartChatServices ScreenFactory::startChatServices() const
{
    AppContext &c = *m_context;
    // The callback owns a copy of the factory, so a chat can be opened after this factory is gone.
    // Each call goes through threadScreen() and so gets a freshly filled bundle.
    return StartChatServices{c.identityStore(), c.chatCategoryStore(), c.chatStore(),
                             [factory = *this](const ThreadScreenParams &params) { return factory.threadScreen(params); }};
}

JoinChatServices ScreenFactory::joinChatServices() const
{
    AppContext &c = *m_context;
    // Opens threads in the same way as the start-chat bundle, with its own copy of the factory.
    return JoinChatServices{c.identityStore(), c.chatStore(), c.oskelHttpTransport(),
                            [factory = *this](const ThreadScreenParams &params) { return factory.threadScreen(params); }};
}

OskelDrawerServices ScreenFactory::drawerServices() const
{
    AppContext &c = *m_context;
    return OskelDrawerServices{c.identityStore(), c.oskelThemeStore(), c.standInCalls(), *this};
}

ChatListServices ScreenFactory::chatListServices() const
{
    AppContext &c = *m_context;
    // The factory goes in first and the fields are then set by name, so their order below does not
    // matter. Each pointer is the address of an object the context returns by reference: it is not
    // null, and the bundle does not own it.
    ChatListServices s{*this};
    s.chats = &c.chatStore();
    s.categories = &c.chatCategoryStore();
    s.contacts = &c.contactsStore();
    s.contactPhotos = &c.contactPhotoStore();
    s.unread = &c.chatUnreadStore();
    s.messages = &c.messageStore();
    s.identity = &c.identityStore();
    s.dateTimeFormat = &c.dateTimeFormatStore();
    s.drafts = &c.chatDraftStore();
    s.push = &c.pushStore();
    s.deletion = &c.chatDeletionCoordinator();
    s.theme = &c.oskelThemeStore();
    s.connection = &c.conversationConnectionState();
    s.mailbox = &c.oskelMailboxSyncService();
    s.backupReminder = &c.backupReminderStore();
    s.lifecycle = &c.appLifecycle();
    return s;
}

MessageRequestServices ScreenFactory::messageRequestServices() const
{
    // The choice of services is made in fromContext(), so a new dependency of message requests is
    // added there and not here.
    return MessageRequestServices::fromContext(*m_context);
}

ThreadScreenServices ScreenFactory::threadScreenServices() const
{
    AppContext &c = *m_context;
    // The largest bundle, filled anew for every thread screen. Apart from the clock, the tone
    // storage and the file pickers, what it holds comes straight from the context.
    ThreadScreenServices s{*this};
    s.chats = &c.chatStore();
    s.contacts = &c.contactsStore();
    s.contactPhotos = &c.contactPhotoStore();
    s.unread = &c.chatUnreadStore();
    s.messages = &c.messageStore();
    s.edits = &c.messageEditService();
    s.starred = &c.starredMessageStore();
    s.deliveryJournal = &c.notificationDeliveryJournal();
    s.identity = &c.identityStore();
    s.dateTimeFormat = &c.dateTimeFormatStore();
    s.drafts = &c.chatDraftStore();
    s.push = &c.pushStore();
    s.theme = &c.oskelThemeStore();
    s.textScale = &c.textScaleStore();
    s.readability = &c.chatReadabilityStore();
    s.appearance = &c.chatAppearanceStore();
    s.security = &c.securityStore();
    s.callPolicy = &c.callPolicyStore();
    s.calls = &c.callService();
    s.connection = &c.conversationConnectionState();
    s.mailbox = &c.oskelMailboxSyncService();
    s.oskel = &c.oskelStore();
    s.outbox = &c.outboxService();
    s.typing = &c.typingIndicatorService();
    s.helper = &c.desktopOskelHelperBridge();
    s.lifecycle = &c.appLifecycle();
    s.captureProtection = &c.screenCaptureProtection();
    // The process-wide clock, not an object of the context.
    s.timeSource = &Clock::instance();
    s.orientation = &c.orientationLock();
    s.voiceNotes = &c.voiceNoteStorage();
    s.voicePreferences = &c.voiceNotesStore();
    s.media = &c.mediaStorage();
    // Matched by position, so the order must follow the declaration of the attachments type. The
    // media storage here is the same object as s.media, so both work on one store.
    s.attachments = {&c.mediaPolicyStore(), &c.attachmentTransferCoordinator(), &c.mediaStorage(), &c.outboxQueue(),
                     &c.platformStorage(), &c.stickerStore(), systemFilePicker()};
    s.readReceipts = &c.readReceiptsStore();
    s.contactAppearance = &c.contactAppearanceStore();
    // Made here and not taken from the context, so the bundle shares in owning it: it lives as
    // long as some copy of the pointer does. The platform storage beneath it still belongs to the
    // context.
    s.tones = std::make_shared<ToneStorage>(c.platformStorage());
    s.pickFile = systemFilePicker();
    // A plain lambda that calls a coroutine, and not a coroutine itself. The relay pointer is
    // passed as a parameter and so lives in the coroutine's frame; a captured one would live in
    // the lambda and be lost if the callback went during the wait.
    s.ensureGroup = [relay = &c.oskelRelayClient()](QString userId, QString chatId, QString title) {
        return groupEnsured(relay, std::move(userId), std::move(chatId), std::move(title));
    };
    // Passes the relay pointer as a parameter for the same reason.
    s.createGroupInvitation = [relay = &c.oskelRelayClient()](QString chatId) {
        return groupInvitationOrNone(relay, std::move(chatId));
    };
    return s;
}

// Collects the services at the time of the call, so two open threads share the context's stores
// but each have their own tone storage.
QWidget *ScreenFactory::threadScreen(const ThreadScreenParams &params) const
{
    return new ThreadScreen(threadScreenServices(), params);
}

ContactsScreenServices ScreenFactory::contactsScreenServices() const
{
    AppContext &c = *m_context;
    ContactsScreenServices s{*this};
    s.contacts = &c.contactsStore();
    s.chats = &c.chatStore();
    s.contactPhotos = &c.contactPhotoStore();
    s.appearance = &c.contactAppearanceStore();
    // A separate object from the one a thread screen gets, over the same platform storage. A tone
    // kept just in memory by one would not be seen by the other.
    s.tones = std::make_shared<ToneStorage>(c.platformStorage());
    s.security = &c.securityStore();
    s.peers = &c.oskelPeerStore();
    s.pickFile = systemFilePicker();
    return s;
}

ContactProfileServices ScreenFactory::contactProfileServices() const
{
    AppContext &c = *m_context;
    ContactProfileServices s{*this};
    s.contacts = &c.contactsStore();
    s.chats = &c.chatStore();
    s.contactPhotos = &c.contactPhotoStore();
    s.security = &c.securityStore();
    s.groupTrust = &c.oskelGroupTrustStore();
    s.callPolicy = &c.callPolicyStore();
    // The relay's failure arrives as an empty optional, so the screen has to cope with having no
    // device list.
    s.devices.fetchDevices = [relay = &c.oskelRelayClient()](QString userId) { return devicesOrNone(relay, std::move(userId)); };
    // Both values are moved into the call, so the caller's copies need not live until the
    // fingerprint is ready.
    s.devices.generateFingerprint = [&bridge = c.desktopOskelHelperBridge()](OskelAddress local, OskelDeviceIdentity remote) {
        return bridge.generateFingerprint(std::move(local), std::move(remote));
    };
    // Asked at each call, so the answer reflects the store at that moment and not when the screen
    // was built.
    s.devices.localAddress = [&oskel = c.oskelStore()] { return oskel.localAddress(); };
    s.devices.verification = &c.oskelVerificationStore();
    s.pickFile = systemFilePicker();
    return s;
}

StorageManagerServices ScreenFactory::storageManagerServices() const
{
    // A pointer and not a reference, so that the lambdas below can capture it by value.
    AppContext *c = m_context;
    StorageManagerServices s;
    // This lambda is itself a coroutine, so its capture lives in the lambda and not in the frame.
    // The pointer is read to make the call, before the wait, and nothing captured is used after
    // it; keep it that way when adding steps.
    s.openService = [c]() -> QCoro::Task<std::shared_ptr<StorageManagerService>> {
        // Each call opens another manager and wraps it in a shared pointer, so the service lives
        // as long as someone holds the result.
        co_return std::make_shared<StorageManagerService>(co_await productionStorageManager(*c));
    };
    s.chats = &c->chatStore();
    s.voice = &c->voiceNoteStorage();
    // Gives a new player without a parent at each call; whoever asks for it has to own it.
    s.makePlayer = [] { return new MediaVoiceAudioPlayer(); };
    // This and the next callback ask the context when called, so they report the state at that
    // moment and not the one when the screen opened.
    s.legacyHistoryFailures = [c] { return c->localDataProtection().legacyHistoryFailures(); };
    s.deferredVoiceMigrations = [c] { return c->voiceNoteStorage().deferredMigrations(); };
    return s;
}

// Not reached through build(), as no route key leads here; the caller gets a widget without a
// parent and must own it.
QWidget *ScreenFactory::storageManagerScreen() const
{
    return new StorageManagerScreen(storageManagerServices());
}

QWidget *ScreenFactory::contactProfileScreen(const QString &contactId) const
{
    // The screen is given the id and not the contact, along with the stores in the bundle from
    // which to look it up.
    return new ContactProfileScreen(contactProfileServices(), contactId);
}
