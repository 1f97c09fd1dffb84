#pragma once

#include "core/store/store_persistence_queue.h"

#include <QHash>
#include <QString>
#include <functional>
#include <memory>

// One `StorePersistenceQueue` per key: work under a key starts only after
// the work queued before it under the same key has finished (also when it
// failed); different keys run independently. A key's chain is kept only
// while work is queued under it.
class KeyedPersistenceQueue
{
public:
    KeyedPersistenceQueue() : m_chains(std::make_shared<Chains>()) { }

    template<typename T>
    QCoro::Task<T> run(const QString &key, std::function<QCoro::Task<T>()> action)
    {
        StorePersistenceQueue chain = (*m_chains)[key];
        return runOn<T>(m_chains, key, chain, std::move(action));
    }

    // Whether nothing is queued under `key`.
    bool isIdle(const QString &key) const
    {
        const auto it = m_chains->constFind(key);
        return it == m_chains->constEnd() || it->isIdle();
    }

    // How many keys have work queued.
    qsizetype activeKeys() const { return m_chains->size(); }

private:
    using Chains = QHash<QString, StorePersistenceQueue>;

    struct Forget
    {
        std::shared_ptr<Chains> chains;
        QString key;
        ~Forget()
        {
            const auto it = chains->constFind(key);
            if (it != chains->constEnd() && it->isIdle())
                chains->erase(it);
        }
    };

    template<typename T>
    static QCoro::Task<T> runOn(std::shared_ptr<Chains> chains, QString key, StorePersistenceQueue chain,
                                std::function<QCoro::Task<T>()> action)
    {
        Forget forget{chains, key};
        co_return co_await chain.run<T>(std::move(action));
    }

    std::shared_ptr<Chains> m_chains;
};
