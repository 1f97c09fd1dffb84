#pragma once

#include "core/normalized_id.h"
#include "core/value_notifier.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>
#include <memory>

// The unsent text draft of each chat, one secure-storage value per chat
// ("oskel_chat_draft_v1_" + SHA-256 of the trimmed chat id), with short
// previews for the chat list. All storage work runs on the store's own write
// queue; every write carries a generation token taken earlier, so a write
// prepared before the chat was removed or the store was suspended is dropped.
class SecureStorageService;

class ChatDraftStore
{
public:
    explicit ChatDraftStore(SecureStorageService &secure);
    ~ChatDraftStore();
    ChatDraftStore(const ChatDraftStore &) = delete;
    ChatDraftStore &operator=(const ChatDraftStore &) = delete;

    static QString storageKey(const NormalizedId &chatId);

    // "<store generation>:<chat generation>" of the chat.
    QString generationFor(const NormalizedId &chatId) const;

    // Writes the draft exactly as typed (the empty text deletes it); false
    // when suspended, the id is blank, the token is stale or storage failed.
    QCoro::Task<bool> save(NormalizedId chatId, QString text, QString token);
    // The stored draft, or the empty text.
    QCoro::Task<QString> read(NormalizedId chatId);
    // Deletes the draft only if it still equals `text`.
    QCoro::Task<void> clearIfMatches(NormalizedId chatId, QString text, QString token);
    QString previewFor(const NormalizedId &chatId) const;
    // The chats' ids as texts (each normalised here).
    QCoro::Task<void> loadPreviews(QStringList chatIds);
    // Removes the draft and preview and makes every earlier token stale.
    QCoro::Task<void> removeChat(NormalizedId chatId);

    QCoro::Task<void> suspendAndDrain();
    void resumeAfterDataMutation();

    // Chat id -> draft text, only chats with a non-empty draft.
    ValueNotifier<QMap<QString, QString>> &previewsNotifier();
    ValueNotifier<qint64> &dataRevision();

    bool isSuspended() const;

    // The state, shared with the work queued on the store (defined with it).
    struct State;

private:
    std::shared_ptr<State> d;
};
