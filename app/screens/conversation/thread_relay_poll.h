#pragma once

#include "screens/conversation/thread_screen_services.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QRect>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class ChatMessage;
class ThreadScreen;

// The conversation screen's own mailbox poll and the receipts it sends.
//
// While the background mailbox sync is not running, the screen fetches the
// device mailbox itself one poll delay after it opens (or changes chat) and
// after every pass: 2 s after a clean pass, doubled up to 30 s after any
// other. A pass takes every envelope of the fetch (every chat's) through
// admission, decryption, the duplicate and replay checks and the store of
// its kind, queues a delivered receipt for each incoming message it stored
// and acknowledges what it dealt with; the local user's own envelopes stay
// for the background sync to acknowledge.
//
// Read receipts go for incoming rows the user really sees (at least 18 %
// of the row, its height capped at the viewport's), once per message, chat
// and screen, and only while the screen may report reads.
class ThreadRelayPoll : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 kInitialDelayMs = 2000;
    static constexpr qint64 kMaxDelayMs = 30000;
    static constexpr int kFetchLimit = 50;
    static constexpr int kMaxProcessedEnvelopes = 1000;
    static constexpr double kReadShare = 0.18;

    // How a pass ended: clean, not clean, or without a device, a mailbox or
    // the engine's helper.
    enum class Result { sent, failed, unavailable };

    // `playTone`: the open conversation's tone, once for a pass that stored
    // something.
    ThreadRelayPoll(ThreadScreen &screen, ThreadScreenServices services, std::function<void()> playTone);
    ~ThreadRelayPoll() override;

    // Arms the next pass one poll delay from now, or stops the poll while the
    // background sync runs or the screen goes.
    void schedule();
    void cancel();
    bool isArmed() const;
    // One pass now (a pass already running: `failed` at once). Its end
    // re-arms the poll.
    QCoro::Task<Result> pollOnce();
    bool isPassRunning() const;
    qint64 delayMs() const;
    // The delay after a pass that ended clean or not.
    static qint64 backedOff(qint64 delayMs, bool clean);

    // A switch of chat: the envelopes seen, the receipts sent and the read
    // targets are forgotten; a pending sweep is dropped.
    void clearForChatChange();

    // Read receipts for the rows in view after the next frame.
    void scheduleReadSweep();
    void readReceiptsSettingChanged();
    // Whether a row showing `row` of the viewport `viewport` counts as seen.
    static bool showsEnough(const QRect &row, const QRect &viewport);
    bool rowIsVisible(const QString &messageId) const;

    // Queues one receipt of `kind` ("delivered" or "read") for `messageId` in
    // `chatId`, at most once per screen and chat.
    QCoro::Task<void> sendReceipt(QString kind, QString messageId, QString chatId,
                                  std::optional<QString> directPeerId);
    QString receiptEnvelopeId(const QString &kind, const QString &chatId, const QString &messageId) const;

    // What the receipts and the own receipts seen so far hold (tests).
    const QSet<QString> &sentDeliveredIds() const;
    const QSet<QString> &sentReadIds() const;
    bool hasProcessedEnvelope(const QString &envelopeId) const;
    int processedEnvelopeCount() const;

private:
    struct Private;
    struct Pass;
    std::unique_ptr<Private> d;
};
