/*
 * Tests the controller behind a chat's collection of media, files, links and saved messages.
 * Messages come from the real message store, while the saved set comes from either a fake source,
 * whose answers the test holds back and gives in any order, or the real starred store. What the
 * controller asks of its surroundings, such as jumping, opening, closing or showing a snack bar,
 * lands as text in a Recorder, so tests can compare whole sequences. The main rules checked are
 * that old rows act on the live message and that late answers are ignored.
 */
#include "core/async/completer.h"
#include "main/app_context.h"
#include "support/secure_store_fixture.h"
#include "state/media_storage.h"
#include "state/message_store.h"
#include "state/starred_message_store.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"
#include "support/voice_note_fixture.h"
#include "widgets/chat_message_collection_controller.h"

#include <QtTest>
#include <stdexcept>

using TestSupport::await;
using TestSupport::drainEvents;

namespace {

const QString kChat = QStringLiteral("chat-a");

MessageStore &messages()
{
    return TestSupport::context().messageStore();
}

StarredMessageStore &starred()
{
    return TestSupport::context().starredMessageStore();
}

// Stores an incoming message from a fixed sender in kChat, with the given id used for the
// message's other id arguments as well. secondsAgo spaces messages out, so that their order does
// not hang on how fast the test runs.
ChatMessagePtr add(const QString &id, const QString &body, MessageDraft draft = {}, int secondsAgo = 0)
{
    draft.id = id;
    return await(messages().addIncomingMessage(kChat, QStringLiteral("bob"), body,
                                               Timestamp::nowUtc().addMillis(-1000 * qint64(secondsAgo)), id, id, draft));
}

// An attachment draft whose path also serves as its name and as part of its id, so different paths
// give distinct attachments. No file is created at the path.
MessageDraft photo(const QString &path)
{
    MessageDraft draft;
    draft.type = QStringLiteral("attachment");
    draft.attachmentId = QStringLiteral("att-") + path;
    draft.attachmentName = path;
    draft.attachmentMime = QStringLiteral("image/png");
    draft.attachmentSize = 10;
    draft.attachmentPath = path;
    return draft;
}

// A starred source whose reads and unstars the test answers one by one.
class FakeStarred : public ChatCollectionStarredSource
{
public:
    QString generationFor(const QString &chatId) const override { return chatId + QStringLiteral("-gen"); }
    // Notes the call and then waits until the test completes the matching entry. A QCoro task runs
    // at once up to its first wait, so the call is already listed when read() returns. The
    // completer is shared between the list and the coroutine, so it lives as long as either needs
    // it.
    QCoro::Task<QSet<QString>> read(QString chatId) override
    {
        reads.append(chatId);
        auto done = std::make_shared<Completer<QSet<QString>>>();
        pendingReads.append(done);
        co_return co_await done->future();
    }
    // Waits in the same way. The token is recorded with the message id, so a test can check that
    // the generation of the right chat was passed on.
    QCoro::Task<std::optional<bool>> setStarred(QString, QString messageId, QString token) override
    {
        unstars.append(messageId + QLatin1Char('@') + token);
        auto done = std::make_shared<Completer<std::optional<bool>>>();
        pendingUnstars.append(done);
        co_return co_await done->future();
    }
    ValueNotifier<qint64> &dataRevision() override { return revision; }

    QStringList reads;
    QStringList unstars;
    // Entry n answers the call noted at index n of reads, also when the test answers them out of
    // order.
    QList<std::shared_ptr<Completer<QSet<QString>>>> pendingReads;
    QList<std::shared_ptr<Completer<std::optional<bool>>>> pendingUnstars;
    // Setting a new value tells the controller that the starred data changed, which makes it read
    // again.
    ValueNotifier<qint64> revision{0};
};

struct Recorder
{
    QStringList events;
    ChatMessagePtr lastJump;
    // The callbacks keep a pointer to this recorder, so it must outlive the controller. The tests
    // ensure this by declaring the source and the recorder first.
    ChatMessageCollectionController::Actions actions()
    {
        return {[this](ChatMessagePtr m) {
                    events.append(QStringLiteral("jump:") + m->id());
                    lastJump = m;
                },
                [this](ChatMessagePtr m) { events.append(QStringLiteral("open:") + m->id()); },
                [this] { events.append(QStringLiteral("close")); },
                [this](QString text) { events.append(QStringLiteral("snack:") + text); }};
    }
};

} // namespace

class TstChatMessageCollection : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // Preferences and secure storage have to be in place before the context is reset, since
        // the stores of the new context are built on them.
        m_prefs = MemoryPreferencesStore::install();
        m_fixture.emplace();
        TestSupport::resetContext();
        // A photo marked removed has its stored object deleted.
        m_media.emplace();
        // Points media storage at a temporary folder, so that a deletion caused by a test cannot
        // reach real files.
        TestSupport::context().mediaStorage().setApplicationRootForTests(m_media->path());
        // A voice note's file goes with its chat.
        m_voices.emplace();
        await(messages().init());
    }
    void cleanup()
    {
        // Undoes init() in reverse: the context goes first, while the folders and storage that its
        // stores use still exist.
        TestSupport::resetContext();
        m_voices.reset();
        m_media.reset();
        m_fixture.reset();
        TestSupport::uninstallPreferences();
    }

    void liveLookupsOverTheStore()
    {
        // The three messages lie 10 seconds apart, and text, image and note keep pointing to these
        // first versions. Later steps pass them in on purpose, as a row drawn before a change
        // would.
        const ChatMessagePtr text = add(QStringLiteral("t1"), QStringLiteral("see https://example.org/a now"), {}, 30);
        const ChatMessagePtr image = add(QStringLiteral("p1"), QStringLiteral("p1.png"), photo(QStringLiteral("/tmp/p1.png")), 20);
        MessageDraft voice;
        voice.type = QStringLiteral("voice");
        voice.voicePath = QStringLiteral("/tmp/v1.m4a");
        voice.voiceMime = QStringLiteral("audio/mp4");
        const ChatMessagePtr note = add(QStringLiteral("v1"), QString(), voice, 10);
        QVERIFY(text && image && note);
        FakeStarred source;
        Recorder recorder;
        ChatMessageCollectionController controller(kChat, messages().messagesNotifier(), source, recorder.actions());
        QCOMPARE(controller.media().size(), 1);
        QCOMPARE(controller.files().size(), 1);
        QCOMPARE(controller.links().size(), 1);
        const ChatSharedLink link = controller.links().first();

        // A voice note shows the message instead of opening a file; a photo opens.
        controller.openAttachment(note);
        controller.openAttachment(image);
        QCOMPARE(recorder.events, (QStringList{"close", "jump:v1", "close", "open:p1"}));
        recorder.events.clear();

        // A photo removed from this device shows the message instead.
        QVERIFY(await(messages().replaceMessage(
            std::make_shared<ChatMessage>(controller.current(QStringLiteral("p1"))->copyWith({.localMediaRemoved = true})))));
        controller.openAttachment(image);
        QCOMPARE(recorder.events, (QStringList{"close", "jump:p1"}));
        recorder.events.clear();

        // The link edited away: the old row's tap does nothing, its "Show in conversation" still shows the live copy.
        QVERIFY(await(messages().replaceMessage(
            std::make_shared<ChatMessage>(text->copyWith({.body = QStringLiteral("no more links")})))));
        QVERIFY(controller.links().isEmpty());
        controller.openLink(link);
        QVERIFY(recorder.events.isEmpty());
        // link.message is the version from before the edit, yet the body that arrives is the
        // edited one.
        controller.jump(link.message);
        QCOMPARE(recorder.events, (QStringList{"close", "jump:t1"}));
        QCOMPARE(recorder.lastJump->body(), QStringLiteral("no more links"));
        recorder.events.clear();

        // Every message gone: the rows leave and the old rows' taps do nothing.
        QVERIFY(await(messages().removeChatMessages(kChat)) >= 3);
        QVERIFY(controller.media().isEmpty() && controller.files().isEmpty());
        controller.jump(text);
        controller.openAttachment(image);
        controller.openLink(link);
        await(controller.removeSaved(text));
        // Not even "close" is recorded: the lookup comes first, so a tap on a vanished message
        // leaves the page open, and no unstar is sent either.
        QVERIFY(recorder.events.isEmpty());
        QVERIFY(source.unstars.isEmpty());
    }

    void aNewerReadSupersedesAnOlderOne()
    {
        add(QStringLiteral("m1"), QStringLiteral("one"));
        FakeStarred source;
        Recorder recorder;
        ChatMessageCollectionController controller(kChat, messages().messagesNotifier(), source, recorder.actions());
        controller.start();
        QCOMPARE(source.reads.size(), 1);
        QVERIFY(!controller.savedIds().has_value());
        // The chat changes while its read is pending: the old answer is never shown.
        controller.setChatId(QStringLiteral("chat-b"));
        source.pendingReads.at(0)->complete(QSet<QString>{QStringLiteral("m1")});
        drainEvents();
        QVERIFY(!controller.savedIds().has_value());
        controller.setChatId(kChat);
        // The newest read is answered before the older one. If the last answer to arrive counted,
        // the empty set of read 1 would replace the right one.
        source.pendingReads.at(2)->complete(QSet<QString>{QStringLiteral("m1"), QStringLiteral("gone")});
        source.pendingReads.at(1)->complete(QSet<QString>{});
        drainEvents();
        QCOMPARE(controller.savedIds(), std::optional(QSet<QString>{QStringLiteral("m1"), QStringLiteral("gone")}));
        // A starred id without a stored message is not listed.
        QCOMPARE(controller.saved().size(), 1);

        // A failed read reports; "Try again" reads anew.
        source.revision.setValue(1);
        source.pendingReads.last()->completeError(std::make_exception_ptr(std::runtime_error("bad")));
        drainEvents();
        QVERIFY(controller.savedLoadFailed());
        // The error must clear as soon as the new read starts, not when its answer comes.
        controller.reload();
        QVERIFY(!controller.savedLoadFailed());
        // Stopped: an answer still on its way is dropped.
        controller.stop();
        source.pendingReads.last()->complete(QSet<QString>{});
        drainEvents();
        QVERIFY(!controller.savedIds().has_value());
    }

    void oneUnstarPerMessageAndTheRefusal()
    {
        const ChatMessagePtr message = add(QStringLiteral("m1"), QStringLiteral("one"));
        FakeStarred source;
        Recorder recorder;
        ChatMessageCollectionController controller(kChat, messages().messagesNotifier(), source, recorder.actions());
        controller.start();
        // Neither task is awaited here, because the first cannot finish before the test answers it
        // further down. The second finds the message already being removed and sends nothing.
        auto first = controller.removeSaved(message);
        auto second = controller.removeSaved(message);
        drainEvents();
        QCOMPARE(source.unstars, (QStringList{QStringLiteral("m1@chat-a-gen")}));
        QCOMPARE(controller.removingIds(), (QSet<QString>{QStringLiteral("m1")}));
        // An empty optional is the source's way of refusing. It gives one message to the user, and
        // the id leaves removingIds() so that another try is possible.
        source.pendingUnstars.at(0)->complete(std::optional<bool>());
        drainEvents();
        QVERIFY(controller.removingIds().isEmpty());
        QCOMPARE(recorder.events, (QStringList{QStringLiteral("snack:Could not update saved messages. Try again.")}));
    }

    void overTheRealStarredStore()
    {
        const ChatMessagePtr message = add(QStringLiteral("m1"), QStringLiteral("one"));
        add(QStringLiteral("m2"), QStringLiteral("two"));
        // The toggle takes the current generation of the chat as its token, the same value the
        // controller passes when it removes a star.
        for (const QString &id : {QStringLiteral("m1"), QStringLiteral("m2")})
            QVERIFY(await(starred().toggleStarred(NormalizedId(kChat), NormalizedId(id), starred().generationFor(NormalizedId(kChat)))));
        const auto source = ChatCollectionStarredSource::over(starred());
        Recorder recorder;
        ChatMessageCollectionController controller(kChat, messages().messagesNotifier(), *source, recorder.actions());
        controller.start();
        // The real store answers in its own time, so this waits, where the fake tests can drain
        // events and check at once.
        QTRY_VERIFY(controller.savedIds().has_value());
        QCOMPARE(controller.saved().size(), 2);
        await(controller.removeSaved(message));
        // The store's revision reloads the set: the row leaves.
        QTRY_COMPARE(controller.saved().size(), 1);
        QVERIFY(recorder.events.isEmpty());

        // The store is suspended for a wipe after the last reload: the unstar is refused and reported, the row stays.
        await(starred().suspendAndDrain());
        // Takes m2 through current(), as the test kept no pointer to it. The refusal must leave
        // the row listed, because the star is still stored.
        await(controller.removeSaved(controller.current(QStringLiteral("m2"))));
        QCOMPARE(recorder.events, (QStringList{QStringLiteral("snack:Could not update saved messages. Try again.")}));
        QCOMPARE(controller.saved().size(), 1);
        // Ends the suspension, so the starred store is working again when cleanup() takes the
        // context down.
        starred().resumeAfterDataMutation();
    }

private:
    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    // Optional, so that init() and cleanup() decide when these are built and destroyed in relation
    // to the context.
    std::optional<SecureStoreFixture> m_fixture;
    std::optional<QTemporaryDir> m_media;
    std::optional<VoiceNoteFixture> m_voices;
};

QTEST_MAIN(TstChatMessageCollection)
#include "tst_chat_message_collection.moc"
