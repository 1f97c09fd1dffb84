#include "state/starred_message_store.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/security/secure_storage_service.h"
#include "state/store/store_skeleton.h"

#include <QHash>
#include <QStringList>
#include <algorithm>

namespace {

struct StarredState
{
    // Write queue, store generation (the first part of every token) and
    // suspension.
    StoreSkeleton skeleton{QStringLiteral("starred messages")};
    // Never cleared: a removed chat's old tokens must stay stale.
    QHash<QString, qint64> chatGenerations;
};

StarredState &state()
{
    static StarredState value;
    return value;
}

void raiseRevision()
{
    StarredMessageStore::dataRevision().setValue(StarredMessageStore::dataRevision().value() + 1);
}

// The stored set of one chat; absent is empty. Blank entries are dropped.
QCoro::Task<QSet<QString>> readSet(QString chatId)
{
    const std::optional<QString> stored = co_await SecureStorageService::read(StarredMessageStore::storageKey(chatId));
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

QCoro::Task<void> writeSet(QString chatId, QSet<QString> ids)
{
    const QString key = StarredMessageStore::storageKey(chatId);
    if (ids.isEmpty()) {
        co_await SecureStorageService::deleteKey(key);
        co_return;
    }
    QStringList sorted(ids.cbegin(), ids.cend());
    std::sort(sorted.begin(), sorted.end());
    Json list = Json::array();
    for (const QString &id : sorted)
        list.push_back(JsonCodec::str(id));
    co_await SecureStorageService::write(key, JsonCodec::encodeToString(list));
}

} // namespace

QString StarredMessageStore::storageKey(const QString &chatId)
{
    return QStringLiteral("oskel_starred_messages_v1_") + Bytes::sha256Hex(chatId.trimmed().toUtf8());
}

QString StarredMessageStore::generationFor(const QString &chatId)
{
    return QString::number(state().skeleton.generation()) + QLatin1Char(':')
        + QString::number(state().chatGenerations.value(chatId.trimmed(), 0));
}

QCoro::Task<QSet<QString>> StarredMessageStore::read(QString chatId)
{
    if (chatId.trimmed().isEmpty())
        co_return QSet<QString>();
    co_return co_await state().skeleton.run<QSet<QString>>([chatId]() { return readSet(chatId); });
}

QCoro::Task<std::optional<bool>> StarredMessageStore::toggleStarred(QString chatId, QString messageId, QString token)
{
    return update(std::move(chatId), std::move(messageId), std::move(token), std::nullopt);
}

QCoro::Task<std::optional<bool>> StarredMessageStore::setStarred(QString chatId, QString messageId, QString token)
{
    return update(std::move(chatId), std::move(messageId), std::move(token), false);
}

QCoro::Task<std::optional<bool>> StarredMessageStore::update(QString chatId, QString messageId, QString token,
                                                             std::optional<bool> desired)
{
    const QString chat = chatId.trimmed();
    const QString message = messageId.trimmed();
    if (state().skeleton.isSuspended() || chat.isEmpty() || message.isEmpty())
        co_return std::nullopt;
    std::optional<bool> result;
    try {
        result = co_await state().skeleton.run<std::optional<bool>>(
            [chat, message, token, desired]() -> QCoro::Task<std::optional<bool>> {
                if (token != generationFor(chat))
                    co_return std::nullopt;
                QSet<QString> ids = co_await readSet(chat);
                const bool starred = desired.value_or(!ids.contains(message));
                ids.remove(message);
                if (starred)
                    ids.insert(message);
                co_await writeSet(chat, ids);
                co_return starred;
            });
    } catch (...) {
        result = std::nullopt;
    }
    if (result)
        raiseRevision();
    co_return result;
}

QCoro::Task<bool> StarredMessageStore::hasChatState(QString chatId)
{
    if (chatId.trimmed().isEmpty())
        co_return false;
    co_return co_await state().skeleton.run<bool>(
        [chatId]() { return SecureStorageService::containsKey(storageKey(chatId)); });
}

QCoro::Task<void> StarredMessageStore::removeChat(QString chatId)
{
    const QString id = chatId.trimmed();
    if (id.isEmpty())
        co_return;
    ++state().chatGenerations[id];
    co_await state().skeleton.run<void>([id]() { return SecureStorageService::deleteKey(storageKey(id)); });
    raiseRevision();
}

QCoro::Task<void> StarredMessageStore::suspendAndDrain()
{
    state().skeleton.suspend();
    co_await state().skeleton.run<void>([]() -> QCoro::Task<void> {
        state().skeleton.advanceGeneration();
        co_return;
    });
}

void StarredMessageStore::resumeAfterDataMutation()
{
    state().skeleton.resume();
    raiseRevision();
}

ValueNotifier<qint64> &StarredMessageStore::dataRevision()
{
    static ValueNotifier<qint64> notifier(0);
    return notifier;
}

bool StarredMessageStore::isSuspended()
{
    return state().skeleton.isSuspended();
}

void StarredMessageStore::resetForTests()
{
    state().skeleton = StoreSkeleton(QStringLiteral("starred messages"));
    state().chatGenerations.clear();
    dataRevision().setValue(0);
}
