#pragma once

#include "core/async/completer.h"
#include "core/errors.h"
#include "platform/secure_store_backend.h"

#include <deque>
#include <memory>

// A secure store whose reads can be held one by one (and let go in any
// order) or made to fail, over another store.
class HeldSecureStore : public SecureStoreBackend
{
public:
    explicit HeldSecureStore(std::shared_ptr<SecureStoreBackend> inner) : m_inner(std::move(inner)) { }

    // Reads wait until released.
    bool holdReads = false;
    // Reads fail with StateError.
    bool failReads = false;

    int heldCount() const { return int(m_held.size()); }
    // Lets the `index`-th held read (oldest first) go on.
    void releaseAt(int index)
    {
        auto gate = m_held.at(size_t(index));
        m_held.erase(m_held.begin() + index);
        gate->complete();
    }
    void releaseAll()
    {
        holdReads = false;
        while (!m_held.empty())
            releaseAt(0);
    }

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        const bool fail = failReads;
        if (holdReads) {
            auto gate = std::make_shared<Completer<void>>();
            m_held.push_back(gate);
            SharedFuture<void> future = gate->future();
            co_await future;
        }
        if (fail)
            throw StateError(QStringLiteral("Existing protected credential is unreadable."));
        co_return co_await m_inner->read(key);
    }
    QCoro::Task<void> write(QString key, QString value) override { co_await m_inner->write(key, value); }
    QCoro::Task<void> remove(QString key) override { co_await m_inner->remove(key); }
    QCoro::Task<bool> containsKey(QString key) override { co_return co_await m_inner->containsKey(key); }
    QCoro::Task<QMap<QString, QString>> readAll() override { co_return co_await m_inner->readAll(); }
    QCoro::Task<void> removeAll() override { co_await m_inner->removeAll(); }

private:
    std::shared_ptr<SecureStoreBackend> m_inner;
    std::deque<std::shared_ptr<Completer<void>>> m_held;
};
