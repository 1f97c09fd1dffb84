/*
 * Gathers the pointers a chat list needs into one plain struct, so they can be handed on as a
 * single argument. The constructor takes just the screen factory; the other fields start null and
 * are public, to be filled in before use. Callers then go through the accessors, which turn the
 * pointers into references.
 */
#pragma once

#include "main/screen_factory.h"

class AppLifecycle;
class BackupReminderStore;
class ChatCategoryStore;
class ChatDeletionCoordinator;
class ChatDraftStore;
class ChatStore;
class ChatUnreadStore;
class ContactPhotoStore;
class ContactsStore;
class ConversationConnectionState;
class DateTimeFormatStore;
class IdentityStore;
class MessageStore;
class OskelMailboxSyncService;
class OskelThemeStore;
class PushStore;

// What the chat list works with (its screen, model and rows): the stores it
// shows, the services behind its actions and banner, and the factory of the
// cards, drawer and tiles it opens. `ScreenFactory::chatListServices` gives
// the application's.
struct ChatListServices
{
    // Leaves the store and service pointers null; whoever builds the struct sets them afterwards.
    explicit ChatListServices(ScreenFactory factory) : screens(factory) { }

    // None of these accessors checks for null: the matching pointer must be set before the call,
    // or the dereference is undefined. They are const yet return non-const references, so code
    // holding a const ChatListServices can still change the stores.
    ChatStore &chatStore() const { return *chats; }
    ChatCategoryStore &chatCategoryStore() const { return *categories; }
    ContactsStore &contactsStore() const { return *contacts; }
    ContactPhotoStore &contactPhotoStore() const { return *contactPhotos; }
    ChatUnreadStore &chatUnreadStore() const { return *unread; }
    MessageStore &messageStore() const { return *messages; }
    IdentityStore &identityStore() const { return *identity; }
    DateTimeFormatStore &dateTimeFormatStore() const { return *dateTimeFormat; }
    ChatDraftStore &chatDraftStore() const { return *drafts; }
    PushStore &pushStore() const { return *push; }
    ChatDeletionCoordinator &chatDeletionCoordinator() const { return *deletion; }
    OskelThemeStore &oskelThemeStore() const { return *theme; }
    ConversationConnectionState &conversationConnectionState() const { return *connection; }
    OskelMailboxSyncService &oskelMailboxSyncService() const { return *mailbox; }
    BackupReminderStore &backupReminderStore() const { return *backupReminder; }
    AppLifecycle &appLifecycle() const { return *lifecycle; }

    // Plain pointers, with no destructor to delete them: the struct does not own these objects,
    // and they must outlive its use.
    ChatStore *chats = nullptr;
    ChatCategoryStore *categories = nullptr;
    ContactsStore *contacts = nullptr;
    ContactPhotoStore *contactPhotos = nullptr;
    ChatUnreadStore *unread = nullptr;
    MessageStore *messages = nullptr;
    IdentityStore *identity = nullptr;
    DateTimeFormatStore *dateTimeFormat = nullptr;
    ChatDraftStore *drafts = nullptr;
    PushStore *push = nullptr;
    ChatDeletionCoordinator *deletion = nullptr;
    OskelThemeStore *theme = nullptr;
    ConversationConnectionState *connection = nullptr;
    OskelMailboxSyncService *mailbox = nullptr;
    BackupReminderStore *backupReminder = nullptr;
    AppLifecycle *lifecycle = nullptr;
    ScreenFactory screens;
};
