#pragma once

#include "core/value_notifier.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <optional>

// The message ids the user starred ("saved") in each chat, one secure-storage
// value per chat ("oskel_starred_messages_v1_" + SHA-256 of the trimmed chat
// id): a compact JSON array of the ids, sorted, without duplicates. Storage
// work runs on the store's own write queue, and changes carry generation
// tokens as in ChatDraftStore.
class StarredMessageStore
{
public:
    StarredMessageStore() = delete;

    static QString storageKey(const QString &chatId);
    static QString generationFor(const QString &chatId);

    // The chat's starred ids. Fails with FormatError when the stored value is
    // not a list of texts.
    static QCoro::Task<QSet<QString>> read(QString chatId);
    // Toggles the message; the new state, or none when nothing changed.
    static QCoro::Task<std::optional<bool>> toggleStarred(QString chatId, QString messageId, QString token);
    // Removes the message from the saved set; false, or none when nothing changed.
    static QCoro::Task<std::optional<bool>> setStarred(QString chatId, QString messageId, QString token);
    static QCoro::Task<bool> hasChatState(QString chatId);
    static QCoro::Task<void> removeChat(QString chatId);

    static QCoro::Task<void> suspendAndDrain();
    static void resumeAfterDataMutation();

    static ValueNotifier<qint64> &dataRevision();

    static bool isSuspended();
    static void resetForTests();

private:
    static QCoro::Task<std::optional<bool>> update(QString chatId, QString messageId, QString token,
                                                   std::optional<bool> desired);
};
