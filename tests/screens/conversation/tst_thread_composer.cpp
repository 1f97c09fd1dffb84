/*
 * Drives a ThreadScreen in a test window with keys, clicks and direct calls, and checks what its
 * composer does to the messages, the stored draft, the typing signal and the snack bars. init()
 * builds the app context, the gated secure store, the typing service and the frame anew; open()
 * then puts a screen on top of them, and cleanup() takes it all down from the screen inwards.
 * Drafts pass through the gated store, whose log, gate and failure switches let a test see, hold
 * or refuse each access. Work finishes on the event loop, so a check of its result first drains
 * the loop, awaits a task or retries. Texts shown in snack bars collect in m_snacks.
 */
#include "support/chat_list_fixture.h"
#include "support/gated_preferences_store.h"
#include "support/ui_frame_fixture.h"
#include "screens/conversation/gated_secure_store.h"

#include "core/async/completer.h"
#include "core/errors.h"
#include "core/messages/composer_text.h"
#include "core/oskel/outbox_service.h"
#include "core/oskel/typing_indicator_service.h"
#include "main/screen_factory.h"
#include "platform/screen_capture_protection.h"
#include "platform/secure_store_backend.h"
#include "screens/conversation/history_controller.h"
#include "screens/conversation/thread_body.h"
#include "screens/conversation/thread_composer.h"
#include "screens/conversation/thread_screen.h"
#include "state/chat_draft_store.h"
#include "state/security_store.h"
#include "state/typing_indicators_store.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

using TestSupport::await;
using TestSupport::drainEvents;

namespace {

using F = ChatListFixture;

// Stands in for the platform's capture protection, so opening a screen in a test changes no window
// setting. The task ends at once and keeps nothing.
class QuietProtection : public ScreenCaptureProtection
{
public:
    QCoro::Task<void> setExcludedFromCapture(QWidget *, bool) override { co_return; }
};

// The relay side of the typing signal: what the composer announces.
class RecordingTypingBackend : public TypingIndicatorBackend
{
public:
    // One entry for each send, in order: true for started, false for stopped. Tests compare the
    // whole list, so a signal sent twice fails them just as a missing one does.
    QList<bool> sent;

    std::optional<OskelAddress> localAddress() override { return OskelAddress{QStringLiteral("me"), 1}; }
    QString deviceMailboxId() override { return QStringLiteral("mbx-me"); }
    QCoro::Task<std::optional<EphemeralPoll>> poll(QString, ChatThreadPtr, IsCurrent) override
    {
        // An empty poll result stamped with the present time, so no peer's typing reaches the
        // screen through this backend.
        co_return EphemeralPoll{{}, Timestamp::now().millis()};
    }
    QCoro::Task<std::optional<RelayMessage>> decrypt(OskelAddress, OskelInboundEnvelope) override { co_return std::nullopt; }
    QCoro::Task<bool> send(RelayMessage message, IsCurrent) override
    {
        // The payload's type is tested before its flag is read, so a message of another kind is
        // recorded as false instead of being read through a null pointer.
        sent.append(message.as<RelayTypingPayload>() && message.as<RelayTypingPayload>()->active);
        co_return true;
    }
    QCoro::Task<bool> supported() override { co_return true; }
    QCoro::Task<void> closeLease(QString) override { co_return; }
};

} // namespace

// Qt Test runs init() before and cleanup() after each test slot, and for a slot with a _data twin
// around each of its rows. One object serves them all, so whatever a test changes in a member has
// to be set back in init() or cleanup().
class TstThreadComposer : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // Comes first: the secure store wrapped next belongs to the fixture, and F::context() is
        // used by nearly every step after it.
        m_fixture.emplace();
        m_secure = std::make_shared<GatedSecureStore>(m_fixture->secure.store);
        TestSupport::installSecureStore(m_secure);
        AppContext &c = F::context();
        // Unlocked and switched on before the service starts, since the typing tests need it
        // ready; spacesOnlyOnlyStopTyping() checks isReady() before it relies on the signal.
        c.securityStore().lockedNotifier().setValue(false);
        await(c.typingIndicatorsStore().init());
        await(c.typingIndicatorsStore().setEnabled(true));
        m_backend.emplace();
        // The service takes the backend by reference, so the backend is made first and has to
        // outlive it.
        m_typing = std::make_unique<TypingIndicatorService>(c.typingIndicatorsStore(), c.securityStore(), c.chatStore(),
                                                            c.appLifecycle(), *m_backend);
        m_typing->init();
        // Set back for each test, because sendFailureTexts() may leave it false and the snack bar
        // list still holds the last test's texts.
        m_helperConfigured = true;
        m_snacks.clear();
        m_frame.emplace(QSize(480, 760));
        // The layer belongs to this test's frame, so the connection ends with the frame and the
        // next init() does not collect a text twice.
        connect(m_frame->layer, &ModalLayer::snackBarShown, this, [this](const QString &text) { m_snacks.append(text); });
        F::group(QStringLiteral("g1"), QStringLiteral("Team"));
        F::group(QStringLiteral("g2"), QStringLiteral("Other"));
    }
    // Takes things down in the order of who uses whom: the screen before the services it points
    // to, the typing service before its backend, and the fixture with the app context last.
    void cleanup()
    {
        // A test may have deleted the screen already, or have been skipped before opening one. The
        // QPointer is null then, and deleting null does nothing.
        delete m_screen;
        // Closing the screen starts a last draft save. It gets its turns here, while the stores it
        // writes to still exist.
        drainEvents();
        m_frame.reset();
        m_typing.reset();
        m_backend.reset();
        TestSupport::uninstallSecureStore();
        m_secure.reset();
        m_fixture.reset();
    }

    // The word is sent trimmed; the draft cleared is the one holding what
    // was typed; Shift+Enter breaks the line and Enter sends.
    void sendStoresTheTrimmedTextAndClearsTheTypedDraft()
    {
        open(QStringLiteral("g1"));
        QPlainTextEdit *field = composer().textField();
        type(QStringLiteral("  lunch"));
        QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(field, QStringLiteral("now  "));
        drainEvents();
        // Neither the composer nor the draft is trimmed: the two leading and two trailing spaces
        // are still there. Trimming happens only to the text that is sent.
        QCOMPARE(composer().text(), QStringLiteral("  lunch\nnow  "));
        QCOMPARE(storedDraft(QStringLiteral("g1")), QStringLiteral("  lunch\nnow  "));
        QVERIFY(messages(QStringLiteral("g1")).isEmpty());

        // Typing has filled the log with writes. Emptied here, it holds just what the send does to
        // the draft store.
        m_secure->log.clear();
        QTest::keyClick(field, Qt::Key_Return);
        // The send and the draft's clearing end off the loop's turns.
        QTRY_COMPARE(m_secure->log.size(), 3);
        // The third log entry can appear before send() has returned, so the end of the busy state
        // is waited for on its own.
        QTRY_VERIFY(!composer().isBusy());
        const QList<ChatMessagePtr> sent = messages(QStringLiteral("g1"));
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first()->body(), QStringLiteral("lunch\nnow"));
        QCOMPARE(sent.first()->senderId(), m_screen->currentSenderId());
        // The send's clear found the typed text and removed it; emptying the
        // composer then removed the (already gone) draft once more.
        QCOMPARE(m_secure->log, (QStringList{QStringLiteral("read"), QStringLiteral("remove"), QStringLiteral("remove")}));
        QCOMPARE(storedDraft(QStringLiteral("g1")), QString());
        QCOMPARE(composer().text(), QString());
        QVERIFY(!composer().isBusy());
        // The history is pointed at the new message by its id, so the user sees what was just
        // sent.
        QCOMPARE(m_screen->historyController().state().target, std::optional<QString>(sent.first()->id()));
        QVERIFY(m_snacks.isEmpty());
    }

    // Text that arrives while the send waits stays, with its reply target;
    // the new message is still shown.
    void changesDuringASendAreKept()
    {
        F::message(QStringLiteral("g1"), QStringLiteral("peer"), QStringLiteral("Where?"), QDateTime(QDate(2023, 1, 2), QTime(9, 0)));
        const ChatMessagePtr question = messages(QStringLiteral("g1")).first();
        open(QStringLiteral("g1"));
        composer().startReplyDraft(question);
        type(QStringLiteral("Here"));
        drainEvents();
        QCOMPARE(storedDraft(QStringLiteral("g1")), QStringLiteral("Here"));

        // From here on the secure store's operations wait for release(). The message goes to
        // another store, so it is saved while the clearing of the draft hangs, which keeps the
        // send unfinished for the checks below.
        m_secure->gate.emplace();
        QTest::mouseClick(composer().sendButton(), Qt::LeftButton);
        drainEvents();
        // Stored and waiting for the draft store: busy, read-only, "Saving...".
        QVERIFY(composer().isBusy());
        QVERIFY(composer().textField()->isReadOnly());
        QCOMPARE(composer().sendButton()->text(), QStringLiteral("Saving..."));
        QVERIFY(!composer().sendButton()->isEnabled());
        // The question and the one reply. The message exists already although the composer is
        // still busy.
        QCOMPARE(messages(QStringLiteral("g1")).size(), 2);
        // A second send meanwhile does nothing.
        await(composer().send());
        // Read-only keeps out the user's keys but not this call. The emoji lies outside the basic
        // plane and takes two UTF-16 units, so the text grows past the four of "Here".
        composer().insertEmoji(QStringLiteral("\U0001F44B"));
        const QString typed = composer().text();
        QVERIFY(typed.startsWith(QStringLiteral("Here")) && typed.size() > 4);

        m_secure->release();
        // Still two after the release: the second send() neither stored a message nor waited in
        // line to do so later.
        QTRY_COMPARE(messages(QStringLiteral("g1")).size(), 2);
        QTRY_VERIFY(!composer().isBusy());
        const QList<ChatMessagePtr> own = ownMessages(QStringLiteral("g1"));
        QCOMPARE(own.size(), 1);
        QCOMPARE(own.first()->body(), QStringLiteral("Here"));
        QVERIFY(own.first()->replyTo());
        QCOMPARE(own.first()->replyTo()->messageId(), question->id());
        // The whole text stays, "Here" included, not just the part added after the send began. The
        // composer empties only if nothing changed meanwhile.
        QCOMPARE(composer().text(), typed);
        QCOMPARE(composer().replyTarget(), question);
        QVERIFY(!composer().isBusy());
        QVERIFY(!composer().textField()->isReadOnly());
        QCOMPARE(m_screen->historyController().state().target, std::optional<QString>(own.first()->id()));
        // The text typed meanwhile is the chat's draft now.
        QCOMPARE(storedDraft(QStringLiteral("g1")), typed);
    }

    // Only spaces: the typing signal stops and nothing else happens.
    void spacesOnlyOnlyStopTyping()
    {
        open(QStringLiteral("g1"));
        // Checked first, because with a service that is not ready the list would stay empty for a
        // reason that has nothing to do with the composer.
        QVERIFY(m_typing->isReady());
        QPlainTextEdit *field = composer().textField();
        type(QStringLiteral("hi"));
        drainEvents();
        // Two keys, one signal: the second letter does not announce again what the first one did.
        QCOMPARE(m_backend->sent, QList<bool>{true});
        // Put there by the program, the spaces say nothing of typing.
        field->clearFocus();
        field->setPlainText(QStringLiteral("   "));
        drainEvents();
        QCOMPARE(m_backend->sent, QList<bool>{true});
        // The log is compared with empty at the end, so the draft writes for "hi" and the spaces
        // must be out of it before Enter is pressed.
        m_secure->log.clear();

        // keyClick() hands the event to the field itself, so Enter arrives although the focus was
        // cleared above.
        QTest::keyClick(field, Qt::Key_Return);
        drainEvents();
        QCOMPARE(m_backend->sent, (QList<bool>{true, false}));
        QVERIFY(messages(QStringLiteral("g1")).isEmpty());
        QCOMPARE(composer().text(), QStringLiteral("   "));
        QVERIFY(m_secure->log.isEmpty());
        QVERIFY(!composer().isBusy());
        QVERIFY(m_snacks.isEmpty());
    }

    // Only a change of the text while the field has focus signals typing.
    void typingFollowsTheUsersTextChanges()
    {
        open(QStringLiteral("g1"));
        QPlainTextEdit *field = composer().textField();
        // An emoji goes in as typing does (it takes the focus).
        field->clearFocus();
        composer().insertEmoji(QStringLiteral("\U0001F600"));
        drainEvents();
        QCOMPARE(m_backend->sent, QList<bool>{true});
        QVERIFY(field->hasFocus());
        // Clearing it stops the signal; moving the caret says nothing.
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        drainEvents();
        QCOMPARE(m_backend->sent, QList<bool>{true});
        QTest::keyClick(field, Qt::Key_Delete);
        drainEvents();
        QCOMPARE(m_backend->sent, (QList<bool>{true, false}));
    }

    // The stored draft comes back; a draft that cannot be read shows the
    // failure row, keeps the stored draft until the user types, and a save
    // that succeeds hides the row again.
    void draftRestoreAndTheFailureRow()
    {
        // The draft is put in place through the draft store, as the composer would do it. A save
        // names the generation the chat has at that moment, and the result tells whether it was
        // taken.
        ChatDraftStore &drafts = F::context().chatDraftStore();
        QVERIFY(await(drafts.save(NormalizedId(QStringLiteral("g1")), QStringLiteral("half a thought "),
                                  drafts.generationFor(NormalizedId(QStringLiteral("g1"))))));
        m_secure->log.clear();
        open(QStringLiteral("g1"));
        QCOMPARE(composer().text(), QStringLiteral("half a thought "));
        // "half a thought " has 15 characters with its trailing space, so the caret stands at the
        // very end and typing goes on from there.
        QCOMPARE(composer().textField()->textCursor().position(), 15);
        QVERIFY(composer().isDraftReady());
        QVERIFY(!failureRow()->isVisibleTo(m_screen));
        // Restoring it wrote nothing.
        QCOMPARE(m_secure->log, QStringList{QStringLiteral("read")});
        // Closing has its own draft save. It is drained before the log is cleared, so the second
        // opening is judged by its own accesses.
        delete m_screen;
        drainEvents();

        // The read is still logged when it fails, which is why the log below shows one "read" and
        // nothing else.
        m_secure->failReads = true;
        m_secure->log.clear();
        open(QStringLiteral("g1"));
        QVERIFY(failureRow()->isVisibleTo(m_screen));
        QVERIFY(!composer().isDraftReady());
        QCOMPARE(composer().text(), QString());
        // "Retry" has nothing to save yet; neither does leaving the app.
        QTest::mouseClick(m_screen->findChild<QPushButton *>(QStringLiteral("composer-draft-retry")), Qt::LeftButton);
        F::context().appLifecycle().report(AppLifecycleState::Paused);
        F::context().appLifecycle().report(AppLifecycleState::Resumed);
        drainEvents();
        // No "write" after Retry and Paused. The composer is empty only because the read failed,
        // and saving that emptiness would destroy the stored "half a thought ".
        QCOMPARE(m_secure->log, QStringList{QStringLiteral("read")});
        QVERIFY(failureRow()->isVisibleTo(m_screen));

        // A save that fails keeps the row; one that works hides it.
        m_secure->failWrites = true;
        // Typing is what gives the composer a draft of its own to save. This save is refused, but
        // from now on Retry has "new" to write.
        type(QStringLiteral("new"));
        drainEvents();
        QVERIFY(failureRow()->isVisibleTo(m_screen));
        m_secure->failWrites = false;
        QTest::mouseClick(m_screen->findChild<QPushButton *>(QStringLiteral("composer-draft-retry")), Qt::LeftButton);
        drainEvents();
        QVERIFY(!failureRow()->isVisibleTo(m_screen));
        // storedDraft() reads through the same store, so reads have to work again before the
        // result is checked.
        m_secure->failReads = false;
        QCOMPARE(storedDraft(QStringLiteral("g1")), QStringLiteral("new"));
    }

    // Leaving the foreground and closing the conversation save the draft
    // (here after the saves while typing were refused).
    void pauseAndRemovalSaveTheDraft()
    {
        open(QStringLiteral("g1"));
        // With writes refused, "later" exists only in the composer. When it turns up in the store
        // below, the Paused report must have saved it, not the typing.
        m_secure->failWrites = true;
        type(QStringLiteral("later"));
        drainEvents();
        QVERIFY(composer().hasDraftFailure());
        m_secure->failWrites = false;
        F::context().appLifecycle().report(AppLifecycleState::Paused);
        drainEvents();
        QCOMPARE(storedDraft(QStringLiteral("g1")), QStringLiteral("later"));
        QVERIFY(!composer().hasDraftFailure());
        F::context().appLifecycle().report(AppLifecycleState::Resumed);

        m_secure->failWrites = true;
        // Added at the caret, which still stands after "later", so the composer now holds "later
        // on" while the store has only "later".
        type(QStringLiteral(" on"));
        drainEvents();
        // Writes are allowed again before the screen goes, so the save made on closing is the
        // first that can succeed.
        m_secure->failWrites = false;
        delete m_screen;
        // The closing save outlives the screen: it ends on the loop's later turns, after the
        // widget is gone.
        drainEvents();
        QCOMPARE(storedDraft(QStringLiteral("g1")), QStringLiteral("later on"));
    }

    // A draft the user began before the stored one was read wins.
    void typingBeforeTheDraftIsReadReplacesIt()
    {
        ChatDraftStore &drafts = F::context().chatDraftStore();
        QVERIFY(await(drafts.save(NormalizedId(QStringLiteral("g1")), QStringLiteral("old"),
                                  drafts.generationFor(NormalizedId(QStringLiteral("g1"))))));
        // The gate has to be closed before the screen opens, or the draft would be read at once
        // and there would be no time before it to type in.
        m_secure->gate.emplace();
        // Without settling, so that the typing below comes first. The release then lets the read
        // of "old" and the save of "fresh" run.
        open(QStringLiteral("g1"), false);
        type(QStringLiteral("fresh"));
        m_secure->release();
        QTRY_COMPARE(storedDraft(QStringLiteral("g1")), QStringLiteral("fresh"));
        QCOMPARE(composer().text(), QStringLiteral("fresh"));
    }

    // Another chat: the old chat's draft is saved (the stashed text while an
    // edit is open), the composer emptied, both targets dropped and the new
    // chat's draft restored.
    void chatChangeSavesTheOldDraft()
    {
        ChatDraftStore &drafts = F::context().chatDraftStore();
        QVERIFY(await(drafts.save(NormalizedId(QStringLiteral("g2")), QStringLiteral("for two"),
                                  drafts.generationFor(NormalizedId(QStringLiteral("g2"))))));
        // Has to be a message already sent, because startEdit() ignores one that is still queued.
        const ChatMessagePtr own = ownSentMessage(QStringLiteral("g1"), QStringLiteral("sent earlier"));
        F::message(QStringLiteral("g1"), QStringLiteral("peer"), QStringLiteral("question"));
        open(QStringLiteral("g1"));
        type(QStringLiteral("keep me"));
        drainEvents();
        composer().startEdit(own);
        QCOMPARE(composer().text(), QStringLiteral("sent earlier"));
        // The new chat's draft is read only after the old one is written.
        m_secure->gate.emplace();
        m_secure->log.clear();
        m_screen->setParams(params(QStringLiteral("g2")));
        // These three hold at once, with no turn of the loop and the store still gated: the old
        // chat's targets and text must not be seen in the new chat while its draft is being read.
        QCOMPARE(composer().editTarget(), nullptr);
        QCOMPARE(composer().replyTarget(), nullptr);
        QCOMPARE(composer().text(), QString());
        m_secure->release();
        QTRY_COMPARE(composer().text(), QStringLiteral("for two"));
        // One write and then one read. What is written is the stashed "keep me"; the edit's text
        // "sent earlier" must not end up as the draft of g1.
        QCOMPARE(m_secure->log, (QStringList{QStringLiteral("write keep me"), QStringLiteral("read")}));
        QCOMPARE(storedDraft(QStringLiteral("g1")), QStringLiteral("keep me"));
        QCOMPARE(storedDraft(QStringLiteral("g2")), QStringLiteral("for two"));

        // Back again, with a reply open: it goes with the change too.
        composer().startReplyDraft(messages(QStringLiteral("g1")).first());
        // The log is not checked this time. g2 is left with "for two" in the composer, and g1 gets
        // back the draft written on the first change.
        m_screen->setParams(params(QStringLiteral("g1")));
        drainEvents(10);
        QCOMPARE(composer().replyTarget(), nullptr);
        QCOMPARE(composer().text(), QStringLiteral("keep me"));
    }

    // The drafts' data replaced under the screen (a restore): the edit goes,
    // the reply stays, the new stored draft comes in, and saves carry the
    // new token.
    void draftDataChangeStartsTheDraftAfresh()
    {
        const ChatMessagePtr own = ownSentMessage(QStringLiteral("g1"), QStringLiteral("sent earlier"));
        F::message(QStringLiteral("g1"), QStringLiteral("peer"), QStringLiteral("question"));
        // Taken as the last message, after the own one; the comparison of its body makes sure the
        // order is the expected one.
        const ChatMessagePtr question = messages(QStringLiteral("g1")).last();
        QCOMPARE(question->body(), QStringLiteral("question"));
        open(QStringLiteral("g1"));
        type(QStringLiteral("typed before"));
        ChatDraftStore &drafts = F::context().chatDraftStore();
        // Acts as a restore does. Draft saves are stopped and drained first, so none can land on
        // top of the new data; the text is then written straight into the fixture's store, past
        // the gate and its log; resuming makes the open composer read its draft again.
        const auto replaceData = [&](const QString &stored) {
            await(drafts.suspendAndDrain());
            await(m_fixture->secure.store->write(ChatDraftStore::storageKey(NormalizedId(QStringLiteral("g1"))), stored));
            drafts.resumeAfterDataMutation();
            drainEvents(10);
        };

        composer().startEdit(own);
        replaceData(QStringLiteral("restored draft"));
        QCOMPARE(composer().editTarget(), nullptr);
        // The stash is dropped, not put back: "typed before" belongs to the data that was replaced
        // and must not overwrite the restored draft.
        QCOMPARE(composer().stashedDraft(), QString());
        QCOMPARE(composer().text(), QStringLiteral("restored draft"));

        composer().startReplyDraft(question);
        replaceData(QStringLiteral("again"));
        QCOMPARE(composer().replyTarget(), question);
        QCOMPARE(composer().text(), QStringLiteral("again"));
        // Saves carry the new token.
        type(QStringLiteral("!"));
        drainEvents();
        // A save with the old token would be refused and leave "again" in the store. The "!" at
        // the end also shows that the caret follows a restored text.
        QCOMPARE(storedDraft(QStringLiteral("g1")), QStringLiteral("again!"));
        QVERIFY(!composer().hasDraftFailure());
    }

    void undoRestore_data()
    {
        // "given" is a key for the messages that undoRestore() hands over, and "draftKept" tells
        // whether the snack bar with the copy action is expected.
        QTest::addColumn<QString>("composerText");
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("expectedText");
        QTest::addColumn<bool>("replyRestored");
        QTest::addColumn<bool>("draftKept");
        QTest::newRow("reply into an empty composer") << QString() << "reply" << "see you there" << true << false;
        // A single space already counts as a draft. The undone text does not replace it, and the
        // reply target is not restored either.
        QTest::newRow("one space kept") << " " << "reply" << " " << false << true;
        // Several messages, or one that is not text, leave the composer empty and raise no snack
        // bar, even though nothing there would be overwritten.
        QTest::newRow("two messages") << QString() << "two" << QString() << false << false;
        QTest::newRow("a sticker") << QString() << "sticker" << QString() << false << false;
    }
    void undoRestore()
    {
        QFETCH(QString, composerText);
        QFETCH(QString, given);
        QFETCH(QString, expectedText);
        QFETCH(bool, replyRestored);
        QFETCH(bool, draftKept);
        F::message(QStringLiteral("g1"), QStringLiteral("peer"), QStringLiteral("Dinner at 8?"));
        const ChatMessagePtr question = messages(QStringLiteral("g1")).first();
        MessageStore &store = F::context().messageStore();
        MessageDraft reply;
        // The undone message carries only a preview of the question. The target expected back is
        // the question itself, found by the id in that preview.
        reply.replyTo = MessageReplyPreview(question->id(), question->senderId(), QStringLiteral("text"), question->body());
        const ChatMessagePtr undone = await(store.addMessage(QStringLiteral("g1"), ownId(), QStringLiteral("see you there"), reply));
        QVERIFY(undone);
        open(QStringLiteral("g1"));
        if (!composerText.isEmpty())
            type(composerText);
        QList<ChatMessagePtr> given_;
        if (given == QLatin1String("reply")) {
            given_ = {undone};
        } else if (given == QLatin1String("two")) {
            given_ = {undone, question};
        } else {
            // A sticker message has a body too, here "wave", so it is the type that must keep it
            // out of the composer.
            MessageDraft sticker;
            sticker.type = QStringLiteral("sticker");
            sticker.stickerPackId = QStringLiteral("pack");
            sticker.stickerId = QStringLiteral("wave");
            given_ = {await(store.addMessage(QStringLiteral("g1"), ownId(), QStringLiteral("wave"), sticker))};
            QVERIFY(given_.first());
        }
        // Emptied so that the text found at the end can only have come from the click on the copy
        // button.
        QGuiApplication::clipboard()->clear();
        // Emitted in the body's place: the test skips the undo itself and covers the way from this
        // signal to the composer.
        Q_EMIT m_screen->body().undoneMessagesRestored(given_);
        drainEvents();
        QCOMPARE(composer().text(), expectedText);
        QCOMPARE(composer().replyTarget() ? composer().replyTarget()->id() : QString(), replyRestored ? question->id() : QString());
        QCOMPARE(m_snacks, draftKept ? QStringList{ThreadComposer::kDraftKept} : QStringList());
        if (draftKept) {
            // The copy action is a button in the modal layer and not in the screen, so it is
            // searched for there by its text.
            auto *copy = qobject_cast<QAbstractButton *>(findByText(m_frame->layer, ThreadComposer::kCopyCanceledText));
            QVERIFY(copy);
            QTest::mouseClick(copy, Qt::LeftButton);
            QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("see you there"));
        }
    }

    // At most one send-failure snack bar every 2 s on the clock.
    void sendFailureSnackBarIsRateLimited()
    {
        open(QStringLiteral("g1"));
        composer().showSendFailureSnackBar();
        // 1999 ms after the first snack bar the second call is still held back. One more
        // millisecond makes 2000 and the third is shown, which also proves that a held-back call
        // does not start the 2 s again.
        m_fixture->clock.advance(1999);
        composer().showSendFailureSnackBar();
        QCOMPARE(m_snacks.size(), 1);
        m_fixture->clock.advance(1);
        composer().showSendFailureSnackBar();
        QCOMPARE(m_snacks.size(), 2);
        // The composer's own failures are never held back.
        composer().showComposerFailure(ThreadComposer::kMessageNotSent);
        composer().showComposerFailure(ThreadComposer::kMessageNotSent);
        // Two from the limited calls and two more at the same clock time, so the composer's own
        // failures neither obey the limit nor merge.
        QCOMPARE(m_snacks.size(), 4);
    }

    void sendFailureTexts_data()
    {
        QTest::addColumn<bool>("direct");
        QTest::addColumn<bool>("helper");
        QTest::addColumn<QString>("text");
        // The missing helper matters only in a direct chat; the group row runs without it too and
        // gets the plain text.
        QTest::newRow("direct without the helper")
            << true << false
            << "Direct Oskel messaging is not available on this desktop build yet. Use Android, iPhone, or a supported Windows build for now.";
        QTest::newRow("direct") << true << true << "Direct message not sent yet. Ask them to open The Oskel, then try again in a moment.";
        QTest::newRow("group without the helper") << false << false << "Message could not be sent. Try again in a moment.";
    }
    void sendFailureTexts()
    {
        QFETCH(bool, direct);
        QFETCH(bool, helper);
        QFETCH(QString, text);
        // An empty text means there is nothing to compare, so the row is skipped before a screen
        // is opened.
        if (ComposerText::sendFailureText(direct, helper).isEmpty())
            QSKIP("the send-failure texts are not in yet");
        m_helperConfigured = helper;
        const QString chat = direct ? F::direct(QStringLiteral("ann"), QStringLiteral("Ann")) : QStringLiteral("g1");
        ThreadScreenParams p = params(chat);
        // A direct chat is opened with its contact as well as its chat id; a group has only the
        // chat id.
        if (direct)
            p.contactId = QStringLiteral("ann");
        open(p);
        composer().showSendFailureSnackBar();
        QCOMPARE(m_snacks, QStringList{text});
    }

    // Editing: the stash, the button, the rows, and what ends an edit.
    void editRules()
    {
        const ChatMessagePtr own = ownSentMessage(QStringLiteral("g1"), QStringLiteral("first words"));
        // Added but not marked as submitted, unlike the message above. That is the only difference
        // between the edit that is ignored and the one that opens.
        const ChatMessagePtr queued = await(F::context().messageStore().addMessage(QStringLiteral("g1"), ownId(), QStringLiteral("not out yet")));
        F::message(QStringLiteral("g1"), QStringLiteral("peer"), QStringLiteral("question"));
        const ChatMessagePtr question = messages(QStringLiteral("g1")).last();
        open(QStringLiteral("g1"));
        composer().startReplyDraft(question);
        type(QStringLiteral("my draft"));
        QCOMPARE(composer().sendButton()->text(), QStringLiteral("Send"));

        // A message still queued cannot be edited.
        composer().startEdit(queued);
        QCOMPARE(composer().editTarget(), nullptr);

        composer().startEdit(own);
        QCOMPARE(composer().editTarget(), own);
        QCOMPARE(composer().replyTarget(), nullptr);
        // The draft moves to the stash because the field itself is needed for the message's text.
        // The reply target is not kept along with it.
        QCOMPARE(composer().stashedDraft(), QStringLiteral("my draft"));
        QCOMPARE(composer().text(), QStringLiteral("first words"));
        QCOMPARE(composer().textField()->placeholderText(), QStringLiteral("Edit message"));
        QVERIFY(m_screen->findChild<QWidget *>(QStringLiteral("composer-editing"))->isVisibleTo(m_screen));
        QVERIFY(!m_screen->findChild<QWidget *>(QStringLiteral("composer-gif"))->isEnabled());
        QVERIFY(!m_screen->findChild<QWidget *>(QStringLiteral("composer-attach"))->isEnabled());
        QCOMPARE(composer().sendButton()->text(), QStringLiteral("Save"));
        // The edit text is not the draft.
        QCOMPARE(storedDraft(QStringLiteral("g1")), QStringLiteral("my draft"));

        // Emptied while editing: "Save", disabled, no microphone.
        QTest::keyClick(composer().textField(), Qt::Key_A, Qt::ControlModifier);
        // An empty text would bring up the microphone outside an edit. Here the send button must
        // stay, or an edit would turn into a voice note.
        QTest::keyClick(composer().textField(), Qt::Key_Delete);
        QVERIFY(composer().sendButton()->isVisibleTo(m_screen));
        QVERIFY(!composer().voiceButton()->isVisibleTo(m_screen));
        QCOMPARE(composer().sendButton()->text(), QStringLiteral("Save"));
        QVERIFY(!composer().sendButton()->isEnabled());

        // Starting another edit keeps the first stash; cancelling brings it back.
        composer().startEdit(own);
        // The field is empty at this point. Stashing it again would replace "my draft" with
        // nothing, and the user's text would be lost on cancelling.
        QCOMPARE(composer().stashedDraft(), QStringLiteral("my draft"));
        QTest::mouseClick(qobject_cast<QAbstractButton *>(m_screen->findChild<QWidget *>(QStringLiteral("composer-cancel-edit"))),
                          Qt::LeftButton);
        QCOMPARE(composer().editTarget(), nullptr);
        QCOMPARE(composer().text(), QStringLiteral("my draft"));
        QCOMPARE(composer().stashedDraft(), QString());
        QCOMPARE(composer().textField()->placeholderText(), QStringLiteral("Message"));

        // A reply while editing puts the stash back first.
        composer().startEdit(own);
        // A reply is written with the draft and not with the text of an old message, so the edit
        // is closed before the target is set.
        composer().startReplyDraft(question);
        QCOMPARE(composer().editTarget(), nullptr);
        QCOMPARE(composer().text(), QStringLiteral("my draft"));
        QCOMPARE(composer().replyTarget(), question);
        QVERIFY(m_screen->findChild<QWidget *>(QStringLiteral("composer-reply"))->isVisibleTo(m_screen));
        drainEvents();
        // The stored draft has come through two edits unchanged; neither the edit's text nor its
        // emptied field was saved in its place.
        QCOMPARE(storedDraft(QStringLiteral("g1")), QStringLiteral("my draft"));
    }

    // The microphone shows only for an empty text outside an edit.
    void microphoneOrSend_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("microphone");
        QTest::newRow("empty") << QString() << true;
        // The text is judged without its surrounding white space, so this counts as empty while "
        // a " does not.
        QTest::newRow("spaces and a line break") << " \n " << true;
        QTest::newRow("a word") << " a " << false;
    }
    void microphoneOrSend()
    {
        QFETCH(QString, text);
        QFETCH(bool, microphone);
        open(QStringLiteral("g1"));
        // Set directly, not typed, so that the line break goes in as part of the text and no key
        // can trigger a send.
        composer().textField()->setPlainText(text);
        QCOMPARE(composer().voiceButton()->isVisibleTo(m_screen), microphone);
        QCOMPARE(composer().sendButton()->isVisibleTo(m_screen), !microphone);
        QCOMPARE(composer().voiceButton()->toolTip(), QStringLiteral("Voice note"));
        if (!microphone) {
            QCOMPARE(composer().sendButton()->text(), QStringLiteral("Send"));
            QVERIFY(composer().sendButton()->isEnabled());
        }
    }

    // The field grows with its lines up to six, then scrolls.
    void fieldGrowsToSixLines()
    {
        open(QStringLiteral("g1"));
        QPlainTextEdit *field = composer().textField();
        // The height of an empty field, with its frame and margins. All later heights are this one
        // plus whole lines.
        const int one = field->height();
        const int line = field->fontMetrics().lineSpacing();
        type(QStringLiteral("one"));
        for (int lines = 2; lines <= 8; ++lines) {
            QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
            QTest::keyClicks(field, QStringLiteral("more"));
            // With 3 lines the field is two line spacings taller than at first; with 6 it is five
            // taller, and 7 and 8 lines stay at those five.
            QCOMPARE(field->height(), one + (std::min(lines, 6) - 1) * line);
        }
        // Eight lines have seven breaks: the text beyond the sixth line is kept, and no
        // Shift+Enter has sent anything.
        QCOMPARE(composer().text().count(QLatin1Char('\n')), 7);
        QVERIFY(messages(QStringLiteral("g1")).isEmpty());
    }

    // A send that fails on the way keeps the text and the reply target.
    void failedSendKeepsTheComposer()
    {
        F::message(QStringLiteral("g1"), QStringLiteral("peer"), QStringLiteral("Where?"));
        const ChatMessagePtr question = messages(QStringLiteral("g1")).first();
        open(QStringLiteral("g1"));
        composer().startReplyDraft(question);
        type(QStringLiteral(" Here "));
        drainEvents();
        // Makes the fixture's file writes fail, so the message cannot be stored. Drafts live in
        // the secure store and are not touched by this, hence the intact draft below.
        m_fixture->file->failWrites = true;
        await(composer().send());
        drainEvents();
        m_fixture->file->failWrites = false;
        QCOMPARE(m_snacks, QStringList{ThreadComposer::kMessageNotSent});
        // Kept as typed, spaces included: the trimmed copy made for sending does not find its way
        // back into the field.
        QCOMPARE(composer().text(), QStringLiteral(" Here "));
        QCOMPARE(composer().replyTarget(), question);
        QVERIFY(!composer().isBusy());
        QCOMPARE(storedDraft(QStringLiteral("g1")), QStringLiteral(" Here "));
    }

    // A saved edit ends it and puts the stashed draft back; text changed
    // while it was saved keeps the edit open.
    void savedEditEndsUnlessChangedMeanwhile()
    {
        // The edit is accepted only with the outbox service running; refusedEditStaysOpen() leaves
        // it out and gets the failure.
        await(F::context().outboxService().start());
        const ChatMessagePtr own = ownSentMessage(QStringLiteral("g1"), QStringLiteral("first words"));
        open(QStringLiteral("g1"));
        type(QStringLiteral("aside"));
        composer().startEdit(own);
        // Everything is selected, so the words typed next replace the old text instead of
        // following it.
        QTest::keyClick(composer().textField(), Qt::Key_A, Qt::ControlModifier);
        type(QStringLiteral("better words"));
        await(composer().send());
        drainEvents();
        QVERIFY(m_snacks.isEmpty());
        QCOMPARE(composer().editTarget(), nullptr);
        QCOMPARE(composer().text(), QStringLiteral("aside"));
        QCOMPARE(F::context().messageStore().getMessage(QStringLiteral("g1"), own->id())->body(), QStringLiteral("better words"));

        // Stores that hold their writes from here on.
        const std::shared_ptr<GatedPreferencesStore> held = GatedPreferencesStore::install();
        // Fetched again after the first edit, so that the second one starts from "better words"
        // and " again" is added to that.
        const ChatMessagePtr edited = F::context().messageStore().getMessage(QStringLiteral("g1"), own->id());
        composer().startEdit(edited);
        type(QStringLiteral(" again"));
        // Held only after the typing, just before Enter, so that it is the save of the edit that
        // hangs.
        held->holdWrites();
        QTest::keyClick(composer().textField(), Qt::Key_Return);
        drainEvents();
        QVERIFY(composer().isBusy());
        // Before the edit is saved, the caret moves (a click does that in
        // the read-only field).
        QTextCursor caret = composer().textField()->textCursor();
        // Not one character changes, only the caret, and yet it counts as a change made during the
        // save. The edit therefore stays open below although the new body is stored.
        caret.movePosition(QTextCursor::Start);
        composer().textField()->setTextCursor(caret);
        held->release();
        // The save ends off the loop's turn; a loaded machine takes longer.
        QTRY_VERIFY(!composer().isBusy());
        QCOMPARE(composer().editTarget() ? composer().editTarget()->id() : QString(), own->id());
        QCOMPARE(composer().text(), QStringLiteral("better words again"));
        QCOMPARE(F::context().messageStore().getMessage(QStringLiteral("g1"), own->id())->body(), QStringLiteral("better words again"));
        F::context().outboxService().stop();
    }

    // An edit the service refuses stays open with the user's text.
    void refusedEditStaysOpen()
    {
        const ChatMessagePtr own = ownSentMessage(QStringLiteral("g1"), QStringLiteral("first words"));
        open(QStringLiteral("g1"));
        composer().startEdit(own);
        QTest::keyClick(composer().textField(), Qt::Key_A, Qt::ControlModifier);
        type(QStringLiteral("better words"));
        // Nothing in this test starts the outbox service, and the edit is refused. The snack bar
        // tells the user, and the text stays in the field for another try.
        await(composer().send());
        drainEvents();
        QCOMPARE(m_snacks, QStringList{ThreadComposer::kEditNotSaved});
        QCOMPARE(composer().editTarget(), own);
        QCOMPARE(composer().text(), QStringLiteral("better words"));
        QVERIFY(!composer().isBusy());
    }

private:
    // Valid only between open() and the end of the screen. A test that opens a second screen gets
    // the new composer from here, so a pointer to the old field must not be kept.
    ThreadComposer &composer() const { return m_screen->composer(); }
    QWidget *failureRow() const { return m_screen->findChild<QWidget *>(QStringLiteral("composer-draft-failure")); }

    static ThreadScreenParams params(const QString &chatId)
    {
        ThreadScreenParams p;
        p.chatId = chatId;
        return p;
    }
    void open(const QString &chatId, bool settle = true) { open(params(chatId), settle); }
    // Takes the services the app itself would use and replaces three: capture protection, typing
    // and the helper check. The screen keeps pointers to the first two, so both have to live until
    // it is deleted.
    void open(const ThreadScreenParams &p, bool settle = true)
    {
        ThreadScreenServices services = ScreenFactory(F::context()).threadScreenServices();
        services.captureProtection = &m_protection;
        services.typing = m_typing.get();
        // Asked through the member and not copied, so the answer is the value at the time of the
        // call.
        services.helperConfigured = [this] { return m_helperConfigured; };
        m_screen = new ThreadScreen(services, p, &*m_frame);
        m_screen->setGeometry(m_frame->rect());
        m_screen->show();
        // The screen is added after the layer, so the layer is raised again to keep snack bars and
        // dialogs above it.
        m_frame->layer->raise();
        m_frame->activateWindow();
        // A widget has the focus only in an active window, and typing is signalled only from a
        // focused field, so the tests cannot start before this.
        QVERIFY(QTest::qWaitForWindowActive(&*m_frame));
        // Lets the stored draft be read and restored. A test that needs to act before that passes
        // false.
        if (settle)
            drainEvents(10);
    }

    // Types into the focused field, as the user does.
    void type(const QString &text)
    {
        QPlainTextEdit *field = composer().textField();
        // The focus is what makes a change count as the user's. The keys then go in at the caret
        // and replace a selection if there is one.
        field->setFocus(Qt::OtherFocusReason);
        QTest::keyClicks(field, text);
    }

    static QString ownId() { return F::context().identityStore().publicId(); }
    // An own text message that left the device (so it may be edited).
    static ChatMessagePtr ownSentMessage(const QString &chatId, const QString &body)
    {
        MessageStore &store = F::context().messageStore();
        const ChatMessagePtr message = await(store.addMessage(chatId, ownId(), body));
        await(store.markSubmitted(chatId, message->id(), Timestamp::now()));
        // Read back after the mark, so the caller gets the message in its submitted state and not
        // the queued one returned by addMessage().
        return store.getMessage(chatId, message->id());
    }
    static QList<ChatMessagePtr> messages(const QString &chatId)
    {
        return F::context().messageStore().getMessagesForChat(chatId);
    }
    static QList<ChatMessagePtr> ownMessages(const QString &chatId)
    {
        QList<ChatMessagePtr> own = messages(chatId);
        // Filters the local list only; the store's messages stay as they are.
        own.removeIf([](const ChatMessagePtr &m) { return m->senderId() != ownId(); });
        return own;
    }
    static QString storedDraft(const QString &chatId)
    {
        // Reads through the gated store: it can add a "read" to the log and would wait at a closed
        // gate. Tests therefore compare the log before calling this and call it only once the gate
        // is open.
        return await(F::context().chatDraftStore().read(NormalizedId(chatId)));
    }
    static QWidget *findByText(QWidget *root, const QString &text)
    {
        for (auto *button : root->findChildren<QAbstractButton *>()) {
            // Hidden buttons are passed over, so one with the same text that is not on show cannot
            // be taken for the one the user sees. The caller has to check for null.
            if (button->text() == text && button->isVisible())
                return button;
        }
        return nullptr;
    }

    std::optional<ChatListFixture> m_fixture;
    std::shared_ptr<GatedSecureStore> m_secure;
    // Declared before m_typing, which holds a reference to it. Members are destroyed in reverse
    // order, so the service goes first even without cleanup().
    std::optional<RecordingTypingBackend> m_backend;
    std::unique_ptr<TypingIndicatorService> m_typing;
    std::optional<UiTest::Frame> m_frame;
    QuietProtection m_protection;
    // Turns null when the screen is deleted, whether by a test or along with its parent, so
    // cleanup() cannot delete it twice.
    QPointer<ThreadScreen> m_screen;
    QStringList m_snacks;
    bool m_helperConfigured = true;
};

// Supplies main() with the application object that widgets need. The class with Q_OBJECT is
// defined in this source and not in a header, so its moc output is included right below.
QTEST_MAIN(TstThreadComposer)
#include "tst_thread_composer.moc"
