#pragma once

#include "models/chat_message.h"

#include <QCoro/QCoroTask>
#include <QString>

// Placeholder until the notification delivery journal exists: the message id
// a read receipt for `message` names is its trimmed protocol id when it has
// one, else its own id. (The journal lookup by mailbox id, which finds the
// payload's id of a message stored under its envelope id, comes with the
// journal.)
inline QCoro::Task<QString> resolveReadReceiptMessageId(ChatMessagePtr message, QString mailboxId)
{
    Q_UNUSED(mailboxId);
    const QString protocolId = message->protocolMessageId().value_or(QString()).trimmed();
    co_return protocolId.isEmpty() ? message->id() : protocolId;
}
