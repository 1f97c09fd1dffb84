#pragma once

#include "core/normalized_id.h"
#include "core/value_notifier.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

// The message ids the user starred ("saved") in each chat, one secure-storage
// value per chat ("oskel_starred_messages_v1_" + SHA-256 of the trimmed chat
// id): a compact JSON array of the ids, sorted, without duplicates. Storage
// work runs on the store's own write queue, and changes carry generation
// tokens as in ChatDraftStore.
class SecureStorageService;

class StarredMessageStore
{
public:
    explicit StarredMessageStore(SecureStorageService &secure);
    ~StarredMessageStore();
    StarredMessageStore(const StarredMessageStore &) = delete;
    StarredMessageStore &operator=(const StarredMessageStore &) = delete;

    static QString storageKey(const NormalizedId &chatId);
    QString generationFor(const NormalizedId &chatId) const;

    // The chat's starred ids. Fails with FormatError when the stored value is
    // not a list of texts.
    QCoro::Task<QSet<QString>> read(NormalizedId chatId);
    // Toggles the message; the new state, or none when nothing changed.
    QCoro::Task<std::optional<bool>> toggleStarred(NormalizedId chatId, NormalizedId messageId, QString token);
    // Removes the message from the saved set; false, or none when nothing changed.
    QCoro::Task<std::optional<bool>> setStarred(NormalizedId chatId, NormalizedId messageId, QString token);
    QCoro::Task<bool> hasChatState(NormalizedId chatId);
    QCoro::Task<void> removeChat(NormalizedId chatId);

    QCoro::Task<void> suspendAndDrain();
    void resumeAfterDataMutation();

    ValueNotifier<qint64> &dataRevision();

    bool isSuspended() const;

    // The state, shared with the work queued on the store (defined with it).
    struct State;

private:
    QCoro::Task<std::optional<bool>> update(NormalizedId chatId, NormalizedId messageId, QString token,
                                            std::optional<bool> desired);

    std::shared_ptr<State> d;
};
