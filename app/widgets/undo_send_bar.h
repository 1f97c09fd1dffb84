#pragma once

#include "core/async/task_scope.h"
#include "core/value_notifier.h"
#include "models/chat_message.h"
#include "state/outbox_queue.h"

#include <QCoro/QCoroTask>
#include <QWidget>
#include <functional>

class OutboxService;
class QLabel;
class QPushButton;

// The strip under a conversation while messages of its chat are held for
// undo-send: a countdown to the first send and an Undo that cancels every
// held message of the chat. Empty and zero-sized while none is held. The
// countdown redraws every 250 ms on the process Clock while something is
// held, and not at all otherwise.
class UndoSendBar : public QWidget
{
    Q_OBJECT

public:
    static constexpr qint64 kTickMs = 250;

    // Cancels one held entry: its message when cancelled, null when it can
    // no longer be cancelled; a failure throws.
    using UndoFunction = std::function<QCoro::Task<ChatMessagePtr>(OutboxEntry)>;
    using RestoreFunction = std::function<void(QList<ChatMessagePtr>)>;

    UndoSendBar(OutboxService &outbox, QString chatId, RestoreFunction onRestore = {}, QWidget *parent = nullptr);
    UndoSendBar(ValueNotifier<QList<OutboxEntry>> &heldMessages, UndoFunction undo, QString chatId,
                RestoreFunction onRestore = {}, QWidget *parent = nullptr);

    QString chatId() const { return m_chatId; }
    void setChatId(QString chatId);

    // The held entries of the chat at the clock's time, in the outbox's order.
    QList<OutboxEntry> heldEntries() const;
    bool isTicking() const { return m_ticking; }
    bool undoInProgress() const { return m_undoInProgress; }
    // What the bar shows now (empty when nothing is held).
    QString text() const;

    // "Sending in 5s", "2 messages waiting · first sends in 3s"; empty for none.
    static QString countdownText(const QList<OutboxEntry> &held, const Timestamp &now);

    // The button: cancels every held entry of the chat.
    QCoro::Task<void> undo();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void redraw();
    void restartTimer();
    QCoro::Task<void> tick(quint64 generation);

    ValueNotifier<QList<OutboxEntry>> &m_held;
    UndoFunction m_undo;
    QString m_chatId;
    RestoreFunction m_onRestore;
    QWidget *m_icon;
    QLabel *m_label;
    QPushButton *m_button;
    bool m_undoInProgress = false;
    bool m_ticking = false;
    quint64 m_timerGeneration = 0;
    TaskScope m_scope{QStringLiteral("UndoSend")};
};
