#pragma once

#include "platform/secret_service_client.h"

#include <QHash>
#include <condition_variable>
#include <mutex>

// A Secret Service that behaves as a desktop keyring does, for the calls of
// SecretServiceClient: a store prompts (the keyring asks the user to choose a
// password or to unlock), and that call blocks its thread until the test
// answers the prompt, the call is cancelled, or a few seconds pass (so a
// caller that waits on the wrong thread fails rather than hangs).
class FakeKeyring : public SecretServiceCalls
{
public:
    enum class Reply { accept, cancel };

    // The keyring holds an item that stays locked: lookups find nothing,
    // searches find it.
    void holdLockedItem(const SecretServiceItem &item);
    // No keyring on the bus: every call is unavailable.
    void setMissing(bool missing);

    // Test side, from the event loop.
    bool isPromptOpen() const;
    void answerPrompt(Reply reply);
    int prompts() const;
    bool wasCancelled() const;
    // The stored secret of an item, if any.
    std::optional<QByteArray> stored(const SecretServiceItem &item) const;

    // Worker side.
    SecretServiceAnswer lookup(const SecretServiceItem &item, SecretServiceCancellation &cancellation) override;
    SecretServiceAnswer search(const SecretServiceItem &item, SecretServiceCancellation &cancellation) override;
    SecretServiceAnswer store(const SecretServiceItem &item, const QString &label, const QByteArray &secret,
                              SecretServiceCancellation &cancellation) override;

private:
    static QString keyOf(const SecretServiceItem &item);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    QHash<QString, QByteArray> m_items;
    QHash<QString, bool> m_locked;
    bool m_missing = false;
    bool m_promptOpen = false;
    std::optional<Reply> m_reply;
    int m_prompts = 0;
    bool m_cancelled = false;
};
