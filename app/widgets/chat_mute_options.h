#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>
#include <optional>

class PushStore;
class QWidget;

// The end of a mute chosen at local time `now`: "hour" one hour later,
// "overnight" 08:00 of the next calendar day; none for any other choice.
std::optional<QDateTime> chatMuteEnd(const QString &choice, const QDateTime &now);

// The local time now on the process clock.
QDateTime chatMuteLocalNow();

// The sentence that tells a chat's mute state.
QString chatMuteDescription(const PushStore &push, const QString &chatId);

// The mute sheet over the nearest modal layer of `context`, then the save
// of the choice and a snack bar with the state as saved. Row keys:
// "chat-mute-off", "chat-mute-hour", "chat-mute-overnight",
// "chat-mute-custom", "chat-mute-forever".
QCoro::Task<void> showChatMuteOptions(QWidget *context, PushStore &push, QString chatId);
