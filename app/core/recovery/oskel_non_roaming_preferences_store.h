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
// The file is read once; later reads are served from memory. Every change
// (set, remove, clear) runs after the one before it has finished, so a
// failed write puts back only its own change and two commits never overlap.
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
    // A new map of every entry whose member name begins with `prefix`.
    QCoro::Task<std::map<QString, PreferenceValue>> getAllWithParameters(QString prefix);
    // True when the file holds the new value. A real that is not finite is
    // refused (false) and changes nothing.
    QCoro::Task<bool> setValue(QString memberName, PreferenceValue value) override;
    QCoro::Task<bool> remove(QString memberName) override;
    QCoro::Task<bool> clear() override;
    // True when every entry beginning with `prefix` was removed and stored.
    QCoro::Task<bool> clearWithParameters(QString prefix);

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
