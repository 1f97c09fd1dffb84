// The migrations of VoiceNoteStorage: every copy of a note is decoded and
// checked first, all copies of one note must agree, and a copy is replaced
// only through a verified write and only while it is unchanged. Nothing is
// ever deleted or moved; what cannot be brought over is counted.

#include "core/attachments/attachment_storage_policy.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/security/local_data_protection.h"
#include "state/voice_note_storage_internal.h"

#include <QDir>
#include <QHash>
#include <QRegularExpression>

using FileSystem::EntryType;
using namespace VoiceNoteStorageInternal;

namespace {

// One note's files, each with the MIME type its copy is checked with, in the
// order found.
struct CopySet
{
    // paths and mimes run in parallel: index i in both describes the same copy, so they may only
    // grow together.
    QStringList paths;
    QStringList mimes;

    void add(const QString &path, const QString &mime)
    {
        // A repeated path keeps its first MIME type. Listed twice, a plain copy would be replaced
        // on its first turn and then fail the unchanged check on its second. Paths are compared as
        // text, so two spellings of one file count as two copies.
        if (paths.contains(path))
            return;
        paths.append(path);
        mimes.append(mime);
    }
};

QString join(const QString &directory, const QString &name)
{
    return QDir(directory).filePath(name);
}

const QRegularExpression &canonicalKey()
{
    // Uppercase hex does not match. The pattern is static, so it is compiled once.
    static const QRegularExpression pattern(QStringLiteral("^[a-f0-9]{64}$"));
    return pattern;
}

const QRegularExpression &legacyId()
{
    // An id that goes into a file name may hold no dot or slash, so it can neither leave its
    // directory nor add a second extension.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]+$"));
    return pattern;
}

// The MIME type a scanned file's extension stands for; `bin` takes the one
// recorded for the note; none for anything else.
std::optional<QString> mimeForExtension(const QString &extension, const QString &recorded)
{
    static const QHash<QString, QString> table{
        {QStringLiteral("ogg"), QStringLiteral("audio/ogg")},  {QStringLiteral("opus"), QStringLiteral("audio/opus")},
        {QStringLiteral("3gp"), QStringLiteral("audio/3gpp")}, {QStringLiteral("amr"), QStringLiteral("audio/amr")},
        {QStringLiteral("m4a"), QStringLiteral("audio/mp4")},  {QStringLiteral("wav"), QStringLiteral("audio/wav")},
    };
    // The recorded type can be an empty string when the note has none; that still counts as a type
    // here, unlike an unknown extension. The comparison is case-sensitive, so `OGG` finds nothing.
    if (extension == QLatin1String("bin"))
        return recorded;
    const auto it = table.constFind(extension);
    if (it == table.constEnd())
        return std::nullopt;
    return *it;
}

bool isVoiceMessage(const ChatMessage &message)
{
    // Both the type text and the voice flag must hold; the orphan pass below asks for the flag
    // alone.
    return message.type() == QLatin1String("voice") && message.isVoiceNote();
}

void reportDeferred(int count)
{
    // The log line carries a count and no path, and a count of 0 logs nothing.
    if (count > 0)
        OskelLog::debugLine(OskelLog::Area::Storage,
                            QStringLiteral("[Oskel] Voice files awaiting verified migration: %1.").arg(count));
}

// Brings every copy into one envelope in the current context, or changes
// nothing it has not verified. Runs under the note's lock.
QCoro::Task<void> migrateCopies(std::shared_ptr<VoiceNoteStorage::State> state, QString storageKey,
                                std::optional<QString> identifier, CopySet copies)
{
    // These buffers live outside the try block so that they can be wiped after success and failure
    // alike.
    QByteArray reference;
    std::optional<QByteArray> reusable;
    QByteArray envelope;
    std::exception_ptr failure;
    try {
        // Set by an envelope of any context, current or older; it decides below whether plain
        // copies may be sealed.
        bool anySealed = false;
        // Each copy's SHA-256, except the copy the reusable envelope was
        // taken from: that one already holds the envelope.
        QStringList hashes;
        // Index of the copy that supplied the reusable envelope; -1 matches no index, so then
        // every copy goes through the second loop.
        qsizetype source = -1;
        // First pass: read, decode and compare. No copy is replaced until this loop has got
        // through the whole set, so one bad copy stops the note before the first replacement.
        for (qsizetype i = 0; i < copies.paths.size(); ++i) {
            QByteArray bytes = co_await readFile(copies.paths.at(i));
            Decoded decoded;
            std::exception_ptr decodeFailure;
            try {
                decoded = co_await decodeVoice(state, bytes, storageKey, identifier, copies.mimes.at(i));
            } catch (...) {
                // Held rather than passed straight on, so that the raw bytes are wiped before the
                // error leaves.
                decodeFailure = std::current_exception();
            }
            if (decodeFailure) {
                wipe(bytes);
                std::rethrow_exception(decodeFailure);
            }
            bool agrees = true;
            if (i == 0) {
                reference = decoded.clear;
                // QByteArray copies share their data. Detaching gives the reference its own
                // buffer, which must outlast the wiping of decoded.clear below.
                reference.detach();
            } else {
                agrees = equalBytes(reference, decoded.clear);
            }
            if (decoded.envelope) {
                anySealed = true;
                // The first current envelope wins. A later copy with a different current envelope
                // is rewritten to match it, even though its audio already agrees.
                if (decoded.current && !reusable) {
                    reusable = bytes;
                    reusable->detach();
                    source = i;
                }
            }
            // The empty entry keeps the hashes aligned with the paths; the second loop skips that
            // index before looking at it.
            hashes.append(source == i ? QString() : Bytes::sha256Hex(bytes));
            wipe(decoded.clear);
            wipe(bytes);
            // Thrown only after this round's buffers are wiped.
            if (!agrees)
                throw StateError(QStringLiteral("Conflicting voice copies retained."));
        }
        // A note already marked as sealed must still have an envelope among its copies. If all of
        // them are plain, sealing them would accept replaced audio as genuine, so the note is
        // refused. An envelope in the set makes the marker lookup unnecessary.
        if (!anySealed && co_await hasSealedMarker(state, storageKey))
            throw StateError(QStringLiteral("Protected voice note was replaced with plaintext."));
        // Sealing anew is needed only when no copy holds a current envelope; otherwise the source
        // file stays as it is.
        envelope = reusable ? *reusable : co_await state->protection.seal(kPurpose, currentContext(storageKey), reference);
        std::optional<QString> envelopeHash;
        for (qsizetype i = 0; i < copies.paths.size(); ++i) {
            if (i == source)
                continue;
            // Worked out on first need. A single copy that is already current is skipped as the
            // source, so nothing is hashed for it here.
            if (!envelopeHash)
                envelopeHash = Bytes::sha256Hex(envelope);
            // This copy already holds the very same envelope, so it needs no write.
            if (hashes.at(i) == *envelopeHash)
                continue;
            // Time has passed since the first pass, so the file is read again and its hash
            // compared. Without this, a change made in between would be overwritten.
            QByteArray again = co_await readFile(copies.paths.at(i));
            const bool unchanged = Bytes::sha256Hex(again) == hashes.at(i);
            std::exception_ptr replaceFailure;
            if (unchanged) {
                try {
                    co_await replaceVerified(state, copies.paths.at(i), storageKey, again, reference, envelope);
                } catch (...) {
                    replaceFailure = std::current_exception();
                }
            }
            // Wiped before either throw below can leave the loop.
            wipe(again);
            // Copies replaced earlier in this loop stay replaced. A mixed set is fine for a later
            // run, since copies are compared by their decoded audio.
            if (!unchanged)
                throw StateError(QStringLiteral("Voice note changed during migration."));
            if (replaceFailure)
                std::rethrow_exception(replaceFailure);
        }
        // Marked last, once the copies share the envelope. Marked sooner, a run that failed before
        // its first replacement would leave plain copies with a marker, and the check above would
        // refuse them from then on.
        co_await markSealed(state, storageKey);
    } catch (...) {
        failure = std::current_exception();
    }
    wipe(reference);
    wipe(envelope);
    if (reusable)
        wipe(*reusable);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> migrateLocked(std::shared_ptr<VoiceNoteStorage::State> state, QString storageKey,
                                std::optional<QString> identifier, CopySet copies)
{
    // The lock is taken per storage key, and the reading, comparing and replacing all happen
    // inside it.
    co_await state->withWriteLock<void>(storageKey, [state, storageKey, identifier, copies]() {
        return migrateCopies(state, storageKey, identifier, copies);
    });
}

} // namespace

QCoro::Task<void> VoiceNoteStorage::migrateHistory(QList<ChatMessagePtr> messages)
{
    // A copy of the shared pointer keeps the state alive across the suspensions below.
    const std::shared_ptr<State> state = d;
    state->historyDeferred.clear();
    // Opened once for the pass: each opening checks the whole tree again.
    std::optional<AttachmentStorageLayout> layout;
    for (const ChatMessagePtr &message : messages) {
        if (!message || !isVoiceMessage(*message))
            continue;
        const QString voicePath = message->voicePath().value_or(QString());
        if (voicePath.isEmpty())
            continue;
        bool deferred = false;
        try {
            // A path that holds no ordinary file, or nothing at all, is passed over without being
            // counted as deferred.
            if (FileSystem::entryTypeNoFollow(voicePath) != EntryType::File)
                continue;
            requireOrdinary(voicePath, EntryType::File);
            const QString id = message->id();
            const QString mime = message->voiceMime().value_or(QString());
            // Opened inside the try block: if it fails, this note is deferred and the next one
            // tries again.
            if (!layout)
                layout = state->layout();
            const std::optional<QString> resolved =
                resolveReadable(*state, id, message->voiceMime(), voicePath, std::nullopt, std::nullopt, layout);
            if (!resolved)
                continue;
            CopySet copies;
            copies.add(*resolved, mime);
            const std::optional<QString> roaming = state->legacyRoamingRoot();
            // Older files are named after the id itself, so the id must fit the strict pattern
            // before it becomes part of a path.
            if (roaming && legacyId().match(id).hasMatch()) {
                const QString name = id + QLatin1Char('.') + AttachmentStoragePolicy::trustedExtensionForMime(message->voiceMime());
                for (const QString &root : {*roaming, state->supportRoot()}) {
                    // Normalised because add() recognises a repeated path by its text.
                    const QString candidate = FileSystem::absoluteNormalised(join(join(root, QStringLiteral("voice_notes")), name));
                    // Whatever exists under the name joins the set, so it has to decode and agree
                    // too; if it cannot, the note is deferred.
                    if (FileSystem::entryTypeNoFollow(candidate) != EntryType::NotFound)
                        copies.add(candidate, mime);
                }
            }
            co_await migrateLocked(state, AttachmentStoragePolicy::storageKeyForProtocolIdentifier(id), id, copies);
        } catch (...) {
            // A failure costs this note alone; the loop goes on with the next.
            deferred = true;
        }
        if (deferred)
            state->historyDeferred.insert(voicePath);
    }
    if (!state->historyDeferred.isEmpty())
        reportDeferred(deferredCount(*state));
}

QCoro::Task<void> VoiceNoteStorage::migrateOrphanedVoiceFiles(QList<ChatMessagePtr> messages)
{
    const std::shared_ptr<State> state = d;
    state->orphanDeferred.clear();
    // Both maps are keyed by storage key and give files found on disk their id and recorded type
    // back.
    QHash<QString, QString> ids;
    QHash<QString, QString> mimes;
    for (const ChatMessagePtr &message : messages) {
        if (!message || !message->isVoiceNote() || !AttachmentStoragePolicy::isValidProtocolIdentifier(message->id()))
            continue;
        const QString key = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(message->id());
        ids.insert(key, message->id());
        if (const std::optional<QString> mime = message->voiceMime())
            mimes.insert(key, *mime);
    }

    // QHash has no fixed order, so the keys are kept in the order their first file was found.
    QStringList order;
    QHash<QString, CopySet> sets;
    const auto scan = [&](const QString &directory, bool canonical) {
        if (FileSystem::entryTypeNoFollow(directory) == EntryType::NotFound)
            return;
        try {
            requireOrdinary(directory, EntryType::Directory);
            for (const QString &name : FileSystem::listNames(directory)) {
                const QStringList parts = name.split(QLatin1Char('.'));
                // Exactly one dot is accepted: `a.ogg` gives two parts, while `a.tmp.ogg` gives
                // three and is left alone.
                if (parts.size() != 2)
                    continue;
                QString key;
                if (canonical) {
                    if (!canonicalKey().match(parts.at(0)).hasMatch())
                        continue;
                    key = parts.at(0);
                } else {
                    if (!legacyId().match(parts.at(0)).hasMatch()
                        || !AttachmentStoragePolicy::isValidProtocolIdentifier(parts.at(0))) {
                        continue;
                    }
                    key = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(parts.at(0));
                    // An older file name reveals its id even when no message refers to it. A name
                    // in the voice directory gives only the key, so such a note may have no id.
                    ids.insert(key, parts.at(0));
                }
                const std::optional<QString> mime = mimeForExtension(parts.at(1), mimes.value(key));
                if (!mime)
                    continue;
                if (!sets.contains(key))
                    order.append(key);
                // Files from different directories meet under one key here, so they are checked
                // against each other as copies of one note.
                sets[key].add(join(directory, name), *mime);
            }
        } catch (...) {
            // Files listed before the failure stay in their sets and are still migrated.
            state->orphanDeferred.insert(directory);
        }
    };

    try {
        scan(state->layout().voiceDirectory(), true);
    } catch (...) {
        state->orphanDeferred.insert(QStringLiteral("attachments/voice"));
    }
    try {
        QStringList roots{FileSystem::absoluteNormalised(state->supportRoot())};
        if (const std::optional<QString> roaming = state->legacyRoamingRoot()) {
            const QString root = FileSystem::absoluteNormalised(*roaming);
            // When both roots are the same place, a second scan would add the same files again.
            if (!FileSystem::sameEntryPath(root, roots.first()))
                roots.append(root);
        }
        for (const QString &root : roots)
            scan(join(root, QStringLiteral("voice_notes")), false);
    } catch (...) {
        state->orphanDeferred.insert(QStringLiteral("voice_notes"));
    }

    for (const QString &key : order) {
        const CopySet copies = sets.value(key);
        // With no known id, the copies are decoded with the storage key alone.
        const std::optional<QString> id = ids.contains(key) ? std::optional<QString>(ids.value(key)) : std::nullopt;
        bool migrated = false;
        try {
            co_await migrateLocked(state, key, id, copies);
            migrated = true;
        } catch (...) {
        }
        // The outcome covers the whole set. After success, a path that the history pass had
        // deferred no longer waits; after failure, even copies already replaced are counted.
        for (const QString &path : copies.paths) {
            if (migrated)
                state->historyDeferred.remove(path);
            else
                state->orphanDeferred.insert(path);
        }
    }
    reportDeferred(deferredCount(*state));
}
