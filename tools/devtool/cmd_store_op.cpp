/*
 * Runs one named operation of one named store and returns its result together with the store's
 * state read afterwards. A factory function per store builds a StoreEntry out of three parts: an
 * init coroutine, a table of operations by name and a state reader. stores() gathers the entries
 * in one table, and the store-op command looks up both names there, decodes the JSON arguments
 * from stdin and then awaits storage, init, operation and state in that order. The entries hold no
 * store themselves: they reach the live ones through the AppContext passed to every call.
 * Arguments are checked inside the operation that uses them, so a bad one throws only after the
 * store has been initialised.
 */
#include "devtool.h"
#include "devtool_storage.h"
#include "store_op_storage_manager.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/relay/relay_client.h"
#include "main/app_context.h"
#include "platform/file_system.h"
#include "features/identity/identity_store.h"
#include "state/attachment_assembler.h"
#include "state/contact_photo_store.h"
#include "state/incoming_attachment_ingest.h"
#include "state/incoming_voice_note_ingest.h"
#include "state/media_cipher.h"
#include "state/media_storage.h"
#include "state/message_store.h"
#include "state/outbox_queue.h"
#include "state/profile_photo_codec.h"
#include "state/tone_storage.h"
#include "state/typing_indicators_store.h"
#include "state/voice_note_cache.h"
#include "state/voice_note_storage.h"

#include <map>
#include <vector>

namespace {

const QString kUsage = QStringLiteral("store-op STORE OP  (stdin: JSON object of the operation's arguments)");

// Reads a required text. A missing key, a null and a value of another kind all end in the same
// ArgumentError naming the key, while an empty text passes, so callers that need content must
// check for it themselves.
QString textArgument(const Json &args, const char *key)
{
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        throw ArgumentError(QStringLiteral("\"%1\" must be a text.").arg(QString::fromLatin1(key)));
    return JsonCodec::toQString(*it);
}

// Keeps the order in which the queue handed the entries over; an empty queue gives an empty array,
// not null.
Json entriesJson(const QList<OutboxEntry> &entries)
{
    Json list = Json::array();
    for (const OutboxEntry &entry : entries)
        list.push_back(entry.toJson());
    return list;
}

// Operations that only change the queue return null, so their effect shows in the "state" part of
// the output. For loadAll, result and state have the same form, as both come from entriesJson over
// a fresh load.
StoreEntry outboxQueue()
{
    StoreEntry store;
    store.init = [](AppContext &) -> QCoro::Task<void> { co_return; }; // read afresh by every operation
    store.operations = {
        {QStringLiteral("loadAll"), [](AppContext &c, Json) -> QCoro::Task<Json> {
             co_return entriesJson(co_await c.outboxQueue().loadAll());
         }},
        {QStringLiteral("upsert"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             const auto it = args.find("entry");
             // A missing "entry" is folded into the same empty optional that fromJson gives for a
             // value it can't read, so one check below covers both cases and nothing is written
             // for either.
             const std::optional<OutboxEntry> entry = it == args.end() ? std::nullopt : OutboxEntry::fromJson(*it);
             if (!entry)
                 throw ArgumentError(QStringLiteral("\"entry\" is not a queue entry."));
             co_await c.outboxQueue().upsert(*entry);
             co_return Json();
         }},
        {QStringLiteral("remove"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             // Both texts are required. C++ does not fix the order in which function arguments are
             // evaluated, so with both missing the error may name either one.
             co_await c.outboxQueue().remove(textArgument(args, "chatId"), textArgument(args, "messageId"));
             co_return Json();
         }},
        {QStringLiteral("removeChat"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             co_await c.outboxQueue().removeChat(textArgument(args, "chatId"));
             co_return Json();
         }},
    };
    // Loads the queue again after the operation, so the output shows what a reader of the queue
    // now gets and not what the operation meant to write.
    store.state = [](AppContext &c) -> QCoro::Task<Json> { co_return entriesJson(co_await c.outboxQueue().loadAll()); };
    return store;
}

StoreEntry typingIndicators()
{
    StoreEntry store;
    store.init = [](AppContext &c) -> QCoro::Task<void> { co_await c.typingIndicatorsStore().init(); };
    // The "init" operation has an empty body because store-op has already awaited store.init by
    // the time any operation runs. It gives a way to load the store and print its state without
    // changing a setting.
    store.operations = {
        {QStringLiteral("init"), [](AppContext &, Json) -> QCoro::Task<Json> { co_return Json(); }},
        {QStringLiteral("setEnabled"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             const auto it = args.find("value");
             // Only a JSON boolean passes: 1, "true" and null are refused, and so is a missing
             // key. The check also has to precede get<bool>(), which throws the JSON library's own
             // error on another kind.
             if (it == args.end() || !it->is_boolean())
                 throw ArgumentError(QStringLiteral("\"value\" must be true or false."));
             co_await c.typingIndicatorsStore().setEnabled(it->get<bool>());
             co_return Json();
         }},
    };
    store.state = [](AppContext &c) -> QCoro::Task<Json> {
        co_return Json{{"enabled", c.typingIndicatorsStore().enabled()}};
    };
    return store;
}

namespace media_storage_args {

// The attachment store's objects and previews (bytes as base64 under names
// ending "B64"; "path" is a recorded path and may be left out).
std::optional<QString> optionalTextArgument(const Json &args, const char *key)
{
    // Null counts as left out, so a caller may always send the key. A value of another kind is
    // still an error and is not treated as absent: {"path": null} gives none, {"path": 5} throws.
    const auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw ArgumentError(QStringLiteral("\"%1\" must be a text.").arg(QString::fromLatin1(key)));
    return JsonCodec::toQString(*it);
}

// Has three outcomes: none for a missing or null key, an ArgumentError for a value that isn't a
// text or isn't canonical base64, and otherwise the decoded bytes. The check comes before the
// decoding, so fromBase64 sees only text that passed it.
std::optional<QByteArray> optionalBytesArgument(const Json &args, const char *key)
{
    const std::optional<QString> text = optionalTextArgument(args, key);
    if (!text)
        return std::nullopt;
    if (!Bytes::isCanonicalBase64(*text))
        throw ArgumentError(QStringLiteral("\"%1\" must be canonical base64.").arg(QString::fromLatin1(key)));
    return Bytes::fromBase64(*text);
}

QByteArray bytesArgument(const Json &args, const char *key)
{
    // Builds the required form on the optional one: bad base64 has already thrown there, so an
    // empty optional here can only mean that the key was missing or null.
    std::optional<QByteArray> bytes = optionalBytesArgument(args, key);
    if (!bytes)
        throw ArgumentError(QStringLiteral("\"%1\" must be a text.").arg(QString::fromLatin1(key)));
    // The move takes the buffer out of the optional; returning *bytes alone would copy it, as the
    // optional and not the array is the local variable.
    return std::move(*bytes);
}

Json optionalJson(const std::optional<QString> &text)
{
    // None becomes null, which lets a caller tell "no such file" from a path in the output.
    return text ? JsonCodec::str(*text) : Json();
}

Json optionalBytesJson(const std::optional<QByteArray> &bytes)
{
    return bytes ? JsonCodec::str(Bytes::toBase64(*bytes)) : Json();
}

Json directoryNames(const QString &directory)
{
    // Names come in the order listNames gives them and are not sorted here, so a comparison of two
    // states should not rely on more order than that function promises.
    Json names = Json::array();
    for (const QString &name : FileSystem::listNames(directory))
        names.push_back(JsonCodec::str(name));
    return names;
}

} // namespace media_storage_args

// Each operation forwards to one method of the media storage, turning base64 fields into bytes on
// the way in and optional results into null on the way out. Deletions and the preview lock return
// null; the directory listings in the state show which files are left.
StoreEntry mediaStorage()
{
    using namespace media_storage_args;
    StoreEntry store;
    // Sealing and opening without a per-attachment key need the device's
    // media keys.
    store.init = [](AppContext &c) -> QCoro::Task<void> { co_await c.mediaCipher().init(); };
    store.operations = {
        {QStringLiteral("storeEncryptedBytes"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             co_return JsonCodec::str(co_await c.mediaStorage().storeEncryptedBytes(
                 bytesArgument(args, "plaintextB64"), textArgument(args, "identifier"), optionalBytesArgument(args, "keyB64")));
         }},
        {QStringLiteral("storeEncryptedBytesRawWithResult"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             // Takes a finished envelope in "envelopeB64", where storeEncryptedBytes takes the
             // plaintext. The result is kept in a variable because two of its fields go into the
             // output.
             const StoredEncryptedObject stored = co_await c.mediaStorage().storeEncryptedBytesRawWithResult(
                 bytesArgument(args, "envelopeB64"), textArgument(args, "identifier"), optionalBytesArgument(args, "keyB64"));
             co_return Json{{"path", JsonCodec::str(stored.path)}, {"created", stored.created}};
         }},
        {QStringLiteral("readDecryptedBytes"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             bool keyHanded = false;
             // The path comes before the identifier here, the reverse of resolveEncryptedFile.
             // Both are optional texts in this call, so swapping them would still compile. The
             // callback may hold keyHanded by reference because the variable lives in this
             // coroutine's frame, which lasts until the awaited read is done.
             const std::optional<QByteArray> plaintext = co_await c.mediaStorage().readDecryptedBytes(
                 optionalTextArgument(args, "path"), optionalTextArgument(args, "identifier"), std::nullopt,
                 [&keyHanded](const QByteArray &) { keyHanded = true; });
             // Reports only whether a key was handed over, never the key itself. "plaintextB64" is
             // null when the read gave nothing, and the two fields are independent of each other
             // in the output.
             co_return Json{{"plaintextB64", optionalBytesJson(plaintext)}, {"attachmentKeyHanded", keyHanded}};
         }},
        {QStringLiteral("resolveEncryptedFile"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             co_return optionalJson(co_await c.mediaStorage().resolveEncryptedFile(textArgument(args, "identifier"),
                                                                                  optionalTextArgument(args, "path")));
         }},
        {QStringLiteral("deleteEncryptedAttachment"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             co_await c.mediaStorage().deleteEncryptedAttachment(textArgument(args, "identifier"), optionalTextArgument(args, "path"));
             co_return Json();
         }},
        {QStringLiteral("materializeDecryptedTempFile"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             co_return optionalJson(co_await c.mediaStorage().materializeDecryptedTempFile(
                 textArgument(args, "identifier"), optionalTextArgument(args, "path"), optionalTextArgument(args, "mime")));
         }},
        {QStringLiteral("readVideoThumbnailBytes"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             co_return optionalBytesJson(co_await c.mediaStorage().readVideoThumbnailBytes(
                 textArgument(args, "identifier"), optionalTextArgument(args, "path"), optionalTextArgument(args, "mime")));
         }},
        {QStringLiteral("readValidatedPreviewBytes"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             // Path first and identifier second again, unlike readVideoThumbnailBytes above, which
             // takes the identifier first.
             co_return optionalBytesJson(co_await c.mediaStorage().readValidatedPreviewBytes(
                 optionalTextArgument(args, "path"), textArgument(args, "identifier"), optionalTextArgument(args, "mime")));
         }},
        {QStringLiteral("deleteMaterializedPreview"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             // "path" is required here, though the other operations of this store that take one
             // accept it as missing or null.
             co_await c.mediaStorage().deleteMaterializedPreview(textArgument(args, "identifier"), textArgument(args, "path"));
             co_return Json();
         }},
        {QStringLiteral("withPreviewLock"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             // The body passed in does nothing, so a null result says only that the call ran
             // through and came back. An identifier is still required.
             co_await c.mediaStorage().withPreviewLock(textArgument(args, "identifier"), []() -> QCoro::Task<void> { co_return; });
             co_return Json();
         }},
    };
    store.state = [](AppContext &c) -> QCoro::Task<Json> {
        const AttachmentStorageLayout layout = c.mediaStorage().openLayout();
        co_return Json{{"objects", directoryNames(layout.objectsDirectory())}, {"previews", directoryNames(layout.previewsDirectory())}};
    };
    return store;
}

// The media envelope: {"plaintextB64", "keyB64" (optional)} ->
// {"envelopeB64"}; {"envelopeB64", "keyB64" (optional)} -> {"plaintextB64"}.
StoreEntry mediaCipher()
{
    // Differs from bytesArgument above in two ways: it does not ask for canonical base64, and it
    // turns a FormatError from the decoding into an ArgumentError that names the field. A missing
    // or non-text field is reported by textArgument.
    const auto bytesOf = [](const Json &args, const char *key) {
        try {
            return Bytes::fromBase64(textArgument(args, key));
        } catch (const FormatError &) {
            throw ArgumentError(QStringLiteral("\"%1\" is not base64.").arg(QString::fromLatin1(key)));
        }
    };
    // Captures bytesOf by value because copies of keyOf end up in the operation table and are
    // called long after this function has returned; a reference to the local would dangle.
    const auto keyOf = [bytesOf](const Json &args) -> std::optional<QByteArray> {
        // The contains() test must stay first: args is const, and operator[] on a const JSON
        // object must not be used with a key that is absent. A missing and a null key both select
        // encryption or decryption without a per-attachment key.
        if (!args.contains("keyB64") || args["keyB64"].is_null())
            return std::nullopt;
        return bytesOf(args, "keyB64");
    };
    StoreEntry store;
    store.init = [](AppContext &c) -> QCoro::Task<void> { co_await c.mediaCipher().init(); };
    store.operations = {
        {QStringLiteral("encrypt"), [bytesOf, keyOf](AppContext &c, Json args) -> QCoro::Task<Json> {
             const QByteArray envelope = c.mediaCipher().encrypt(bytesOf(args, "plaintextB64"), keyOf(args));
             // The envelope is encryption output and goes through toBase64NonSecret, while decrypt
             // below encodes its plaintext with the ordinary toBase64. Keep the two apart when
             // adding an operation.
             co_return Json{{"envelopeB64", JsonCodec::str(Bytes::toBase64NonSecret(envelope))}};
         }},
        {QStringLiteral("decrypt"), [bytesOf, keyOf](AppContext &c, Json args) -> QCoro::Task<Json> {
             const QByteArray plaintext = c.mediaCipher().decrypt(bytesOf(args, "envelopeB64"), keyOf(args));
             co_return Json{{"plaintextB64", JsonCodec::str(Bytes::toBase64(plaintext))}};
         }},
    };
    store.state = [](AppContext &c) -> QCoro::Task<Json> {
        // Reports the size of the key ring and whether a historical key exists, but no key
        // material.
        co_return Json{{"ringSize", c.mediaCipher().ringSize()}, {"historicalKey", c.mediaCipher().hasHistoricalKey()}};
    };
    return store;
}

// The notification tones: storePickedTone {"file": {"name", "path",
// "bytesB64" or null}, "slot"} -> {"path", "name"} or null; deleteOwnedTone
// {"slot", "reference" (may be null)}; appOwnedToneDirectory -> the
// directory. State: the names in the tone directory.
StoreEntry toneStorage()
{
    using namespace media_storage_args;
    StoreEntry store;
    store.init = [](AppContext &) -> QCoro::Task<void> { co_return; };
    store.operations = {
        {QStringLiteral("storePickedTone"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             const auto file = args.find("file");
             if (file == args.end() || !file->is_object())
                 throw ArgumentError(QStringLiteral("\"file\" must be an object."));
             // Missing or null "name" and "path" become empty texts, while missing "bytesB64"
             // stays none, so absent bytes remain distinct from zero bytes. For example {"name":
             // "a.wav"} gives the name "a.wav", an empty path and no bytes. Braced initialisers
             // are evaluated left to right, so with several bad fields the name is reported first.
             PickedFile picked{optionalTextArgument(*file, "name").value_or(QString()),
                               optionalTextArgument(*file, "path").value_or(QString()), optionalBytesArgument(*file, "bytesB64")};
             // The temporary ToneStorage lives until the end of the full expression, which
             // includes the co_await, so it outlasts the coroutine that runs on it. Storing the
             // task and awaiting it in a later statement would break that.
             const std::optional<StoredTone> stored =
                 co_await ToneStorage(c.platformStorage()).storePickedTone(std::move(picked), textArgument(args, "slot"));
             if (!stored)
                 co_return Json();
             co_return Json{{"path", JsonCodec::str(stored->path)}, {"name", JsonCodec::str(stored->name)}};
         }},
        {QStringLiteral("deleteOwnedTone"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             co_await ToneStorage(c.platformStorage()).deleteOwnedTone(textArgument(args, "slot"), optionalTextArgument(args, "reference"));
             co_return Json();
         }},
        {QStringLiteral("appOwnedToneDirectory"), [](AppContext &c, Json) -> QCoro::Task<Json> {
             co_return JsonCodec::str(co_await ToneStorage(c.platformStorage()).appOwnedToneDirectory());
         }},
    };
    store.state = [](AppContext &c) -> QCoro::Task<Json> {
        const QString directory = co_await ToneStorage(c.platformStorage()).appOwnedToneDirectory();
        // Anything other than a directory at this path, including nothing at all, gives an empty
        // list, so the state can be read before a first tone has been stored.
        if (FileSystem::entryTypeNoFollow(directory) != FileSystem::EntryType::Directory)
            co_return Json{{"files", Json::array()}};
        co_return Json{{"files", media_storage_args::directoryNames(directory)}};
    };
    return store;
}

// Voice notes (bytes as base64 under names ending "B64"):
// storeBytes {"bytesB64", "identifier", "mime"} -> the file or null;
// readBytes {"path", "identifier", "mime"} -> {"bytesB64"}; ingest {"mime",
// "base64", "envelopeId"} -> {"path", "mime"} or null; migrate {} runs both
// migrations over the stored messages.
StoreEntry voiceNotes()
{
    using namespace media_storage_args;
    StoreEntry store;
    store.init = [](AppContext &) -> QCoro::Task<void> { co_return; };
    store.operations = {
        {QStringLiteral("storeBytes"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             co_return optionalJson(co_await c.voiceNoteStorage().storeBytes(
                 bytesArgument(args, "bytesB64"), textArgument(args, "identifier"), optionalTextArgument(args, "mime")));
         }},
        {QStringLiteral("readBytes"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             QByteArray bytes = co_await c.voiceNoteStorage().readBytes(textArgument(args, "path"), textArgument(args, "identifier"),
                                                                        optionalTextArgument(args, "mime").value_or(QString()));
             // The encoding has to come before the wipe, which clears the decoded buffer; out
             // keeps its own base64 text. The variable is not const for the same reason.
             Json out{{"bytesB64", JsonCodec::str(Bytes::toBase64(bytes))}};
             Bytes::wipe(bytes);
             co_return out;
         }},
        {QStringLiteral("ingest"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             const std::optional<IncomingVoiceNote> note = co_await c.incomingVoiceNoteIngest().ingest(
                 optionalTextArgument(args, "mime").value_or(QString()), textArgument(args, "base64"), textArgument(args, "envelopeId"));
             if (!note)
                 co_return Json();
             co_return Json{{"path", JsonCodec::str(note->filePath)}, {"mime", JsonCodec::str(note->mimeType)}};
         }},
        {QStringLiteral("migrate"), [](AppContext &c, Json) -> QCoro::Task<Json> {
             // The load migrates the history of what it reads.
             co_await c.messageStore().init();
             // Works on the messages the init above has just loaded, so the two awaits can't
             // change places. The store's own init step loads no messages, which is why it happens
             // here.
             co_await c.voiceNoteStorage().migrateOrphanedVoiceFiles(c.messageStore().messages());
             co_return Json();
         }},
    };
    store.state = [](AppContext &c) -> QCoro::Task<Json> {
        co_return Json{{"deferredMigrations", c.voiceNoteStorage().deferredMigrations()}};
    };
    return store;
}

StoreEntry voiceNoteCache()
{
    StoreEntry store;
    store.init = [](AppContext &) -> QCoro::Task<void> { co_return; };
    store.operations = {
        {QStringLiteral("expireAbandonedFiles"), [](AppContext &c, Json) -> QCoro::Task<Json> {
             co_await c.voiceNoteCache().expireAbandonedFiles();
             co_return Json();
         }},
    };
    // There is nothing to report for this store: the state is an empty object, and the output
    // alone does not show which files an expiry removed.
    store.state = [](AppContext &) -> QCoro::Task<Json> { co_return Json::object(); };
    return store;
}

// Incoming attachments: {"chatId", "message": a relay payload map} ->
// {"status", "message": the chat message or null}; the state is the
// transfers in "partials". The message is saved before the result.
StoreEntry attachmentIngest()
{
    // Makes both ingest operations from one body; the flag picks the expected kind and the ingest
    // method. The coroutine reads manifest from the closure it was called on, not from a copy in
    // its frame, so that closure must outlive the run. The static table in stores() keeps it
    // alive.
    const auto run = [](bool manifest) {
        return [manifest](AppContext &c, Json args) -> QCoro::Task<Json> {
            const QString chatId = textArgument(args, "chatId");
            const auto payload = args.find("message");
            if (payload == args.end() || !payload->is_object())
                throw ArgumentError(QStringLiteral("\"message\" must be a relay payload map."));
            // The object is encoded back to text so that it passes through the relay client's own
            // payload decoder, with the current time passed along. What that decoder rejects never
            // reaches the ingest.
            const RelayDecodeResult decoded = RelayClient::decodeClearPayloadString(
                JsonCodec::encodeToString(*payload), Timestamp::nowUtc(), QString());
            if (!decoded.ok())
                throw ArgumentError(QStringLiteral("\"message\" is not a relay payload the mailbox takes."));
            const RelayKind kind = manifest ? RelayKind::AttachmentManifest : RelayKind::AttachmentChunk;
            // A valid payload of the wrong kind stops here: a chunk given to ingestManifest throws
            // with the chunk's own kind in the message. The ok() test above has to come first,
            // since message is dereferenced from here on.
            if (decoded.message->kind() != kind)
                throw ArgumentError(QStringLiteral("\"message\" is of kind \"%1\".").arg(decoded.message->kindText()));
            IncomingAttachmentIngest &ingest = c.incomingAttachmentIngest();
            const IncomingAttachmentIngestResult result = manifest ? co_await ingest.ingestManifest(*decoded.message, chatId)
                                                                   : co_await ingest.ingestChunk(*decoded.message, chatId);
            // Indexed by the number of the status, so the order must follow the enum: value 1
            // prints "completed". A status added to the enum needs its name at the same position,
            // or the lookup would read a wrong name or run past the array.
            static const char *const names[] = {"storedPartial", "completed", "retryableFailure", "invalidPermanent"};
            co_return Json{{"status", names[int(result.status)]},
                           {"message", result.message ? result.message->toJson() : Json()}};
        };
    };
    StoreEntry store;
    store.init = [](AppContext &c) -> QCoro::Task<void> {
        co_await c.mediaCipher().init();
        co_await c.messageStore().init();
    };
    store.operations = {
        {QStringLiteral("ingestManifest"), run(true)},
        {QStringLiteral("ingestChunk"), run(false)},
    };
    store.state = [](AppContext &c) -> QCoro::Task<Json> {
        Json names = Json::array();
        for (const QString &name : c.attachmentAssembler().partialDirectoryNames())
            names.push_back(JsonCodec::str(name));
        co_return names;
    };
    return store;
}

// The contact photos and the own photo's file.
Json contactPhotosJson(const ContactPhotoMap &photos)
{
    // Maps each contact id to its photo record. The two paths are written as null when unset, so
    // every entry has the same three keys, as in {"localPath": null, "sharedPath": null,
    // "revision": 3}.
    Json out = Json::object();
    for (const auto &[contactId, photo] : photos) {
        Json entry = Json::object();
        entry["localPath"] = photo.localPath ? JsonCodec::str(*photo.localPath) : Json(nullptr);
        entry["sharedPath"] = photo.sharedPath ? JsonCodec::str(*photo.sharedPath) : Json(nullptr);
        entry["revision"] = photo.revision;
        out[contactId.toStdString()] = std::move(entry);
    }
    return out;
}

// Has the same name and parameters as the helper in media_storage_args. A function below this
// point that adds a using-directive for that namespace would see both, and its calls would be
// ambiguous and fail to compile.
std::optional<QString> optionalTextArgument(const Json &args, const char *key)
{
    const auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return std::nullopt;
    return textArgument(args, key);
}

StoreEntry contactPhotos()
{
    StoreEntry store;
    store.init = [](AppContext &c) -> QCoro::Task<void> { co_await c.contactPhotoStore().init(); };
    // The revision must be a JSON integer. A real number or a text is refused instead of being
    // converted, and a missing one is an error, not 0.
    const auto revisionOf = [](const Json &args) {
        const auto it = args.find("revision");
        if (it == args.end() || !it->is_number_integer())
            throw ArgumentError(QStringLiteral("\"revision\" must be an integer."));
        return it->get<qint64>();
    };
    store.operations = {
        {QStringLiteral("init"), [](AppContext &, Json) -> QCoro::Task<Json> { co_return Json(); }},
        {QStringLiteral("setLocalPhoto"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             co_await c.contactPhotoStore().setLocalPhoto(textArgument(args, "contactId"), textArgument(args, "file"));
             co_return Json();
         }},
        {QStringLiteral("clearLocalPhoto"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             co_await c.contactPhotoStore().clearLocalPhoto(textArgument(args, "contactId"));
             co_return Json();
         }},
        {QStringLiteral("receiveSharedPhoto"), [revisionOf](AppContext &c, Json args) -> QCoro::Task<Json> {
             // "photoB64" is handed on as text without being decoded or checked here, and missing
             // or null is passed as none. The store's answer becomes the result as it is.
             co_return co_await c.contactPhotoStore().receiveSharedPhoto(textArgument(args, "contactId"), revisionOf(args),
                                                                         optionalTextArgument(args, "photoB64"));
         }},
        {QStringLiteral("forget"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             co_await c.contactPhotoStore().forget(textArgument(args, "contactId"));
             co_return Json();
         }},
        {QStringLiteral("markOwnPhotoChanged"), [](AppContext &c, Json) -> QCoro::Task<Json> {
             co_return co_await c.contactPhotoStore().markOwnPhotoChanged();
         }},
        {QStringLiteral("setSharingEnabled"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             const auto it = args.find("on");
             if (it == args.end() || !it->is_boolean())
                 throw ArgumentError(QStringLiteral("\"on\" must be true or false."));
             co_await c.contactPhotoStore().setSharingEnabled(it->get<bool>());
             co_return Json();
         }},
        {QStringLiteral("isCurrentShare"), [revisionOf](AppContext &c, Json args) -> QCoro::Task<Json> {
             co_return c.contactPhotoStore().isCurrentShare(optionalTextArgument(args, "photoB64"), revisionOf(args));
         }},
        {QStringLiteral("copyProfilePhotoToAppStorage"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             // Only makes the copy: the returned path is not set as a contact's photo here, so
             // that takes a separate setLocalPhoto. The result is null when no copy was stored.
             const std::optional<QString> stored =
                 co_await copyProfilePhotoToAppStorage(textArgument(args, "path"), c.contactPhotoStore().documentsDirectory());
             co_return stored ? JsonCodec::str(*stored) : Json(nullptr);
         }},
    };
    store.state = [](AppContext &c) -> QCoro::Task<Json> {
        ContactPhotoStore &photos = c.contactPhotoStore();
        co_return Json{{"photos", contactPhotosJson(photos.photos().value())},
                       {"ownRevision", photos.ownRevision().value()},
                       {"sharingEnabled", photos.sharingEnabled().value()}};
    };
    return store;
}

// The local identity's own photo.
StoreEntry identity()
{
    StoreEntry store;
    store.init = [](AppContext &c) -> QCoro::Task<void> {
        // The contact photo store is initialised as well because the state below reads the own
        // photo's revision from it.
        co_await c.identityStore().init();
        co_await c.contactPhotoStore().init();
    };
    store.operations = {
        {QStringLiteral("setAvatarPath"), [](AppContext &c, Json args) -> QCoro::Task<Json> {
             // A missing or null "path" is passed on as no path and is not an error, so a misspelt
             // key has the same effect as an explicit null.
             co_await c.identityStore().setAvatarPath(optionalTextArgument(args, "path"));
             co_return Json();
         }},
    };
    store.state = [](AppContext &c) -> QCoro::Task<Json> {
        const std::optional<QString> avatar = c.identityStore().avatarPath();
        co_return Json{{"userId", JsonCodec::str(c.identityStore().publicId())},
                       {"avatarPath", avatar ? JsonCodec::str(*avatar) : Json(nullptr)},
                       {"ownRevision", c.contactPhotoStore().ownRevision().value()}};
    };
    return store;
}

// The stores by name; a later store is one more row.
const std::map<QString, StoreEntry> &stores()
{
    // Built once, on the first call, by running the factories; none of them needs an AppContext,
    // so this may happen before storage is open. The table is never changed afterwards, which
    // keeps iterators into it and the lambda closures valid while their coroutines are suspended.
    // Names match exactly, including case: "outboxqueue" is not found.
    static const std::map<QString, StoreEntry> table = {
        {QStringLiteral("attachmentIngest"), attachmentIngest()},
        {QStringLiteral("contactPhotos"), contactPhotos()},
        {QStringLiteral("identity"), identity()},
        {QStringLiteral("mediaCipher"), mediaCipher()},
        {QStringLiteral("mediaStorage"), mediaStorage()},
        {QStringLiteral("outboxQueue"), outboxQueue()},
        {QStringLiteral("storageManager"), DevtoolStoreOps::storageManager()},
        {QStringLiteral("toneStorage"), toneStorage()},
        {QStringLiteral("typingIndicators"), typingIndicators()},
        {QStringLiteral("voiceNoteCache"), voiceNoteCache()},
        {QStringLiteral("voiceNotes"), voiceNotes()},
    };
    return table;
}

// store-op STORE OP (stdin: the arguments object, may be empty): loads the
// store from the storage root, runs the operation and prints {"result",
// "state"}.
const Devtool::Registration storeOp("store-op", "store-op STORE OP  (stdin: JSON object)", [](QStringList args) -> QCoro::Task<Json> {
    if (args.size() != 2)
        Devtool::throwUsage(kUsage);
    const auto store = stores().find(args.at(0));
    if (store == stores().end())
        throw ArgumentError(QStringLiteral("Unknown store \"%1\".").arg(args.at(0)));
    const auto operation = store->second.operations.find(args.at(1));
    if (operation == store->second.operations.end())
        throw ArgumentError(QStringLiteral("Unknown operation \"%1\" of %2.").arg(args.at(1), args.at(0)));
    // Read only after both names have been found, so a mistyped store or operation fails at once
    // without waiting for input.
    const QByteArray input = Devtool::readStdin().trimmed();
    // Input of nothing but white space is trimmed to empty and counts as {}. Other input must
    // decode to an object: [] is valid JSON but is refused below, because the operations look
    // their arguments up by key.
    const Json arguments = input.isEmpty() ? Json::object() : JsonCodec::decode(input);
    if (!arguments.is_object())
        throw FormatError(QStringLiteral("Expected one JSON object"));
    // Usage, names and the form of the input have been checked by now, so those mistakes end the
    // command before storage is opened.
    co_await Devtool::openStorage();
    AppContext &context = Devtool::context();
    co_await store->second.init(context);
    Json out = Json::object();
    // The operation must finish before the state is read, or the output would show the store as it
    // was before the change. If it throws, no output object is returned and the state is not read.
    out["result"] = co_await operation->second(context, arguments);
    out["state"] = co_await store->second.state(context);
    co_return out;
});

} // namespace
