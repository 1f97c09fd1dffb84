#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <optional>
#include <variant>

// One stored preference value: true/false, an integer, a real, a text or a
// list of texts.
using PreferenceValue = std::variant<bool, qint64, double, QString, QStringList>;

// A text held as its UTF-8 bytes. Large texts (the sealed message history)
// travel between the preferences file and their owner in this form, so they
// are never widened to UTF-16 on the way.
struct Utf8Text
{
    QByteArray bytes;
    friend bool operator==(const Utf8Text &, const Utf8Text &) = default;
};

// A preference value as the facility and the file store hold it: a
// PreferenceValue, or a text kept as UTF-8 (which reads as the same text).
using StoredPreferenceValue = std::variant<bool, qint64, double, QString, QStringList, Utf8Text>;

namespace PreferenceValues {
// The stored form of a value (a text stays a QString).
StoredPreferenceValue toStored(PreferenceValue value);
// The value a stored form reads as (a UTF-8 text becomes a QString).
PreferenceValue fromStored(const StoredPreferenceValue &value);
// The UTF-8 bytes of a text in either form; absent for any other value.
std::optional<QByteArray> utf8Of(const StoredPreferenceValue &value);
// A short fingerprint of a text's bytes: its length and two hashes keyed
// for this process. Two texts have the same fingerprint when they are the
// same bytes (and, short of a deliberate collision of hashes keyed with
// secrets no one else knows, only then). Safe to run off the event loop.
QByteArray fingerprint(QByteArrayView bytes);
} // namespace PreferenceValues

// One change of a batch: a member set to `value`, or removed (no value).
struct PreferenceChange
{
    QString memberName;
    std::optional<StoredPreferenceValue> value;
};

// The backing store of the preferences facility (the storage root makes the
// non-roaming file store at start and the application context's facility
// takes it). Member names carry the facility's
// key prefix.
class PreferencesBackingStore
{
public:
    virtual ~PreferencesBackingStore() = default;
    virtual QCoro::Task<std::map<QString, PreferenceValue>> getAll() = 0;
    virtual QCoro::Task<bool> setValue(QString memberName, PreferenceValue value) = 0;
    virtual QCoro::Task<bool> remove(QString memberName) = 0;
    virtual QCoro::Task<bool> clear() = 0;

    // getAll() in the stored form: a store that keeps texts as UTF-8 hands
    // them over so. The default converts getAll().
    virtual QCoro::Task<std::map<QString, StoredPreferenceValue>> getAllStored();
    // Stores a text given as (valid) UTF-8. The default converts it and
    // calls setValue().
    virtual QCoro::Task<bool> setUtf8(QString memberName, QByteArray utf8);
    // Applies the changes in order as one write: true when the store holds
    // all of them. The default makes them one by one (a failure part-way
    // leaves the earlier ones made; applying the batch again is harmless).
    virtual QCoro::Task<bool> applyChanges(QList<PreferenceChange> changes);
    // A store that holds every value in memory answers for one member
    // without waiting; the default holds nothing (absent).
    virtual bool holdsValuesInMemory() const { return false; }
    virtual std::optional<StoredPreferenceValue> heldValue(const QString &memberName) const;

    // Every member, as getAllStored() gives them, except that a released
    // member comes without its value (heldValue() reads it when asked). The
    // default releases nothing.
    virtual QCoro::Task<std::map<QString, std::optional<StoredPreferenceValue>>> getAllHeld();
    // The owner of a member's value keeps it: a store that can read the
    // value back when asked may drop it from memory. The default keeps it.
    virtual void releaseValue(const QString &memberName);
    // The fingerprint of a text as the store holds it, when known without
    // reading it (always for a released text the store can read back);
    // absent when the store has none at hand.
    virtual std::optional<QByteArray> heldFingerprint(const QString &memberName) const;
};

// The preferences facility every store uses (the application context owns
// the application's one and hands it to them): a cache of the backing
// store's values keyed by the stores' own keys (without the prefix). reload() fills
// the cache from the backing store (its failure, say an unreadable file, is
// raised there); reads are served from the cache and fail with StateError
// until the first reload() has succeeded. Writes go to the backing store and
// report whether the value was saved; they load the cache first when needed.
class Preferences
{
public:
    // The facility's fixed key prefix in front of every member name.
    static QString keyPrefix() { return QStringLiteral("oskel."); }

    // A facility over the given backing store; without one every read, write
    // or reload fails with StateError until a store is installed.
    explicit Preferences(std::shared_ptr<PreferencesBackingStore> store = nullptr);
    Preferences(const Preferences &) = delete;
    Preferences &operator=(const Preferences &) = delete;

    bool isInstalled() const;
    // Installs (or replaces) the backing store and drops the cache. Nothing
    // is read here: the first reload() reads the store.
    void install(std::shared_ptr<PreferencesBackingStore> store);

    QCoro::Task<void> reload();
    bool isLoaded() const;

    std::optional<PreferenceValue> get(const QString &key);
    std::optional<QString> getString(const QString &key);
    std::optional<qint64> getInt(const QString &key);
    std::optional<double> getDouble(const QString &key);
    std::optional<bool> getBool(const QString &key);
    std::optional<QStringList> getStringList(const QString &key);
    bool containsKey(const QString &key);
    QStringList keys();

    // A text value as its UTF-8 bytes; absent when the key holds no text.
    std::optional<QByteArray> getUtf8(const QString &key);

    QCoro::Task<bool> set(QString key, PreferenceValue value);
    QCoro::Task<bool> setString(QString key, QString value) { return set(std::move(key), PreferenceValue(std::move(value))); }
    QCoro::Task<bool> setInt(QString key, qint64 value) { return set(std::move(key), PreferenceValue(value)); }
    QCoro::Task<bool> setDouble(QString key, double value) { return set(std::move(key), PreferenceValue(value)); }
    QCoro::Task<bool> setBool(QString key, bool value) { return set(std::move(key), PreferenceValue(value)); }
    QCoro::Task<bool> setStringList(QString key, QStringList value) { return set(std::move(key), PreferenceValue(std::move(value))); }
    // Stores a text given as UTF-8, exactly as setString() stores the same
    // text. Bytes that are not valid UTF-8 are not saved (false).
    QCoro::Task<bool> setUtf8(QString key, QByteArray utf8);
    QCoro::Task<bool> remove(QString key);
    QCoro::Task<bool> clear();

    // Drops the cached copy of a (large) value once its owner has taken it.
    // The key stays known; a later read asks the backing store for the value
    // it holds in memory (the file store keeps every value, so nothing is
    // read from disk), and the next reload() caches it again. With a backing
    // store that holds no values in memory the value stays cached.
    void releaseCached(const QString &key);

    // The fingerprint (PreferenceValues::fingerprint) of the text under
    // `key`; absent when it holds no text. A released value answers from the
    // backing store without being read; a long cached one is hashed off the
    // event loop.
    QCoro::Task<std::optional<QByteArray>> fingerprint(QString key);

    // A write group: from beginWriteGroup() to commitWriteGroup(), writes
    // and removals of `keys` are made in the cache only (they report saved
    // at once and read back as made) and commitWriteGroup() hands them to
    // the backing store as one write. Several stores that must be durable
    // together (a mailbox page's history, replay guard and unread counts)
    // so cost one write of the file instead of one each.
    //
    // A commit that fails (false) keeps the changes held: reads still see
    // them, and the next write of any key, or the next commit, writes them
    // with its own. Nothing of a group counts as durable before a commit
    // returned true. A reload() while changes are held keeps them over what
    // the backing store holds; clear() and install() drop them.
    void beginWriteGroup(QStringList keys);
    QCoro::Task<bool> commitWriteGroup();
    bool hasHeldWrites() const;
    // Whether a change of `key` is held (made in the cache, not stored yet).
    bool isHeld(const QString &key) const;

private:
    QCoro::Task<bool> write(QString key, std::optional<StoredPreferenceValue> value);
    std::optional<StoredPreferenceValue> lookup(const QString &key) const;
    void requireLoaded() const;
    std::shared_ptr<PreferencesBackingStore> requireStore() const;

    struct Private;
    std::shared_ptr<Private> d;
};
