#include "state/chat_category_store.h"

#include "core/preferences/preferences.h"

#include <QSet>
#include <memory>

namespace {

std::unique_ptr<ValueNotifier<QStringList>> &slot()
{
    static std::unique_ptr<ValueNotifier<QStringList>> value;
    if (!value)
        value = std::make_unique<ValueNotifier<QStringList>>();
    return value;
}

QStringList sanitize(const QStringList &names)
{
    QStringList out;
    QSet<QString> seen;
    for (const QString &name : names) {
        const QString normalized = ChatCategoryStore::normalize(name);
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
    return names == seeded;
}

} // namespace

ValueNotifier<QStringList> &ChatCategoryStore::categoriesNotifier()
{
    return *slot();
}

QStringList ChatCategoryStore::categories()
{
    return slot()->value();
}

QString ChatCategoryStore::normalize(const QString &name)
{
    const QString trimmed = name.trimmed();
    return trimmed == uncategorized() ? QString() : trimmed;
}

QCoro::Task<void> ChatCategoryStore::init()
{
    Preferences &prefs = Preferences::instance();
    const std::optional<QStringList> stored = prefs.getStringList(listKey());
    const std::optional<bool> customized = prefs.getBool(customizedKey());
    const bool customizedStored = prefs.containsKey(customizedKey());
    if (!stored) {
        slot()->setValue({});
        co_await prefs.setBool(customizedKey(), false);
        co_return;
    }
    const QStringList sanitized = sanitize(*stored);
    const QStringList result =
        customized.value_or(false) || !matchesLegacySeededCategories(sanitized) ? sanitized : QStringList();
    slot()->setValue(result);
    if (result != *stored)
        co_await prefs.setStringList(listKey(), result);
    if (!customizedStored)
        co_await prefs.setBool(customizedKey(), false);
}

QCoro::Task<void> ChatCategoryStore::addCategory(QString name)
{
    const QString normalized = normalize(name);
    if (normalized.isEmpty())
        co_return;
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
    slot()->setValue(sanitized);
    Preferences &prefs = Preferences::instance();
    co_await prefs.setStringList(listKey(), sanitized);
    co_await prefs.setBool(customizedKey(), true);
}

void ChatCategoryStore::resetForTests()
{
    slot().reset();
}
