/*
 * Simulates a keyring in memory, with one mutex guarding the state that the blocked worker and the
 * test share. A store opens a prompt and waits on the condition variable until an answer or a
 * cancellation sets its flag and notifies, or the wait times out; only an accepted prompt saves
 * the secret. Lookups see saved secrets, while searches also count locked items.
 */
#include "support/fake_keyring.h"

#include <chrono>

namespace {
SecretServiceAnswer missing()
{
    return SecretServiceAnswer{SecretServiceStatus::unavailable, std::nullopt, false, QStringLiteral("no keyring")};
}
} // namespace

QString FakeKeyring::keyOf(const SecretServiceItem &item)
{
    // Two items with the same schema and attribute sequence share a key: schema s with attribute
    // a=1 gives s, a newline, then a=1.
    QString key = item.schema;
    for (const auto &[name, value] : item.attributes)
        key += QLatin1Char('\n') + name + QLatin1Char('=') + value;
    return key;
}

void FakeKeyring::holdLockedItem(const SecretServiceItem &item)
{
    std::lock_guard lock(m_mutex);
    m_locked.insert(keyOf(item), true);
}

void FakeKeyring::setMissing(bool missing)
{
    std::lock_guard lock(m_mutex);
    m_missing = missing;
}

bool FakeKeyring::isPromptOpen() const
{
    std::lock_guard lock(m_mutex);
    return m_promptOpen;
}

void FakeKeyring::answerPrompt(Reply reply)
{
    {
        std::lock_guard lock(m_mutex);
        m_reply = reply;
    }
    m_changed.notify_all();
}

int FakeKeyring::prompts() const
{
    std::lock_guard lock(m_mutex);
    return m_prompts;
}

bool FakeKeyring::wasCancelled() const
{
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

std::optional<QByteArray> FakeKeyring::stored(const SecretServiceItem &item) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_items.constFind(keyOf(item));
    if (it == m_items.cend())
        return std::nullopt;
    return *it;
}

SecretServiceAnswer FakeKeyring::lookup(const SecretServiceItem &item, SecretServiceCancellation &)
{
    std::lock_guard lock(m_mutex);
    if (m_missing)
        return missing();
    const auto it = m_items.constFind(keyOf(item));
    SecretServiceAnswer answer{SecretServiceStatus::answered, std::nullopt, false, QString()};
    if (it != m_items.cend()) {
        answer.secret = *it;
        answer.found = true;
    }
    return answer;
}

SecretServiceAnswer FakeKeyring::search(const SecretServiceItem &item, SecretServiceCancellation &)
{
    std::lock_guard lock(m_mutex);
    if (m_missing)
        return missing();
    const QString key = keyOf(item);
    return SecretServiceAnswer{SecretServiceStatus::answered, std::nullopt, m_items.contains(key) || m_locked.contains(key),
                               QString()};
}

SecretServiceAnswer FakeKeyring::store(const SecretServiceItem &item, const QString &, const QByteArray &secret,
                                       SecretServiceCancellation &cancellation)
{
    std::unique_lock lock(m_mutex);
    if (m_missing)
        return missing();
    ++m_prompts;
    m_promptOpen = true;
    // Drops the outcome of an earlier prompt so it cannot end this wait. An answer given before
    // this point is lost, so a test waits for isPromptOpen() before answering.
    m_reply.reset();
    m_cancelled = false;
    // The hook locks this same mutex, so it would deadlock if setHook() ran it while the lock was
    // held.
    lock.unlock();
    cancellation.setHook([this] {
        {
            std::lock_guard inner(m_mutex);
            m_cancelled = true;
        }
        m_changed.notify_all();
    });
    lock.lock();
    // The predicate is tested before sleeping, so an answer that came while the mutex was free
    // still counts.
    const bool answered = m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_reply || m_cancelled; });
    m_promptOpen = false;
    const std::optional<Reply> reply = m_reply;
    const bool cancelled = m_cancelled;
    lock.unlock();
    cancellation.setHook({});
    if (!answered)
        return SecretServiceAnswer{SecretServiceStatus::failed, std::nullopt, false, QStringLiteral("nobody answered")};
    // Cancellation wins even when an accept arrived as well.
    if (cancelled || reply == Reply::cancel)
        return SecretServiceAnswer{SecretServiceStatus::refused, std::nullopt, false, QStringLiteral("prompt dismissed")};
    std::lock_guard again(m_mutex);
    m_items.insert(keyOf(item), secret);
    return SecretServiceAnswer{SecretServiceStatus::answered, std::nullopt, true, QString()};
}
