/*
 * Runs the settings sheet of the chat on screen and the work behind its rows: wallpaper, tones,
 * muting, group invites and the display name. A chosen row starts one coroutine in the screen's
 * task scope, which waits for pickers, dialogs or the relay and then writes to a store. The screen
 * can be pointed at another chat during such a wait, so the coroutines copy the chat id at the
 * start and check it again before they touch the screen. The open sheet and the flag for a running
 * row are shared state, reset together when the sheet closes.
 */
#include "screens/conversation/thread_settings_flow.h"

#include "core/async/task_scope.h"
#include "core/log.h"
#include "core/oskel/oskel_relay_client.h"
#include "features/identity/identity_store.h"
#include "features/invites/oskel_chat_invite.h"
#include "screens/conversation/thread_screen.h"
#include "screens/conversation/thread_settings.h"
#include "state/chat_store.h"
#include "state/contacts_store.h"
#include "state/security_store.h"
#include "state/stand_ins/chat_appearance_store.h"
#include "state/stand_ins/contact_appearance_store.h"
#include "state/stand_ins/oskel_theme_store.h"
#include "state/tone_storage.h"
#include "widgets/chat_mute_options.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"

#include <QClipboard>
#include <QGuiApplication>

namespace {

const QString kTag = QStringLiteral("ChatSettings");
const QString kInviteLimitText =
    QStringLiteral("You have 50 unused invites for this group. Try again when one is used or expires.");
const QString kInviteFailedText = QStringLiteral("Could not create an invite. Check your connection and try again.");

} // namespace

// The screen is the QObject parent, so the flow is destroyed with it and can hold it by reference.
// The tone output is read from m_services because the parameter has been moved from by then;
// members are initialised in the order they are declared, so m_services has to be declared before
// m_tones.
ThreadSettingsFlow::ThreadSettingsFlow(ThreadScreenServices services, ThreadScreen &screen)
    : QObject(&screen), m_services(std::move(services)), m_screen(screen), m_tones(m_services.toneOutput)
{
}

ThreadSettingsFlow::~ThreadSettingsFlow() = default;

bool ThreadSettingsFlow::stillShows(const QPointer<ThreadScreen> &screen, const QString &chatId) const
{
    // The QPointer turns null when the screen is destroyed, so it is tested before the screen is
    // asked about its chat.
    return screen && screen->showsChat(chatId);
}

bool ThreadSettingsFlow::usesOskelGroupTransport() const
{
    return !m_screen.isDirectMessageThread();
}

std::optional<QString> ThreadSettingsFlow::resolveToneUri() const
{
    const bool direct = m_screen.isDirectMessageThread();
    // The contact id is dereferenced only for a direct chat, which is defined by having one that
    // is not blank. Without the contact store, or in a group, the contact's tone simply does not
    // take part.
    const std::optional<ContactAppearance> contact = direct && m_services.contactAppearance
        ? m_services.contactAppearance->getForContact(*m_screen.params().contactId)
        : std::nullopt;
    return ThreadSettings::resolveToneUri(m_services.chatAppearanceStore().getForChat(m_screen.params().chatId), contact, direct);
}

ThreadSettingsSheet::Content ThreadSettingsFlow::sheetContent() const
{
    const bool direct = m_screen.isDirectMessageThread();
    const QString chatId = m_screen.params().chatId;
    const std::optional<ChatAppearance> chat = m_services.chatAppearanceStore().getForChat(chatId);
    const std::optional<ContactAppearance> contact = direct && m_services.contactAppearance
        ? m_services.contactAppearance->getForContact(*m_screen.params().contactId)
        : std::nullopt;
    ThreadSettingsSheet::Content content;
    content.group = !direct;
    content.effectsSubtitle = ThreadSettings::backgroundEffectsSubtitle(chat);
    content.toneLabel = ThreadSettings::toneLabel(chat, contact, direct);
    content.chatHasTone = ThreadSettings::chatHasTone(chat);
    // A preview needs a tone from either source, so this can be true while chatHasTone is false: a
    // direct chat with no tone of its own still plays its contact's.
    content.canPreviewTone = content.chatHasTone || ThreadSettings::contactHasTone(contact, direct);
    content.muteDescription = chatMuteDescription(m_services.pushStore(), chatId);
    content.colors = m_services.oskelThemeStore().activePalette().colors();
    return content;
}

// --- The sheet ------------------------------------------------------------

QCoro::Task<void> ThreadSettingsFlow::openSettingsSheet()
{
    ModalLayer *layer = ViewFrame::nearestModalLayer(&m_screen);
    if (!layer || m_screen.isRemoving())
        co_return;
    // A sheet that is still open is closed first, since m_sheet can track just one.
    if (m_sheet)
        closeSheet(m_sheet);
    // The content is a snapshot taken now; later changes in the stores do not reach the sheet
    // through it.
    auto *sheet = new ThreadSettingsSheet(sheetContent());
    m_sheet = sheet;
    m_rowRunning = false;
    connect(sheet, &ThreadSettingsSheet::rowChosen, this, [this](const QString &key) {
        // One row at a time: the sheet stays while a row works.
        if (m_rowRunning)
            return;
        // Set before the row starts, because a QCoro task runs at once up to its first wait. The
        // mute row closes the sheet in that first stretch, which resets the flag; setting it
        // afterwards would leave it stuck at true.
        m_rowRunning = true;
        m_screen.taskScope().start(runRow(key), QStringLiteral("chat settings"));
    });
    connect(sheet, &ThreadSettingsSheet::previewRequested, this, &ThreadSettingsFlow::playNotificationTone);
    co_await m_screen.taskScope().guard(layer->showSheet(sheet));
}

void ThreadSettingsFlow::closeSheet(const QPointer<ThreadSettingsSheet> &sheet)
{
    // A row closes only its own sheet, never one opened after it.
    if (!sheet || sheet != m_sheet)
        return;
    // The pop comes before the reset because the argument may be a reference to m_sheet itself, as
    // in closeSheet(m_sheet), and would be null after the next line.
    ViewFrame::maybePop(sheet);
    m_sheet = nullptr;
    m_rowRunning = false;
}

QCoro::Task<void> ThreadSettingsFlow::runRow(QString key)
{
    // The sheet and chat id are taken before the first wait, so the row later closes the sheet it
    // was chosen from and writes to the chat it was chosen for, whatever the screen shows by then.
    const QPointer<ThreadSettingsSheet> sheet = m_sheet;
    QPointer<ThreadScreen> screen(&m_screen);
    const QString chatId = m_screen.params().chatId;
    ChatAppearanceStore &appearance = m_services.chatAppearanceStore();
    if (key == ThreadSettingsSheet::copyInviteKey) {
        const bool copied = co_await copyInvitePayload();
        if (!stillShows(screen, chatId))
            co_return;
        // Nothing is said here on failure, as newGroupInvite shows its own message for that. The
        // sheet closes in both cases.
        if (copied)
            m_screen.showSnack(QStringLiteral("Invite copied"), 4000);
        closeSheet(sheet);
    } else if (key == ThreadSettingsSheet::setBackgroundKey) {
        const std::optional<QString> path = co_await pickBackgroundPath();
        // The wallpaper is stored before the screen is checked: the choice was made for this chat
        // id and still holds if the screen has moved on. A cancelled picker stores nothing, but
        // the sheet closes all the same.
        if (path)
            co_await appearance.setBackground(chatId, *path);
        if (stillShows(screen, chatId))
            closeSheet(sheet);
    } else if (key == ThreadSettingsSheet::clearBackgroundKey) {
        co_await appearance.setBackground(chatId, std::nullopt);
        if (stillShows(screen, chatId))
            closeSheet(sheet);
    } else if (key == ThreadSettingsSheet::toneKey) {
        co_await pickTone();
        if (stillShows(screen, chatId))
            closeSheet(sheet);
    } else if (key == ThreadSettingsSheet::clearToneKey) {
        co_await appearance.setTone(chatId, std::nullopt);
        if (stillShows(screen, chatId))
            closeSheet(sheet);
    } else if (key == ThreadSettingsSheet::muteKey) {
        // The sheet goes first here, so the mute options do not open on top of it.
        closeSheet(sheet);
        co_await showChatMuteOptions(&m_screen, m_services.pushStore(), chatId);
    } else {
        // The remaining rows open a dialog of their own. A key that closeThenOpen does not know
        // just closes the sheet.
        co_await closeThenOpen(key);
    }
}

QCoro::Task<void> ThreadSettingsFlow::closeThenOpen(QString key)
{
    QPointer<ThreadScreen> screen(&m_screen);
    const QString chatId = m_screen.params().chatId;
    closeSheet(m_sheet);
    // Gives the sheet time to go before a dialog takes its place. The chat may change during the
    // delay, hence the check after it.
    co_await m_screen.taskScope().delay(kDialogDelayMs);
    if (!stillShows(screen, chatId))
        co_return;
    if (key == ThreadSettingsSheet::inviteQrKey)
        co_await showInviteQr();
    else if (key == ThreadSettingsSheet::effectsKey)
        co_await showBackgroundEffectsEditor();
}

// --- Wallpaper ------------------------------------------------------------

QCoro::Task<std::optional<QString>> ThreadSettingsFlow::pickBackgroundPath()
{
    // The picker is copied, and the lambda below holds its own copies of the picker, the parent
    // pointer and the request, so none of them depends on this object while the dialog is open.
    const FilePicker pick = m_services.pickFile;
    if (!pick)
        co_return std::nullopt;
    const FilePickRequest request{QStringLiteral("Choose a wallpaper"),
                                  QStringLiteral("Images (*.png *.jpg *.jpeg *.webp *.gif *.bmp)"), false, 0};
    QPointer<QWidget> parent(&m_screen);
    // The security store holds back the auto-lock while the picker is up, and the guard ties the
    // wait to the screen's task scope.
    const std::optional<PickedFile> picked = co_await m_screen.taskScope().guard(
        m_services.securityStore().runWithAutoLockSuppressed<std::optional<PickedFile>>(
            [pick, parent, request]() { return pick(parent, request); }));
    // A cancelled picker and a blank path both count as no choice. The path itself is returned
    // untrimmed.
    if (!picked || picked->path.trimmed().isEmpty())
        co_return std::nullopt;
    co_return picked->path;
}

QCoro::Task<void> ThreadSettingsFlow::showBackgroundEffectsEditor()
{
    ModalLayer *layer = ViewFrame::nearestModalLayer(&m_screen);
    if (!layer || m_screen.isRemoving())
        co_return;
    QPointer<ThreadScreen> screen(&m_screen);
    const QString chatId = m_screen.params().chatId;
    const std::optional<ChatAppearance> chat = m_services.chatAppearanceStore().getForChat(chatId);
    // The dialog starts from the values after defaults and clamping, so a chat without stored
    // effects opens at 0.32 and 0, and a stored blur of 20 opens at 12.
    auto *dialog = new BackgroundEffectsDialog(ThreadSettings::backgroundBrightness(chat), ThreadSettings::backgroundBlur(chat),
                                               m_services.oskelThemeStore().activePalette().colors());
    const QVariant closed = co_await m_screen.taskScope().guard(layer->showDialog(dialog, true, 360));
    const std::optional<BackgroundEffectsDialog::Result> result = BackgroundEffectsDialog::resultOf(closed);
    // A dialog closed without a result leaves the stored effects alone. So does a change of chat
    // while it was open, even if a result came back.
    if (!result || !stillShows(screen, chatId))
        co_return;
    co_await m_services.chatAppearanceStore().setBackgroundEffects(chatId, result->brightness, result->blur);
}

// --- Tones ----------------------------------------------------------------

QCoro::Task<void> ThreadSettingsFlow::pickTone()
{
    const FilePicker pick = m_services.pickFile;
    const std::shared_ptr<ToneStorage> tones = m_services.tones;
    // Both are needed before the user is asked, since a picked tone could not be kept without the
    // storage. The local shared pointer keeps the storage alive through the waits below.
    if (!pick || !tones)
        co_return;
    QPointer<ThreadScreen> screen(&m_screen);
    const QString chatId = m_screen.params().chatId;
    const FilePickRequest request{QStringLiteral("Choose a notification tone"),
                                  QStringLiteral("Audio files (*.mp3 *.m4a *.aac *.wav *.ogg *.oga *.opus *.flac)"), true,
                                  ToneStorage::kMaxToneBytes};
    QPointer<QWidget> parent(&m_screen);
    const std::optional<PickedFile> picked = co_await m_screen.taskScope().guard(
        m_services.securityStore().runWithAutoLockSuppressed<std::optional<PickedFile>>(
            [pick, parent, request]() { return pick(parent, request); }));
    // Unlike a wallpaper, a picked tone is dropped if the screen has changed chat by now. Once
    // storing has begun, it is finished for the captured chat id.
    if (!picked || !stillShows(screen, chatId))
        co_return;
    ChatAppearanceStore &appearance = m_services.chatAppearanceStore();
    std::optional<StoredTone> stored;
    try {
        // The name is built from the chat id, so chat "42" stores under "chat_42".
        stored = co_await tones->storePickedTone(*picked, QStringLiteral("chat_") + chatId);
    } catch (const std::exception &) {
        // A failed write ends here, before setTone, so the chat keeps the tone it had.
        OskelLog::debug(OskelLog::Area::Main, kTag, QStringLiteral("tone not stored"), QStringLiteral("write_failed"));
        co_return;
    }
    if (stored)
        co_await appearance.setTone(chatId, stored->path, stored->name);
}

void ThreadSettingsFlow::playNotificationTone()
{
    // The tone is resolved at each call, so a preview after a change plays the new one.
    m_tones.play(resolveToneUri());
}

void ThreadSettingsFlow::configureTonePlayer()
{
    m_tones.configure();
}

void ThreadSettingsFlow::releaseTonePlayer()
{
    m_tones.release();
}

// --- Group invitations ----------------------------------------------------

QCoro::Task<bool> ThreadSettingsFlow::ensureOskelGroupReady()
{
    const QString chatId = m_screen.params().chatId;
    // An unsupported chat id or a missing relay call means not ready, settled before the identity
    // is read.
    if (!OskelChatInvite::isSupportedChatId(chatId) || !m_services.ensureGroup)
        co_return false;
    QString userId;
    // Reading the identity may throw; that counts as not ready, the same as a blank id.
    try {
        userId = m_services.identityStore().publicId().trimmed();
    } catch (const std::exception &) {
        co_return false;
    }
    if (userId.isEmpty())
        co_return false;
    try {
        co_return co_await m_screen.taskScope().guard(m_services.ensureGroup(userId, chatId, m_screen.params().title));
    } catch (const CancelledError &) {
        // Cancellation has to pass through: caught as an ordinary failure, it would return false
        // and let the caller carry on with work that was called off.
        throw;
    } catch (const std::exception &) {
        co_return false;
    }
}

// Makes sure the group is there, asks for a token and builds the link from it. Except when the
// screen has moved on or the chat is direct, a failure shows its own snack, so callers can treat
// no link as already reported.
QCoro::Task<std::optional<QString>> ThreadSettingsFlow::newGroupInvite()
{
    if (!usesOskelGroupTransport())
        co_return std::nullopt;
    QPointer<ThreadScreen> screen(&m_screen);
    const QString chatId = m_screen.params().chatId;
    const bool ready = co_await ensureOskelGroupReady();
    // Leaves without a message, since a snack now would appear over another chat.
    if (!stillShows(screen, chatId))
        co_return std::nullopt;
    std::optional<QString> token;
    // A group that is not ready skips the request and reaches the general failure message below
    // with no token.
    if (ready && m_services.createGroupInvitation) {
        try {
            token = co_await m_screen.taskScope().guard(m_services.createGroupInvitation(chatId));
        } catch (const OskelGroupInviteLimit &) {
            if (stillShows(screen, chatId))
                m_screen.showSnack(kInviteLimitText);
            // Returns at once, so the limit message is not followed by the general one.
            co_return std::nullopt;
        } catch (const CancelledError &) {
            throw;
        } catch (const std::exception &) {
            token = std::nullopt;
        }
    }
    if (!stillShows(screen, chatId))
        co_return std::nullopt;
    if (token) {
        OskelChatInvite invite;
        invite.chatId = chatId;
        invite.token = token;
        invite.transport = QStringLiteral("oskel_group");
        try {
            co_return invite.toInviteLink();
        } catch (const FormatError &) {
            // A token the relay should not have given: no link.
        }
    }
    m_screen.showSnack(kInviteFailedText);
    co_return std::nullopt;
}

QCoro::Task<bool> ThreadSettingsFlow::copyInvitePayload()
{
    QPointer<ThreadScreen> screen(&m_screen);
    const QString chatId = m_screen.params().chatId;
    const std::optional<QString> link = co_await newGroupInvite();
    if (!link || !stillShows(screen, chatId))
        co_return false;
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(*link);
    co_return true;
}

QCoro::Task<void> ThreadSettingsFlow::showInviteQr()
{
    QPointer<ThreadScreen> screen(&m_screen);
    const QString chatId = m_screen.params().chatId;
    const std::optional<QString> link = co_await newGroupInvite();
    if (!link || !stillShows(screen, chatId))
        co_return;
    // The layer is looked up after the wait for the relay, not before it, so the dialog goes to
    // the one that is there now.
    ModalLayer *layer = ViewFrame::nearestModalLayer(&m_screen);
    if (!layer)
        co_return;
    auto *dialog = new InviteQrDialog(*link, m_services.oskelThemeStore().activePalette().colors());
    co_await m_screen.taskScope().guard(layer->showDialog(dialog, true, 320));
}

// --- Display name ---------------------------------------------------------

QCoro::Task<void> ThreadSettingsFlow::showDisplayNameEditor()
{
    ModalLayer *layer = ViewFrame::nearestModalLayer(&m_screen);
    if (!layer || m_screen.isRemoving())
        co_return;
    QPointer<ThreadScreen> screen(&m_screen);
    const QString chatId = m_screen.params().chatId;
    const bool direct = m_screen.isDirectMessageThread();
    const QString contactId = m_screen.params().contactId ? m_screen.params().contactId->trimmed() : QString();
    ContactsStore &contacts = m_services.contactsStore();
    // Stays null for a group without a contact id and for a contact the store does not have; the
    // chat itself is then renamed further down.
    const ContactPtr contact = contactId.isEmpty() ? nullptr : contacts.getById(NormalizedId(contactId));
    const std::optional<QString> alias = contact ? contact->localDisplayName() : std::nullopt;
    const bool hasAlias = alias && !alias->trimmed().isEmpty();
    const QString initial = contact && alias ? *alias : m_screen.displayTitle();
    // The contact's own name is offered for comparison in a direct chat only; an empty text leaves
    // the "Original: " line out.
    const QString original = direct && contact ? contact->displayName().trimmed() : QString();
    auto *dialog = new DisplayNameDialog(initial, original.isEmpty() ? QString() : QStringLiteral("Original: ") + original,
                                         hasAlias, m_services.oskelThemeStore().activePalette().colors());
    const QVariant closed = co_await m_screen.taskScope().guard(layer->showDialog(dialog));
    const std::optional<QString> text = DisplayNameDialog::resultOf(closed);
    if (!text || !stillShows(screen, chatId))
        co_return;
    // A name given to a known contact is stored on the contact as a local alias. A group, or a
    // direct chat whose contact was not found, has its chat renamed instead.
    if (direct && contact) {
        // The dialog reports "remove the alias" through this marker in place of a name, so it must
        // be tested before the text is stored, or the marker would become the alias.
        if (*text == DisplayNameDialog::clearAliasMarker)
            co_await contacts.clearLocalDisplayName(NormalizedId(contactId));
        else
            co_await contacts.setLocalDisplayName(NormalizedId(contactId), *text);
    } else {
        co_await m_services.chatStore().renameChat(NormalizedId(chatId), *text);
    }
    // The screen may have been destroyed while the store was writing.
    if (screen)
        screen->update();
}
