/*
 * Builds the paths of a directory tree for attachments under one application root, and finds and
 * deletes the files in it. forApplicationRoot creates and checks the directories before it hands
 * out a layout, which the path builders rely on. Names are made from a storage key or a checked
 * application key and pass through safeNewFile, while single files to be read or deleted pass
 * through validatedExistingFile. The layout holds just the root path, so each call looks at the
 * disk afresh. Refusals throw AttachmentStorageException, whereas several lookups return none for
 * a recorded path that does not belong here.
 */
#include "core/attachments/attachment_storage_layout.h"

#include "core/attachments/attachment_storage_policy.h"
#include "core/errors.h"
#include "core/recovery/oskel_platform_storage.h"
#include "platform/file_system.h"
#include "platform/standard_directories.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

using FileSystem::EntryType;

namespace {

[[noreturn]] void reject(const char *code)
{
    throw AttachmentStorageException(QString::fromLatin1(code));
}

QString join(const QString &directory, const QString &name)
{
    // QDir::filePath returns an absolute name unchanged and drops the directory, so the name must
    // be relative. safeNewFile checks outside names before it joins them.
    return QDir(directory).filePath(name);
}

QString baseName(const QString &path)
{
    // A path that ends in a slash has an empty file name: "a/b/" gives "", while "a/b" gives "b".
    return QFileInfo(path).fileName();
}

QString parentOf(const QString &path)
{
    // Works on the text of the path and follows no links. Callers therefore pass a resolved path
    // or resolve the result before comparing it.
    return QFileInfo(path).absolutePath();
}

// Sameness and insideness as this file system compares names.
bool same(const QString &a, const QString &b)
{
    // Empty stands for a path that could not be resolved. It equals nothing, not even another
    // empty path, so two failed lookups never count as the same place.
    return !a.isEmpty() && !b.isEmpty() && FileSystem::sameEntryPath(a, b);
}

bool inside(const QString &path, const QString &directory)
{
#ifdef Q_OS_WIN
    // Windows treats names that differ only in case as one entry, so the comparison has to do the
    // same there.
    constexpr bool caseInsensitive = true;
#else
    constexpr bool caseInsensitive = false;
#endif
    return !path.isEmpty() && !directory.isEmpty() && FileSystem::isStrictlyInside(path, directory, caseInsensitive);
}

bool exists(const QString &path)
{
    // Follows links, so a link whose target is gone counts as missing. Whether the entry itself is
    // a link is settled by validatedExistingFile.
    return QFileInfo::exists(path);
}

void requireNonce(const QString &nonce)
{
    // Hex digits contain neither a dot nor a separator, so the nonce stays one part of a dotted
    // temporary name.
    static const QRegularExpression pattern(QStringLiteral("^[a-f0-9]{16,64}$"));
    if (!pattern.match(nonce).hasMatch())
        reject("invalid_temporary_name");
}

void requireApplicationKey(const QString &key)
{
    // The same 64 digits that deleteOwnedStagingFile expects in front of the extension; a change
    // here has to be made there too.
    static const QRegularExpression pattern(QStringLiteral("^[a-f0-9]{64}$"));
    if (!pattern.match(key).hasMatch())
        reject("invalid_application_key");
}

QString trimmedPath(const std::optional<QString> &path)
{
    // An absent path and a blank one both become empty, which the callers take to mean that no
    // path was recorded.
    return path.value_or(QString()).trimmed();
}

const QStringList &storeDirectoryNames()
{
    // These names are spelled again in the directory accessors below. A name changed in one place
    // only would leave an accessor pointing at a directory that ensureReady does not create.
    static const QStringList names{QStringLiteral("objects"), QStringLiteral("partials"), QStringLiteral("previews"),
                                   QStringLiteral("voice"), QStringLiteral("staging")};
    return names;
}

// Creates `directory` when nothing is there and checks that it is a real
// directory resolving inside `parent`.
void ensureOwnedDirectory(const QString &directory, const QString &parent)
{
    EntryType type = FileSystem::entryTypeNoFollow(directory);
    // When two writers start together, the one whose creation fails finds the other's directory on
    // the second look and carries on. Only if there is still nothing does this become an error.
    if (type == EntryType::NotFound) {
        // Another writer may make it at the same moment: look again.
        if (!FileSystem::createDirectory(directory))
            type = FileSystem::entryTypeNoFollow(directory);
        else
            type = EntryType::Directory;
        if (type == EntryType::NotFound)
            throw StateError(QStringLiteral("Cannot create directory."));
    }
    // The type was read without following links, so a link is refused even when it leads to a
    // directory.
    if (type != EntryType::Directory)
        reject("unsafe_storage_directory");
    // The parent must already be resolved. Against an unresolved one, a real directory below a
    // linked parent would seem to lie elsewhere and be refused.
    if (!inside(FileSystem::resolveLinks(directory), parent))
        reject("path_escape");
}

// The directory at `path` itself (not a link) resolving inside `parent`.
void assertExistingDirectory(const QString &path, const QString &parent)
{
    // Unlike ensureOwnedDirectory this creates nothing, so a missing directory is refused like any
    // other wrong type.
    if (FileSystem::entryTypeNoFollow(path) != EntryType::Directory)
        reject("unsafe_storage_directory");
    if (!inside(FileSystem::resolveLinks(path), parent))
        reject("path_escape");
}

} // namespace

// Only stores the path. A layout made this way still needs ensureReady, since safeNewFile refuses
// to work when the attachment root does not resolve.
AttachmentStorageLayout::AttachmentStorageLayout(const QString &applicationRoot)
    : m_applicationRoot(FileSystem::absoluteNormalised(applicationRoot))
{
}

AttachmentStorageLayout AttachmentStorageLayout::openProduction(const OskelPlatformStorage &storage)
{
    const std::optional<QString> documents = StandardDirectories::applicationDocuments(storage.rootDirectory());
    // A blank path is treated like a missing one, so that the tree is not created relative to some
    // arbitrary directory.
    if (!documents || documents->trimmed().isEmpty())
        throw StateError(QStringLiteral("The application documents directory is unavailable."));
    return forApplicationRoot(*documents);
}

AttachmentStorageLayout AttachmentStorageLayout::forApplicationRoot(const QString &applicationRoot)
{
    AttachmentStorageLayout layout(applicationRoot);
    layout.ensureReady();
    return layout;
}

// Works from the top down, because each directory is checked against its resolved parent, which
// must exist by then. Running it again on a finished tree creates nothing and repeats the checks.
void AttachmentStorageLayout::ensureReady() const
{
    FileSystem::createDirectories(m_applicationRoot);
    // The application root itself may be reached through links, since it is resolved before
    // anything is compared with it. The directories below it may not be links.
    const QString resolvedApplicationRoot = FileSystem::resolveLinks(m_applicationRoot);
    if (resolvedApplicationRoot.isEmpty())
        throw StateError(QStringLiteral("Cannot create directory."));
    ensureOwnedDirectory(root(), resolvedApplicationRoot);
    const QString resolvedRoot = FileSystem::resolveLinks(root());
    for (const QString &name : storeDirectoryNames())
        ensureOwnedDirectory(join(root(), name), resolvedRoot);
}

QString AttachmentStorageLayout::root() const
{
    return join(m_applicationRoot, QStringLiteral("attachments"));
}

QString AttachmentStorageLayout::objectsDirectory() const
{
    return join(root(), QStringLiteral("objects"));
}

QString AttachmentStorageLayout::partialsDirectory() const
{
    return join(root(), QStringLiteral("partials"));
}

QString AttachmentStorageLayout::previewsDirectory() const
{
    return join(root(), QStringLiteral("previews"));
}

QString AttachmentStorageLayout::voiceDirectory() const
{
    return join(root(), QStringLiteral("voice"));
}

QString AttachmentStorageLayout::stagingDirectory() const
{
    return join(root(), QStringLiteral("staging"));
}

// Despite the name, a plain file that already exists is accepted too, so the result may be a file
// about to be replaced or read. The path returned is built on the resolved directory, not on the
// one passed in.
QString AttachmentStorageLayout::safeNewFile(const QString &directory, const QString &name) const
{
    // "." and ".." need their own tests because they equal their own base name. The backslash is
    // tested separately because outside Windows it is an ordinary character to QFileInfo.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || baseName(name) != name
        || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))) {
        reject("invalid_local_name");
    }
    const QString resolvedDirectory = FileSystem::resolveLinks(directory);
    const QString resolvedRoot = FileSystem::resolveLinks(root());
    // The directory may be the attachment root itself or lie anywhere below it; an unresolved root
    // or directory fails.
    if (resolvedRoot.isEmpty() || !(same(resolvedDirectory, resolvedRoot) || inside(resolvedDirectory, resolvedRoot)))
        reject("path_escape");
    const QString candidate = join(resolvedDirectory, name);
    if (!inside(candidate, resolvedRoot))
        reject("path_escape");
    // Read without following links, so a link planted under the wanted name is seen as a link and
    // not as the file it leads to.
    switch (FileSystem::entryTypeNoFollow(candidate)) {
    case EntryType::NotFound:
    case EntryType::File:
        return candidate;
    case EntryType::Directory:
    case EntryType::Link:
    case EntryType::Other:
        break;
    }
    reject("unsafe_existing_target");
}

QString AttachmentStorageLayout::validatedExistingFile(const QString &file, const QString &directory,
                                                       bool requireAttachmentRoot) const
{
    // Comes before resolving, because the resolved path would no longer show that the entry was a
    // link.
    if (FileSystem::entryTypeNoFollow(file) != EntryType::File)
        reject("unsafe_existing_target");
    const QString resolvedFile = FileSystem::resolveLinks(file);
    const QString resolvedDirectory = FileSystem::resolveLinks(directory);
    const QString resolvedRoot = FileSystem::resolveLinks(root());
    // The file must sit directly in the directory: with "voice" as the directory, "voice/a.ogg"
    // passes and "voice/sub/a.ogg" is refused.
    if (resolvedFile.isEmpty() || !same(parentOf(resolvedFile), resolvedDirectory))
        reject("path_escape");
    // resolveReadableVoiceFile turns this off for the "voice_notes" directory, which need not lie
    // under the attachment root.
    if (requireAttachmentRoot && !inside(resolvedFile, resolvedRoot))
        reject("path_escape");
    return resolvedFile;
}

QString AttachmentStorageLayout::extensionFor(const std::optional<QString> &mime) const
{
    // The extensions returned here have to agree with the pattern in deleteOwnedStagingFile, and
    // for voice with the list in existingVoiceFiles; a file with an extension missing there is
    // refused or not found.
    return AttachmentStoragePolicy::trustedExtensionForMime(mime);
}

QString AttachmentStorageLayout::encryptedObjectFile(const QString &identifier) const
{
    const QString key = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
    return safeNewFile(objectsDirectory(), key + QStringLiteral(".bin"));
}

QString AttachmentStorageLayout::encryptedObjectTemporaryFile(const QString &identifier, const QString &nonce) const
{
    const QString key = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
    requireNonce(nonce);
    // The temporary file lies in the same directory as the final object, so a rename from one to
    // the other stays within that directory.
    return safeNewFile(objectsDirectory(), key + QLatin1Char('.') + nonce + QStringLiteral(".writing"));
}

QString AttachmentStorageLayout::assemblyDirectory(const QString &identifier, bool create) const
{
    const QString key = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
    const QString resolvedPartials = FileSystem::resolveLinks(partialsDirectory());
    const QString directory = join(partialsDirectory(), key);
    const EntryType type = FileSystem::entryTypeNoFollow(directory);
    if (type == EntryType::NotFound) {
        // The path is returned without any check here, so the caller cannot take it as proof that
        // the directory exists.
        if (!create)
            return directory;
        // The result is not needed: whether this call or another writer made the directory, the
        // check below decides if it is usable.
        FileSystem::createDirectory(directory);
    }
    assertExistingDirectory(directory, resolvedPartials);
    return directory;
}

QString AttachmentStorageLayout::assemblyStateFile(const QString &identifier) const
{
    // The names inside an assembly directory are fixed, because the directory is already chosen by
    // the identifier's key.
    return safeNewFile(assemblyDirectory(identifier), QStringLiteral("state.json"));
}

QString AttachmentStorageLayout::assemblyManifestFile(const QString &identifier) const
{
    return safeNewFile(assemblyDirectory(identifier), QStringLiteral("manifest.json"));
}

QString AttachmentStorageLayout::assemblyOutputFile(const QString &identifier) const
{
    return safeNewFile(assemblyDirectory(identifier), QStringLiteral("assembled.part"));
}

QString AttachmentStorageLayout::assemblyChunkFile(const QString &identifier, qint64 index) const
{
    // Both ends are allowed, 0 and 1,000,000. Index 7 gives "chunk-7.part"; the number is not
    // padded, so sorting by name puts chunk 10 before chunk 2.
    if (index < 0 || index > 1000000)
        reject("invalid_chunk_index");
    return safeNewFile(assemblyDirectory(identifier), QStringLiteral("chunk-%1.part").arg(index));
}

QString AttachmentStorageLayout::assemblyTemporaryFile(const QString &nonce, const QString &identifier,
                                                       const QString &name) const
{
    // The name comes without its extension: "chunk-7" becomes "chunk-7.", the nonce and
    // ".writing". The fixed choices keep separators out of the file name.
    static const QRegularExpression names(QStringLiteral("^(state|manifest|chunk-[0-9]+|assembled)$"));
    if (!names.match(name).hasMatch())
        reject("invalid_temporary_name");
    requireNonce(nonce);
    return safeNewFile(assemblyDirectory(identifier), name + QLatin1Char('.') + nonce + QStringLiteral(".writing"));
}

QString AttachmentStorageLayout::keyedFile(const QString &directory, const std::optional<QString> &mime,
                                           const QString &identifier) const
{
    const QString key = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
    // The extension follows from the type, so the same identifier with another type gives another
    // path. Lookups that must survive a changed type cannot rely on this name alone.
    return safeNewFile(directory, key + QLatin1Char('.') + extensionFor(mime));
}

QString AttachmentStorageLayout::keyedTemporaryFile(const QString &directory, const std::optional<QString> &mime,
                                                    const QString &nonce, const QString &identifier) const
{
    const QString key = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
    const QString extension = extensionFor(mime);
    requireNonce(nonce);
    // The name starts with the key and a dot, just like the finished file. A search by that prefix
    // therefore finds temporary files too and has to exclude them by ".writing" if they are
    // unwanted.
    return safeNewFile(directory, key + QLatin1Char('.') + extension + QLatin1Char('.') + nonce + QStringLiteral(".writing"));
}

QString AttachmentStorageLayout::voiceFile(const std::optional<QString> &mime, const QString &identifier) const
{
    return keyedFile(voiceDirectory(), mime, identifier);
}

QString AttachmentStorageLayout::voiceTemporaryFile(const std::optional<QString> &mime, const QString &nonce,
                                                    const QString &identifier) const
{
    return keyedTemporaryFile(voiceDirectory(), mime, nonce, identifier);
}

QStringList AttachmentStorageLayout::existingVoiceFiles(const QString &identifier) const
{
    const QString key = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
    QStringList found;
    // The type is not known here, so each voice extension is tried and several files may be found
    // for one identifier. Because safeNewFile checks each name, a link or directory under one of
    // them makes the whole call throw.
    for (const char *extension : {"opus", "ogg", "3gp", "amr", "m4a", "wav", "bin"}) {
        const QString file = safeNewFile(voiceDirectory(), key + QLatin1Char('.') + QLatin1String(extension));
        if (exists(file))
            found.append(validatedExistingFile(file, voiceDirectory()));
    }
    return found;
}

QString AttachmentStorageLayout::previewFile(const std::optional<QString> &mime, const QString &identifier) const
{
    return keyedFile(previewsDirectory(), mime, identifier);
}

QString AttachmentStorageLayout::previewTemporaryFile(const std::optional<QString> &mime, const QString &nonce,
                                                      const QString &identifier) const
{
    return keyedTemporaryFile(previewsDirectory(), mime, nonce, identifier);
}

QString AttachmentStorageLayout::stagingFile(const QString &applicationKey, const std::optional<QString> &mime) const
{
    // Staged files are named by the application key as given, not by a key derived from an
    // identifier, so its form has to be checked here.
    requireApplicationKey(applicationKey);
    return safeNewFile(stagingDirectory(), applicationKey + QLatin1Char('.') + extensionFor(mime));
}

QString AttachmentStorageLayout::stagingTemporaryFile(const QString &applicationKey, const std::optional<QString> &mime,
                                                      const QString &nonce) const
{
    requireApplicationKey(applicationKey);
    requireNonce(nonce);
    return safeNewFile(stagingDirectory(), applicationKey + QLatin1Char('.') + extensionFor(mime) + QLatin1Char('.') + nonce
                                               + QStringLiteral(".writing"));
}

std::optional<QString> AttachmentStorageLayout::resolveReadableEncryptedFile(const QString &identifier,
                                                                             const std::optional<QString> &recordedPath) const
{
    const QString key = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
    const QString object = encryptedObjectFile(identifier);
    // The object under its current name wins, and the recorded path is not even looked at when it
    // exists.
    if (exists(object))
        return validatedExistingFile(object, objectsDirectory());

    const QString recorded = trimmedPath(recordedPath);
    if (recorded.isEmpty())
        return std::nullopt;
    const QString file = FileSystem::absoluteNormalised(recorded);
    if (!exists(file))
        return std::nullopt;
    const QString resolvedRoot = FileSystem::resolveLinks(root());
    const QString resolvedObjects = FileSystem::resolveLinks(objectsDirectory());
    const QString resolvedParent = FileSystem::resolveLinks(parentOf(file));
    // A recorded file counts only directly in the attachment root or in "objects". Elsewhere the
    // answer is none and not an exception, so an outdated record reads as a missing file.
    if (!same(resolvedParent, resolvedRoot) && !same(resolvedParent, resolvedObjects))
        return std::nullopt;
    const QString name = baseName(file);
    // Two names are accepted, the plain identifier or its storage key: for the identifier "abc", a
    // recorded "abc.bin" in the attachment root is still found.
    if (name != identifier + QStringLiteral(".bin") && name != key + QStringLiteral(".bin"))
        return std::nullopt;
    return validatedExistingFile(file, parentOf(file));
}

std::optional<QString> AttachmentStorageLayout::resolveReadableVoiceFile(const QString &legacySupportRoot,
                                                                         const std::optional<QString> &mime,
                                                                         const QString &identifier,
                                                                         const std::optional<QString> &recordedPath) const
{
    const QString key = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
    const QString current = voiceFile(mime, identifier);
    if (exists(current))
        return validatedExistingFile(current, voiceDirectory());

    const QString recorded = trimmedPath(recordedPath);
    if (recorded.isEmpty())
        return std::nullopt;
    const QString file = FileSystem::absoluteNormalised(recorded);
    if (!exists(file))
        return std::nullopt;
    const QString name = baseName(file);
    const QString resolvedParent = FileSystem::resolveLinks(parentOf(file));
    if (same(resolvedParent, FileSystem::resolveLinks(voiceDirectory()))) {
        // Any extension will do here, so a note recorded as ".ogg" is found even if the type now
        // leads to ".m4a". A ".writing" file is an unfinished write and is passed over.
        if (!name.startsWith(key + QLatin1Char('.')) || name.endsWith(QStringLiteral(".writing")))
            return std::nullopt;
        return validatedExistingFile(file, voiceDirectory());
    }
    static const QRegularExpression simple(QStringLiteral("^[a-zA-Z0-9_-]+$"));
    // From here on the identifier itself is part of the file name, so it may hold no dots, slashes
    // or other special characters.
    if (!simple.match(identifier).hasMatch())
        return std::nullopt;
    const QString legacy = join(FileSystem::absoluteNormalised(legacySupportRoot), QStringLiteral("voice_notes"));
    if (!exists(legacy) || !same(resolvedParent, FileSystem::resolveLinks(legacy)))
        return std::nullopt;
    // In this directory the extension must match the type exactly, unlike in the voice directory
    // above.
    if (name != identifier + QLatin1Char('.') + extensionFor(mime))
        return std::nullopt;
    return validatedExistingFile(file, legacy, false);
}

void AttachmentStorageLayout::deleteOwnedEncryptedFile(const QString &identifier,
                                                       const std::optional<QString> &recordedPath) const
{
    const QString key = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
    // A recorded path that does not belong here gives none, and then nothing is removed at this
    // step. The previews are still cleared.
    if (const std::optional<QString> object = resolveReadableEncryptedFile(identifier, recordedPath); object && exists(*object))
        FileSystem::removeFileOrLink(*object);

    // The previews, named from the listing of the directory held open so that
    // nothing is reached through a link.
    const QString previews = previewsDirectory();
    const std::optional<FileSystem::DirectoryHandle> handle = FileSystem::DirectoryHandle::open(FileSystem::resolveLinks(previews));
    if (!handle)
        return;
    // The dot ends the key, so another name that merely begins with the same characters does not
    // match. Preview files of any extension match, temporary ones included.
    const QString prefix = key + QLatin1Char('.');
    for (const QByteArray &entry : handle->names()) {
        const QString name = QString::fromUtf8(entry);
        if (!name.startsWith(prefix) || handle->entryType(entry) != EntryType::File)
            continue;
        // Called for its exception alone: an entry that has meanwhile become a link stops the
        // deletion.
        validatedExistingFile(join(previews, name), previews);
        handle->removeFileOrLink(entry);
    }
}

void AttachmentStorageLayout::deleteOwnedVoiceFile(const QString &legacySupportRoot, const std::optional<QString> &mime,
                                                   const QString &identifier, const std::optional<QString> &recordedPath) const
{
    // Removes at most one file, the one a reader would get. Copies under other extensions stay and
    // are found through existingVoiceFiles.
    if (const std::optional<QString> file = resolveReadableVoiceFile(legacySupportRoot, mime, identifier, recordedPath);
        file && exists(*file)) {
        FileSystem::removeFileOrLink(*file);
    }
}

void AttachmentStorageLayout::deleteOwnedPartialDirectory(const QString &directory) const
{
    const QString path = FileSystem::absoluteNormalised(directory);
    // A directory that is already gone counts as deleted, so the call may be repeated.
    if (!exists(path))
        return;
    if (FileSystem::entryTypeNoFollow(path) != EntryType::Directory)
        reject("unsafe_storage_directory");
    const QString resolvedPartials = FileSystem::resolveLinks(partialsDirectory());
    const QString resolved = FileSystem::resolveLinks(path);
    static const QRegularExpression keyName(QStringLiteral("^[a-f0-9]{64}$"));
    // The parent is compared both before and after resolving the path, and the last name must be a
    // 64-digit key. Passing "partials" itself fails, because its parent is the attachment root.
    if (!same(FileSystem::resolveLinks(parentOf(path)), resolvedPartials) || !same(parentOf(resolved), resolvedPartials)
        || !keyName.match(baseName(resolved)).hasMatch()) {
        reject("path_escape");
    }
    const std::optional<FileSystem::DirectoryHandle> parent = FileSystem::DirectoryHandle::open(resolvedPartials);
    const QByteArray name = baseName(resolved).toUtf8();
    // The child is opened through its parent's handle. A handle here also proves that the parent
    // opened, which the last step relies on.
    const std::optional<FileSystem::DirectoryHandle> handle = parent ? parent->openChild(name) : std::nullopt;
    if (!handle)
        reject("unsafe_storage_directory");
    for (const QByteArray &entry : handle->names()) {
        // An entry that is not a plain file stops the deletion with an exception; files removed
        // before it stay removed and the directory remains.
        if (handle->entryType(entry) != EntryType::File)
            reject("unsafe_existing_target");
        handle->removeFileOrLink(entry);
    }
    // Comes last because the directory has to be empty before it can be removed.
    parent->removeEmptyDirectory(name);
}

void AttachmentStorageLayout::deleteOwnedStagingFile(const QString &path) const
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        return;
    const QString file = FileSystem::absoluteNormalised(trimmed);
    if (!exists(file))
        return;
    const QString validated = validatedExistingFile(file, stagingDirectory());
    static const QRegularExpression owned(
        QStringLiteral("^[a-f0-9]{64}\\.(?:png|jpg|webp|gif|mp4|mov|mkv|webm|opus|ogg|3gp|amr|m4a|wav|bin)$"));
    // Only finished names match. A temporary name such as the key, "png", a nonce and "writing"
    // has further parts after the extension and is refused.
    if (!owned.match(baseName(validated)).hasMatch())
        reject("staging_file_not_owned");
    FileSystem::removeFileOrLink(validated);
}

void AttachmentStorageLayout::deleteOwnedPreview(const QString &path, const QString &identifier) const
{
    const QString key = AttachmentStoragePolicy::storageKeyForProtocolIdentifier(identifier);
    const QString file = FileSystem::absoluteNormalised(path);
    // The emptiness test looks at the path as given, not at its normalised form. An empty path or
    // a missing file leaves nothing to do.
    if (path.isEmpty() || !exists(file))
        return;
    const QString validated = validatedExistingFile(file, previewsDirectory());
    // Being in the previews directory is not enough: a preview of another identifier starts with
    // another key and is refused.
    if (!baseName(validated).startsWith(key + QLatin1Char('.')))
        reject("preview_not_owned");
    FileSystem::removeFileOrLink(validated);
}
