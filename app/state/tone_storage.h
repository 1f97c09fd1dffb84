#pragma once

#include "platform/file_picker.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

class OskelPlatformStorage;

// A tone kept for a chat or a contact: the stored file's path (or, when
// copying failed, the picked file's own) and the name to show for it.
struct StoredTone
{
    QString path;
    QString name;
    bool operator==(const StoredTone &) const = default;
};

// The notification tones the user picked, copied into the application's
// own "tones" directory under the support directory. A tone's file is
// named after the slot it serves ("chat_<id>", "contact_<id>") with the
// picked file's extension; one slot keeps one file per extension. Tone
// files are written straight to their place (no temporary), and only a
// plain file of the slot's own inside the directory is ever deleted.
class ToneStorage
{
public:
    static constexpr qint64 kMaxToneBytes = 5 * 1024 * 1024;

    explicit ToneStorage(OskelPlatformStorage &storage) : m_storage(storage) { }

    // Copies the picked file in; nothing when it has no content or is larger
    // than kMaxToneBytes. Reading or copying from the picked path never
    // fails (a copy that fails keeps the picked path); writing the picked
    // bytes raises the file system's failure.
    QCoro::Task<std::optional<StoredTone>> storePickedTone(PickedFile file, QString slot);
    // Deletes `reference` (a path or a "file" URI) when it is plainly this
    // slot's file in the tone directory; does nothing for anything else.
    // Fails with StateError when such a reference is a link, a directory or
    // resolves outside the directory.
    QCoro::Task<void> deleteOwnedTone(QString slot, std::optional<QString> reference);
    // The tone directory (not created).
    QCoro::Task<QString> appOwnedToneDirectory();

    // The slot with every character but A-Z, a-z, 0-9, "_" and "-" made "_".
    static QString safeSlot(const QString &slot);
    // The extension a picked file is stored with: the display name's, else
    // the path's (up to its first "?"); empty for none.
    static QString deriveExtension(const QString &path, const QString &name);

private:
    OskelPlatformStorage &m_storage;
};
