#pragma once

#include <QHashFunctions>
#include <QMetaType>
#include <QString>

// A message's place in the store: its chat id and its id, exactly as
// stored. Receipts, the reload merge, chat removal, media reviews and the
// outbox all key a (chat, message) pair this way.
struct MessageKey
{
    QString chatId;
    QString messageId;

    bool operator==(const MessageKey &) const = default;
    // The pair as one text (chat id, U+0000, message id), for the generic
    // string-keyed merge of a reload.
    QString toString() const { return chatId + QChar(u'\0') + messageId; }
};

inline size_t qHash(const MessageKey &key, size_t seed = 0)
{
    return qHashMulti(seed, key.chatId, key.messageId);
}

Q_DECLARE_METATYPE(MessageKey)
