/*
 * Drives the message actions of a conversation through a real thread screen, with the outbox
 * sending into a fake transport that records what it is given. Each test opens a chat in a UI
 * frame, puts a message into the store in the state it needs, then opens a sheet and taps an entry
 * or calls the action directly. Results are read back from the stores, the snack bar, the
 * clipboard and the recorded sends. Work runs as coroutines and pool tasks, so checks come after
 * the events are drained and, where something may be sent, after the outbox has settled. The frame
 * must go before the outbox at teardown, because the screen holds a plain pointer to it.
 */
#include "support/chat_list_fixture.h"
#include "support/outbox_fixture.h"
#include "support/ui_frame_fixture.h"

#include "core/errors.h"
#include "core/oskel/oskel_store.h"
#include "core/security/secure_storage_service.h"
#include "core/security/integrity_protected_json_store.h"
#include "core/security/local_security_material.h"
#include "main/screen_factory.h"
#include "platform/screen_capture_protection.h"
#include "screens/conversation/message_actions.h"
#include "screens/conversation/message_actions_sheet.h"
#include "screens/conversation/thread_screen.h"
#include "state/notification_delivery_journal.h"
#include "state/security_store.h"
#include "state/starred_message_store.h"
#include "state/undo_send_store.h"
#include "widgets/message_details_sheet.h"
#include "widgets/oskel_emoji_sticker_picker_sheet.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QtTest>

using TestSupport::await;
using TestSupport::drainEvents;

namespace {

using F = ChatListFixture;

// Stands in for the platform's capture protection, so opening a thread screen in a test changes no
// window setting.
class QuietProtection : public ScreenCaptureProtection
{
public:
    // The co_return makes this a coroutine that completes without doing anything, so a caller
    // awaiting it simply carries on.
    QCoro::Task<void> setExcludedFromCapture(QWidget *, bool) override { co_return; }
};

// The fake transport, keeping every relay message it was given whole.
class RecordingTransport : public FakeTransport
{
public:
    // Kept in sending order, which the reaction test relies on to tell the add from the remove. It
    // starts empty for each test because init() builds a new transport.
    QList<RelayMessage> relays;

    QCoro::Task<OskelMessageTransportResult> sendRelayAction(RelayMessage message, bool requireAll) override
    {
        // The copy has to be taken before the next line moves the message away; the other way
        // round, a moved-from message would be recorded.
        relays.append(message);
        return FakeTransport::sendRelayAction(std::move(message), requireAll);
    }
};

// Used both for the device's registration and for the journal entries, so that the two name the
// same mailbox.
const QString kMailbox = QStringLiteral("mb-9");

} // namespace

// Qt Test runs init() and cleanup() around each test function and each data row, so the members
// below are rebuilt for every row.
class TstMessageActions : public QObject
{
    Q_OBJECT

private slots:
    // The order matters: the fixture supplies the context, the undo-send store is initialised
    // before the outbox receives it, and the transport and helper exist before the outbox is built
    // on them.
    void init()
    {
        m_fixture.emplace();
        AppContext &c = F::context();
        await(c.undoSendStore().init());
        // The starting point for the copy tests; the cases with screenshots off change it later,
        // once the chat is open.
        await(c.securityStore().setScreenshotsAllowed(true));
        // Own messages are stored under this id, and reactions and relays are checked against it
        // as the sender.
        m_self = c.identityStore().publicId();
        QVERIFY(!m_self.isEmpty());
        // This name must come out as the sender name of each relayed reaction.
        await(c.identityStore().setDisplayName(QStringLiteral("Mira")));
        m_transport.emplace();
        m_helper.emplace();
        m_outbox = std::make_unique<OutboxService>(c.messageStore(), c.outboxQueue(), c.undoSendStore(), c.identityStore(),
                                                   *m_transport, m_helper->process(), c.mediaStorage(),
                                                   c.voiceNoteStorage(), c.profilePhotoSyncService());
        await(m_outbox->start());
        // No screen or frame exists yet, so this waits for the outbox alone.
        settle();
        m_frame.emplace(QSize(420, 800));
        // The clipboard is shared by the whole process, so text left by an earlier test has to be
        // removed.
        QGuiApplication::clipboard()->clear();
    }
    void cleanup()
    {
        // The screen lives in the frame and points at the outbox, so the frame goes first;
        // draining then lets pending deletions run while the outbox still exists.
        m_frame.reset();
        drainEvents();
        m_outbox->cancel();
        // Taking the gate off the transport keeps later sends from being held. Completing it below
        // releases a send already waiting on it, before the outbox is awaited as closed.
        m_transport->gate.reset();
        if (m_gate) {
            m_gate->complete();
            m_gate.reset();
        }
        await(m_outbox->closed());
        m_outbox.reset();
        await(F::context().messageStore().reloadFromDisk());
        m_fixture.reset();
    }

    void pickerOffersTheQuickReactionsFirst()
    {
        // Six is also the number of reaction chips checked on the sheet, which are named by index
        // from 0 to 5.
        QCOMPARE(MessageActions::quickReactions().size(), 6);
        // The picker starts with the same six in the same order, so its cell 5 is the last quick
        // reaction.
        QCOMPARE(OskelEmojiStickerPickerSheet::emoji().mid(0, 6), MessageActions::quickReactions());
        // U+FE0F asks for the emoji form of the heart. Reactions are compared as strings, so the
        // same heart without it would not match.
        QCOMPARE(MessageActions::quickReactions().first(), QStringLiteral("\u2764\uFE0F"));
    }

    // The entries for who sent the message, how far it went, what it is
    // and whether screenshots (and so copying) are allowed.
    void sheetEntries_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("screenshots");
        QTest::addColumn<QString>("sender");
        // Compared as a whole list, so the order of the entries is checked along with their
        // presence.
        QTest::addColumn<QStringList>("titles");
        const QString star = QStringLiteral("Star message"), details = QStringLiteral("Message details"),
                      edit = QStringLiteral("Edit message"), reply = QStringLiteral("Reply"),
                      more = QStringLiteral("More reactions"), copy = QStringLiteral("Copy text");
        QTest::newRow("incoming text") << "incoming" << true << "Ann" << QStringList{star, details, reply, more, copy};
        QTest::newRow("own text still queued") << "queued" << true << "You" << QStringList{star, details, reply, more, copy};
        // Among the own-message rows, editing goes with delivery: a delivered text has six
        // entries, a queued or failed one five.
        QTest::newRow("own text delivered") << "delivered" << true << "You" << QStringList{star, details, edit, reply, more, copy};
        QTest::newRow("own text failed") << "failed" << true << "You" << QStringList{star, details, reply, more, copy};
        // A sticker loses the copy entry although screenshots are allowed, as there is no text to
        // copy.
        QTest::newRow("sticker") << "sticker" << true << "Ann" << QStringList{star, details, reply, more};
        // Turning screenshots off removes just the copy entry; the others keep their order, and a
        // delivered text can still be edited.
        QTest::newRow("screenshots off, incoming") << "incoming" << false << "Ann" << QStringList{star, details, reply, more};
        QTest::newRow("screenshots off, delivered") << "delivered" << false << "You" << QStringList{star, details, edit, reply, more};
    }
    void sheetEntries()
    {
        QFETCH(QString, kind);
        QFETCH(bool, screenshots);
        QFETCH(QString, sender);
        QFETCH(QStringList, titles);
        const QString chat = openDirect();
        // The screen is already open here, so the rows with screenshots off check that a sheet
        // opened afterwards follows the new setting.
        await(F::context().securityStore().setScreenshotsAllowed(screenshots));
        ChatMessagePtr message;
        if (kind == QLatin1String("incoming"))
            message = incoming(chat, QStringLiteral("Are we still on for lunch?"));
        else if (kind == QLatin1String("sticker"))
            message = await(F::context().messageStore().addIncomingMessage(
                chat, QStringLiteral("ann"), QStringLiteral("Wave"), Timestamp::now(), QStringLiteral("s1"), QString(),
                MessageDraft{.type = QStringLiteral("sticker"), .stickerPackId = QStringLiteral("p"), .stickerId = QStringLiteral("wave")}));
        else
            message = own(chat, QStringLiteral("Are we still on for lunch?"), kind);

        MessageActionsSheet *sheet = openSheet(message);
        QVERIFY(sheet);
        QCOMPARE(sheet->entryTitles(), titles);
        // Exactly one layer is open, so the sheet did not bring up anything else with it.
        QCOMPARE(m_frame->layer->layerNames(), QStringList{QStringLiteral("sheet")});
        QCOMPARE(sheet->findChild<QLabel *>(QStringLiteral("message-actions-sender"))->text(), sender);
        QVERIFY(sheet->findChild<QLabel *>(QStringLiteral("message-actions-sender"))->font().weight() >= QFont::Bold);
        if (!message->isSticker())
            QCOMPARE(sheet->findChild<QLabel *>(QStringLiteral("message-actions-preview"))->text(), message->body());
        for (int i = 0; i < 6; ++i) {
            auto *chip = sheet->findChild<QAbstractButton *>(QStringLiteral("message-actions-reaction-%1").arg(i));
            QVERIFY(chip);
            QCOMPARE(chip->text(), MessageActions::quickReactions().at(i));
        }
        // Every entry that is not shown has no tappable element either.
        QCOMPARE(bool(sheet->findChild<QWidget *>(QStringLiteral("message-actions-copy"))), titles.contains(QStringLiteral("Copy text")));
        QCOMPARE(bool(sheet->findChild<QWidget *>(QStringLiteral("message-actions-edit"))), titles.contains(QStringLiteral("Edit message")));
        // The rule behind the entry is asked directly as well, so that the sheet and
        // messageTextCanBeCopied() cannot drift apart.
        QCOMPARE(m_screen->messageActions().messageTextCanBeCopied(*message), titles.contains(QStringLiteral("Copy text")));
    }

    // Goes through star, unstar, a refused write, unreadable data and a vanished message in one
    // chat, so each part starts from the state the one before it left.
    void starToggles()
    {
        const QString chat = openDirect();
        const ChatMessagePtr message = incoming(chat, QStringLiteral("Keep this"));
        StarredMessageStore &starred = F::context().starredMessageStore();

        QVERIFY(tap(openSheet(message), QStringLiteral("star")));
        QCOMPARE(snack(), QStringLiteral("Message starred"));
        QCOMPARE(await(starred.read(NormalizedId(chat))), QSet<QString>{message->id()});

        // The title is read from a newly opened sheet, which has to pick up the star just saved.
        // The entry's key stays "star" under both titles.
        MessageActionsSheet *sheet = openSheet(message);
        QCOMPARE(sheet->entryTitles().first(), QStringLiteral("Unstar message"));
        QVERIFY(tap(sheet, QStringLiteral("star")));
        QCOMPARE(snack(), QStringLiteral("Message unstarred"));
        QVERIFY(await(starred.read(NormalizedId(chat))).isEmpty());

        // The chat's starred state changed while the sheet was open: the
        // write is refused and nothing changes.
        sheet = openSheet(message);
        // The chat had no stars before this call either. A toggle that went through would add the
        // message's id, so the empty set below shows that nothing was written.
        await(starred.removeChat(NormalizedId(chat)));
        QVERIFY(tap(sheet, QStringLiteral("star")));
        QCOMPARE(snack(), QStringLiteral("Could not save this change. Try again."));
        QVERIFY(await(starred.read(NormalizedId(chat))).isEmpty());

        // Starred ids that cannot be read: the sheet opens all the same,
        // with nothing starred.
        await(F::context().secureStorageService().write(StarredMessageStore::storageKey(NormalizedId(chat)),
                                                        QStringLiteral("{\"not\":\"a list\"}")));
        // Confirms that the object written in place of a list really makes reading fail; without
        // this the sheet check below could pass for the wrong reason.
        QVERIFY_THROWS_EXCEPTION(FormatError, await(starred.read(NormalizedId(chat))));
        sheet = openSheet(message);
        QVERIFY(sheet);
        QCOMPARE(sheet->entryTitles().first(), QStringLiteral("Star message"));
        // Closed without a choice, so that the next part starts with no sheet open.
        m_frame->layer->close();
        drainEvents();

        // A message no longer stored: nothing at all.
        const qint64 revision = starred.dataRevision().value();
        sheet = openSheet(message);
        // Clears the text left by the refused write, so an empty snack bar at the end means that
        // no new one was shown.
        m_frame->layer->hideSnackBar();
        await(F::context().messageStore().removeChatMessages(chat));
        QVERIFY(tap(sheet, QStringLiteral("star")));
        QCOMPARE(snack(), QString());
        // The stored ids are still unreadable, so they cannot be read back for comparison; an
        // unchanged revision shows instead that no write took place.
        QCOMPARE(starred.dataRevision().value(), revision);
    }

    // Choosing the same quick reaction twice adds it, then removes it; each
    // queues one relay message naming the message as its peers know it.
    void reactionTwiceAddsThenRemoves_data()
    {
        QTest::addColumn<bool>("direct");
        QTest::addColumn<QString>("protocolId");
        QTest::addColumn<QString>("journalSender");
        QTest::addColumn<QString>("target");
        // The rows fix which id wins. A protocol id comes first, even with a matching journal
        // entry; then the journal's payload id, if its sender is the message's sender "ann";
        // otherwise the local id. With "ben" in the journal the target is therefore "env-1", not
        // "payload-7".
        QTest::newRow("protocol id") << true << "p-1" << "ann" << "p-1";
        QTest::newRow("journal's id") << true << "" << "ann" << "payload-7";
        QTest::newRow("journal names another sender") << true << "" << "ben" << "env-1";
        QTest::newRow("local id") << true << "" << "" << "env-1";
        // A group resolves the target in the same way, but the relay must name no direct peer.
        QTest::newRow("group chat") << false << "" << "ann" << "payload-7";
    }
    void reactionTwiceAddsThenRemoves()
    {
        QFETCH(bool, direct);
        QFETCH(QString, protocolId);
        QFETCH(QString, journalSender);
        QFETCH(QString, target);
        // The trailing underscore is needed because "register" is a reserved word in C++.
        register_();
        QString chat;
        if (direct) {
            chat = openDirect();
        } else {
            chat = QStringLiteral("g1");
            F::group(chat, QStringLiteral("Team"));
            openChat(chat, std::nullopt);
        }
        // An empty sender means that the row has no journal entry at all.
        if (!journalSender.isEmpty()) {
            NotificationDeliveryJournal &journal = F::context().notificationDeliveryJournal();
            // The entry uses "env-1", the id the message is stored under below, which is what
            // connects the two.
            await(journal.markFetched(QStringLiteral("env-1"), kMailbox));
            await(journal.markStored(chat, QStringLiteral("env-1"), kMailbox, QStringLiteral("payload-7"), journalSender));
        }
        const ChatMessagePtr message = await(F::context().messageStore().addIncomingMessage(
            chat, QStringLiteral("ann"), QStringLiteral("Lunch?"), Timestamp::now(), QStringLiteral("env-1"), protocolId));
        QVERIFY(message);
        const QString heart = MessageActions::quickReactions().first();

        QVERIFY(tap(openSheet(message), QStringLiteral("reaction-0")));
        // Messages are held as pointers to const, so the one in hand does not gain the reaction.
        // The stored copy is fetched again and used for the second sheet.
        const ChatMessagePtr reacted = stored(message);
        QCOMPARE(reacted->reactions().size(), 1);
        QCOMPARE(reacted->reactions().first().emoji(), heart);
        QCOMPARE(reacted->reactions().first().senderId(), m_self);
        QVERIFY(tap(openSheet(reacted), QStringLiteral("reaction-0")));
        QVERIFY(stored(message)->reactions().isEmpty());

        QCOMPARE(m_transport->relays.size(), 2);
        // The prefix is followed by a lower-case random UUID: the third group starts with the
        // version digit 4, the fourth with a variant digit from 8 to b.
        static const QRegularExpression id(QStringLiteral("^rxn_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
        QList<ReactionAction> actions;
        // std::as_const keeps the loop from detaching the Qt list, which would copy it.
        for (const RelayMessage &relay : std::as_const(m_transport->relays)) {
            QVERIFY2(id.match(relay.messageId).hasMatch(), qPrintable(relay.messageId));
            QCOMPARE(relay.kindText(), QStringLiteral("reaction"));
            QCOMPARE(relay.chatId, chat);
            QCOMPARE(relay.senderId, m_self);
            QCOMPARE(relay.senderName, QStringLiteral("Mira"));
            QCOMPARE(relay.directPeerId, direct ? std::optional<QString>(QStringLiteral("ann")) : std::nullopt);
            // The reaction travels in its own payload, so the text body stays empty.
            QCOMPARE(relay.body, QString());
            const auto *reaction = relay.as<RelayReactionPayload>();
            QVERIFY(reaction);
            QCOMPARE(reaction->targetMessageId, target);
            QCOMPARE(reaction->emoji, heart);
            actions.append(reaction->action);
        }
        // The extra parentheses are for the macro, which would otherwise split its arguments at
        // the comma inside the braces.
        QCOMPARE(actions, (QList<ReactionAction>{ReactionAction::Add, ReactionAction::Remove}));
        // Each toggle gets a fresh id, although both name the same message and emoji.
        QVERIFY(m_transport->relays.at(0).messageId != m_transport->relays.at(1).messageId);
    }

    // A toggle the store does not apply sends nothing.
    void unchangedReactionSendsNothing()
    {
        const QString chat = openDirect();
        const ChatMessagePtr message = incoming(chat, QStringLiteral("Lunch?"));
        MessageActions &actions = m_screen->messageActions();
        // An emoji made of blanks alone counts as no reaction.
        await(actions.toggleReaction(message, QStringLiteral("  ")));
        await(F::context().messageStore().removeChatMessages(chat));
        // The pointer is still valid after the removal, but the store has no message left to
        // change.
        await(actions.toggleReaction(message, MessageActions::quickReactions().at(1)));
        // These toggles were called directly, without tap(), which would have settled the work
        // before the checks.
        settle();
        QVERIFY(m_transport->relays.isEmpty());
        // An empty transport alone would miss a message still waiting, so the queue is checked
        // too.
        QVERIFY(await(F::context().outboxQueue().loadAll()).isEmpty());
    }

    void moreReactionsOpensThePickerAfterTheSheet()
    {
        const QString chat = openDirect();
        const ChatMessagePtr message = incoming(chat, QStringLiteral("Lunch?"));
        QVERIFY(tap(openSheet(message), QStringLiteral("more-reactions")));
        QCOMPARE(m_frame->layer->layerCount(), 0);
        // The picker opens once the clock has moved on by 120 after the sheet closes: at 119 it is
        // still absent, and one more step brings it up.
        m_fixture->clock.advance(119);
        drainEvents();
        QVERIFY(!m_frame->layer->findChild<OskelEmojiStickerPickerSheet *>());
        m_fixture->clock.advance(1);
        drainEvents();
        auto *picker = m_frame->layer->findChild<OskelEmojiStickerPickerSheet *>();
        QVERIFY(picker);
        QCOMPARE(picker->findChild<QLabel *>(QStringLiteral("emoji-picker-title"))->text(), QStringLiteral("React"));
        QCOMPARE(picker->findChild<QLabel *>(QStringLiteral("emoji-picker-subtitle"))->text(),
                 QStringLiteral("Choose an emoji reaction."));

        // The picker stays open; the same emoji again takes the reaction
        // back.
        const QString fire = OskelEmojiStickerPickerSheet::emoji().at(5);
        auto *cell = picker->findChild<QAbstractButton *>(QStringLiteral("emoji-picker-5"));
        // Clicked directly, since tap() looks just for entries of the actions sheet.
        cell->click();
        settle();
        QCOMPARE(m_frame->layer->layerCount(), 1);
        QCOMPARE(stored(message)->reactions().size(), 1);
        QCOMPARE(stored(message)->reactions().first().emoji(), fire);
        cell->click();
        settle();
        QVERIFY(stored(message)->reactions().isEmpty());
        // One relay for each click: the add, then the remove.
        QCOMPARE(m_transport->relays.size(), 2);
        QCOMPARE(m_transport->relays.at(1).as<RelayReactionPayload>()->action, ReactionAction::Remove);
    }

    void copyText()
    {
        const QString chat = openDirect();
        // The blanks and the line break at the ends would show up any trimming done while copying.
        const ChatMessagePtr message = incoming(chat, QStringLiteral("  the address is 4 Elm Row \n"));
        QVERIFY(tap(openSheet(message), QStringLiteral("copy")));
        // Compared with the message's own body, not with the literal above, so the check holds
        // whatever the store does with the blanks.
        QCOMPARE(QGuiApplication::clipboard()->text(), message->body());
        QCOMPARE(m_frame->layer->layerCount(), 0);

        // Screenshots turned off while the sheet was open: nothing copied.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        // The sheet opens with its copy entry, and tap() must still find it after the setting
        // changes. The block therefore has to come from a check made at the moment of the tap.
        MessageActionsSheet *sheet = openSheet(message);
        await(F::context().securityStore().setScreenshotsAllowed(false));
        QVERIFY(m_screen->messageActions().secureMessageCopyBlocked());
        QVERIFY(tap(sheet, QStringLiteral("copy")));
        QCOMPARE(m_frame->layer->layerCount(), 0);
        QCOMPARE(snack(), QStringLiteral("Copying is disabled in secure chats."));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    }

    void detailsFollowTheStoredCopy()
    {
        const QString chat = openDirect();
        const ChatMessagePtr delivered = own(chat, QStringLiteral("Sent and seen"), QStringLiteral("delivered"));
        // Called directly, not through the actions sheet, so draining events is enough to bring
        // the details up.
        m_screen->messageActions().showMessageDetails(delivered);
        drainEvents();
        QVERIFY(m_frame->layer->findChild<MessageDetailsSheet *>());
        // Retry is for failed sends; a delivered message must not offer it.
        QVERIFY(!m_frame->layer->findChild<QWidget *>(QStringLiteral("message-details-retry")));
        QCOMPARE(m_frame->layer->findChild<QLabel *>(QStringLiteral("message-details-from"))->text(), QStringLiteral("From You"));

        // The message goes while the sheet is open.
        await(F::context().messageStore().removeChatMessages(chat));
        drainEvents();
        QLabel *gone = m_frame->layer->findChild<QLabel *>(QStringLiteral("message-details-unavailable"));
        QVERIFY(gone);
        QCOMPARE(gone->text(), QStringLiteral("This message is no longer available."));
        // Tested by visibility, because a hidden details sheet may still be found among the
        // layer's children.
        QVERIFY(!visibleDetailsSheet());
        // The next part needs an empty layer stack, as shown() searches the top layer.
        m_frame->layer->close();
        drainEvents();

        // A failed send offers a retry, which closes the sheet and retries.
        const ChatMessagePtr failed = own(chat, QStringLiteral("Did not go"), QStringLiteral("failed"));
        m_screen->messageActions().showMessageDetails(failed);
        drainEvents();
        auto *retry = shown<QAbstractButton>(QStringLiteral("message-details-retry"));
        QVERIFY(retry);
        retry->click();
        drainEvents();
        settle();
        QCOMPARE(m_frame->layer->layerNames(), QStringList());
        QCOMPARE(snack(), QStringLiteral("Retrying message."));
        // own() sets the failed state in the store without sending, so this single entry is the
        // retry itself, and it goes out under the message's existing id.
        QCOMPARE(m_transport->chatSends, QStringList{failed->id()});
    }

    void retry_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("sent");
        // An empty text in these rows means that no snack bar may appear.
        QTest::newRow("outbox takes it") << "accepts" << "Retrying message." << true;
        QTest::newRow("outbox stopped") << "stopped" << "That message cannot be retried right now." << false;
        QTest::newRow("already queued") << "queued" << "That message cannot be retried right now." << false;
        QTest::newRow("media removed") << "media removed" << "" << false;
    }
    void retry()
    {
        QFETCH(QString, situation);
        QFETCH(QString, text);
        QFETCH(bool, sent);
        const QString chat = openDirect();
        ChatMessagePtr message = own(chat, QStringLiteral("Did not go"), QStringLiteral("failed"));
        if (situation == QLatin1String("stopped"))
            m_outbox->stop();
        // The gate holds the first retry inside the transport, so the message is still in flight
        // when it is retried again. The list is cleared afterwards so that it shows sends from the
        // second attempt alone.
        if (situation == QLatin1String("queued")) {
            m_gate.emplace();
            m_transport->gate.emplace(m_gate->future());
            QVERIFY(await(m_outbox->retryChatMessage(message)));
            drainEvents();
            m_transport->chatSends.clear();
        }
        // Just the copy passed to the retry is marked; the stored message stays as it was. This
        // retry must end silently, with no text and no send.
        if (situation == QLatin1String("media removed"))
            message = std::make_shared<const ChatMessage>(message->copyWith({.localMediaRemoved = true}));
        await(m_screen->messageActions().retryOutgoingMessage(message));
        QCOMPARE(snack(), text);
        // The held send cannot finish until cleanup() completes the gate, so waiting for the
        // outbox here would not end.
        if (situation != QLatin1String("queued"))
            settle();
        QCOMPARE(m_transport->chatSends, sent ? QStringList{message->id()} : QStringList());
    }

    // The sheets as they look, written to PNG (OSKEL_RENDER_DIR, else the
    // working directory's "message_actions_render") to be looked at.
    void renders()
    {
        const QString dir = qEnvironmentVariable("OSKEL_RENDER_DIR", QDir::current().filePath(QStringLiteral("message_actions_render")));
        // mkpath() also succeeds when the directory already exists, so repeated runs write over
        // the earlier pictures.
        QVERIFY(QDir().mkpath(dir));
        const QString chat = openDirect();
        const ChatMessagePtr message = own(chat, QStringLiteral("Are we still on for lunch tomorrow? I can book the table by the window."),
                                           QStringLiteral("delivered"));
        // Starred beforehand so that the picture shows the sheet of a starred message. The chat's
        // current generation is passed along with the toggle.
        await(F::context().starredMessageStore().toggleStarred(NormalizedId(chat), NormalizedId(message->id()),
                                                               F::context().starredMessageStore().generationFor(NormalizedId(chat))));
        QVERIFY(openSheet(message));
        // The test fails if a picture cannot be saved; how it looks is not compared with anything.
        QVERIFY(m_frame->grab().save(QDir(dir).filePath(QStringLiteral("action-sheet.png"))));
        QVERIFY(tap(m_frame->layer->findChild<MessageActionsSheet *>(), QStringLiteral("more-reactions")));
        // The full delay in one step, as worked out in the picker test above.
        m_fixture->clock.advance(120);
        drainEvents();
        QVERIFY(m_frame->layer->findChild<OskelEmojiStickerPickerSheet *>());
        QVERIFY(m_frame->grab().save(QDir(dir).filePath(QStringLiteral("reaction-picker.png"))));
        m_frame->layer->close();
        drainEvents();
        m_screen->messageActions().showMessageDetails(message);
        drainEvents();
        QVERIFY(m_frame->grab().save(QDir(dir).filePath(QStringLiteral("details.png"))));
        // Removing the message under the open details sheet turns it into the "no longer
        // available" view for the last picture.
        await(F::context().messageStore().removeChatMessages(chat));
        drainEvents();
        QVERIFY(m_frame->grab().save(QDir(dir).filePath(QStringLiteral("details-unavailable.png"))));
    }

private:
    // Lets the screen's work end (all but the sheets still open), then the
    // outbox's.
    void settle()
    {
        drainEvents();
        // An open sheet keeps its task running, so as many tasks as open layers may remain: with
        // one sheet and three tasks, the loop goes on until one is left. The 200 rounds keep a
        // stuck task from hanging the test. The screen is tested first because init() calls this
        // before there is a frame.
        for (int round = 0; round < 200 && m_screen && m_screen->taskScope().runningCount() > m_frame->layer->layerCount(); ++round) {
            // Pool work has to end first; processing events then delivers its results to the
            // coroutines, which may start more work for the next round.
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::processEvents();
        }
        // Awaited after the screen's tasks, since those are what hand messages to the outbox.
        await(m_outbox->settled());
        drainEvents();
    }

    // Opens a conversation in the frame, as a page.
    void openChat(const QString &chatId, const std::optional<QString> &contactId)
    {
        ThreadScreenServices services = ScreenFactory(F::context()).threadScreenServices();
        // The services come from the real factory; just the outbox, the capture protection and the
        // helper check are replaced.
        services.outbox = m_outbox.get();
        services.captureProtection = &m_protection;
        services.helperConfigured = [] { return false; };
        ThreadScreenParams params;
        params.chatId = chatId;
        params.contactId = contactId;
        // The lambda holds its own copies of the services and parameters, so it does not depend on
        // this function's locals when the page is built.
        m_frame->navigator->push(Route{QStringLiteral("/thread/") + chatId, [services, params] { return new ThreadScreen(services, params); }});
        drainEvents();
        m_screen = m_frame->findChild<ThreadScreen *>();
        QVERIFY(m_screen);
    }
    // Creates the contact "ann" with a direct chat, opens it and returns the chat's id.
    QString openDirect()
    {
        const QString chat = F::direct(QStringLiteral("ann"), QStringLiteral("Ann"));
        openChat(chat, QStringLiteral("ann"));
        return chat;
    }
    // Registers this device with the mailbox kMailbox.
    void register_()
    {
        AppContext &c = F::context();
        const QString user = c.identityStore().publicId();
        const Json record{{"deviceId", "17"}, {"deviceMailboxId", kMailbox.toStdString()}};
        // The record is sealed under a label that includes the user's id, which ties it to this
        // identity.
        const QString sealed = await(c.integrityProtectedJsonStore().seal(record, QStringLiteral("oskel-registration:") + user));
        await(c.localSecurityMaterial().storeOskelRegistrationState(sealed, NormalizedId(user)));
        // The state has to be stored before init(), which loads it; the check below shows that the
        // mailbox came through.
        await(c.oskelStore().init());
        QCOMPARE(c.oskelStore().deviceMailboxId(), kMailbox);
    }

    ChatMessagePtr incoming(const QString &chat, const QString &body)
    {
        // Counts on across tests and rows, so no two messages from this helper share an id
        // ("in-1", "in-2" and so on).
        static int serial = 0;
        return await(F::context().messageStore().addIncomingMessage(chat, QStringLiteral("ann"), body, Timestamp::now(),
                                                                   QStringLiteral("in-%1").arg(++serial), QString()));
    }
    // An own text message: "queued", "delivered" or "failed".
    ChatMessagePtr own(const QString &chat, const QString &body, const QString &state)
    {
        // The state is set through the store alone, without the outbox, so preparing a message
        // leaves no trace in the transport's records.
        MessageStore &messages = F::context().messageStore();
        const ChatMessagePtr message = await(messages.addMessage(chat, m_self, body));
        const Timestamp now = Timestamp::now();
        if (state == QLatin1String("queued"))
            await(messages.markQueued(chat, message->id(), now));
        // Delivery takes two steps, as in real use: the message is submitted first, then the
        // receipt for it is applied.
        if (state == QLatin1String("delivered")) {
            await(messages.markSubmitted(chat, message->id(), now));
            await(messages.applyReceipt(chat, QStringLiteral("delivered"), message->id(), now));
        }
        if (state == QLatin1String("failed"))
            await(messages.markFailed(chat, message->id(), QStringLiteral("Message not sent yet."), 1, now));
        // Fetched again because the pointer from addMessage() dates from before the state was set.
        return stored(message);
    }
    static ChatMessagePtr stored(const ChatMessagePtr &message)
    {
        // Looked up by ids, so any older copy of a message leads to its current one.
        return F::context().messageStore().getMessage(message->chatId(), message->id());
    }

    MessageActionsSheet *openSheet(const ChatMessagePtr &message)
    {
        // Started in the screen's task scope and not awaited: the task lasts as long as the sheet
        // is open, so awaiting it here would block before anything could be tapped.
        m_screen->taskScope().start(m_screen->messageActions().showMessageActions(message), QStringLiteral("test"));
        drainEvents();
        // Searching the top layer avoids picking up an earlier sheet that is closed but not yet
        // deleted.
        QWidget *top = m_frame->layer->topLayer();
        return top ? top->findChild<MessageActionsSheet *>() : nullptr;
    }
    // Taps the sheet's entry `key` and lets what it starts run.
    bool tap(MessageActionsSheet *sheet, const QString &key)
    {
        // A missing sheet or entry gives false, so the caller's QVERIFY reports it instead of the
        // test crashing.
        if (!sheet)
            return false;
        QWidget *entry = sheet->findChild<QWidget *>(QStringLiteral("message-actions-") + key);
        if (!entry)
            return false;
        // Entries may be buttons or plain widgets; the latter have no click() and need a simulated
        // mouse press and release.
        if (auto *button = qobject_cast<QAbstractButton *>(entry))
            button->click();
        else
            QTest::mouseClick(entry, Qt::LeftButton);
        drainEvents();
        settle();
        return true;
    }
    QString snack() const { return m_frame->layer->snackBarText(); }
    // The element named `key` on the open layer.
    template<typename T>
    T *shown(const QString &key) const
    {
        // Hidden elements with the same name are passed over, and with no layer open the result is
        // null.
        QWidget *top = m_frame->layer->topLayer();
        for (T *found : top ? top->findChildren<T *>(key) : QList<T *>()) {
            if (found->isVisible())
                return found;
        }
        return nullptr;
    }
    bool visibleDetailsSheet() const
    {
        for (MessageDetailsSheet *sheet : m_frame->layer->findChildren<MessageDetailsSheet *>()) {
            if (sheet->isVisible())
                return true;
        }
        return false;
    }

    // Held in std::optional so that init() can build a new one for each test and cleanup() can
    // destroy it at a chosen moment.
    std::optional<ChatListFixture> m_fixture;
    std::optional<RecordingTransport> m_transport;
    std::optional<FakeHelper> m_helper;
    // The screen gets this as a plain pointer, so it has to outlive the frame.
    std::unique_ptr<OutboxService> m_outbox;
    // Holds the transport's sends while set.
    std::optional<Completer<void>> m_gate;
    std::optional<UiTest::Frame> m_frame;
    // Passed to each screen by address; as a plain member it outlives the frame built for any
    // single test.
    QuietProtection m_protection;
    // Becomes null by itself when the screen is destroyed, which lets settle() run safely before
    // the next one is opened.
    QPointer<ThreadScreen> m_screen;
    QString m_self;
};

// The test class is declared in this source file, so its generated moc code has to be included
// here, after the class.
QTEST_MAIN(TstMessageActions)
#include "tst_message_actions.moc"
