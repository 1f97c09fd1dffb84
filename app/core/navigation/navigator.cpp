/*
 * Keeps a stack of pages in a stacked layout and hands each pusher a task that ends when its page
 * leaves the stack. The pushing methods go through pushRoute(), take the new entry's future, drop
 * older entries with removeEntry() where they replace, and then emit stackChanged(). m_entries and
 * the layout have to change together, as the last entry stands for the page shown.
 */
#include "core/navigation/navigator.h"

#include <QStackedLayout>

Navigator::Navigator(RouteGenerator generator, QWidget *parent)
    : QWidget(parent)
    , m_generator(std::move(generator))
    , m_layout(new QStackedLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
}

Navigator::~Navigator()
{
    // Waiters of pages still on the stack resume with a null result.
    auto entries = std::move(m_entries);
    // Emptied before the completions below, so code they resume finds no entries.
    m_entries.clear();
    for (auto &entry : entries)
        entry.result.complete(QVariant());
}

Navigator::Entry &Navigator::pushEntry(const QString &name)
{
    return pushRoute(m_generator(name));
}

// The returned reference points into m_entries, so the next push or removal can invalidate it;
// callers take the future from it at once. A route without a builder gets a blank widget.
Navigator::Entry &Navigator::pushRoute(Route route)
{
    QWidget *page = route.build ? route.build() : new QWidget;
    m_layout->addWidget(page);
    m_layout->setCurrentWidget(page);
    m_entries.push_back(Entry{route.name, page, Completer<QVariant>()});
    return m_entries.back();
}

void Navigator::removeEntry(qsizetype index, const QVariant &result)
{
    Entry entry = std::move(m_entries[size_t(index)]);
    m_entries.erase(m_entries.begin() + index);
    // Null when the page was destroyed elsewhere; the entry still goes and its waiter is still
    // answered.
    if (entry.page) {
        m_layout->removeWidget(entry.page);
        entry.page->deleteLater();
    }
    // Comes last, so resumed code sees the stack without this page.
    entry.result.complete(result);
}

QCoro::Task<QVariant> Navigator::awaitResult(SharedFuture<QVariant> future)
{
    co_return co_await future;
}

QCoro::Task<QVariant> Navigator::pushNamed(QString name)
{
    auto future = pushEntry(name).result.future();
    Q_EMIT stackChanged();
    return awaitResult(future);
}

QCoro::Task<QVariant> Navigator::push(Route route)
{
    auto future = pushRoute(std::move(route)).result.future();
    Q_EMIT stackChanged();
    return awaitResult(future);
}

QCoro::Task<QVariant> Navigator::pushReplacementNamed(QString name, QVariant result)
{
    auto future = pushEntry(name).result.future();
    // The new page is already on top, so the replaced one is second from the end: [A, B] grows to
    // [A, B, C] and index 3 - 2 = 1 removes B. On an empty stack this is a plain push.
    if (m_entries.size() > 1)
        removeEntry(qsizetype(m_entries.size()) - 2, result);
    Q_EMIT stackChanged();
    return awaitResult(future);
}

QCoro::Task<QVariant> Navigator::pushReplacement(Route route, QVariant result)
{
    auto future = pushRoute(std::move(route)).result.future();
    if (m_entries.size() > 1)
        removeEntry(qsizetype(m_entries.size()) - 2, result);
    Q_EMIT stackChanged();
    return awaitResult(future);
}

QCoro::Task<QVariant> Navigator::pushNamedAndRemoveAll(QString name)
{
    auto future = pushEntry(name).result.future();
    while (m_entries.size() > 1)
        removeEntry(qsizetype(m_entries.size()) - 2, QVariant());
    Q_EMIT stackChanged();
    return awaitResult(future);
}

bool Navigator::pop(QVariant result)
{
    if (!canPop())
        return false;
    removeEntry(qsizetype(m_entries.size()) - 1, result);
    if (QWidget *top = currentPage())
        m_layout->setCurrentWidget(top);
    Q_EMIT stackChanged();
    return true;
}

QWidget *Navigator::currentPage() const
{
    return m_entries.empty() ? nullptr : m_entries.back().page.data();
}

QStringList Navigator::routeNames() const
{
    QStringList names;
    for (const auto &entry : m_entries)
        names.append(entry.name.value_or(QString()));
    return names;
}
