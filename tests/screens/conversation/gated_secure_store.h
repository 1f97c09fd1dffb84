/*
 * Wraps another secure store so that a test can watch, delay and fail the reading, writing and
 * removing of drafts, which are recognised by their key prefix. Such an operation is logged first,
 * then waits in pass() while a gate is set, then throws or goes on to the inner store. A test sets
 * the gate, starts the operation and calls release() to let it continue.
 */
#pragma once

#include "core/async/completer.h"
#include "core/errors.h"
#include "platform/secure_store_backend.h"

#include <QStringList>
#include <memory>
#include <optional>

// The secure store under the draft store: every operation on a draft logged
// ("read", "write <value>", "remove"), held while the gate is set, failing
// as told; the other stores' values pass untouched.
class GatedSecureStore : public SecureStoreBackend
{
public:
    explicit GatedSecureStore(std::shared_ptr<SecureStoreBackend> inner) : m_inner(std::move(inner)) { }

    QStringList log;
    bool failReads = false;
    bool failWrites = false;
    std::optional<Completer<void>> gate;

    void release()
    {
        // The gate is emptied before it completes, so code resumed by complete() finds none and
        // its next operations are not held.
        if (gate)
            std::exchange(gate, std::nullopt)->complete();
    }

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        if (!isDraft(key))
            co_return co_await m_inner->read(key);
        // Logged before the wait, so the log already shows an operation that is still held.
        log.append(QStringLiteral("read"));
        co_await pass();
        // Checked after the wait, so a test can still decide on the failure while the read is
        // held.
        if (failReads)
            throw StateError(QStringLiteral("unreadable"));
        co_return co_await m_inner->read(key);
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        if (!isDraft(key)) {
            co_await m_inner->write(key, value);
            co_return;
        }
        log.append(QStringLiteral("write ") + value);
        co_await pass();
        if (failWrites)
            throw StateError(QStringLiteral("refused"));
        co_await m_inner->write(key, value);
    }
    QCoro::Task<void> remove(QString key) override
    {
        if (!isDraft(key)) {
            co_await m_inner->remove(key);
            co_return;
        }
        log.append(QStringLiteral("remove"));
        co_await pass();
        if (failWrites)
            throw StateError(QStringLiteral("refused"));
        co_await m_inner->remove(key);
    }
    // This and the two below go straight to the inner store, for draft keys too: not logged, held
    // or failed.
    QCoro::Task<bool> containsKey(QString key) override { co_return co_await m_inner->containsKey(key); }
    QCoro::Task<QMap<QString, QString>> readAll() override { co_return co_await m_inner->readAll(); }
    QCoro::Task<void> removeAll() override { co_await m_inner->removeAll(); }

private:
    static bool isDraft(const QString &key) { return key.startsWith(QLatin1String("oskel_chat_draft_")); }
    QCoro::Task<void> pass()
    {
        if (gate) {
            // Keeps its own handle on the future, since release() takes the completer out of the
            // gate while this is waiting.
            SharedFuture<void> held = gate->future();
            co_await held;
        }
    }
    std::shared_ptr<SecureStoreBackend> m_inner;
};
