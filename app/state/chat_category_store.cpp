/*
 * Keeps the ordered category names in a notifier and mirrors them to two preferences: the list,
 * and a flag telling whether the user has edited it. Stored and newly set lists both pass through
 * sanitize(), with normalize() as the one rule for a single name. Adding and removing build a new
 * list and hand it to setCategories(), which publishes at once and queues the write, whereas
 * init() reads and publishes from within the queue.
 */
#include "state/chat_category_store.h"

#include "core/preferences/preferences.h"
#include "core/store/store_skeleton.h"
#include "core/store/stored_preference.h"

#include <QSet>
#include <memory>

struct ChatCategoryStore::State
{
    explicit State(Preferences &prefs) : prefs(prefs) { }

    Preferences &prefs;
    ValueNotifier<QStringList> notifier;
    StoreSkeleton skeleton{QStringLiteral("chat categories")};
};

namespace {

using State = ChatCategoryStore::State;

QStringList sanitize(const QStringList &names)
{
    QStringList out;
    QSet<QString> seen;
    for (const QString &name : names) {
        const QString normalized = ChatCategoryStore::normalize(name);
        // Repeats are judged after normalising and the first one keeps its place: " Work",
        // "Family", "Work" gives "Work", "Family".
        if (normalized.isEmpty() || seen.contains(normalized))
            continue;
        seen.insert(normalized);
        out.append(normalized);
    }
    return out;
}

// Earlier versions stored these four without the user choosing them.
bool matchesLegacySeededCategories(const QStringList &names)
{
    static const QStringList seeded = {QStringLiteral("Personal"), QStringLiteral("Work"), QStringLiteral("Family"),
                                       QStringLiteral("Important")};
    // Order and number count too, so a reordered or shortened version of the four is taken as the
    // user's own.
    return names == seeded;
}

QCoro::Task<void> loadNow(std::shared_ptr<State> s)
{
    Preferences &prefs = s->prefs;
    const QString listKey = ChatCategoryStore::listKey();
    const QString customizedKey = ChatCategoryStore::customizedKey();
    const std::optional<QStringList> stored = co_await StoredPreference::read<QStringList>(prefs, listKey);
    const std::optional<bool> customized = co_await StoredPreference::read<bool>(prefs, customizedKey);
    if (!stored) {
        s->notifier.setValue({});
        // A missing flag and a true one both differ from false and are written; a stored false is
        // left alone.
        if (customized != std::optional<bool>(false))
            co_await prefs.setBool(customizedKey, false);
        co_return;
    }
    const QStringList sanitized = sanitize(*stored);
    // The four old names are dropped only while the flag is not true. A user who has edited the
    // list may end up with exactly these names and keeps them.
    const QStringList result =
        customized.value_or(false) || !matchesLegacySeededCategories(sanitized) ? sanitized : QStringList();
    s->notifier.setValue(result);
    // Compared with the raw stored list, so a write happens only when cleaning or dropping changed
    // something.
    if (result != *stored)
        co_await prefs.setStringList(listKey, result);
    if (!customized)
        co_await prefs.setBool(customizedKey, false);
}

} // namespace

ChatCategoryStore::ChatCategoryStore(Preferences &prefs) : d(std::make_shared<State>(prefs)) { }

ChatCategoryStore::~ChatCategoryStore() = default;

ValueNotifier<QStringList> &ChatCategoryStore::categoriesNotifier()
{
    return d->notifier;
}

QStringList ChatCategoryStore::categories() const
{
    return d->notifier.value();
}

QString ChatCategoryStore::normalize(const QString &name)
{
    const QString trimmed = name.trimmed();
    return trimmed == uncategorized() ? QString() : trimmed;
}

QCoro::Task<void> ChatCategoryStore::init()
{
    const std::shared_ptr<State> s = d;
    // loadNow() takes the state by value, so its coroutine owns a reference of its own and does
    // not depend on this lambda's captures.
    co_await s->skeleton.run<void>([s]() { return loadNow(s); });
}

QCoro::Task<void> ChatCategoryStore::addCategory(QString name)
{
    const QString normalized = normalize(name);
    if (normalized.isEmpty())
        co_return;
    // A name already in the list is dropped again by sanitize() and keeps its old place, but the
    // list still becomes marked as customised.
    co_await setCategories(categories() << normalized);
}

QCoro::Task<void> ChatCategoryStore::removeCategory(QString name)
{
    const QString normalized = normalize(name);
    if (normalized.isEmpty())
        co_return;
    QStringList names = categories();
    names.removeAll(normalized);
    co_await setCategories(names);
}

QCoro::Task<void> ChatCategoryStore::setCategories(QStringList names)
{
    const QStringList sanitized = sanitize(names);
    const std::shared_ptr<State> s = d;
    // Published before the write is queued, so a second addCategory() called right away starts
    // from a list that already holds the first name.
    s->notifier.setValue(sanitized);
    co_await s->skeleton.run<void>([s, sanitized]() -> QCoro::Task<void> {
        Preferences &prefs = s->prefs;
        co_await prefs.setStringList(listKey(), sanitized);
        // Without this flag a list equal to the four old names would be emptied at the next load.
        co_await prefs.setBool(customizedKey(), true);
    });
}
