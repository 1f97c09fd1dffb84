/*
 * Keeps each chat's starred message ids as one secure-storage value, read and rewritten whole on
 * one queue so that changes do not overwrite each other. A caller takes a token from
 * generationFor(), and update() applies a change only if that token still matches when its turn
 * comes. Removing a chat or suspending the store makes earlier tokens stale. Queued work holds the
 * shared State, so it can outlive the store object. Completed changes raise dataRevision to tell
 * listeners.
 */
#include "state/starred_message_store.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/security/secure_storage_service.h"
#include "core/store/store_skeleton.h"

#include <QHash>
#include <QStringList>
#include <algorithm>
#include <memory>

struct StarredMessageStore::State
{
    // Not owned; the service must outlive the queued work that uses it.
    SecureStorageService *secure = nullptr;
    // Write queue, store generation (the first part of every token) and
    // suspension.
    StoreSkeleton skeleton{QStringLiteral("starred messages")};
    // Never cleared: a removed chat's old tokens must stay stale.
    QHash<QString, qint64> chatGenerations;
    ValueNotifier<qint64> dataRevision{0};

    // Joins both counters, so a change to either makes the token differ: at store generation 2, a
    // chat never removed gives "2:0", and after one removal "2:1".
    QString generationFor(const QString &chatId) const
    {
        return QString::number(skeleton.generation()) + QLatin1Char(':')
            + QString::number(chatGenerations.value(chatId, 0));
    }

    void raiseRevision() { dataRevision.setValue(dataRevision.value() + 1); }
};

namespace {

using StatePtr = std::shared_ptr<StarredMessageStore::State>;

// The stored set of one chat; absent is empty. Blank entries are dropped.
QCoro::Task<QSet<QString>> readSet(SecureStorageService &secure, NormalizedId chatId)
{
    const std::optional<QString> stored = co_await secure.read(StarredMessageStore::storageKey(chatId));
    QSet<QString> ids;
    if (!stored)
        co_return ids;
    const Json value = JsonCodec::decode(*stored);
    if (!value.is_array())
        throw FormatError(QStringLiteral("Saved message references are invalid."));
    for (const Json &element : value) {
        if (!element.is_string())
            throw FormatError(QStringLiteral("Saved message references are invalid."));
        const QString id = JsonCodec::toQString(element);
        if (!id.trimmed().isEmpty())
            ids.insert(id);
    }
    co_return ids;
}

QCoro::Task<void> writeSet(SecureStorageService &secure, NormalizedId chatId, QSet<QString> ids)
{
    const QString key = StarredMessageStore::storageKey(chatId);
    // Removing the last star deletes the key, so hasChatState() then answers false instead of
    // finding an empty list.
    if (ids.isEmpty()) {
        co_await secure.deleteKey(key);
        co_return;
    }
    // QSet has no fixed iteration order; sorting gives the same list for the same ids.
    QStringList sorted(ids.cbegin(), ids.cend());
    std::sort(sorted.begin(), sorted.end());
    Json list = Json::array();
    for (const QString &id : sorted)
        list.push_back(JsonCodec::str(id));
    co_await secure.write(key, JsonCodec::encodeToString(list));
}

} // namespace

StarredMessageStore::StarredMessageStore(SecureStorageService &secure) : d(std::make_shared<State>())
{
    d->secure = &secure;
}

StarredMessageStore::~StarredMessageStore() = default;

QString StarredMessageStore::storageKey(const NormalizedId &chatId)
{
    return QStringLiteral("oskel_starred_messages_v1_") + Bytes::sha256Hex(chatId.value().toUtf8());
}

QString StarredMessageStore::generationFor(const NormalizedId &chatId) const
{
    return d->generationFor(chatId);
}

QCoro::Task<QSet<QString>> StarredMessageStore::read(NormalizedId chatId)
{
    if (chatId.isEmpty())
        co_return QSet<QString>();
    const StatePtr s = d;
    co_return co_await s->skeleton.run<QSet<QString>>([s, chatId]() { return readSet(*s->secure, chatId); });
}

QCoro::Task<std::optional<bool>> StarredMessageStore::toggleStarred(NormalizedId chatId, NormalizedId messageId,
                                                                    QString token)
{
    return update(std::move(chatId), std::move(messageId), std::move(token), std::nullopt);
}

QCoro::Task<std::optional<bool>> StarredMessageStore::setStarred(NormalizedId chatId, NormalizedId messageId,
                                                                 QString token)
{
    return update(std::move(chatId), std::move(messageId), std::move(token), false);
}

QCoro::Task<std::optional<bool>> StarredMessageStore::update(NormalizedId chatId, NormalizedId messageId, QString token,
                                                             std::optional<bool> desired)
{
    const StatePtr s = d;
    if (s->skeleton.isSuspended() || chatId.isEmpty() || messageId.isEmpty())
        co_return std::nullopt;
    std::optional<bool> result;
    try {
        result = co_await s->skeleton.run<std::optional<bool>>(
            [s, chat = chatId, message = messageId.value(), token, desired]() -> QCoro::Task<std::optional<bool>> {
                // Checked inside the job rather than before queueing, since a removal of the chat
                // may raise its generation while this job waits.
                if (token != s->generationFor(chat))
                    co_return std::nullopt;
                // An invalid stored value throws here, before the write, so it stays as it was and
                // the caller gets none.
                QSet<QString> ids = co_await readSet(*s->secure, chat);
                // With no desired state this flips: an id in the set gives false and is taken out,
                // an absent one gives true and is added.
                const bool starred = desired.value_or(!ids.contains(message));
                ids.remove(message);
                if (starred)
                    ids.insert(message);
                co_await writeSet(*s->secure, chat, ids);
                co_return starred;
            });
    } catch (...) {
        result = std::nullopt;
    }
    if (result)
        s->raiseRevision();
    co_return result;
}

QCoro::Task<bool> StarredMessageStore::hasChatState(NormalizedId chatId)
{
    if (chatId.isEmpty())
        co_return false;
    const StatePtr s = d;
    co_return co_await s->skeleton.run<bool>(
        [s, chatId]() { return s->secure->containsKey(storageKey(chatId)); });
}

QCoro::Task<void> StarredMessageStore::removeChat(NormalizedId chatId)
{
    if (chatId.isEmpty())
        co_return;
    const StatePtr s = d;
    // Raised at once, ahead of the queued deletion: updates still waiting with an older token then
    // change nothing and cannot bring the removed value back.
    ++s->chatGenerations[chatId];
    co_await s->skeleton.run<void>([s, chatId]() { return s->secure->deleteKey(storageKey(chatId)); });
    s->raiseRevision();
}

QCoro::Task<void> StarredMessageStore::suspendAndDrain()
{
    const StatePtr s = d;
    s->skeleton.suspend();
    // The generation moves on in a queued job, not at once: updates queued earlier still match
    // their tokens and can finish, and awaiting this job means waiting for them.
    co_await s->skeleton.run<void>([s]() -> QCoro::Task<void> {
        s->skeleton.advanceGeneration();
        co_return;
    });
}

void StarredMessageStore::resumeAfterDataMutation()
{
    d->skeleton.resume();
    d->raiseRevision();
}

ValueNotifier<qint64> &StarredMessageStore::dataRevision()
{
    return d->dataRevision;
}

bool StarredMessageStore::isSuspended() const
{
    return d->skeleton.isSuspended();
}
