#pragma once

#include "core/oskel/oskel_models.h"
#include "core/relay/relay_message.h"
#include "core/timestamp.h"
#include "core/value_notifier.h"
#include "models/chat_thread.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <optional>

// What this device knows about peers typing in the open conversation: the
// newest typing message of each sending device, counted until 8 s after the
// relay received it, and per chat the users typing now.
class TypingIndicatorState
{
public:
    // Messages are taken while younger than this (microseconds).
    static constexpr qint64 kLifetimeMicros = 8000000;

    using TypingByChat = QMap<QString, QSet<QString>>;

    // Chat id -> the user ids whose newest observation is active and unexpired.
    ValueNotifier<TypingByChat> &typingByChat() { return m_typingByChat; }

    // Whether the decrypted typing message was taken. `ageMicros`: how long
    // ago the relay received it; `sender`: the envelope's source; `ready`:
    // the service's readiness now; `groupId`: the group the relay delivered
    // it for (none in a direct chat); `serverTimestampMs`: the envelope's
    // relay time.
    bool accept(const ChatThread &chat, qint64 ageMicros, const OskelAddress &sender, bool ready,
                const std::optional<QString> &groupId, const QString &localUserId, const RelayMessage &message,
                qint64 serverTimestampMs);
    // Drops expired observations; publishes only when the typing sets changed.
    void prune();
    // Forgets every observation and publishes an empty map.
    void clear();

private:
    struct Observation
    {
        QString chatId;
        QString userId;
        qint64 serverTimestampMs = 0;
        Timestamp expiresAt;
        bool active = false;
    };

    QMap<QString, Observation> m_observations;
    ValueNotifier<TypingByChat> m_typingByChat;
};
