#pragma once

#include "main/screen_factory.h"
#include "screens/conversation/thread_attachment_services.h"
#include "platform/file_picker.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>

class AppLifecycle;
class AudioRecorder;
class CallPolicyStore;
class CallService;
class ChatAppearanceStore;
class ChatDraftStore;
class ChatReadabilityStore;
class ChatStore;
class ChatUnreadStore;
class Clock;
class ContactAppearanceStore;
class ContactPhotoStore;
class ContactsStore;
class ConversationConnectionState;
class DateTimeFormatStore;
class DesktopOskelHelperBridge;
class IdentityStore;
class MediaStorage;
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
class ToneOutput;
class ToneStorage;
class TypingIndicatorService;
class VoiceAudioPlayer;
class VoiceNoteStorage;
class VoiceNotesStore;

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
    VoiceNoteStorage &voiceNoteStorage() const { return *voiceNotes; }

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
    // Voice notes on the device, and the recorder a conversation records
    // them with (the platform's when not set).
    VoiceNoteStorage *voiceNotes = nullptr;
    std::function<std::unique_ptr<AudioRecorder>()> makeAudioRecorder;
    // The encrypted attachment store the bubbles and previews read from
    // (none: attachments show as unavailable).
    MediaStorage *media = nullptr;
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
    // Voice-note playback: the autoplay preference and the player a screen
    // plays notes with (none: the desktop's own).
    VoiceNotesStore *voicePreferences = nullptr;
    std::function<std::unique_ptr<VoiceAudioPlayer>()> voicePlayer;
    // Sending photos, videos, GIFs and stickers.
    ThreadAttachmentServices attachments;
    // The chat's settings: the contact's tone, where picked tones are kept,
    // the file picker for wallpapers and tones, the relay's group calls
    // (ensureGroup gives whether the group is there; createGroupInvitation
    // a token or none, and raises OskelGroupInviteLimit), and the output
    // tones play on (none: the desktop's own).
    ContactAppearanceStore *contactAppearance = nullptr;
    std::shared_ptr<ToneStorage> tones;
    FilePicker pickFile;
    std::function<QCoro::Task<bool>(QString creatorUserId, QString chatId, QString title)> ensureGroup;
    std::function<QCoro::Task<std::optional<QString>>(QString chatId)> createGroupInvitation;
    std::function<std::unique_ptr<ToneOutput>()> toneOutput;

private:
    bool isBridgeConfigured() const;
};
