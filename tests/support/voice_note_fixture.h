#pragma once

#include "core/recovery/oskel_data_roots.h"
#include "main/app_context.h"
#include "state/voice_note_cache.h"
#include "state/voice_note_storage.h"
#include "support/test_context.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <optional>

// The voice notes of the current test context in a temporary folder: the
// documents (the attachment store), support, temporary and, when asked for,
// a legacy roaming directory side by side. Apply it again after a context
// reset.
struct VoiceNoteFixture
{
    QTemporaryDir dir;
    bool withRoaming = false;

    explicit VoiceNoteFixture(bool legacyRoaming = false) : withRoaming(legacyRoaming)
    {
        for (const QString &name : {QStringLiteral("documents"), QStringLiteral("support"), QStringLiteral("cache"),
                                    QStringLiteral("tmp"), QStringLiteral("roaming")}) {
            QDir(dir.path()).mkpath(name);
        }
        apply();
    }
    ~VoiceNoteFixture()
    {
        storage().setDataRootsForTests(std::nullopt);
        cache().setTemporaryDirectoryForTests(std::nullopt);
    }

    void apply()
    {
        storage().setDataRootsForTests(roots());
        cache().setTemporaryDirectoryForTests(temporary());
    }

    static VoiceNoteStorage &storage() { return TestSupport::context().voiceNoteStorage(); }
    static VoiceNoteCache &cache() { return TestSupport::context().voiceNoteCache(); }

    QString path(const QString &name) const { return QDir(dir.path()).filePath(name); }
    QString documents() const { return path(QStringLiteral("documents")); }
    QString support() const { return path(QStringLiteral("support")); }
    QString temporary() const { return path(QStringLiteral("tmp")); }
    QString roaming() const { return path(QStringLiteral("roaming")); }
    OskelDataRoots roots() const
    {
        return OskelDataRoots(documents(), support(), path(QStringLiteral("cache")), temporary(), std::nullopt,
                              withRoaming ? std::optional<QString>(roaming()) : std::nullopt);
    }
    // The legacy folder of the support directory or of the roaming root.
    QString legacyFile(const QString &root, const QString &name) const
    {
        QDir(root).mkpath(QStringLiteral("voice_notes"));
        return QDir(root).filePath(QStringLiteral("voice_notes/") + name);
    }

    // Voice bytes whose signature says what they are.
    static QByteArray ogg(int size = 64, char fill = 'v')
    {
        return QByteArray("OggS") + QByteArray(size - 4, fill);
    }
    static QByteArray m4a(int size = 64, char fill = 'v')
    {
        return QByteArray("\x00\x00\x00\x18" "ftypM4A ", 12) + QByteArray(size - 12, fill);
    }

    static void write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(path));
    }
    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};
