#pragma once

#include "core/async/async.h"
#include "core/async/clock.h"
#include "core/relay/relay_message.h"
#include "core/value_notifier.h"
#include "state/message_store.h"
#include "state/outbox_queue.h"
#include "state/stand_in_calls.h"
#include "state/undo_send_store.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <algorithm>
#include <memory>

// Placeholder until messages are sent: nothing is ever in flight, so stopping
// drains at once. A chat message handed to it is queued (held for five
// seconds while undo-send is on, so that it can be undone) and marked
// queued, but never sent: once its hold has passed it stays queued. An edit
// handed to it is applied to the stored message as pending and not sent;
// no other relay message is accepted.
class OutboxService
{
public:
    static constexpr qint64 kUndoHoldMs = 5000;

    OutboxService(StandInCalls &calls, MessageStore &messages, OutboxQueue &queue, UndoSendStore &undoSend)
        : m_calls(calls), m_messages(messages), m_queue(queue), m_undoSend(undoSend)
    {
    }
    QCoro::Task<void> start()
    {
        m_calls.record(QStringLiteral("OutboxService.start"));
        m_running = true;
        co_return;
    }
    void stop()
    {
        m_calls.record(QStringLiteral("OutboxService.stop"));
        stopRunning();
    }
    QCoro::Task<void> stopAndDrain()
    {
        m_calls.record(QStringLiteral("OutboxService.stopAndDrain"));
        stopRunning();
        co_return;
    }
    bool isRunning() const { return m_running; }

    // The entries held for undo-send now, earliest `sendAfter` first.
    ValueNotifier<QList<OutboxEntry>> &heldMessages() { return m_held; }

    // Queues an own message just added to the message store.
    QCoro::Task<void> enqueueChatMessage(ChatMessagePtr message, bool allowUndo = true)
    {
        if (!m_running || !message)
            co_return;
        const QString chatId = message->chatId();
        const QString messageId = message->id();
        const QList<OutboxEntry> entries = co_await m_queue.loadAll();
        for (const OutboxEntry &entry : entries) {
            if (entry.chatId == chatId && entry.messageId == messageId)
                co_return;
        }
        const ChatMessagePtr current = m_messages.getMessage(chatId, messageId);
        if (!current || current->submittedAt() || current->deliveredAt() || current->readAt())
            co_return;
        const Timestamp now = Clock::instance().now();
        OutboxEntry entry{chatId, messageId};
        entry.queuedAt = now;
        if (allowUndo && m_undoSend.enabled())
            entry.sendAfter = now.addMicros(kUndoHoldMs * 1000);
        co_await m_queue.upsert(entry);
        if (!current->queuedAt() && !co_await m_messages.markQueued(chatId, messageId, now)) {
            co_await m_queue.remove(chatId, messageId);
            co_return;
        }
        if (entry.sendAfter)
            co_await refreshHeldMessages();
    }

    // Cancels one held entry and gives back its message as it was; null when
    // it can no longer be cancelled. A failing cancellation leaves the
    // cancelled entry queued and fails.
    QCoro::Task<ChatMessagePtr> undoMessage(OutboxEntry entry)
    {
        if (!m_running)
            co_return ChatMessagePtr();
        const QString key = entry.key();
        if (m_inFlight.contains(key))
            co_return ChatMessagePtr();
        m_inFlight.insert(key);
        std::exception_ptr failure;
        ChatMessagePtr result;
        try {
            result = co_await cancelHeld(key);
        } catch (...) {
            failure = std::current_exception();
        }
        m_inFlight.remove(key);
        co_await refreshHeldMessages();
        if (failure)
            std::rethrow_exception(failure);
        co_return result;
    }

    QCoro::Task<bool> enqueueRelayMessage(RelayMessage message)
    {
        if (!m_running || message.type != QLatin1String("message_edit"))
            co_return false;
        co_return co_await m_messages.applyTextEdit(message.chatId, message.editTargetMessageId.value_or(QString()),
                                                    message.senderId, message.editBody.value_or(QString()),
                                                    message.messageId, message.createdAt, false, true);
    }

private:
    struct HoldTimer
    {
        quint64 generation = 0;
    };

    void stopRunning()
    {
        m_running = false;
        ++m_hold->generation;
        m_held.setValue({});
    }

    QCoro::Task<ChatMessagePtr> cancelHeld(QString key)
    {
        const QList<OutboxEntry> entries = co_await m_queue.loadAll();
        const auto it = std::find_if(entries.begin(), entries.end(), [&key](const OutboxEntry &e) { return e.key() == key; });
        if (it == entries.end())
            co_return ChatMessagePtr();
        const OutboxEntry entry = *it;
        const ChatMessagePtr message = m_messages.getMessage(entry.chatId, entry.messageId);
        if (!entry.isHeldAt(Clock::instance().now()) || !message || message->submittedAt() || message->deliveredAt()
            || message->readAt() || message->retryingAt())
            co_return ChatMessagePtr();
        OutboxEntry cancelled = entry;
        cancelled.cancelled = true;
        co_await m_queue.upsert(cancelled);
        co_await m_messages.cancelUnsubmittedMessage(entry.chatId, entry.messageId);
        try {
            co_await m_queue.remove(entry.chatId, entry.messageId);
        } catch (...) {
        }
        co_return message;
    }

    // Publishes the entries held now; when their first hold ends, publishes again.
    QCoro::Task<void> refreshHeldMessages()
    {
        if (!m_running)
            co_return;
        const quint64 generation = ++m_hold->generation;
        const std::weak_ptr<HoldTimer> hold = m_hold;
        const QList<OutboxEntry> entries = co_await m_queue.loadAll();
        if (hold.expired() || !m_running || m_hold->generation != generation)
            co_return;
        const Timestamp now = Clock::instance().now();
        QList<OutboxEntry> held;
        for (const OutboxEntry &entry : entries) {
            if (entry.isHeldAt(now))
                held.append(entry);
        }
        std::stable_sort(held.begin(), held.end(),
                         [](const OutboxEntry &a, const OutboxEntry &b) { return a.sendAfter->micros() < b.sendAfter->micros(); });
        m_held.setValue(held);
        if (!held.isEmpty())
            Async::startLogged(waitForHold(held.first().sendAfter->micros() - now.micros(), generation),
                               QStringLiteral("Outbox"), QStringLiteral("hold_timer"));
    }

    QCoro::Task<void> waitForHold(qint64 micros, quint64 generation)
    {
        const std::weak_ptr<HoldTimer> hold = m_hold;
        co_await Clock::instance().sleep((micros + 999) / 1000);
        if (hold.expired() || hold.lock()->generation != generation)
            co_return;
        co_await refreshHeldMessages();
    }

    StandInCalls &m_calls;
    MessageStore &m_messages;
    OutboxQueue &m_queue;
    UndoSendStore &m_undoSend;
    bool m_running = false;
    ValueNotifier<QList<OutboxEntry>> m_held;
    QSet<QString> m_inFlight;
    std::shared_ptr<HoldTimer> m_hold = std::make_shared<HoldTimer>();
};
