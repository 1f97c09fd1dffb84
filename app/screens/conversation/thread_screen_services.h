#pragma once

#include "main/screen_factory.h"

#include <QString>
#include <functional>

class AppLifecycle;
class CallPolicyStore;
class CallService;
class ChatAppearanceStore;
class ChatDraftStore;
class ChatReadabilityStore;
class ChatStore;
class ChatUnreadStore;
class Clock;
class ContactPhotoStore;
class ContactsStore;
class ConversationConnectionState;
class DateTimeFormatStore;
class DesktopOskelHelperBridge;
class IdentityStore;
class MessageEditService;
class MessageStore;
class NotificationDeliveryJournal;
class OskelMailboxSyncService;
class OskelStore;
class OskelThemeStore;
class OrientationLock;
class OutboxService;
class PushStore;
class ReadReceiptsStore;
class ScreenCaptureProtection;
class SecurityStore;
class StarredMessageStore;
class TextScaleStore;
class TypingIndicatorService;

// What the conversation screen works with (its frame, header, history and
// scrolling): the stores it shows, the services it starts and follows, the
// platform's capture protection and the clock its timers run on.
// `ScreenFactory::threadScreenServices` gives the application's.
struct ThreadScreenServices
{
    explicit ThreadScreenServices(ScreenFactory factory) : screens(factory) { }

    ChatStore &chatStore() const { return *chats; }
    ContactsStore &contactsStore() const { return *contacts; }
    ContactPhotoStore &contactPhotoStore() const { return *contactPhotos; }
    ChatUnreadStore &chatUnreadStore() const { return *unread; }
    MessageStore &messageStore() const { return *messages; }
    MessageEditService &messageEditService() const { return *edits; }
    StarredMessageStore &starredMessageStore() const { return *starred; }
    NotificationDeliveryJournal &notificationDeliveryJournal() const { return *deliveryJournal; }
    IdentityStore &identityStore() const { return *identity; }
    DateTimeFormatStore &dateTimeFormatStore() const { return *dateTimeFormat; }
    ChatDraftStore &chatDraftStore() const { return *drafts; }
    PushStore &pushStore() const { return *push; }
    OskelThemeStore &oskelThemeStore() const { return *theme; }
    TextScaleStore &textScaleStore() const { return *textScale; }
    ChatReadabilityStore &chatReadabilityStore() const { return *readability; }
    ChatAppearanceStore &chatAppearanceStore() const { return *appearance; }
    SecurityStore &securityStore() const { return *security; }
    CallPolicyStore &callPolicyStore() const { return *callPolicy; }
    CallService &callService() const { return *calls; }
    ConversationConnectionState &conversationConnectionState() const { return *connection; }
    OskelMailboxSyncService &oskelMailboxSyncService() const { return *mailbox; }
    OskelStore &oskelStore() const { return *oskel; }
    OutboxService &outboxService() const { return *outbox; }
    TypingIndicatorService &typingIndicatorService() const { return *typing; }
    DesktopOskelHelperBridge &helperBridge() const { return *helper; }
    AppLifecycle &appLifecycle() const { return *lifecycle; }
    ScreenCaptureProtection &screenCaptureProtection() const { return *captureProtection; }
    Clock &clock() const { return *timeSource; }

    ChatStore *chats = nullptr;
    ContactsStore *contacts = nullptr;
    ContactPhotoStore *contactPhotos = nullptr;
    ChatUnreadStore *unread = nullptr;
    MessageStore *messages = nullptr;
    MessageEditService *edits = nullptr;
    StarredMessageStore *starred = nullptr;
    NotificationDeliveryJournal *deliveryJournal = nullptr;
    IdentityStore *identity = nullptr;
    DateTimeFormatStore *dateTimeFormat = nullptr;
    ChatDraftStore *drafts = nullptr;
    PushStore *push = nullptr;
    OskelThemeStore *theme = nullptr;
    TextScaleStore *textScale = nullptr;
    ChatReadabilityStore *readability = nullptr;
    ChatAppearanceStore *appearance = nullptr;
    SecurityStore *security = nullptr;
    CallPolicyStore *callPolicy = nullptr;
    CallService *calls = nullptr;
    ConversationConnectionState *connection = nullptr;
    OskelMailboxSyncService *mailbox = nullptr;
    OskelStore *oskel = nullptr;
    OutboxService *outbox = nullptr;
    TypingIndicatorService *typing = nullptr;
    DesktopOskelHelperBridge *helper = nullptr;
    AppLifecycle *lifecycle = nullptr;
    ScreenCaptureProtection *captureProtection = nullptr;
    Clock *timeSource = nullptr;
    // The orientations the conversation allows are pushed here while it is
    // open (none: not followed).
    OrientationLock *orientation = nullptr;
    ScreenFactory screens;
    // Whether read receipts go out (none: never).
    ReadReceiptsStore *readReceipts = nullptr;

    // Whether the helper's runtime and archive are found; the helper
    // bridge's answer when not set (tests and the devtool set their own).
    std::function<bool()> helperConfigured;
    bool isHelperConfigured() const { return helperConfigured ? helperConfigured() : isBridgeConfigured(); }
    // Told the name of each step the conversation screen takes as it opens,
    // changes chat and closes, and of each entry it leaves to later work
    // (tests and the devtool record them).
    std::function<void(const QString &step)> stepObserver;

private:
    bool isBridgeConfigured() const;
};
