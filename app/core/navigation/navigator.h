#pragma once

#include "core/async/completer.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>

class QStackedLayout;

// One page the navigator can show: the name it carries on the stack (none
// for pages that carry none) and how to build its widget.
struct Route
{
    std::optional<QString> name;
    std::function<QWidget *()> build;
};

// A stack of full pages opened by name. Every name goes through the route
// generator (where the application's gate decides what opens); push returns
// an awaitable result that completes when the page leaves the stack: with
// the value given to pop(), or null when the page was removed otherwise.
class Navigator : public QWidget
{
    Q_OBJECT

public:
    using RouteGenerator = std::function<Route(const QString &name)>;

    explicit Navigator(RouteGenerator generator, QWidget *parent = nullptr);
    ~Navigator() override;

    QCoro::Task<QVariant> pushNamed(QString name);
    // Pushes a page the caller builds, under the route's name (not through
    // the route generator).
    QCoro::Task<QVariant> push(Route route);
    // Replaces the top page; the replaced page's waiter gets `result`.
    QCoro::Task<QVariant> pushReplacementNamed(QString name, QVariant result = {});
    // Replaces the top page with one the caller builds.
    QCoro::Task<QVariant> pushReplacement(Route route, QVariant result = {});
    // Pushes `name` and removes every page below it.
    QCoro::Task<QVariant> pushNamedAndRemoveAll(QString name);
    // Removes the top page unless it is the only one.
    bool pop(QVariant result = {});
    bool canPop() const { return m_entries.size() > 1; }

    int depth() const { return int(m_entries.size()); }
    QWidget *currentPage() const;
    // The names the pages carry, bottom first (empty for pages without one).
    QStringList routeNames() const;

Q_SIGNALS:
    void stackChanged();

private:
    struct Entry
    {
        std::optional<QString> name;
        QPointer<QWidget> page;
        Completer<QVariant> result;
    };

    Entry &pushEntry(const QString &name);
    Entry &pushRoute(Route route);
    void removeEntry(qsizetype index, const QVariant &result);
    static QCoro::Task<QVariant> awaitResult(SharedFuture<QVariant> future);

    RouteGenerator m_generator;
    QStackedLayout *m_layout;
    std::vector<Entry> m_entries;
};
