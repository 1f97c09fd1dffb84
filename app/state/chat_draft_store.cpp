#include "state/chat_draft_store.h"

#include "core/bytes.h"
#include "core/security/secure_storage_service.h"
#include "state/store/store_skeleton.h"

#include <QHash>
#include <QSet>

namespace {

struct DraftState
{
    // Write queue, store generation (the first part of every token) and
    // suspension.
    StoreSkeleton skeleton{QStringLiteral("drafts")};
    // Never cleared: a removed chat's old tokens must stay stale.
    QHash<QString, qint64> chatGenerations;
    QSet<QString> loadedPreviews;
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
    return QString::number(state().skeleton.generation()) + QLatin1Char(':')
        + QString::number(state().chatGenerations.value(chatId.trimmed(), 0));
}

QCoro::Task<bool> ChatDraftStore::save(QString chatId, QString text, QString token)
{
    if (state().skeleton.isSuspended() || chatId.trimmed().isEmpty())
        co_return false;
    try {
        co_return co_await state().skeleton.run<bool>([chatId, text, token]() -> QCoro::Task<bool> {
            if (token != generationFor(chatId))
                co_return false;
            if (text.isEmpty())
                co_await SecureStorageService::deleteKey(storageKey(chatId));
            else
                co_await SecureStorageService::write(storageKey(chatId), text);
            if (!state().skeleton.isSuspended() && token == generationFor(chatId))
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
    co_return co_await state().skeleton.run<QString>([chatId, token]() -> QCoro::Task<QString> {
        if (token != generationFor(chatId))
            co_return QString();
        const std::optional<QString> stored = co_await SecureStorageService::read(storageKey(chatId));
        if (token != generationFor(chatId))
            co_return QString();
        const QString text = stored.value_or(QString());
        if (!state().skeleton.isSuspended())
            updatePreview(chatId, text);
        co_return text;
    });
}

QCoro::Task<void> ChatDraftStore::clearIfMatches(QString chatId, QString text, QString token)
{
    if (state().skeleton.isSuspended())
        co_return;
    co_await state().skeleton.run<void>([chatId, text, token]() -> QCoro::Task<void> {
        if (state().skeleton.isSuspended() || token != generationFor(chatId))
            co_return;
        const std::optional<QString> stored = co_await SecureStorageService::read(storageKey(chatId));
        if (!stored || *stored != text)
            co_return;
        co_await SecureStorageService::deleteKey(storageKey(chatId));
        if (!state().skeleton.isSuspended() && token == generationFor(chatId))
            updatePreview(chatId, QString());
    });
}

QString ChatDraftStore::previewFor(const QString &chatId)
{
    return previewsNotifier().value().value(chatId.trimmed());
}

QCoro::Task<void> ChatDraftStore::loadPreviews(QStringList chatIds)
{
    if (state().skeleton.isSuspended())
        co_return;
    const quint64 generation = state().skeleton.generation();
    chatIds.removeDuplicates();
    for (const QString &chatId : chatIds) {
        if (state().skeleton.isSuspended() || !state().skeleton.isCurrent(generation))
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
    co_await state().skeleton.run<void>([id]() -> QCoro::Task<void> {
        co_await SecureStorageService::deleteKey(storageKey(id));
    });
}

QCoro::Task<void> ChatDraftStore::suspendAndDrain()
{
    state().skeleton.suspend();
    clearPreviews();
    co_await state().skeleton.run<void>([]() -> QCoro::Task<void> {
        state().skeleton.advanceGeneration();
        co_return;
    });
}

void ChatDraftStore::resumeAfterDataMutation()
{
    clearPreviews();
    state().skeleton.resume();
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
    return state().skeleton.isSuspended();
}

void ChatDraftStore::resetForTests()
{
    state().skeleton = StoreSkeleton(QStringLiteral("drafts"));
    state().chatGenerations.clear();
    clearPreviews();
    dataRevision().setValue(0);
}
