#pragma once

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

    static QString storageKey(const QString &chatId);

    // "<store generation>:<chat generation>" of the trimmed chat id.
    QString generationFor(const QString &chatId) const;

    // Writes the draft exactly as typed (the empty text deletes it); false
    // when suspended, the id is blank, the token is stale or storage failed.
    QCoro::Task<bool> save(QString chatId, QString text, QString token);
    // The stored draft, or the empty text.
    QCoro::Task<QString> read(QString chatId);
    // Deletes the draft only if it still equals `text`.
    QCoro::Task<void> clearIfMatches(QString chatId, QString text, QString token);
    QString previewFor(const QString &chatId) const;
    QCoro::Task<void> loadPreviews(QStringList chatIds);
    // Removes the draft and preview and makes every earlier token stale.
    QCoro::Task<void> removeChat(QString chatId);

    QCoro::Task<void> suspendAndDrain();
    void resumeAfterDataMutation();

    // Trimmed chat id -> draft text, only chats with a non-empty draft.
    ValueNotifier<QMap<QString, QString>> &previewsNotifier();
    ValueNotifier<qint64> &dataRevision();

    bool isSuspended() const;

    // The state, shared with the work queued on the store (defined with it).
    struct State;

private:
    std::shared_ptr<State> d;
};
