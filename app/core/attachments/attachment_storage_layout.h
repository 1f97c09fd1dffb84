#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class OskelPlatformStorage;

// The attachment store on disk: one tree under "attachments" in an
// application root, whose file names are storage keys, fixed words and
// trusted extensions only. Every file it hands out has been checked to lie
// inside the tree with no link on the way (the file need not exist yet);
// every file it resolves is a plain file, returned under its link-resolved
// path. Nothing is cached: each call resolves the paths again.
//
// Failures are AttachmentStorageException (see the codes on each call);
// the file system's own errors (StateError) pass through unchanged. The
// calls are synchronous: each is a handful of local file-system calls.
class AttachmentStorageLayout
{
public:
    // A ready layout (ensureReady has run) in the application documents
    // directory of the platform storage, which must be initialised.
    static AttachmentStorageLayout openProduction(const OskelPlatformStorage &storage);
    // The same tree under any other application root.
    static AttachmentStorageLayout forApplicationRoot(const QString &applicationRoot);

    // Creates and checks the root and its five directories:
    // "unsafe_storage_directory" for a link or a file in a directory's place,
    // "path_escape" when one resolves outside its parent.
    void ensureReady() const;

    // Paths only; nothing is checked.
    QString root() const;
    QString objectsDirectory() const;
    QString partialsDirectory() const;
    QString previewsDirectory() const;
    QString voiceDirectory() const;
    QString stagingDirectory() const;

    QString encryptedObjectFile(const QString &identifier) const;
    QString encryptedObjectTemporaryFile(const QString &identifier, const QString &nonce) const;

    // The transfer directory of an identifier. Without `create`, a missing
    // directory is returned unchecked.
    QString assemblyDirectory(const QString &identifier, bool create = true) const;
    QString assemblyStateFile(const QString &identifier) const;
    QString assemblyManifestFile(const QString &identifier) const;
    QString assemblyOutputFile(const QString &identifier) const;
    // Index 0 to 1,000,000, else "invalid_chunk_index".
    QString assemblyChunkFile(const QString &identifier, qint64 index) const;
    // `name` is "state", "manifest", "chunk-<digits>" or "assembled".
    QString assemblyTemporaryFile(const QString &nonce, const QString &identifier, const QString &name) const;

    QString voiceFile(const std::optional<QString> &mime, const QString &identifier) const;
    QString voiceTemporaryFile(const std::optional<QString> &mime, const QString &nonce, const QString &identifier) const;
    // The identifier's voice files that exist, by extension in the order
    // opus, ogg, 3gp, amr, m4a, wav, bin.
    QStringList existingVoiceFiles(const QString &identifier) const;

    QString previewFile(const std::optional<QString> &mime, const QString &identifier) const;
    QString previewTemporaryFile(const std::optional<QString> &mime, const QString &nonce, const QString &identifier) const;

    QString stagingFile(const QString &applicationKey, const std::optional<QString> &mime) const;
    QString stagingTemporaryFile(const QString &applicationKey, const std::optional<QString> &mime, const QString &nonce) const;

    // The object file when it exists; otherwise a file recorded by an older
    // version (named after the identifier or its key, directly in the root
    // or in "objects"); otherwise none.
    std::optional<QString> resolveReadableEncryptedFile(const QString &identifier,
                                                        const std::optional<QString> &recordedPath) const;
    // The voice file when it exists; otherwise a recorded one in "voice"
    // (never a ".writing" file) or, for simple identifiers, in the legacy
    // "voice_notes" directory of `legacySupportRoot`; otherwise none.
    std::optional<QString> resolveReadableVoiceFile(const QString &legacySupportRoot, const std::optional<QString> &mime,
                                                    const QString &identifier,
                                                    const std::optional<QString> &recordedPath) const;

    // Deletes the resolved object file and every preview of the identifier
    // (links among the previews are skipped).
    void deleteOwnedEncryptedFile(const QString &identifier, const std::optional<QString> &recordedPath) const;
    void deleteOwnedVoiceFile(const QString &legacySupportRoot, const std::optional<QString> &mime,
                              const QString &identifier, const std::optional<QString> &recordedPath) const;
    // Deletes a transfer directory's plain files and then the directory.
    void deleteOwnedPartialDirectory(const QString &directory) const;
    // Deletes one staged file named by an application key and a trusted
    // extension ("staging_file_not_owned" otherwise).
    void deleteOwnedStagingFile(const QString &path) const;
    // Deletes one preview file of the identifier ("preview_not_owned" when
    // its name does not begin with the identifier's storage key).
    void deleteOwnedPreview(const QString &path, const QString &identifier) const;

private:
    explicit AttachmentStorageLayout(const QString &applicationRoot);

    QString safeNewFile(const QString &directory, const QString &name) const;
    // "<storage key>.<extension>" in `directory`, and its temporary form
    // "<storage key>.<extension>.<nonce>.writing".
    QString keyedFile(const QString &directory, const std::optional<QString> &mime, const QString &identifier) const;
    QString keyedTemporaryFile(const QString &directory, const std::optional<QString> &mime, const QString &nonce,
                               const QString &identifier) const;
    QString validatedExistingFile(const QString &file, const QString &directory, bool requireAttachmentRoot = true) const;
    QString extensionFor(const std::optional<QString> &mime) const;

    QString m_applicationRoot;
};
