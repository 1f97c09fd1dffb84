#pragma once

#include "core/json/json_codec.h"
#include "core/preferences/preferences.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>

// The preferences facility's backing store: every preference of the
// application in one file of our own (compact JSON object, members in
// insertion order), written through a temporary file and a ".previous"
// backup copy, and repaired on the first read after a crash.
//
// Nothing is read when the store is made: the first read (or change) reads
// the file, off the event loop, and later reads are served from memory. A
// file that cannot be read fails every read and every change with the same
// readable error, and is never written over; once it is repaired, the next
// read takes it. Each member keeps the JSON it is written as, so a change
// encodes only its own member before the file is assembled and written.
// Every change (set, remove, clear) runs after the one before it has
// finished, so a failed write puts back only its own change and two commits
// never overlap.
class OskelNonRoamingPreferencesStore : public PreferencesBackingStore
{
public:
    // Largest file accepted for reading and writing: the base64 length of
    // 64 MiB plus 4,096 bytes.
    static constexpr qint64 kMaximumFileBytes = 89482584;

    explicit OskelNonRoamingPreferencesStore(QString filePath);

    QString filePath() const;

    // Entries whose member name begins with the facility's key prefix.
    QCoro::Task<std::map<QString, PreferenceValue>> getAll() override;
    // The same with texts as UTF-8, sharing the store's own bytes.
    QCoro::Task<std::map<QString, StoredPreferenceValue>> getAllStored() override;
    // A new map of every entry whose member name begins with `prefix`.
    QCoro::Task<std::map<QString, PreferenceValue>> getAllWithParameters(QString prefix);
    // True when the file holds the new value. A real that is not finite is
    // refused (false) and changes nothing.
    QCoro::Task<bool> setValue(QString memberName, PreferenceValue value) override;
    // A text given as UTF-8; bytes that are not valid UTF-8 are refused.
    QCoro::Task<bool> setUtf8(QString memberName, QByteArray utf8) override;
    // The changes as one write of the file.
    QCoro::Task<bool> applyChanges(QList<PreferenceChange> changes) override;
    QCoro::Task<bool> remove(QString memberName) override;
    QCoro::Task<bool> clear() override;
    // True when every entry beginning with `prefix` was removed and stored.
    QCoro::Task<bool> clearWithParameters(QString prefix);

    // Every value is held in memory once the file has been read, or, once
    // released, read back from its place in the file when asked: a long
    // text the file holds byte for byte where this store wrote or read it
    // (checked against its fingerprint) is dropped from memory on releaseValue().
    // A later write copies it from the file it replaces; when that file no
    // longer holds it there (another hand changed the file), the store
    // reads the file afresh and makes the change over what it holds now,
    // and a released value reads as the file now has it.
    bool holdsValuesInMemory() const override { return true; }
    std::optional<StoredPreferenceValue> heldValue(const QString &memberName) const override;
    QCoro::Task<std::map<QString, std::optional<StoredPreferenceValue>>> getAllHeld() override;
    void releaseValue(const QString &memberName) override;
    std::optional<QByteArray> heldFingerprint(const QString &memberName) const override;

    // The file's value forms: true/false, an integer, a real, a text or an
    // array of texts; absent for anything else.
    static std::optional<PreferenceValue> valueFromJson(const Json &value);
    static Json valueToJson(const PreferenceValue &value);

    // Tests: awaited by every write once its temporary file has been written
    // and checked, right before the commit.
    void setBeforeCommitHookForTests(std::function<QCoro::Task<void>()> hook);

    struct Private;

private:
    std::shared_ptr<Private> d;
};
