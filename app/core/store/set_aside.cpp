/*
 * Moves a damaged stored value out of its store's way without losing it. The value is turned into
 * bytes, their digest names a side key, the copy is written there and read back, and only then is
 * the original removed. Because the name depends on key and content alone, repeating an
 * interrupted run finds the same side key and goes on to the removal. Listing works backwards,
 * recovering the original key from the side key's name.
 */
#include "core/store/set_aside.h"

#include "core/async/off_loop.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/json/json_codec.h"
#include "core/log.h"
#include "core/security/secure_storage_service.h"

#include <QLocale>
#include <QMap>
#include <QRegularExpression>
#include <algorithm>

namespace {

const QString kInfix = QStringLiteral(".set_aside.");
constexpr int kDigestLength = 16;

// Must agree with kInfix and kDigestLength, which build the names matched here. The greedy first
// group runs to the last infix, so a side key that was itself set aside yields that side key, not
// the innermost key.
const QRegularExpression &sideKeyPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^(.+)\\.set_aside\\.[0-9a-f]{16}$"));
    return pattern;
}

void logSetAside(const QString &storage, const QString &key)
{
    OskelLog::debug(OskelLog::Area::Storage, QStringLiteral("Store"), QStringLiteral("Damaged value set aside key=") + OskelLog::safe(key)
                        + QStringLiteral(" storage=") + storage,
                    QStringLiteral("damaged"));
}

QString notSetAside()
{
    return QStringLiteral("A damaged stored value could not be set aside.");
}

} // namespace

// The type is not part of the bytes: the integer 5 and the text "5" under one key share a side
// key, which preference() has to tell apart by comparing values.
QByteArray SetAside::bytesOf(const PreferenceValue &value)
{
    if (const QString *text = std::get_if<QString>(&value))
        return text->toUtf8();
    if (const bool *flag = std::get_if<bool>(&value))
        return *flag ? QByteArray("true") : QByteArray("false");
    if (const qint64 *integer = std::get_if<qint64>(&value))
        return QByteArray::number(*integer);
    if (const double *real = std::get_if<double>(&value))
        return QString::number(*real, 'g', QLocale::FloatingPointShortest).toUtf8();
    // Only a list of texts is left here, the other four types having returned above.
    Json list = Json::array();
    for (const QString &text : std::get<QStringList>(value))
        list.push_back(JsonCodec::str(text));
    return JsonCodec::encode(list);
}

QString SetAside::sideKey(const QString &key, const QByteArray &bytes)
{
    return key + kInfix + Bytes::sha256Hex(bytes).left(kDigestLength);
}

bool SetAside::isSideKey(const QString &key)
{
    return sideKeyPattern().match(key).hasMatch();
}

QString SetAside::keyOf(const QString &sideKey)
{
    const QRegularExpressionMatch match = sideKeyPattern().match(sideKey);
    return match.hasMatch() ? match.captured(1) : QString();
}

QCoro::Task<QString> SetAside::preference(Preferences &preferences, QString key, PreferenceValue value)
{
    // A long value (a whole history) takes longer than a frame to convert
    // and hash, so that runs on a worker.
    constexpr qsizetype kOffLoopCharacters = 256 * 1024;
    // Flags and numbers leave this at 0 and are hashed inline. A list counts the sum of its texts:
    // two of 150000 characters make 300000, above 262144, and go to the worker.
    qsizetype characters = 0;
    if (const QString *text = std::get_if<QString>(&value)) {
        characters = text->size();
    } else if (const QStringList *list = std::get_if<QStringList>(&value)) {
        for (const QString &text : *list)
            characters += text.size();
    }
    QString side;
    if (characters > kOffLoopCharacters)
        side = co_await Async::offLoop([key, value]() { return sideKey(key, bytesOf(value)); });
    else
        side = sideKey(key, bytesOf(value));
    if (!preferences.containsKey(side)) {
        if (!co_await preferences.set(side, value))
            throw StateError(notSetAside());
        // The copy is compared after a reload, by type and value; a mismatch throws while `key`
        // still holds the damaged value.
        co_await preferences.reload();
        if (preferences.get(side) != std::optional<PreferenceValue>(value))
            throw StateError(notSetAside());
        logSetAside(QStringLiteral("preferences"), key);
    }
    // A side key that holds another value (same bytes, another type) keeps
    // it, and then this value stays where it is.
    if (preferences.get(side) != std::optional<PreferenceValue>(value))
        co_return side;
    // `key` may have received a new value during the awaits above, so it is removed only while it
    // still holds the value that was copied.
    if (preferences.get(key) == std::optional<PreferenceValue>(value) && !co_await preferences.remove(key))
        throw StateError(notSetAside());
    co_return side;
}

QCoro::Task<QString> SetAside::secure(SecureStorageService &storage, QString key, QString value)
{
    const QString side = sideKey(key, value.toUtf8());
    if (!co_await storage.containsKey(side)) {
        co_await storage.write(side, value);
        if (co_await storage.read(side) != std::optional<QString>(value))
            throw StateError(notSetAside());
        logSetAside(QStringLiteral("secure"), key);
    }
    // Read again for the same reason: a value written to `key` while the copy was being stored
    // must not be deleted.
    if (co_await storage.read(key) == std::optional<QString>(value))
        co_await storage.deleteKey(key);
    co_return side;
}

bool SetAside::hasPreferenceCopies(Preferences &preferences, const QString &key)
{
    const QStringList keys = preferences.keys();
    return std::any_of(keys.cbegin(), keys.cend(), [&key](const QString &name) { return keyOf(name) == key; });
}

QCoro::Task<QList<SetAside::Copy>> SetAside::list(Preferences &preferences, SecureStorageService &storage)
{
    QList<Copy> copies;
    for (const QString &name : preferences.keys()) {
        if (!isSideKey(name))
            continue;
        const std::optional<PreferenceValue> value = preferences.get(name);
        // The size is that of the bytes the side key is named after, so a stored true counts as 4.
        copies.append({keyOf(name), name, value ? bytesOf(*value).size() : 0});
    }
    const QMap<QString, QString> secure = co_await storage.readAll();
    for (auto it = secure.cbegin(); it != secure.cend(); ++it) {
        if (isSideKey(it.key()))
            copies.append({keyOf(it.key()), it.key(), it.value().toUtf8().size()});
    }
    co_return copies;
}
