/*
 * Holds the chat list in memory as the value of a notifier and mirrors it to one sealed
 * preference, while the chats' shared secrets live apart in secure storage. An edit copies the
 * list, publishes the changed copy, then queues the secret and a save on the skeleton's queue,
 * where loads and reloads also run one at a time. Chats are immutable shared instances, so a
 * change means a new instance, and comparing two lists compares pointers. The state remembers the
 * list last known to be stored, which a reload uses as its base for merging. Queued work shares
 * ownership of the state and can outlast the store object.
 */
#include "state/chat_store.h"

#include "core/errors.h"
#include "core/log.h"
#include "core/preferences/preferences.h"
#include "core/security/chat_cipher.h"
#include "core/security/integrity_protected_json_store.h"
#include "core/security/local_security_material.h"
#include "models/record_json.h"
#include "core/store/reload_base.h"
#include "core/store/sealed_record_reader.h"
#include "core/store/set_aside.h"
#include "core/store/store_skeleton.h"
#include "core/store/store_refresh.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QUuid>
#include <algorithm>
#include <limits>

namespace {

// Serves both as the payload version written below and as the envelope version needsReseal()
// expects. Raising it calls for a step in migrateChatMaps(), and if the envelope did not follow,
// every load would rewrite the stored value.
constexpr qint64 kCurrentVersion = 2;

} // namespace

struct ChatStore::State
{
    State(Preferences &prefs, IntegrityProtectedJsonStore &records, SealedRecordReader &sealedRecords,
          LocalSecurityMaterial &material, ChatCipher &cipher)
        : prefs(prefs), records(records), sealedRecords(sealedRecords), material(material), cipher(cipher)
    {
    }

    // These five are borrowed, not owned. They must outlive the queued work as well as the store
    // object, because that work keeps the state alive.
    Preferences &prefs;
    IntegrityProtectedJsonStore &records;
    SealedRecordReader &sealedRecords;
    LocalSecurityMaterial &material;
    ChatCipher &cipher;
    ValueNotifier<ChatStore::ChatList> notifier;
    // False while a load runs and after a failed load or reload; a finished load or write sets it.
    // A load that set a damaged value aside also ends with true here, so the public
    // loadedCleanly() checks copiesKept too.
    bool loadedCleanly = false;
    // A copy of a damaged chat list is kept aside: the list does not stand
    // for every chat there was.
    bool copiesKept = false;
    StoreSkeleton skeleton{QStringLiteral("chats")};
    // The list as last written or read, not as last edited. It is cleared when storage can't be
    // said to hold any known chats.
    ReloadBase<ChatThread> persisted;
    ChatStore::GroupTrustForgetter forgetGroup;
    // Gone once the store object is; work still queued then announces nothing.
    QPointer<ChatStore> owner;

    // Every change publishes a list of its own; an equal list still
    // notifies. Then the change is announced by chat: one insertion, change
    // or removal by its id and row, anything else as a reset.
    void publish(ChatStore::ChatList list, bool replaced = false)
    {
        // Copied before setValue() replaces the value, since announce() needs both lists to work
        // out what changed.
        const ChatStore::ChatList before = notifier.value();
        if (list == before)
            notifier.notifyListeners();
        else
            notifier.setValue(std::move(list));
        if (owner)
            announce(before, notifier.value(), replaced);
    }

    // Skips the rows both lists share at the front, then checks whether the rest matches after
    // stepping over one row. From [A, B, C] to [A, X, B, C] the first difference is row 1 and the
    // tails B, C agree, so X is announced as inserted at 1. From [A, B, C] to [A, C] it is B
    // removed at 1. An edit that also moves a chat to another row fits no case and becomes a
    // reset.
    void announce(const ChatStore::ChatList &before, const ChatStore::ChatList &after, bool replaced)
    {
        if (replaced) {
            Q_EMIT owner->chatsReset();
            return;
        }
        if (before == after)
            return;
        // The first row that differs.
        qsizetype row = 0;
        const qsizetype common = std::min(before.size(), after.size());
        while (row < common && before[row] == after[row])
            ++row;
        // Whether the rows of `a` from `fromA` on are those of `b` from `fromB` on.
        const auto sameTail = [](const ChatStore::ChatList &a, qsizetype fromA, const ChatStore::ChatList &b,
                                 qsizetype fromB) {
            // The lengths are compared first because std::equal gets no end for the second range
            // and would otherwise read past it.
            return a.size() - fromA == b.size() - fromB && std::equal(a.begin() + fromA, a.end(), b.begin() + fromB);
        };
        // The size tests also keep the indexing in range: with one extra row in `after`, `row` is
        // at most before.size(), which is still a valid index there. With equal sizes the lists
        // are known to differ, so `row` stopped before the end.
        if (after.size() == before.size() + 1 && sameTail(before, row, after, row + 1))
            Q_EMIT owner->chatInserted(after[row]->id(), int(row));
        else if (before.size() == after.size() + 1 && sameTail(before, row + 1, after, row))
            Q_EMIT owner->chatRemoved(before[row]->id(), int(row));
        else if (before.size() == after.size() && before[row]->id() == after[row]->id()
                 && sameTail(before, row + 1, after, row + 1))
            Q_EMIT owner->chatChanged(after[row]->id(), int(row));
        else
            Q_EMIT owner->chatsReset();
    }
};

namespace {

using State = ChatStore::State;
using StatePtr = std::shared_ptr<State>;

QString key()
{
    return ChatStore::preferenceKey();
}

void log(const QString &event, const QString &category)
{
    OskelLog::debug(OskelLog::Area::State, QStringLiteral("ChatStore"), event, category);
}

void sortNewestFirst(ChatStore::ChatList &list)
{
    // The stable sort keeps chats with the same creation time in their present order, so
    // re-sorting after an edit doesn't shuffle them.
    std::stable_sort(list.begin(), list.end(), [](const ChatThreadPtr &a, const ChatThreadPtr &b) {
        return a->createdAt().compareTo(b->createdAt()) > 0;
    });
}

qsizetype indexOf(const ChatStore::ChatList &list, const QString &chatId)
{
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i]->id() == chatId)
            return i;
    }
    return -1;
}

// Makes a text of only spaces count as no secret, and trims the others, so that storing, loading
// and invitations agree on whether a chat has one.
std::optional<QString> blankToAbsent(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const QString trimmed = text->trimmed();
    return trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
}

QString titleOrDefault(const QString &title)
{
    const QString trimmed = title.trimmed();
    return trimmed.isEmpty() ? ChatThread::defaultTitle() : trimmed;
}

// Uses toJson(false), the form for storage, whereas in-memory copies and comparisons use
// toJson(true). The secrets are stored by storeRuntimeSharedSecret() and joined to the chats again
// by hydrateRuntimeSharedSecrets().
Json buildPersistedPayload(const ChatStore::ChatList &list)
{
    Json chats = Json::array();
    for (const ChatThreadPtr &chat : list)
        chats.push_back(chat->toJson(false));
    Json payload = Json::object();
    payload["version"] = kCurrentVersion;
    payload["chats"] = std::move(chats);
    return payload;
}

// ---- decoding ----------------------------------------------------------

struct ChatPersistResult
{
    QList<Json> chats;
    bool needsRewrite = false;
};

// Reads a version leniently and never returns a negative: a missing value, -3 or "abc" gives 0,
// and the text " 1 " gives 1. The result 0 selects the oldest migration path.
qint64 parsePersistVersion(const Json *value)
{
    if (!value)
        return 0;
    // Tested before the signed case, because an unsigned number also counts as an integer there
    // and a huge one would turn negative. Such a number is capped at the qint64 maximum instead.
    if (value->is_number_unsigned()) {
        const auto version = value->get<quint64>();
        return version > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                       : qint64(version);
    }
    if (value->is_number_integer())
        return std::max<qint64>(0, value->get<qint64>());
    bool ok = false;
    const qint64 parsed = RecordJson::textForm(*value).trimmed().toLongLong(&ok, 10);
    return ok && parsed > 0 ? parsed : 0;
}

// Old stored forms up to the current one; the maps change in place.
void migrateChatMaps(QList<Json> &maps, qint64 fromVersion)
{
    if (fromVersion < 1) {
        for (Json &map : maps) {
            const Json *title = RecordJson::member(map, "title");
            if (!title || RecordJson::textForm(*title).trimmed().isEmpty())
                map["title"] = JsonCodec::str(ChatThread::defaultTitle());
        }
    }
    // Version 1 to 2 moved the secrets out of the records; that step runs
    // for every version when the chats are loaded.
}

// Accepts a bare array, which counts as version 0, or an object with a "chats" array. Any other
// shape gives no result, which readStored() reports as damage. Elements that aren't objects are
// left out, and a version 1 payload comes back with needsRewrite set.
std::optional<ChatPersistResult> decodeAndMigrate(const Json &value)
{
    const Json *list = nullptr;
    qint64 version = 0;
    if (value.is_array()) {
        list = &value;
    } else if (value.is_object()) {
        const auto it = value.find("chats");
        if (it == value.end() || !it->is_array())
            return std::nullopt;
        list = &*it;
        version = parsePersistVersion(RecordJson::member(value, "version"));
    } else {
        return std::nullopt;
    }
    ChatPersistResult result;
    for (const Json &element : *list) {
        if (element.is_object())
            result.chats.append(element);
    }
    migrateChatMaps(result.chats, version);
    result.needsRewrite = version < kCurrentVersion;
    return result;
}

// What a load found stored.
struct StoredChats
{
    // Nothing and Damaged must stay apart: the first reads as an empty list, the second makes
    // readChats() set the stored value aside.
    enum Kind { Nothing, Readable, Damaged } kind = Nothing;
    QString text;
    ChatPersistResult decoded;
};

// Opens and decodes the stored value. Fails when its key or the secure
// store does not answer; that is no damage.
QCoro::Task<StoredChats> readStored(StatePtr s, std::optional<PreferenceValue> stored)
{
    if (!stored)
        co_return StoredChats{};
    const QString *text = std::get_if<QString>(&*stored);
    // A value that isn't a string carries no text to pass on; readChats() sets aside the
    // preference value itself, so nothing of it is lost.
    if (!text)
        co_return StoredChats{StoredChats::Damaged, QString(), {}};
    if (text->trimmed().isEmpty())
        co_return StoredChats{};
    std::optional<Json> value;
    const SealedRecordReader::Result opened = co_await s->sealedRecords.open(*text, key());
    // A text that isn't sealed is decoded only if canMigrateLegacy() agrees. With any other
    // outcome `value` stays empty and the text is reported as damaged.
    if (opened.outcome == SealedRecordReader::Result::Opened)
        value = opened.record;
    else if (opened.outcome == SealedRecordReader::Result::NotSealed
             && co_await s->records.canMigrateLegacy(*text, key()))
        value = JsonCodec::decode(*text); // canMigrateLegacy has parsed it already
    std::optional<ChatPersistResult> decoded = value ? decodeAndMigrate(*value) : std::nullopt;
    if (!decoded)
        co_return StoredChats{StoredChats::Damaged, *text, {}};
    co_return StoredChats{StoredChats::Readable, *text, std::move(*decoded)};
}

// Whether the stored text is other than exactly the current envelope.
bool needsReseal(const QString &text)
{
    Json value;
    try {
        value = JsonCodec::decode(text);
    } catch (const FormatError &) {
        return true;
    }
    // Exactly the two members "version" and "sealed" are expected. An unsealed {"version": 2,
    // "chats": []} also has two members, but it lacks "sealed" and is therefore written again in
    // sealed form.
    if (!value.is_object() || value.size() != 2)
        return true;
    const auto version = value.find("version");
    const auto sealed = value.find("sealed");
    return version == value.end() || !version->is_number_integer() || version->get<qint64>() != kCurrentVersion
        || sealed == value.end() || !sealed->is_string();
}

// ---- secrets -----------------------------------------------------------

// Moves secrets still held in the records into secure storage; true when
// one was moved. A record without an id keeps its secret.
QCoro::Task<bool> migrateLegacySharedSecrets(StatePtr s, QList<Json> *maps)
{
    bool moved = false;
    for (Json &map : *maps) {
        const NormalizedId chatId(RecordJson::text(RecordJson::member(map, "id")));
        const std::optional<QString> secret =
            RecordJson::trimmedOrAbsent(RecordJson::member(map, "sharedSecret", "shared_secret"));
        if (chatId.isEmpty() || !secret)
            continue;
        // The secret is stored before it is erased from the record. If storing throws, the load
        // ends before anything is rewritten, so the stored record still holds the secret and the
        // next load tries again.
        co_await s->material.storeChatSharedSecret(chatId, *secret);
        map.erase("sharedSecret");
        map.erase("shared_secret");
        moved = true;
    }
    co_return moved;
}

QCoro::Task<ChatStore::ChatList> hydrateRuntimeSharedSecrets(StatePtr s, QList<Json> maps)
{
    ChatStore::ChatList chats;
    chats.reserve(maps.size());
    for (const Json &map : maps) {
        ChatThread::Fields fields = ChatThread::fromJson(map).fields();
        std::optional<QString> secret = co_await s->material.readChatSharedSecret(NormalizedId(fields.id));
        // Secure storage takes precedence. The record's own secret matters for a record without an
        // id, which migrateLegacySharedSecrets() passes over.
        if (!secret)
            secret = fields.sharedSecret;
        fields.sharedSecret = blankToAbsent(secret);
        chats.append(std::make_shared<const ChatThread>(std::move(fields)));
    }
    co_return chats;
}

// Stores the chat's secret, or deletes it when the chat has none; queued,
// like every write of the store.
QCoro::Task<void> storeRuntimeSharedSecret(StatePtr s, ChatThreadPtr chat)
{
    // Works on the chat handed in, as it was at the time of the edit, while a queued save takes
    // the whole list as it stands when it runs. Whether writing is allowed is checked when the
    // queue reaches the work, not when it is queued.
    co_await s->skeleton.run<void>([s, chat]() -> QCoro::Task<void> {
        s->skeleton.requireWritable();
        if (const auto secret = blankToAbsent(chat->sharedSecret()))
            co_await s->material.storeChatSharedSecret(NormalizedId(chat->id()), *secret);
        else
            co_await s->material.deleteChatSharedSecret(NormalizedId(chat->id()));
    });
}

// ---- persistence -------------------------------------------------------

QCoro::Task<void> writeNow(StatePtr s, std::optional<QString> expectedOriginal)
{
    s->skeleton.requireWritable();
    // The same snapshot is written and later recorded as persisted. An edit published during the
    // write isn't in it, and recording the notifier's value instead would count that edit as
    // stored.
    const ChatStore::ChatList snapshot = s->notifier.value();
    const quint64 generation = s->skeleton.generation();
    co_await s->records.writePreference(s->prefs, key(), buildPersistedPayload(snapshot),
                                        expectedOriginal);
    // init() advances the generation at once, even while a write is running. Such a write leaves
    // the bookkeeping alone, since the load queued behind it will set it.
    if (!s->skeleton.isCurrent(generation))
        co_return;
    s->loadedCleanly = true;
    s->persisted.record(snapshot);
}

// Queues a save of the list as it is in memory when the save runs.
QCoro::Task<void> save(StatePtr s)
{
    co_await s->skeleton.run<void>([s]() { return writeNow(s, std::nullopt); });
}

// Reads the stored chats, moving legacy secrets out and filling in every
// chat's secret, and rewrites the stored value when it is in an old form.
// A damaged value is set aside and reads as no chats. Runs on the queue.
QCoro::Task<std::optional<ChatStore::ChatList>> readChats(StatePtr s, Preferences &prefs)
{
    const std::optional<PreferenceValue> stored = prefs.get(key());
    StoredChats found = co_await readStored(s, stored);
    if (found.kind == StoredChats::Damaged) {
        co_await SetAside::preference(prefs, key(), *stored);
        s->copiesKept = true;
        // No list, as opposed to an empty one, tells the caller about the damage: loadNow() then
        // starts with no chats, while reloadNow() keeps those in memory.
        co_return std::nullopt;
    }
    if (found.kind == StoredChats::Nothing)
        co_return ChatStore::ChatList();
    // Has to run before the secrets are filled in, because the next step reads back from secure
    // storage what this one has just put there. It also precedes the rewrite, which replaces the
    // records that held them.
    const bool moved = co_await migrateLegacySharedSecrets(s, &found.decoded.chats);
    ChatStore::ChatList chats = co_await hydrateRuntimeSharedSecrets(s, found.decoded.chats);
    sortNewestFirst(chats);
    if (found.decoded.needsRewrite || moved || needsReseal(found.text)) {
        co_await s->records.writePreference(prefs, key(), buildPersistedPayload(chats), found.text);
        log(QStringLiteral("resealed"), QStringLiteral("migration"));
    } else if (!co_await s->records.isMarkedProtected(key())) {
        // The stored text is already in the current form, so only the missing protection mark is
        // added and the value isn't rewritten.
        co_await s->records.markProtected(key());
    }
    co_return chats;
}

QCoro::Task<void> loadNow(StatePtr s, quint64 generation)
{
    // With two quick init() calls the first load finds the second one's generation and returns
    // without touching the list, so storage is read once, by the later load.
    if (!s->skeleton.isCurrent(generation))
        co_return; // a newer load is queued
    s->loadedCleanly = false;
    try {
        Preferences &prefs = s->prefs;
        // Counts copies kept by earlier runs as well; readChats() raises the flag itself when this
        // load sets a value aside.
        s->copiesKept = SetAside::hasPreferenceCopies(prefs, key());
        const std::optional<ChatStore::ChatList> chats = co_await readChats(s, prefs);
        const ChatStore::ChatList loaded = chats.value_or(ChatStore::ChatList());
        // Published as replaced, so listeners get a reset even when the loaded list equals the one
        // in memory.
        s->publish(loaded, true);
        s->persisted.record(loaded);
        s->loadedCleanly = true;
        s->skeleton.loadSucceeded();
    } catch (...) {
        // Nothing of the stored chats is in memory: no save may write over them.
        s->persisted.clear();
        s->publish({}, true);
        s->skeleton.loadFailed();
        log(QStringLiteral("load_failed"), QStringLiteral("storage"));
        // Passed on to whoever awaits init(). A failed reload, in contrast, is logged and returns
        // normally.
        throw;
    }
}

// A merged chat equal to the chat in memory stays that very instance, so a
// reload announces only the chats it changed.
void keepUnchangedInstances(ChatStore::ChatList &merged, const ChatStore::ChatList &current,
                            const std::function<Json(const ChatThread &)> &toJson)
{
    QHash<QString, ChatThreadPtr> held;
    for (const ChatThreadPtr &chat : current)
        held.insert(chat->id(), chat);
    for (ChatThreadPtr &chat : merged) {
        const ChatThreadPtr same = held.value(chat->id());
        // Compares by content, since chats read from storage are always new instances. Without
        // this step announce() would see each reloaded row as different and fall back to a reset.
        if (same && same != chat && JsonCodec::encode(toJson(*same)) == JsonCodec::encode(toJson(*chat)))
            chat = same;
    }
}

QCoro::Task<void> reloadNow(StatePtr s)
{
    std::optional<ChatStore::ChatList> refreshed;
    try {
        Preferences &prefs = s->prefs;
        co_await prefs.reload();
        refreshed = co_await readChats(s, prefs);
    } catch (const std::exception &) {
        // The list in memory and its merge base stay as they were; only the clean mark is lost.
        s->loadedCleanly = false;
        log(QStringLiteral("reload_failed"), QStringLiteral("storage"));
        co_return;
    }
    if (!refreshed) {
        // Set aside: storage holds no chats now, and memory stays as it is
        // until the next save writes it.
        s->persisted.clear();
        s->loadedCleanly = false;
        s->skeleton.loadSucceeded();
        co_return;
    }

    // Taken after the reads, so edits made while they were awaited take part in the merge. Nothing
    // is awaited from here until the publish, which keeps another coroutine on this thread from
    // changing the list in between.
    const ChatStore::ChatList current = s->notifier.value();
    const auto toJson = [](const ChatThread &chat) { return chat.toJson(true); };
    ChatStore::ChatList merged = s->persisted.merge(
        current, *refreshed, [](const ChatThread &chat) { return chat.id(); },
        refreshedFieldMerge<ChatThread>(toJson, [](const Json &json) { return ChatThread::fromJson(json); }));
    sortNewestFirst(merged);
    keepUnchangedInstances(merged, current, toJson);
    if (!refreshedEntriesUnchanged<ChatThread>(current, merged, toJson))
        s->publish(std::move(merged));
    // Is given both the list read and the list in memory, because the two can differ by edits
    // whose save is still queued. The reload itself doesn't save the merged list.
    s->persisted.recordRead(*refreshed, s->notifier.value(), [](const ChatThread &chat) { return chat.id(); }, toJson);
    s->loadedCleanly = true;
    s->skeleton.loadSucceeded();
}

// Replaces the chat with `chatId` by `change` applied to it (absent: no
// change), re-sorts, publishes, stores the secret and saves.
QCoro::Task<bool> editChat(StatePtr s, NormalizedId chatId,
                           std::function<std::optional<ChatThread::Fields>(const ChatThread &)> change)
{
    const QString &id = chatId;
    if (id.isEmpty())
        co_return false;
    ChatStore::ChatList list = s->notifier.value();
    const qsizetype index = indexOf(list, id);
    if (index < 0)
        co_return false;
    std::optional<ChatThread::Fields> fields = change(*list[index]);
    if (!fields)
        co_return true;
    const auto updated = std::make_shared<const ChatThread>(std::move(*fields));
    list[index] = updated;
    sortNewestFirst(list);
    // Published before the first await, so the change shows at once and a second edit starts from
    // it. If storing then fails, the exception reaches the caller and the edit remains in memory.
    s->publish(std::move(list));
    // Runs for every edit, and a chat without a secret has its stored one deleted. A `change` must
    // therefore start from the chat's full fields, as fieldChange() does, or a rename would wipe
    // the secret.
    co_await storeRuntimeSharedSecret(s, updated);
    co_await save(s);
    co_return true;
}

// The change that sets one field of a chat to `value`; none when it already
// holds it.
template <typename T>
std::function<std::optional<ChatThread::Fields>(const ChatThread &)> fieldChange(T ChatThread::Fields::*field, T value)
{
    return [field, value = std::move(value)](const ChatThread &chat) -> std::optional<ChatThread::Fields> {
        if (chat.fields().*field == value)
            return std::nullopt;
        ChatThread::Fields fields = chat.fields();
        fields.*field = value;
        return fields;
    };
}

// Stores a new chat's secret, puts the chat in front and saves it.
QCoro::Task<ChatThreadPtr> addNewChat(StatePtr s, ChatThread::Fields fields)
{
    const auto chat = std::make_shared<const ChatThread>(std::move(fields));
    // Stored before the chat is listed, so if this fails no chat appears without its secret. The
    // list is read only after this await; a copy taken earlier would undo changes made meanwhile.
    co_await storeRuntimeSharedSecret(s, chat);
    ChatStore::ChatList list = s->notifier.value();
    list.prepend(chat);
    s->publish(std::move(list));
    co_await save(s);
    co_return chat;
}

ChatThread::Fields newChatFields(QString id, const QString &title, QString category,
                                 std::optional<QString> secret, std::optional<QString> contactId)
{
    ChatThread::Fields fields;
    fields.id = std::move(id);
    fields.title = titleOrDefault(title);
    fields.createdAt = Timestamp::now().toLocal();
    fields.category = std::move(category);
    fields.sharedSecret = std::move(secret);
    fields.contactId = std::move(contactId);
    return fields;
}

} // namespace

ChatStore::ChatStore(Preferences &prefs, IntegrityProtectedJsonStore &records, SealedRecordReader &sealedRecords,
                     LocalSecurityMaterial &material, ChatCipher &cipher, QObject *parent)
    : QObject(parent), d(std::make_shared<State>(prefs, records, sealedRecords, material, cipher))
{
    d->owner = this;
}

// Releases only this object's share of the state. Queued work still holds its own and can finish,
// and the QPointer to the owner clears itself.
ChatStore::~ChatStore() = default;

QCoro::Task<void> ChatStore::init()
{
    const StatePtr s = d;
    // Advanced here rather than inside the queued work, so loads still waiting and a write in
    // progress are outdated immediately.
    const quint64 generation = s->skeleton.advanceGeneration();
    co_await s->skeleton.run<void>([s, generation]() { return loadNow(s, generation); });
}

ValueNotifier<ChatStore::ChatList> &ChatStore::chatsNotifier()
{
    return d->notifier;
}

ChatStore::ChatList ChatStore::chats() const
{
    return d->notifier.value();
}

ChatThreadPtr ChatStore::getChat(const NormalizedId &chatId) const
{
    const QString &id = chatId;
    if (id.isEmpty())
        return nullptr;
    const ChatList &list = d->notifier.value();
    const qsizetype index = indexOf(list, id);
    return index < 0 ? nullptr : list[index];
}

// The same contact always yields the same id, the prefix followed by the contact id. A blank
// contact gets the current time in milliseconds as text instead.
QString ChatStore::directChatIdForContact(const NormalizedId &contactId)
{
    const QString &id = contactId;
    if (id.isEmpty())
        return QString::number(Timestamp::now().millis());
    return directChatPrefix() + id;
}

QCoro::Task<ChatThreadPtr> ChatStore::createChat(QString title, QString category)
{
    co_return co_await addNewChat(d, newChatFields(QUuid::createUuid().toString(QUuid::WithoutBraces), title,
                                                ChatThread::normalize(category), d->cipher.generateSharedSecret(),
                                                std::nullopt));
}

QCoro::Task<ChatThreadPtr> ChatStore::createChatForContact(NormalizedId contactId, QString title)
{
    const QString &id = contactId;
    if (id.isEmpty())
        co_return co_await createChat(title);
    // A chat already tied to the contact is returned unchanged, whatever title was passed. The
    // match is on the contact id, so it also finds a chat whose own id has another form.
    for (const ChatThreadPtr &chat : d->notifier.value()) {
        if (chat->contactId() == id)
            co_return chat;
    }
    co_return co_await addNewChat(
        d, newChatFields(directChatIdForContact(contactId), title, QString(), d->cipher.generateSharedSecret(), id));
}

QCoro::Task<ChatThreadPtr> ChatStore::upsertChatFromInvite(NormalizedId chatId, std::optional<QString> title,
                                                           std::optional<QString> sharedSecret)
{
    const QString &id = chatId;
    const std::optional<QString> offered = blankToAbsent(sharedSecret);
    if (id.isEmpty())
        co_return co_await createChat(title.value_or(QString()));
    // Ids with this prefix are derived from contact ids, so an invitation carrying one would name
    // a contact's direct chat. It is refused before the list is looked at.
    if (id.startsWith(directChatPrefix()))
        throw ArgumentError(QStringLiteral("Chat invitations cannot use a direct chat id."));

    const StatePtr s = d;
    ChatList list = s->notifier.value();
    const qsizetype index = indexOf(list, id);
    if (index >= 0) {
        const ChatThreadPtr existing = list[index];
        // An invitation can fill in a missing secret but never replaces one: a chat holding "a"
        // that is offered "b" keeps "a". The title of an existing chat isn't changed either.
        if (!offered || blankToAbsent(existing->sharedSecret()))
            co_return existing;
        ChatThread::Fields fields = existing->fields();
        fields.sharedSecret = offered;
        const auto updated = std::make_shared<const ChatThread>(std::move(fields));
        list[index] = updated;
        sortNewestFirst(list);
        s->publish(std::move(list));
        co_await storeRuntimeSharedSecret(s, updated);
        co_await save(s);
        co_return updated;
    }
    co_return co_await addNewChat(s, newChatFields(id, title.value_or(QString()), QString(), offered, std::nullopt));
}

QCoro::Task<bool> ChatStore::renameChat(NormalizedId chatId, QString title)
{
    // A blank title is turned into the default before the comparison, so clearing the title of a
    // chat that already has the default writes nothing.
    const QString newTitle = titleOrDefault(title);
    co_return co_await editChat(d, std::move(chatId), fieldChange(&ChatThread::Fields::title, newTitle));
}

QCoro::Task<bool> ChatStore::setCategory(NormalizedId chatId, std::optional<QString> category)
{
    const QString normalized = ChatThread::normalize(category);
    co_return co_await editChat(d, std::move(chatId), fieldChange(&ChatThread::Fields::category, normalized));
}

QCoro::Task<bool> ChatStore::setArchived(NormalizedId chatId, bool archived)
{
    co_return co_await editChat(d, std::move(chatId), fieldChange(&ChatThread::Fields::archived, archived));
}

QCoro::Task<bool> ChatStore::setPinned(NormalizedId chatId, bool pinned)
{
    const QString &id = chatId;
    if (id.isEmpty())
        co_return false;
    const StatePtr s = d;
    ChatList list = s->notifier.value();
    const qsizetype index = indexOf(list, id);
    if (index < 0)
        co_return false;
    if (list[index]->pinned() == pinned)
        co_return true;
    // Rebuilt from toJson(true), as the storage form is not meant to carry the secret the chat
    // holds in memory. The creation time and the secret stay the same, so neither a new sort nor a
    // secret write follows.
    Json json = list[index]->toJson(true);
    json["pinned"] = pinned;
    list[index] = std::make_shared<const ChatThread>(ChatThread::fromJson(json));
    s->publish(std::move(list));
    co_await save(s);
    co_return true;
}

QCoro::Task<bool> ChatStore::removeChatRecordForDeletion(NormalizedId chatId)
{
    const QString &id = chatId;
    if (id.isEmpty())
        co_return false;
    const StatePtr s = d;
    // Called through a copy, so replacing the forgetter during the await doesn't affect the
    // running call. It comes first: if it throws, the chat is still listed and the deletion can be
    // repeated.
    if (const GroupTrustForgetter forget = s->forgetGroup)
        co_await forget(id);
    const ChatList before = s->notifier.value();
    ChatList kept;
    kept.reserve(before.size());
    for (const ChatThreadPtr &chat : before) {
        if (chat->id() != id)
            kept.append(chat);
    }
    const bool removed = kept.size() < before.size();
    // Published and saved even when no chat matched, and the secret is deleted below too. A
    // repeated call thus completes a deletion that stopped halfway, although it then returns
    // false.
    s->publish(std::move(kept));
    co_await save(s);
    co_await s->skeleton.run<void>([s, chatId]() { return s->material.deleteChatSharedSecret(chatId); });
    co_return removed;
}

QCoro::Task<void> ChatStore::reloadFromDisk()
{
    const StatePtr s = d;
    // Queued behind saves already waiting, so those reach storage before it is read again. The
    // generation isn't advanced, since memory is merged rather than replaced.
    co_await s->skeleton.run<void>([s]() { return reloadNow(s); });
}

bool ChatStore::loadedCleanly() const
{
    // After a damaged list was set aside this stays false even once a later save succeeds, until a
    // load finds no kept copies.
    return d->loadedCleanly && !d->copiesKept;
}

void ChatStore::setGroupTrustForgetter(GroupTrustForgetter forgetter)
{
    // An empty function is allowed and makes the deletion skip this step.
    d->forgetGroup = std::move(forgetter);
}
