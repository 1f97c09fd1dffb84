/*
 * Keeps one draft text per chat in secure storage and publishes the non-empty ones it has seen as
 * previews. Storage work runs on one queue; reads, saves and conditional clears also carry a token
 * made of the store's and the chat's generation, and a stale token stops them from acting or
 * publishing. Callers take the token from generationFor() before they save or clear. removeChat()
 * outdates one chat's tokens and suspendAndDrain() those of all chats, until
 * resumeAfterDataMutation() opens the store again.
 */
#include "state/chat_draft_store.h"

#include "core/bytes.h"
#include "core/security/secure_storage_service.h"
#include "core/store/store_skeleton.h"

#include <QHash>
#include <QSet>
#include <memory>

struct ChatDraftStore::State
{
    SecureStorageService *secure = nullptr;
    // Write queue, store generation (the first part of every token) and
    // suspension.
    StoreSkeleton skeleton{QStringLiteral("drafts")};
    // Never cleared: a removed chat's old tokens must stay stale.
    QHash<QString, qint64> chatGenerations;
    // Also holds chats found to have no draft, which have no entry in the preview map, so
    // loadPreviews() does not read them again.
    QSet<QString> loadedPreviews;
    ValueNotifier<QMap<QString, QString>> previews;
    ValueNotifier<qint64> dataRevision{0};

    QString generationFor(const QString &chatId) const
    {
        // With store generation 3, a chat never removed has the token "3:0" and "3:1" after its
        // first removal.
        return QString::number(skeleton.generation()) + QLatin1Char(':')
            + QString::number(chatGenerations.value(chatId, 0));
    }

    void updatePreview(const QString &id, const QString &text)
    {
        loadedPreviews.insert(id);
        // An unknown chat reads as empty text here, so learning that it has no draft notifies
        // nobody.
        if (previews.value().value(id) == text)
            return;
        QMap<QString, QString> next = previews.value();
        if (text.isEmpty())
            next.remove(id);
        else
            next.insert(id, text);
        previews.setValue(std::move(next));
    }

    void clearPreviews()
    {
        loadedPreviews.clear();
        previews.setValue({});
    }
};

namespace {

using State = ChatDraftStore::State;
using StatePtr = std::shared_ptr<State>;

QCoro::Task<QString> readDraft(StatePtr s, NormalizedId chatId)
{
    if (chatId.isEmpty())
        co_return QString();
    // Taken at the call, before queueing, so a removal while the read waits its turn makes it
    // return empty text.
    const QString token = s->generationFor(chatId);
    co_return co_await s->skeleton.run<QString>([s, chatId, token]() -> QCoro::Task<QString> {
        if (token != s->generationFor(chatId))
            co_return QString();
        const std::optional<QString> stored =
            co_await s->secure->read(ChatDraftStore::storageKey(chatId));
        if (token != s->generationFor(chatId))
            co_return QString();
        const QString text = stored.value_or(QString());
        // A read queued before a suspension still returns its text, but must not refill the
        // previews that suspendAndDrain() has just cleared.
        if (!s->skeleton.isSuspended())
            s->updatePreview(chatId, text);
        co_return text;
    });
}

} // namespace

ChatDraftStore::ChatDraftStore(SecureStorageService &secure) : d(std::make_shared<State>())
{
    d->secure = &secure;
}

ChatDraftStore::~ChatDraftStore() = default;

QString ChatDraftStore::storageKey(const NormalizedId &chatId)
{
    // Hashing gives keys of one fixed length and keeps the chat identifier itself out of the key.
    return QStringLiteral("oskel_chat_draft_v1_") + Bytes::sha256Hex(chatId.value().toUtf8());
}

QString ChatDraftStore::generationFor(const NormalizedId &chatId) const
{
    return d->generationFor(chatId);
}

QCoro::Task<bool> ChatDraftStore::save(NormalizedId chatId, QString text, QString token)
{
    const StatePtr s = d;
    if (s->skeleton.isSuspended() || chatId.isEmpty())
        co_return false;
    try {
        co_return co_await s->skeleton.run<bool>([s, chatId, text, token]() -> QCoro::Task<bool> {
            // Suspension is not tested here: a save queued before suspendAndDrain() still has a
            // valid token and is written, because the generation advances behind it in the queue.
            if (token != s->generationFor(chatId))
                co_return false;
            if (text.isEmpty())
                co_await s->secure->deleteKey(storageKey(chatId));
            else
                co_await s->secure->write(storageKey(chatId), text);
            // The chat may have been removed or the store suspended during the write. Only the
            // preview is held back then; the write itself has been done.
            if (!s->skeleton.isSuspended() && token == s->generationFor(chatId))
                s->updatePreview(chatId, text);
            co_return true;
        });
    } catch (...) {
        // Storage failures reach the caller as false, the same answer as for a stale token.
        co_return false;
    }
}

QCoro::Task<QString> ChatDraftStore::read(NormalizedId chatId)
{
    return readDraft(d, std::move(chatId));
}

QCoro::Task<void> ChatDraftStore::clearIfMatches(NormalizedId chatId, QString text, QString token)
{
    const StatePtr s = d;
    if (s->skeleton.isSuspended())
        co_return;
    co_await s->skeleton.run<void>([s, chatId, text, token]() -> QCoro::Task<void> {
        if (s->skeleton.isSuspended() || token != s->generationFor(chatId))
            co_return;
        const std::optional<QString> stored = co_await s->secure->read(storageKey(chatId));
        // Only the very text the caller names is cleared: if "hello" is to go but "hello again"
        // has been saved since, the newer draft stays.
        if (!stored || *stored != text)
            co_return;
        co_await s->secure->deleteKey(storageKey(chatId));
        if (!s->skeleton.isSuspended() && token == s->generationFor(chatId))
            s->updatePreview(chatId, QString());
    });
}

QString ChatDraftStore::previewFor(const NormalizedId &chatId) const
{
    return d->previews.value().value(chatId);
}

QCoro::Task<void> ChatDraftStore::loadPreviews(QStringList chatIds)
{
    const StatePtr s = d;
    if (s->skeleton.isSuspended())
        co_return;
    const quint64 generation = s->skeleton.generation();
    chatIds.removeDuplicates();
    for (const QString &chatId : chatIds) {
        // Tested on each pass because every read suspends this loop, and the store may have been
        // drained in the meantime.
        if (s->skeleton.isSuspended() || !s->skeleton.isCurrent(generation))
            co_return;
        const NormalizedId id(chatId);
        if (id.isEmpty() || s->loadedPreviews.contains(id))
            continue;
        try {
            co_await readDraft(s, id);
        } catch (...) {
            // A draft that cannot be read simply shows no preview.
        }
    }
}

QCoro::Task<void> ChatDraftStore::removeChat(NormalizedId chatId)
{
    const StatePtr s = d;
    // Raised before anything is queued, so saves still waiting with an old token are refused; one
    // already being written is undone by the deletion queued behind it.
    ++s->chatGenerations[chatId];
    s->updatePreview(chatId, QString());
    co_await s->skeleton.run<void>([s, chatId]() -> QCoro::Task<void> {
        co_await s->secure->deleteKey(storageKey(chatId));
    });
}

QCoro::Task<void> ChatDraftStore::suspendAndDrain()
{
    const StatePtr s = d;
    // New saves and clears are refused from here on, while work already queued finishes ahead of
    // the step below. Advancing the generation only at that step lets those saves keep valid
    // tokens and outdates every token handed out earlier.
    s->skeleton.suspend();
    s->clearPreviews();
    co_await s->skeleton.run<void>([s]() -> QCoro::Task<void> {
        s->skeleton.advanceGeneration();
        co_return;
    });
}

void ChatDraftStore::resumeAfterDataMutation()
{
    // This also forgets which chats were loaded, so loadPreviews() reads them afresh from the
    // changed data.
    d->clearPreviews();
    d->skeleton.resume();
    // Raised after resuming, so a listener that reloads previews in response is not turned away as
    // suspended.
    d->dataRevision.setValue(d->dataRevision.value() + 1);
}

ValueNotifier<QMap<QString, QString>> &ChatDraftStore::previewsNotifier()
{
    return d->previews;
}

ValueNotifier<qint64> &ChatDraftStore::dataRevision()
{
    return d->dataRevision;
}

bool ChatDraftStore::isSuspended() const
{
    return d->skeleton.isSuspended();
}
