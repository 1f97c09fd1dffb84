#pragma once

#include "core/async/async.h"
#include "core/store/store_persistence_queue.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>

// What every persisted store is built on, held as a member:
//
// - the write queue: every save, reload and drain of the store runs on it,
//   one at a time, in call order (StorePersistenceQueue);
// - the generation: one number that moves on whenever the state in memory is
//   replaced by a load or the store is suspended; work begun under an older
//   generation neither publishes nor records what it wrote;
// - suspension: while suspended (before the stored data is replaced from
//   outside) the store ignores changes; drain() completes once every write
//   queued before it has finished;
// - the load gate: a load that failed after the stored value was found (its
//   key or the secure store did not answer, a migration write failed) leaves
//   the state in memory standing for nothing, so no save may write it over
//   storage until a load succeeds.
//
// Alongside it: ReloadBase (what storage held, the base of a reload's merge)
// and SetAside (the damaged-value policy).
class StoreSkeleton
{
public:
    // `name` names the store in its refusals ("Refusing to save <name> ...").
    explicit StoreSkeleton(QString name);

    template<typename T>
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> action)
    {
        return m_queue.run<T>(std::move(action));
    }
    QCoro::Task<void> drain() { return m_queue.drain(); }
    bool isIdle() const { return m_queue.isIdle(); }

    quint64 generation() const { return m_generation.current(); }
    quint64 advanceGeneration() { return m_generation.advance(); }
    bool isCurrent(quint64 generation) const { return m_generation.isCurrent(generation); }

    bool isSuspended() const { return m_suspended; }
    void suspend() { m_suspended = true; }
    void resume() { m_suspended = false; }
    // Suspends, moves the generation on (every task queued before does
    // nothing) and completes once those tasks have ended.
    QCoro::Task<void> suspendAndDrain();

    void loadSucceeded() { m_loadFailed = false; }
    void loadFailed() { m_loadFailed = true; }
    bool mayWrite() const { return !m_loadFailed; }
    // StateError("Refusing to save <name> before the stored value was read.")
    // after a failed load.
    void requireWritable() const;

private:
    QString m_name;
    StorePersistenceQueue m_queue;
    GenerationCounter m_generation;
    bool m_suspended = false;
    bool m_loadFailed = false;
};
