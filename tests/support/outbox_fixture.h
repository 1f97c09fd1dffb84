#pragma once

#include "core/async/async.h"
#include "core/oskel/oskel_message_transport.h"
#include "core/oskel/outbox_service.h"
#include "features/identity/identity_store.h"
#include "main/app_context.h"
#include "state/media_storage.h"
#include "state/message_store.h"
#include "state/outbox_queue.h"
#include "state/undo_send_store.h"
#include "state/voice_note_storage.h"
#include "support/message_store_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QList>
#include <QStringList>
#include <QThreadPool>

// A transport that answers from a list (then `defaultAnswer`), records what
// it was given and can hold its sends until a gate opens.
class FakeTransport : public OskelMessageTransport
{
public:
    QList<OskelMessageTransportResult> answers;
    OskelMessageTransportResult defaultAnswer = OskelMessageTransportResult::sent;
    QStringList types = {QStringLiteral("text"), QStringLiteral("sticker"), QStringLiteral("voice"), QStringLiteral("attachment")};
    QStringList chatSends;
    QStringList relaySends; // "<message id>:<require all>"
    std::optional<SharedFuture<void>> gate;
    // Runs as each chat send starts (the tests look at the store then).
    std::function<void(const ChatMessagePtr &)> onSend;
    int clears = 0;

    bool supportsMessage(const ChatMessage &message) const override { return types.contains(message.type()); }
    QCoro::Task<OskelMessageTransportResult> sendChatMessage(ChatMessagePtr message) override
    {
        chatSends.append(message->id());
        if (onSend)
            onSend(message);
        co_await pass();
        co_return next();
    }
    QCoro::Task<OskelMessageTransportResult> sendRelayAction(RelayMessage message, bool requireAll) override
    {
        relaySends.append(message.messageId + (requireAll ? QStringLiteral(":all") : QStringLiteral(":any")));
        co_await pass();
        co_return next();
    }
    void clearForDataMutation() override { ++clears; }

private:
    QCoro::Task<void> pass()
    {
        if (gate) {
            SharedFuture<void> held = *gate;
            co_await held;
        }
    }
    OskelMessageTransportResult next() { return answers.isEmpty() ? defaultAnswer : answers.takeFirst(); }
};

// The helper process as the outbox sees it: a restart counts and raises
// the generation at once, as the client's does.
struct FakeHelper
{
    bool configured = true;
    quint64 generation = 0;
    int restarts = 0;
    bool failRestart = false;

    QCoro::Task<void> restart()
    {
        ++generation;
        ++restarts;
        if (failRestart)
            throw StateError(QStringLiteral("restart failed"));
        co_return;
    }
    OutboxService::HelperProcess process()
    {
        return {[this] { return configured; }, [this] { return generation; }, [this] { return restart(); }};
    }
};

// An outbox of its own over the test context's stores, with a fake
// transport, helper and clock, and a loaded identity (the local user).
struct OutboxFixture
{
    MessageStoreFixture stores;
    FakeTransport transport;
    FakeHelper helper;
    std::unique_ptr<OutboxService> outbox;
    QString self;

    OutboxFixture()
    {
        AppContext &context = TestSupport::context();
        stores.init();
        TestSupport::await(context.identityStore().init());
        TestSupport::await(context.undoSendStore().init());
        self = context.identityStore().identity().userId;
        outbox = std::make_unique<OutboxService>(context.messageStore(), context.outboxQueue(), context.undoSendStore(),
                                                 context.identityStore(), transport, helper.process(),
                                                 context.mediaStorage(), context.voiceNoteStorage(),
                                                 context.profilePhotoSyncService());
    }
    ~OutboxFixture()
    {
        outbox->cancel();
        transport.gate.reset();
        TestSupport::await(outbox->closed());
        outbox.reset();
        // Saves the message store still runs end before the context goes:
        // its reload waits behind them on the store's write queue.
        TestSupport::await(messages().reloadFromDisk());
    }
    // Lets what fell due begin, then awaits the end of every operation and
    // dispatch of the outbox.
    void settle()
    {
        TestSupport::drainEvents();
        TestSupport::await(outbox->settled());
    }
    // One step of everything that waits: the work off the loop (sealing,
    // opening) finishes, then the events posted so far run. A test that acts
    // after n turns acts somewhere among the awaits of the work in flight.
    static void turn()
    {
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }
    // Advances the clock and lets what fell due run.
    void advance(qint64 milliseconds)
    {
        stores.clock.advance(milliseconds);
        settle();
    }

    OutboxQueue &queue() { return TestSupport::context().outboxQueue(); }
    MessageStore &messages() { return TestSupport::context().messageStore(); }
    QList<OutboxEntry> entries() { return TestSupport::await(queue().loadAll()); }
    std::optional<OutboxEntry> entryOf(const ChatMessagePtr &message)
    {
        for (const OutboxEntry &entry : entries()) {
            if (entry.chatId == message->chatId() && entry.messageId == message->id())
                return entry;
        }
        return std::nullopt;
    }
    ChatMessagePtr current(const ChatMessagePtr &message) { return messages().getMessage(message->chatId(), message->id()); }

    ChatMessagePtr addOwn(const QString &body, MessageDraft draft = {}, const QString &chatId = QStringLiteral("c"))
    {
        return TestSupport::await(messages().addMessage(chatId, self, body, std::move(draft)));
    }
    void start()
    {
        TestSupport::await(outbox->start());
        settle();
    }
    void enqueue(const ChatMessagePtr &message, bool allowUndo = true)
    {
        TestSupport::await(outbox->enqueueChatMessage(message, allowUndo));
        settle();
    }
    void setUndoSend(bool on) { TestSupport::await(TestSupport::context().undoSendStore().setEnabled(on)); }
};
