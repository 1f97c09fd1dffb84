#pragma once

#include "core/preferences/preferences.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

// The damaged-value policy of the stores. A stored value that is present but
// cannot be read (bad text, the wrong shape or type, an envelope that fails
// authentication, a format this version does not know) is set aside: copied
// verbatim, with its value type, to the side key
//
//   <key>.set_aside.<first 16 lowercase hex digits of SHA-256 of its bytes>
//
// in the same storage, and then removed from its own key, so the store
// carries on as it does when nothing is stored and its saves proceed. Each
// distinct value is copied once; an existing side key is never overwritten.
// The copy is written raw: a side key of a sealed history key is no history
// key, and its value is not sealed again.
//
// A value that cannot be opened because its key or the secure store does not
// answer is not damaged: the store's operation fails and nothing is set aside.
class SecureStorageService;

class SetAside
{
public:
    SetAside() = delete;

    // One value kept aside: its own key, the side key, and the size of the
    // kept value in bytes.
    struct Copy
    {
        QString key;
        QString setAsideAs;
        qsizetype bytes = 0;
    };

    // The bytes a side key is named after: text as UTF-8, true/false,
    // integers and reals as their shortest decimal text, a list of texts as
    // its compact JSON.
    static QByteArray bytesOf(const PreferenceValue &value);
    static QString sideKey(const QString &key, const QByteArray &bytes);
    static bool isSideKey(const QString &key);
    // The key a side key belongs to; empty for any other key.
    static QString keyOf(const QString &sideKey);

    // Sets aside the damaged `value` stored under the preference `key` and
    // returns its side key. StateError when the copy is not saved (then
    // `key` keeps its value) or the value cannot be removed from `key`.
    static QCoro::Task<QString> preference(Preferences &preferences, QString key, PreferenceValue value);
    // The same for a value of the secure storage.
    static QCoro::Task<QString> secure(SecureStorageService &storage, QString key, QString value);

    // Whether a copy of a value of the preference `key` is kept aside.
    static bool hasPreferenceCopies(Preferences &preferences, const QString &key);
    // Every value kept aside: those of the preferences first, then those of
    // the secure storage, each by side key.
    static QCoro::Task<QList<Copy>> list(Preferences &preferences, SecureStorageService &storage);
};
