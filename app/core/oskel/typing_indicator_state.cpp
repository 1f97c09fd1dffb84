/*
 * Filters typing messages down to one observation per chat and sending device, and derives the
 * published map from those observations. A message that accept() takes replaces its device's
 * observation, and prune() then rebuilds the map from scratch. No timer runs here, so an expired
 * entry stays published until the next prune() or clear().
 */
#include "core/oskel/typing_indicator_state.h"

bool TypingIndicatorState::accept(const ChatThread &chat, qint64 ageMicros, const OskelAddress &sender, bool ready,
                                  const std::optional<QString> &groupId, const QString &localUserId,
                                  const RelayMessage &message, qint64 serverTimestampMs)
{
    if (!ready)
        return false;
    const auto *typing = message.as<RelayTypingPayload>();
    if (!typing || !message.body.isEmpty())
        return false;
    if (sender.deviceId <= 0 || sender.userId.isEmpty())
        return false;
    if (message.senderId != sender.userId || message.senderId == localUserId)
        return false;
    if (ageMicros < 0 || ageMicros >= kLifetimeMicros)
        return false;
    const QString contactId = chat.contactId().value_or(QString()).trimmed();
    const QString messageContactId = message.directPeerId.value_or(QString());
    // A blank contact id selects the group rules, where the message's chat id and the delivered
    // group must both equal this chat's id.
    if (!contactId.isEmpty()) {
        if (contactId != sender.userId || messageContactId != localUserId || groupId)
            return false;
    } else {
        if (message.chatId != chat.id() || groupId != std::optional<QString>(chat.id()) || !messageContactId.isEmpty())
            return false;
    }
    const QString key = chat.id() + QLatin1Char('|') + sender.userId + QLatin1Char('|') + QString::number(sender.deviceId);
    // An equal timestamp is refused too, so a redelivered message cannot extend its expiry.
    const auto existing = m_observations.constFind(key);
    if (existing != m_observations.constEnd() && existing->serverTimestampMs >= serverTimestampMs)
        return false;
    // A message aged 3,000,000 µs gets the remaining 5 s. Stops are stored as well, so an older
    // start arriving late is refused.
    m_observations.insert(key, Observation{chat.id(), sender.userId, serverTimestampMs,
                                           Timestamp::now().addMicros(kLifetimeMicros - ageMicros), typing->active});
    prune();
    return true;
}

void TypingIndicatorState::prune()
{
    const Timestamp now = Timestamp::now();
    TypingByChat typing;
    for (auto it = m_observations.begin(); it != m_observations.end();) {
        if (!it->expiresAt.isAfter(now)) {
            it = m_observations.erase(it);
            continue;
        }
        // A user with two devices stays listed until neither has an active observation.
        if (it->active)
            typing[it->chatId].insert(it->userId);
        ++it;
    }
    m_typingByChat.setValue(std::move(typing));
}

void TypingIndicatorState::clear()
{
    m_observations.clear();
    m_typingByChat.setValue({});
}
