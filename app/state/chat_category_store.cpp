#include "state/chat_category_store.h"

#include "core/preferences/preferences.h"
#include "state/store/store_skeleton.h"
#include "state/store/stored_preference.h"

#include <QSet>
#include <memory>

namespace {

struct State
{
    ValueNotifier<QStringList> notifier;
    StoreSkeleton skeleton{QStringLiteral("chat categories")};
};

std::unique_ptr<State> &slot()
{
    static std::unique_ptr<State> value;
    if (!value)
        value = std::make_unique<State>();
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

QCoro::Task<void> loadNow()
{
    Preferences &prefs = Preferences::instance();
    const QString listKey = ChatCategoryStore::listKey();
    const QString customizedKey = ChatCategoryStore::customizedKey();
    const std::optional<QStringList> stored = co_await StoredPreference::read<QStringList>(prefs, listKey);
    const std::optional<bool> customized = co_await StoredPreference::read<bool>(prefs, customizedKey);
    if (!stored) {
        slot()->notifier.setValue({});
        if (customized != std::optional<bool>(false))
            co_await prefs.setBool(customizedKey, false);
        co_return;
    }
    const QStringList sanitized = sanitize(*stored);
    const QStringList result =
        customized.value_or(false) || !matchesLegacySeededCategories(sanitized) ? sanitized : QStringList();
    slot()->notifier.setValue(result);
    if (result != *stored)
        co_await prefs.setStringList(listKey, result);
    if (!customized)
        co_await prefs.setBool(customizedKey, false);
}

} // namespace

ValueNotifier<QStringList> &ChatCategoryStore::categoriesNotifier()
{
    return slot()->notifier;
}

QStringList ChatCategoryStore::categories()
{
    return slot()->notifier.value();
}

QString ChatCategoryStore::normalize(const QString &name)
{
    const QString trimmed = name.trimmed();
    return trimmed == uncategorized() ? QString() : trimmed;
}

QCoro::Task<void> ChatCategoryStore::init()
{
    co_await slot()->skeleton.run<void>([]() { return loadNow(); });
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
    slot()->notifier.setValue(sanitized);
    co_await slot()->skeleton.run<void>([sanitized]() -> QCoro::Task<void> {
        Preferences &prefs = Preferences::instance();
        co_await prefs.setStringList(listKey(), sanitized);
        co_await prefs.setBool(customizedKey(), true);
    });
}

void ChatCategoryStore::resetForTests()
{
    slot().reset();
}
