/*
 * Carries out what a user can do with one chat message: it fills the action sheet, awaits the
 * choice and then reacts, stars, edits, replies or shows details. The longer work runs in
 * coroutines, which may resume after the screen has closed or moved to another chat, so they check
 * a QPointer to this object, and mostly the shown chat too, before touching the screen again. A
 * reaction is applied to the local store first and queued for the relay only if that changed
 * something. Pickers and the details sheet are opened from plain methods, which hand the waiting
 * to the screen's task scope.
 */
#include "screens/conversation/message_actions.h"

#include "core/async/clock.h"
#include "core/async/task_scope.h"
#include "core/bytes.h"
#include "core/log.h"
#include "core/messages/message_edit_service.h"
#include "core/messages/message_preview.h"
#include "core/messages/message_send_status.h"
#include "core/oskel/oskel_store.h"
#include "core/oskel/outbox_service.h"
#include "core/relay/read_receipt_target.h"
#include "state/stand_ins/oskel_theme_store.h"
#include "features/identity/identity_store.h"
#include "screens/conversation/message_actions_sheet.h"
#include "screens/conversation/thread_composer.h"
#include "screens/conversation/thread_screen.h"
#include "state/message_store.h"
#include "state/notification_delivery_journal.h"
#include "state/security_store.h"
#include "state/starred_message_store.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "widgets/message_details_sheet.h"
#include "widgets/oskel_emoji_sticker_picker_sheet.h"
#include "widgets/settings_sections.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QUuid>
#include <QVBoxLayout>

namespace {

const QString kTag = QStringLiteral("MessageActions");

// Callers that catch an exception pass a fixed event and category, so the log tells which step
// failed but not the exception's own text.
void note(const QString &event, const QString &category)
{
    OskelLog::debug(OskelLog::Area::Main, kTag, event, category);
}

// Drops the sheet's answer, for pickers whose choices arrive by signal while the sheet is still
// open.
QCoro::Task<void> awaitSheet(QCoro::Task<QVariant> sheet)
{
    co_await std::move(sheet);
}

// A random version-4 UUID, lower-case and hyphenated.
QString randomUuid()
{
    QByteArray bytes = Bytes::randomBytes(16);
    // The high half of byte 6 becomes 4, the version: 0xAB gives 0x0B after the mask and 0x4B
    // after the or.
    bytes[6] = char((quint8(bytes[6]) & 0x0f) | 0x40);
    // The top two bits of byte 8 become 10, the RFC 4122 variant: 0xFF gives 0x3F, then 0xBF.
    bytes[8] = char((quint8(bytes[8]) & 0x3f) | 0x80);
    return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces);
}

// The details sheet of one message, built again from the stored copy
// whenever the message list changes.
class MessageDetailsHost : public QWidget
{
public:
    using Build = std::function<QWidget *(MessageDetailsHost *host)>;

    // The first content is built before the listener is added, so the host is never shown empty
    // and a later change always finds something to replace.
    MessageDetailsHost(MessageStore &messages, Build build) : m_messages(messages), m_build(std::move(build))
    {
        setObjectName(QStringLiteral("message-details-host"));
        m_column = new QVBoxLayout(this);
        m_column->setContentsMargins(0, 0, 0, 0);
        rebuild();
        m_listener = messages.messagesNotifier().addListener(this, [this] { rebuild(); });
    }

    // The sheet closed: it is only waiting to be deleted.
    void stopFollowing() { m_messages.messagesNotifier().removeListener(m_listener); }

private:
    void rebuild()
    {
        // The old content goes later: a tap inside it may be what changed
        // the list.
        if (m_content) {
            // Deletion waits for the event loop, so the old content is hidden now; otherwise both
            // would take up room in the column for a moment.
            m_content->hide();
            m_content->deleteLater();
        }
        // The host passes itself, so that the content can take its font from it and close the
        // sheet through it.
        m_content = m_build(this);
        m_column->addWidget(m_content);
    }

    // Held by reference: the store must outlive the host.
    MessageStore &m_messages;
    Build m_build;
    int m_listener = 0;
    QVBoxLayout *m_column;
    // Turns null if the content is deleted by other means, so rebuild() never hides a dead widget.
    QPointer<QWidget> m_content;
};

// Ends the host's rebuilding once its sheet has closed. The host may be deleted before this
// resumes, hence the QPointer.
QCoro::Task<void> awaitDetails(QCoro::Task<QVariant> sheet, QPointer<MessageDetailsHost> host)
{
    co_await std::move(sheet);
    if (host)
        host->stopFollowing();
}

} // namespace

struct MessageActions::Private
{
    Private(ThreadScreenServices s, ThreadScreen &sc) : services(std::move(s)), screen(sc) { }

    // Looked up afresh on each call. Callers take null to mean there is nowhere to show a sheet,
    // and do nothing.
    ModalLayer *layer() const { return ViewFrame::nearestModalLayer(&screen); }

    ThreadScreenServices services;
    ThreadScreen &screen;
};

const QStringList &MessageActions::quickReactions()
{
    // The first entry is two code points, with U+FE0F asking for the emoji form. toggleReaction
    // compares emoji exactly, so the same heart stored without it would count as a different
    // reaction.
    static const QStringList reactions{QStringLiteral("\u2764\uFE0F"), QStringLiteral("\U0001F44D"), QStringLiteral("\U0001F602"),
                                       QStringLiteral("\U0001F62E"), QStringLiteral("\U0001F622"), QStringLiteral("\U0001F525")};
    return reactions;
}

// The screen is also the QObject parent and deletes this object along with itself, which is why
// the coroutines here hold a QPointer across their waits.
MessageActions::MessageActions(ThreadScreenServices services, ThreadScreen &screen)
    : QObject(&screen), d(std::make_unique<Private>(std::move(services), screen))
{
}

// Defined here, where Private is complete, because unique_ptr needs the full type to delete it.
MessageActions::~MessageActions() = default;

// --- The action sheet ------------------------------------------------------

QCoro::Task<void> MessageActions::showMessageActions(ChatMessagePtr message)
{
    if (!message)
        co_return;
    QPointer<MessageActions> self(this);
    const QString chatId = message->chatId();
    StarredMessageStore &starred = d->services.starredMessageStore();
    // Taken before the first wait and handed to toggleStar after the choice, so the store is given
    // the generation from when the sheet was asked for, not a later one.
    const QString token = starred.generationFor(NormalizedId(chatId));
    QSet<QString> starredIds;
    try {
        starredIds = co_await starred.read(NormalizedId(chatId));
    } catch (const std::exception &) {
        // The sheet opens all the same, with nothing starred.
        note(QStringLiteral("starred read failed"), QStringLiteral("storage"));
    }
    // The user may have left the chat during the read; its sheet must not open over another one.
    if (!self || !d->screen.showsChat(chatId))
        co_return;
    ModalLayer *layer = d->layer();
    if (!layer)
        co_return;

    // A snapshot: the star, edit and copy entries keep these values while the sheet is open, so
    // the actions check again for themselves where it matters.
    MessageActionsSheet::Content content;
    content.senderLabel = d->screen.senderLabelForId(message->senderId());
    content.preview = MessagePreview::text(*message);
    content.reactions = quickReactions();
    content.starred = starredIds.contains(message->id());
    content.canEdit = d->services.messageEditService().canEdit(*message);
    content.canCopy = messageTextCanBeCopied(*message);
    content.colors = d->services.oskelThemeStore().activePalette().colors();
    // Copying runs from this callback while the sheet is still up. copyMessageText closes the
    // sheet itself, and no branch below handles its result.
    auto *sheet = new MessageActionsSheet(std::move(content), [self, message](QWidget *shown) {
        if (self)
            self->copyMessageText(message, shown);
    });
    const QVariant answer = co_await layer->showSheet(sheet, true, MessageActionsSheet::kMaxHeightFactor);
    // An invalid answer carries no choice, so nothing is done.
    if (!self || !answer.isValid() || d->screen.isRemoving())
        co_return;

    const QString chosen = answer.toString();
    // Relies on reactionResult putting the emoji after a fixed prefix: what remains once the
    // prefix is cut off is the emoji.
    const QString reactionPrefix = MessageActionsSheet::reactionResult(QString());
    if (chosen.startsWith(reactionPrefix)) {
        co_await toggleReaction(message, chosen.mid(reactionPrefix.size()));
    } else if (chosen == MessageActionsSheet::starResult()) {
        co_await toggleStar(message, token);
    } else if (chosen == MessageActionsSheet::detailsResult()) {
        showMessageDetails(message);
    } else if (chosen == MessageActionsSheet::editResult()) {
        // The composer belongs to the chat now on screen, so an edit or a reply is dropped if the
        // chat changed while the sheet was open.
        if (d->screen.showsChat(chatId))
            d->screen.composer().startEdit(message);
    } else if (chosen == MessageActionsSheet::replyResult()) {
        if (d->screen.showsChat(chatId))
            d->screen.composer().startReplyDraft(message);
    } else if (chosen == MessageActionsSheet::moreReactionsResult()) {
        // The action sheet is on its way out before the picker comes up.
        co_await d->services.clock().sleep(120);
        // The screen can go away during the 120 ms as well, so it is checked once more.
        if (self && !d->screen.isRemoving())
            showReactionEmojiPicker(message);
    }
}

// Works on the store by the message's own chat id, so it doesn't need that chat to be on screen
// still. A message no longer in the store is left alone without a notice.
QCoro::Task<void> MessageActions::toggleStar(ChatMessagePtr message, QString token)
{
    const QString chatId = message->chatId();
    if (!d->services.messageStore().getMessage(chatId, message->id()))
        co_return;
    QPointer<MessageActions> self(this);
    // Three outcomes: empty when the change failed, otherwise the new state, true for starred and
    // false for unstarred.
    std::optional<bool> starred;
    try {
        starred = co_await d->services.starredMessageStore().toggleStarred(NormalizedId(chatId), NormalizedId(message->id()),
                                                                            token);
    } catch (const std::exception &) {
        note(QStringLiteral("star failed"), QStringLiteral("storage"));
    }
    if (!self)
        co_return;
    if (!starred)
        d->screen.showSnack(QStringLiteral("Could not save this change. Try again."));
    else
        d->screen.showSnack(*starred ? QStringLiteral("Message starred") : QStringLiteral("Message unstarred"));
}

// --- Reactions -------------------------------------------------------------

RelayMessage MessageActions::reactionRelayMessage(const QString &chatId, const Timestamp &now, const QString &senderId,
                                                  const QString &senderName, const std::optional<QString> &directPeerId,
                                                  const QString &emoji, const QString &targetMessageId, ReactionAction action)
{
    RelayMessage relay;
    // A new id on each call, so adding an emoji and then removing it makes two distinct relay
    // messages. The message reacted to is named only in the payload.
    relay.messageId = QStringLiteral("rxn_") + randomUuid();
    relay.chatId = chatId;
    relay.createdAt = now;
    relay.senderId = senderId;
    relay.senderName = senderName;
    relay.directPeerId = directPeerId;
    relay.body = QString();
    relay.payload = RelayReactionPayload{targetMessageId, emoji, action};
    return relay;
}

// A contact id that is missing or only spaces gives none, and " abc " gives "abc".
std::optional<QString> MessageActions::outgoingDirectPeerId() const
{
    const QString peer = d->screen.params().contactId.value_or(QString()).trimmed();
    if (peer.isEmpty())
        return std::nullopt;
    return peer;
}

// Adds the emoji, or removes it if the user already has it on the message. That is judged from the
// copy passed in, so callers should pass a recent one.
QCoro::Task<void> MessageActions::toggleReaction(ChatMessagePtr message, QString emoji)
{
    const QString chosen = emoji.trimmed();
    if (!message || chosen.isEmpty())
        co_return;
    QPointer<MessageActions> self(this);
    const QString ownId = d->screen.currentSenderId().trimmed();
    bool mine = false;
    // Both sender ids are trimmed before comparing. With own id "a", a reaction from "a " with the
    // same emoji counts as the user's and leads to Remove; the same emoji from "b" leads to Add.
    for (const MessageReaction &reaction : message->reactions())
        mine = mine || (reaction.senderId().trimmed() == ownId && reaction.emoji() == chosen);
    const ReactionAction action = mine ? ReactionAction::Remove : ReactionAction::Add;
    // One timestamp serves both the stored reaction and the relay message, so the two agree.
    const Timestamp now = d->services.clock().now().toLocal();

    NotificationDeliveryJournal *journal = &d->services.notificationDeliveryJournal();
    // This id goes into the relay payload only; the local store is addressed by message->id(). The
    // lambda captures the journal rather than this object, which may be gone while the lookup
    // runs.
    const QString target = co_await resolveReadReceiptMessageId(
        message, d->services.oskelStore().deviceMailboxId(),
        [journal](QString envelopeId, QString mailboxId) { return journal->find(std::move(envelopeId), std::move(mailboxId)); });
    const QString chatId = message->chatId();
    if (!self || !d->screen.showsChat(chatId))
        co_return;

    // What the relay message needs of the screen, taken while it is here.
    OutboxService *outbox = &d->services.outboxService();
    const RelayMessage relay = reactionRelayMessage(chatId, now, ownId, d->services.identityStore().identity().displayName,
                                                    outgoingDirectPeerId(), chosen, target, action);
    // From this wait on only locals are used, so the reaction is still queued if the screen closes
    // meanwhile.
    const bool changed = co_await d->services.messageStore().applyReaction(action, chatId, chosen, message->id(), now, ownId);
    // Nothing changed locally, so there is nothing to tell the others.
    if (!changed)
        co_return;
    // A failure to queue is only logged; the reaction stays in the local store.
    if (!co_await outbox->enqueueRelayMessage(relay))
        note(QStringLiteral("reaction not queued"), QStringLiteral("outbox"));
}

void MessageActions::showReactionEmojiPicker(ChatMessagePtr message)
{
    ModalLayer *layer = d->layer();
    if (!layer || !message)
        return;
    auto *picker = new OskelEmojiStickerPickerSheet(QStringLiteral("React"), QStringLiteral("Choose an emoji reaction."));
    // With this object as the context, Qt drops the connection when it is destroyed, so the lambda
    // can capture it directly.
    connect(picker, &OskelEmojiStickerPickerSheet::emojiChosen, this, [this, message](const QString &emoji) {
        // The picker stays open: a second choice toggles what the first did.
        const ChatMessagePtr stored = d->services.messageStore().getMessage(message->chatId(), message->id());
        // Read again for each choice because toggleReaction decides from the message's reactions:
        // the copy from when the picker opened would give Add twice in a row. That copy is used
        // only if the store no longer has the message.
        d->screen.taskScope().start(toggleReaction(stored ? stored : message, emoji), QStringLiteral("reaction"));
    });
    d->screen.taskScope().start(awaitSheet(layer->showSheet(picker, true, OskelEmojiStickerPickerSheet::kMaxHeightFactor)),
                                QStringLiteral("reaction picker"));
}

void MessageActions::showComposerEmojiPicker()
{
    ModalLayer *layer = d->layer();
    if (!layer)
        return;
    auto *picker = new OskelEmojiStickerPickerSheet;
    // The composer is looked up when an emoji is chosen, not when the picker opens.
    connect(picker, &OskelEmojiStickerPickerSheet::emojiChosen, this,
            [this](const QString &emoji) { d->screen.composer().insertEmoji(emoji); });
    d->screen.taskScope().start(awaitSheet(layer->showSheet(picker, true, OskelEmojiStickerPickerSheet::kMaxHeightFactor)),
                                QStringLiteral("emoji picker"));
}

// --- Details ---------------------------------------------------------------

void MessageActions::showMessageDetails(ChatMessagePtr message)
{
    ModalLayer *layer = d->layer();
    if (!layer || !message)
        return;
    // The builder keeps ids instead of the message, so each rebuild shows the copy stored at that
    // moment.
    const QString chatId = message->chatId();
    const QString messageId = message->id();
    QPointer<MessageActions> self(this);
    MessageStore &messages = d->services.messageStore();
    // Copied up front because the fallback label may be built when this object is gone and the
    // theme can't be reached through it.
    const QColor textColor = d->services.oskelThemeStore().activePalette().colors().text;
    auto *host = new MessageDetailsHost(messages, [self, &messages, chatId, messageId, textColor](MessageDetailsHost *shown) -> QWidget * {
        const ChatMessagePtr stored = messages.getMessage(chatId, messageId);
        // Either the message has left the store or the screen has gone; both show the same label.
        if (!stored || !self) {
            auto *gone = new QLabel(QStringLiteral("This message is no longer available."));
            gone->setObjectName(QStringLiteral("message-details-unavailable"));
            gone->setContentsMargins(20, 24, 20, 24);
            gone->setWordWrap(true);
            gone->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            gone->setFont(settingsFont(shown, 15));
            QPalette palette = gone->palette();
            palette.setColor(QPalette::WindowText, textColor);
            gone->setPalette(palette);
            return gone;
        }
        ThreadScreen &screen = self->d->screen;
        const bool outgoing = screen.isOutgoingMessage(*stored);
        std::function<void()> retry;
        // Without an actionable send status the callback stays empty, and the sheet is given no
        // retry.
        if (MessageSendStatus::fromMessage(*stored, outgoing).actionable) {
            // Closes the sheet first, then retries in the screen's task scope, so the work doesn't
            // depend on the sheet staying open.
            retry = [self, shown, stored] {
                ViewFrame::maybePop(shown);
                if (self)
                    self->d->screen.taskScope().start(self->retryOutgoingMessage(stored), QStringLiteral("retry"));
            };
        }
        return new MessageDetailsSheet(*stored, screen.senderLabelForId(stored->senderId()), outgoing,
                                       !screen.isDirectMessageThread(), std::move(retry));
    });
    // The host goes in twice: to the layer as the sheet's content, and as a guarded pointer so
    // that it can stop following the store after closing.
    d->screen.taskScope().start(awaitDetails(layer->showSheet(host, true, MessageDetailsSheet::kMaxHeightFactor), host),
                                QStringLiteral("message details"));
}

// --- Copy ------------------------------------------------------------------

void MessageActions::copyMessageText(ChatMessagePtr message, QWidget *sheet)
{
    if (!message)
        return;
    // Checked again at the moment of copying, as the setting may have changed since the sheet
    // offered it. Both outcomes close the sheet, if one was passed.
    if (secureMessageCopyBlocked()) {
        if (sheet)
            ViewFrame::maybePop(sheet, MessageActionsSheet::copyResult());
        d->screen.showSnack(QStringLiteral("Copying is disabled in secure chats."), 4000);
        return;
    }
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(message->body());
    if (sheet)
        ViewFrame::maybePop(sheet, MessageActionsSheet::copyResult());
}

// Attachments, stickers and voice notes are left out, since copying takes only the message body.
bool MessageActions::messageTextCanBeCopied(const ChatMessage &message) const
{
    return !secureMessageCopyBlocked() && !message.isAttachment() && !message.isSticker() && !message.isVoiceNote();
}

// Copying follows the screenshot setting, for every chat alike: when screenshots are not allowed,
// neither is copying.
bool MessageActions::secureMessageCopyBlocked() const
{
    return !d->services.securityStore().screenshotsAllowedNotifier().value();
}

// --- Retry -----------------------------------------------------------------

QCoro::Task<void> MessageActions::retryOutgoingMessage(ChatMessagePtr message)
{
    // A message whose local media was removed is not retried, and no notice is shown.
    if (!message || d->screen.localMediaRemoved(*message))
        co_return;
    QPointer<MessageActions> self(this);
    const QString chatId = message->chatId();
    // Stays false when the outbox throws, so a failure and a refusal give the user the same
    // notice.
    bool retrying = false;
    try {
        retrying = co_await d->services.outboxService().retryChatMessage(message);
    } catch (const std::exception &) {
        note(QStringLiteral("retry failed"), QStringLiteral("outbox"));
    }
    // The notice concerns this chat, so it is dropped if another one is now on screen; the retry
    // itself is not undone.
    if (!self || !d->screen.showsChat(chatId))
        co_return;
    d->screen.showSnack(retrying ? QStringLiteral("Retrying message.") : QStringLiteral("That message cannot be retried right now."));
}
