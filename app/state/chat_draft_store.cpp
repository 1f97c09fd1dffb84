#include "state/chat_draft_store.h"

#include "core/bytes.h"
#include "core/security/secure_storage_service.h"
#include "core/store_persistence_queue.h"

#include <QHash>
#include <QSet>

namespace {

struct DraftState
{
    bool suspended = false;
    qint64 storeGeneration = 0;
    // Never cleared: a removed chat's old tokens must stay stale.
    QHash<QString, qint64> chatGenerations;
    QSet<QString> loadedPreviews;
    StorePersistenceQueue persistence;
};

DraftState &state()
{
    static DraftState value;
    return value;
}

void updatePreview(const QString &chatId, const QString &text)
{
    const QString id = chatId.trimmed();
    state().loadedPreviews.insert(id);
    if (ChatDraftStore::previewFor(id) == text)
        return;
    QMap<QString, QString> next = ChatDraftStore::previewsNotifier().value();
    if (text.isEmpty())
        next.remove(id);
    else
        next.insert(id, text);
    ChatDraftStore::previewsNotifier().setValue(std::move(next));
}

void clearPreviews()
{
    state().loadedPreviews.clear();
    ChatDraftStore::previewsNotifier().setValue({});
}

} // namespace

QString ChatDraftStore::storageKey(const QString &chatId)
{
    return QStringLiteral("oskel_chat_draft_v1_") + Bytes::sha256Hex(chatId.trimmed().toUtf8());
}

QString ChatDraftStore::generationFor(const QString &chatId)
{
    return QString::number(state().storeGeneration) + QLatin1Char(':')
        + QString::number(state().chatGenerations.value(chatId.trimmed(), 0));
}

QCoro::Task<bool> ChatDraftStore::save(QString chatId, QString text, QString token)
{
    if (state().suspended || chatId.trimmed().isEmpty())
        co_return false;
    try {
        co_return co_await state().persistence.run<bool>([chatId, text, token]() -> QCoro::Task<bool> {
            if (token != generationFor(chatId))
                co_return false;
            if (text.isEmpty())
                co_await SecureStorageService::deleteKey(storageKey(chatId));
            else
                co_await SecureStorageService::write(storageKey(chatId), text);
            if (!state().suspended && token == generationFor(chatId))
                updatePreview(chatId, text);
            co_return true;
        });
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<QString> ChatDraftStore::read(QString chatId)
{
    if (chatId.trimmed().isEmpty())
        co_return QString();
    const QString token = generationFor(chatId);
    co_return co_await state().persistence.run<QString>([chatId, token]() -> QCoro::Task<QString> {
        if (token != generationFor(chatId))
            co_return QString();
        const std::optional<QString> stored = co_await SecureStorageService::read(storageKey(chatId));
        if (token != generationFor(chatId))
            co_return QString();
        const QString text = stored.value_or(QString());
        if (!state().suspended)
            updatePreview(chatId, text);
        co_return text;
    });
}

QCoro::Task<void> ChatDraftStore::clearIfMatches(QString chatId, QString text, QString token)
{
    if (state().suspended)
        co_return;
    co_await state().persistence.run<void>([chatId, text, token]() -> QCoro::Task<void> {
        if (state().suspended || token != generationFor(chatId))
            co_return;
        const std::optional<QString> stored = co_await SecureStorageService::read(storageKey(chatId));
        if (!stored || *stored != text)
            co_return;
        co_await SecureStorageService::deleteKey(storageKey(chatId));
        if (!state().suspended && token == generationFor(chatId))
            updatePreview(chatId, QString());
    });
}

QString ChatDraftStore::previewFor(const QString &chatId)
{
    return previewsNotifier().value().value(chatId.trimmed());
}

QCoro::Task<void> ChatDraftStore::loadPreviews(QStringList chatIds)
{
    if (state().suspended)
        co_return;
    const qint64 generation = state().storeGeneration;
    chatIds.removeDuplicates();
    for (const QString &chatId : chatIds) {
        if (state().suspended || state().storeGeneration != generation)
            co_return;
        const QString id = chatId.trimmed();
        if (id.isEmpty() || state().loadedPreviews.contains(id))
            continue;
        try {
            co_await read(chatId);
        } catch (...) {
            // A draft that cannot be read simply shows no preview.
        }
    }
}

QCoro::Task<void> ChatDraftStore::removeChat(QString chatId)
{
    const QString id = chatId.trimmed();
    ++state().chatGenerations[id];
    updatePreview(id, QString());
    co_await state().persistence.run<void>([id]() -> QCoro::Task<void> {
        co_await SecureStorageService::deleteKey(storageKey(id));
    });
}

QCoro::Task<void> ChatDraftStore::suspendAndDrain()
{
    state().suspended = true;
    clearPreviews();
    co_await state().persistence.run<void>([]() -> QCoro::Task<void> {
        ++state().storeGeneration;
        co_return;
    });
}

void ChatDraftStore::resumeAfterDataMutation()
{
    clearPreviews();
    state().suspended = false;
    dataRevision().setValue(dataRevision().value() + 1);
}

ValueNotifier<QMap<QString, QString>> &ChatDraftStore::previewsNotifier()
{
    static ValueNotifier<QMap<QString, QString>> notifier;
    return notifier;
}

ValueNotifier<qint64> &ChatDraftStore::dataRevision()
{
    static ValueNotifier<qint64> notifier(0);
    return notifier;
}

bool ChatDraftStore::isSuspended()
{
    return state().suspended;
}

void ChatDraftStore::resetForTests()
{
    state().suspended = false;
    state().storeGeneration = 0;
    state().chatGenerations.clear();
    state().persistence = StorePersistenceQueue();
    clearPreviews();
    dataRevision().setValue(0);
}
