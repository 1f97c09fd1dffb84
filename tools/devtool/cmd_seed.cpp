/*
 * Fills a profile with a known state from one JSON object on stdin, for example contacts, chats,
 * messages and settings. Input member names are checked against a fixed table before the stores
 * are initialised; the table, not the input, then sets the order in which the members are stored.
 * Each member function checks the types it needs, brings its store to the wanted state and throws
 * when the store does not accept a value. Nothing is rolled back: members stored before a failure
 * stay stored. Members absent from the input are not processed.
 */
#include "devtool.h"
#include "devtool_startup.h"

#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/security/app_lock_credentials.h"
#include "core/security/secure_storage_service.h"
#include "features/identity/identity_store.h"
#include "features/identity/local_identity.h"
#include "main/app_context.h"
#include "models/chat_message.h"
#include "models/chat_thread.h"
#include "models/contact.h"
#include "state/backup_reminder_store.h"
#include "state/chat_category_store.h"
#include "state/chat_draft_store.h"
#include "state/chat_readability_store.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/contacts_store.h"
#include "state/message_store.h"
#include "state/security_store.h"
#include "state/starred_message_store.h"
#include "state/undo_send_store.h"

#include <QSet>

namespace {

using Member = std::function<QCoro::Task<void>(AppContext &context, Json value)>;

// Reports a value that was well formed but that a store did not take, as a StateError; malformed
// input gives a FormatError instead. As it never returns, callers can use it as the last step of a
// failed check.
[[noreturn]] void refused(const QString &what)
{
    throw StateError(QStringLiteral("The store refused %1.").arg(what));
}

const Json &requireType(const Json &value, Json::value_t type, const char *member)
{
    // The JSON library keeps a parsed non-negative integer as unsigned and a negative one as
    // signed: 5 is number_unsigned, -5 is number_integer. Both must pass when an integer is asked
    // for. 5.0 is a float and does not pass. The result is the same object that was passed in, so
    // it lives only as long as that one.
    const bool ok = value.type() == type
        || (type == Json::value_t::number_integer && value.type() == Json::value_t::number_unsigned);
    if (!ok)
        throw FormatError(QStringLiteral("seed member %1 has the wrong type.").arg(QString::fromLatin1(member)));
    return value;
}

QString text(const Json &object, const char *key, const char *member)
{
    // at() throws for a missing key, so callers test contains() first or know that the key exists.
    // A null value is present but is not text, and is refused below.
    const Json &value = object.at(key);
    if (!value.is_string())
        throw FormatError(QStringLiteral("seed member %1: %2 is not text.").arg(QString::fromLatin1(member), QString::fromLatin1(key)));
    return JsonCodec::toQString(value);
}

bool flag(const Json &value, const char *member)
{
    // Only true and false are accepted; 0, 1 and "true" are refused.
    return requireType(value, Json::value_t::boolean, member).get<bool>();
}

// Stops a misspelt member from being ignored without notice. The value must already be known to be
// an object, since only object iterators have a key.
void onlyKeys(const Json &object, std::initializer_list<const char *> keys, const char *member)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (std::none_of(keys.begin(), keys.end(), [&](const char *key) { return it.key() == key; }))
            throw FormatError(QStringLiteral("seed member %1 has an unknown member \"%2\".")
                                  .arg(QString::fromLatin1(member), QString::fromStdString(it.key())));
    }
}

QCoro::Task<void> seedIdentity(AppContext &context, Json value)
{
    requireType(value, Json::value_t::object, "identity");
    onlyKeys(value, {"displayName", "usernameCustom"}, "identity");
    IdentityStore &identity = context.identityStore();
    // A name counts as chosen by the user unless the input says otherwise. The flag only decides
    // how a given name is stored, so without displayName nothing is written.
    const bool custom = value.contains("usernameCustom") ? flag(value.at("usernameCustom"), "identity") : true;
    if (!value.contains("displayName"))
        co_return;
    const QString name = text(value, "displayName", "identity");
    if (custom) {
        co_await identity.updateUsernameCustom(name);
    } else {
        // A name kept without the user having chosen it (an older profile's
        // state): stored as it is with the flag off, then loaded as at start,
        // which repairs what a load repairs.
        Preferences &preferences = context.preferences();
        if (!co_await preferences.setString(LocalIdentityKeys::username(), name.trimmed())
            || !co_await preferences.setBool(LocalIdentityKeys::usernameCustom(), false))
            refused(QStringLiteral("the display name"));
        // The two preferences were written past the store, so it has to load again before the
        // check below can see them.
        co_await identity.init();
    }
    // The check allows for the store's own rules. "  Ann " is expected back as "Ann" with the flag
    // as given, while a placeholder name is expected as the standard placeholder with the flag
    // off, even if usernameCustom was true.
    const QString expected = LocalIdentity::isPlaceholderName(name) ? LocalIdentity::placeholderName() : name.trimmed();
    if (identity.identity().displayName != expected || identity.usernameCustom() != (custom && !LocalIdentity::isPlaceholderName(name)))
        refused(QStringLiteral("the display name"));
}

// Each member is optional, and one that is left out keeps its present value. The PIN comes first
// and the app lock switch last, after the credentials and the other two switches have been
// written.
QCoro::Task<void> seedSecurity(AppContext &context, Json value)
{
    requireType(value, Json::value_t::object, "security");
    onlyKeys(value, {"pin", "appLock", "biometric", "authSeal", "authSecret", "recoveryPhrase"}, "security");
    SecurityStore &security = context.securityStore();
    if (value.contains("pin")) {
        co_await security.setPin(text(value, "pin", "security"));
        // setPin gives no result that is tested here, so the stored PIN is proved by verifying the
        // same text.
        if (!co_await security.verifyPin(text(value, "pin", "security")))
            refused(QStringLiteral("the PIN"));
    }
    // The credentials without a setter of their own are kept where the
    // credential store reads them.
    SecureStorageService &secure = context.secureStorageService();
    if (value.contains("recoveryPhrase"))
        co_await secure.write(AppLockCredentials::recoveryPhraseKey(), text(value, "recoveryPhrase", "security"));
    if (value.contains("authSecret"))
        co_await secure.write(AppLockCredentials::authSecretKey(), text(value, "authSecret", "security"));
    Preferences &prefs = context.preferences();
    // The write is attempted only when the member is present, and flag() throws on a wrong type
    // before anything is written for it. False from setBool means that the preference was not
    // stored.
    if (value.contains("biometric") && !co_await prefs.setBool(SecurityStore::biometricEnabledKey(), flag(value.at("biometric"), "security")))
        refused(QStringLiteral("the biometric switch"));
    if (value.contains("authSeal") && !co_await prefs.setBool(SecurityStore::authSealEnabledKey(), flag(value.at("authSeal"), "security")))
        refused(QStringLiteral("the authenticator switch"));
    if (value.contains("appLock"))
        co_await security.setAppLockEnabled(flag(value.at("appLock"), "security"));
}

// Makes the contact list match the input. With A and B stored and B and C wanted, A is removed, B
// is updated and C is added. An empty array removes all contacts.
QCoro::Task<void> seedContacts(AppContext &context, Json value)
{
    requireType(value, Json::value_t::array, "contacts");
    ContactsStore &store = context.contactsStore();
    // The whole array is parsed before the first change, so a contact without an id leaves the
    // stored list as it was.
    QList<Contact> wanted;
    QSet<QString> ids;
    for (const Json &item : value) {
        requireType(item, Json::value_t::object, "contacts");
        Contact contact = Contact::fromJson(item);
        if (contact.id().trimmed().isEmpty())
            throw FormatError(QStringLiteral("seed member contacts: a contact has no id."));
        ids.insert(contact.id());
        wanted.append(std::move(contact));
    }
    for (const ContactPtr &existing : store.contacts()) {
        if (!ids.contains(existing->id()))
            co_await store.removeContact(NormalizedId(existing->id()));
    }
    for (const Contact &contact : wanted) {
        co_await store.addContact(NormalizedId(contact.id()), contact.displayName());
        // addContact returns nothing that is tested here; looking the contact up again shows
        // whether it was taken.
        if (!store.getById(NormalizedId(contact.id())))
            refused(QStringLiteral("contact %1").arg(contact.id()));
        co_await store.setLocalDisplayName(NormalizedId(contact.id()), contact.localDisplayName());
        // A category that the store does not know is created before it is assigned. If the input
        // also has contactCategories, that member runs later and deletes every category it does
        // not list, including one created here.
        if (!contact.category().isEmpty() && !store.categories().contains(contact.category()))
            co_await store.createCategory(contact.category());
        co_await store.setContactCategory(NormalizedId(contact.id()), contact.category().isEmpty() ? std::nullopt
                                                                                     : std::optional<QString>(contact.category()));
    }
}

// Reads an array of texts, keeping their order, any duplicates and surrounding spaces. One item of
// another type refuses the whole list.
QStringList names(const Json &value, const char *member)
{
    requireType(value, Json::value_t::array, member);
    QStringList out;
    for (const Json &item : value) {
        if (!item.is_string())
            throw FormatError(QStringLiteral("seed member %1 holds a value that is not text.").arg(QString::fromLatin1(member)));
        out << JsonCodec::toQString(item);
    }
    return out;
}

QCoro::Task<void> seedContactCategories(AppContext &context, Json value)
{
    const QStringList wanted = names(value, "contactCategories");
    ContactsStore &store = context.contactsStore();
    // Categories missing from the list are deleted first, then the missing ones are created. An
    // empty array therefore deletes them all.
    for (const QString &existing : store.categories()) {
        if (!wanted.contains(existing))
            co_await store.deleteCategory(existing);
    }
    for (const QString &name : wanted) {
        // Looked up in the normalised form, so that a name differing only in what normalising
        // changes is not taken for a new category.
        if (!store.categories().contains(ContactsStore::normalizeCategory(name)))
            co_await store.createCategory(name);
    }
}

// Works as seedContacts does: parse everything, remove chats that are not wanted, then store the
// rest. Chats that stay are not removed first but go through the same create or upsert call as new
// ones.
QCoro::Task<void> seedChats(AppContext &context, Json value)
{
    requireType(value, Json::value_t::array, "chats");
    ChatStore &store = context.chatStore();
    QList<ChatThread> wanted;
    QSet<QString> ids;
    for (const Json &item : value) {
        requireType(item, Json::value_t::object, "chats");
        ChatThread chat = ChatThread::fromJson(item);
        if (chat.id().trimmed().isEmpty())
            throw FormatError(QStringLiteral("seed member chats: a chat has no id."));
        ids.insert(chat.id());
        wanted.append(std::move(chat));
    }
    for (const ChatThreadPtr &existing : store.chats()) {
        if (!ids.contains(existing->id()))
            co_await store.removeChatRecordForDeletion(NormalizedId(existing->id()));
    }
    // Oldest first, so the list ends newest first.
    std::reverse(wanted.begin(), wanted.end());
    for (const ChatThread &chat : wanted) {
        ChatThreadPtr stored;
        // A chat with a contact is created from the contact and the title alone; its id is not
        // passed to the store. Other chats go in by way of the invite call, with their own id and
        // shared secret.
        if (chat.contactId())
            stored = co_await store.createChatForContact(NormalizedId(*chat.contactId()), chat.title());
        else
            stored = co_await store.upsertChatFromInvite(NormalizedId(chat.id()), chat.title(), chat.sharedSecret());
        // For a contact's chat the store settles the id, so an input id that differs from it is
        // refused here. Without this check the setters below would address a chat other than the
        // one just stored.
        if (!stored || stored->id() != chat.id())
            refused(QStringLiteral("chat %1").arg(chat.id()));
        co_await store.setCategory(NormalizedId(chat.id()), chat.category().isEmpty() ? std::nullopt : std::optional<QString>(chat.category()));
        co_await store.setArchived(NormalizedId(chat.id()), chat.archived());
        co_await store.setPinned(NormalizedId(chat.id()), chat.pinned());
    }
}

QCoro::Task<void> seedChatCategories(AppContext &context, Json value)
{
    co_await context.chatCategoryStore().setCategories(names(value, "chatCategories"));
}

// Replaces the whole history, unlike contacts and chats, where matching entries stay. Chats that
// the input does not mention lose their messages too, and an empty array clears everything.
QCoro::Task<void> seedMessages(AppContext &context, Json value)
{
    requireType(value, Json::value_t::array, "messages");
    MessageStore &store = context.messageStore();
    QList<ChatMessagePtr> wanted;
    for (const Json &item : value) {
        requireType(item, Json::value_t::object, "messages");
        wanted.append(std::make_shared<const ChatMessage>(ChatMessage::fromJson(item)));
    }
    // The chat ids are gathered first, so that each chat is cleared once: messages in chats A, A
    // and B lead to two removals.
    QSet<QString> chats;
    for (const ChatMessagePtr &existing : store.messages())
        chats.insert(existing->chatId());
    for (const QString &chat : chats)
        co_await store.removeChatMessages(chat);
    for (const ChatMessagePtr &message : wanted) {
        // The add call takes only the listed fields and the draft options. replaceMessage then
        // puts the complete parsed record in its place, so that the stored message equals the
        // input; it is not tried when the add was refused.
        const ChatMessagePtr stored = co_await store.addIncomingMessage(
            message->chatId(), message->senderId(), message->body(), message->createdAt(), message->id(),
            message->protocolMessageId().value_or(QString()), MessageDraft::of(*message));
        if (!stored || !co_await store.replaceMessage(message))
            refused(QStringLiteral("message %1").arg(message->id()));
    }
}

// Sets the unread count of each chat named in the object; other chats keep theirs.
QCoro::Task<void> seedUnread(AppContext &context, Json value)
{
    requireType(value, Json::value_t::object, "unread");
    ChatUnreadStore &store = context.chatUnreadStore();
    for (auto it = value.begin(); it != value.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        const NormalizedId chat(key);
        const Json &count = requireType(it.value(), Json::value_t::number_integer, "unread");
        // 0 to 100000 is accepted. An unsigned number too large for qint64 turns negative in the
        // conversion, so the first test catches it.
        if (count.get<qint64>() < 0 || count.get<qint64>() > 100000)
            throw FormatError(QStringLiteral("seed member unread: a count is out of range."));
        // Clears the count first, because the loop can only add to it. A count of 0 ends here with
        // the chat read.
        co_await store.markChatRead(chat);
        for (qint64 i = 0; i < count.get<qint64>(); ++i) {
            // Each recorded message needs its own identifiers to count separately: a count of 3
            // uses seed-0, seed-1 and seed-2.
            const QString id = QStringLiteral("seed-%1").arg(i);
            if (!co_await store.recordIncomingMessage(chat, NormalizedId(id), NormalizedId(id), NormalizedId(QStringLiteral("seed"))))
                refused(QStringLiteral("the unread count of %1").arg(key));
        }
    }
}

QCoro::Task<void> seedDrafts(AppContext &context, Json value)
{
    requireType(value, Json::value_t::object, "drafts");
    ChatDraftStore &store = context.chatDraftStore();
    for (auto it = value.begin(); it != value.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        const NormalizedId chat(key);
        if (!it.value().is_string())
            throw FormatError(QStringLiteral("seed member drafts holds a value that is not text."));
        // The generation is fetched for this very save, so it is the chat's current one. Drafts of
        // chats not named in the input are left alone.
        if (!co_await store.save(chat, JsonCodec::toQString(it.value()), store.generationFor(chat)))
            refused(QStringLiteral("the draft of %1").arg(key));
    }
}

// The store offers a toggle rather than a set, so the function works out which messages differ and
// toggles just those. An empty array removes all stars of that chat.
QCoro::Task<void> seedStarred(AppContext &context, Json value)
{
    requireType(value, Json::value_t::object, "starred");
    StarredMessageStore &store = context.starredMessageStore();
    for (auto it = value.begin(); it != value.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        const NormalizedId chat(key);
        const QStringList ids = names(it.value(), "starred");
        const QSet<QString> wanted(ids.begin(), ids.end());
        const QSet<QString> current = co_await store.read(chat);
        for (const QString &id : current + wanted) {
            // With a and b starred and b and c wanted, the union is a, b, c: a is toggled off, b
            // is skipped and c is toggled on. Toggling b as well would remove a star that should
            // stay.
            if (current.contains(id) == wanted.contains(id))
                continue;
            if (!co_await store.toggleStarred(chat, NormalizedId(id), store.generationFor(chat)))
                refused(QStringLiteral("the starred messages of %1").arg(key));
        }
    }
}

// Shared by the undo-send and readability members. setEnabled reports nothing that is tested here,
// so the switch is read back; the member name doubles as the text of the error.
QCoro::Task<void> seedSwitch(QueuedPreferenceSwitch &store, Json value, const char *member)
{
    const bool on = flag(value, member);
    co_await store.setEnabled(on);
    if (store.enabled() != on)
        refused(QString::fromLatin1(member));
}

// The reminder's two preferences, written in the store's own forms (its
// operations set only the present time), then loaded through the store.
QCoro::Task<void> seedBackupReminder(AppContext &context, Json value)
{
    requireType(value, Json::value_t::object, "backupReminder");
    onlyKeys(value, {"frequency", "lastSuccessfulBackupUtc", "snoozedUntilUtc"}, "backupReminder");
    // A missing frequency means "off", not "leave as it is": this member replaces the reminder's
    // whole state.
    const QString name = value.contains("frequency") ? text(value, "frequency", "backupReminder") : QStringLiteral("off");
    if (!backupReminderFrequencyFromName(name))
        throw FormatError(QStringLiteral("seed member backupReminder: frequency must be \"off\", \"weekly\" or \"monthly\"."));
    Json device = Json::object();
    // Both times are written, as null when absent or null in the input. {"frequency": "weekly"}
    // thus also clears the last backup and the snooze.
    for (const char *key : {"lastSuccessfulBackupUtc", "snoozedUntilUtc"}) {
        const auto it = value.find(key);
        if (it == value.end() || it->is_null()) {
            device[key] = nullptr;
            continue;
        }
        const std::optional<Timestamp> time = Timestamp::tryParse(text(value, key, "backupReminder"));
        // A time without a UTC mark is refused. Accepted times are written again by toIso8601(),
        // so the stored form does not depend on how the input spelt them.
        if (!time || !time->isUtc())
            throw FormatError(QStringLiteral("seed member backupReminder: %1 must be a UTC time.").arg(QString::fromLatin1(key)));
        device[key] = JsonCodec::str(time->toIso8601());
    }
    // All values have been checked by now, so malformed input never leaves one preference changed
    // and the other not.
    Preferences &prefs = context.preferences();
    if (!co_await prefs.setString(BackupReminderStore::frequencyKey(), name))
        refused(QStringLiteral("the backup reminder frequency"));
    if (!co_await prefs.setString(BackupReminderStore::deviceKey(), JsonCodec::encodeToString(device)))
        refused(QStringLiteral("the backup reminder status"));
    co_await context.backupReminderStore().init();
}

// The members in the order they are stored; later work adds its own here.
const std::vector<std::pair<const char *, Member>> &members()
{
    // The order matters. Contacts come before the chats that may refer to them, and
    // contactCategories follows contacts so that its list has the last word on which categories
    // remain.
    static const std::vector<std::pair<const char *, Member>> table = {
        {"identity", seedIdentity},
        {"security", seedSecurity},
        {"contacts", seedContacts},
        {"contactCategories", seedContactCategories},
        {"chats", seedChats},
        {"chatCategories", seedChatCategories},
        {"messages", seedMessages},
        {"unread", seedUnread},
        {"drafts", seedDrafts},
        {"starred", seedStarred},
        {"undoSend", [](AppContext &c, Json v) { return seedSwitch(c.undoSendStore(), std::move(v), "undoSend"); }},
        {"readability", [](AppContext &c, Json v) { return seedSwitch(c.chatReadabilityStore(), std::move(v), "readability"); }},
        {"backupReminder", seedBackupReminder},
    };
    return table;
}

// seed (stdin: a JSON object): after the start-up's store initialisation,
// stores each member through its store's own operations, in the table's order.
const Devtool::Registration seed("seed", "seed  (stdin: JSON object)", [](QStringList args) -> QCoro::Task<Json> {
    if (!args.isEmpty())
        Devtool::throwUsage(QStringLiteral("seed  (stdin: JSON object)"));
    const Json input = JsonCodec::decode(Devtool::readStdin());
    if (!input.is_object())
        throw FormatError(QStringLiteral("Expected one JSON object"));
    // Every name is checked before the stores are initialised, so one unknown member stops the
    // command before anything is stored.
    for (auto it = input.begin(); it != input.end(); ++it) {
        const auto &table = members();
        if (std::none_of(table.begin(), table.end(), [&](const auto &m) { return it.key() == m.first; }))
            throw ArgumentError(QStringLiteral("Unknown seed member \"%1\".").arg(QString::fromStdString(it.key())));
    }
    co_await Devtool::initializeStores();
    AppContext &context = Devtool::context();
    Json seeded = Json::array();
    // Walks the table, so the order of the input does not matter: with chats and contacts given,
    // contacts are stored first and "seeded" reads ["contacts", "chats"]. An empty object gives an
    // empty list.
    for (const auto &[name, store] : members()) {
        if (!input.contains(name))
            continue;
        co_await store(context, input.at(name));
        seeded.push_back(name);
    }
    Json out = Json::object();
    out["seeded"] = std::move(seeded);
    co_return out;
});

} // namespace
