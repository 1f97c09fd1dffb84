#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// One item of the session's Secret Service: its schema's name and its text
// attributes.
struct SecretServiceItem
{
    QString schema;
    QList<std::pair<QString, QString>> attributes;
};

// How one call to the Secret Service ended.
enum class SecretServiceStatus {
    // The service answered: the secret or none (lookup), whether an item
    // exists (search), the item stored (store).
    answered,
    // The user cancelled or dismissed the keyring's prompt, or the keyring
    // stayed locked.
    refused,
    // No answer within the time limit (a prompt left open, a service that
    // hangs); the call was cancelled.
    timedOut,
    // No session bus, or no Secret Service on it.
    unavailable,
    // Any other failure.
    failed,
};

QString toString(SecretServiceStatus status);

struct SecretServiceAnswer
{
    SecretServiceStatus status = SecretServiceStatus::failed;
    // lookup: the stored secret, none when there is no item.
    std::optional<QByteArray> secret;
    // search: an item with these attributes exists (locked or not).
    bool found = false;
    // The service's reason for a failure, for the log; never a secret.
    QString reason;

    bool isAnswered() const { return status == SecretServiceStatus::answered; }
};

// Ends one blocking call from another thread.
class SecretServiceCancellation
{
public:
    // Thread-safe; runs the hook of the call in flight.
    void cancel();
    bool isCancelled() const;
    // What cancel() runs (at once when cancelled already); empty removes it.
    void setHook(std::function<void()> hook);

private:
    mutable std::mutex m_mutex;
    bool m_cancelled = false;
    std::function<void()> m_hook;
};

// The Secret Service's calls as libsecret makes them: each blocks until the
// service answers, which may wait for the user to answer a keyring prompt.
// They run on the Secret Service's own worker thread, one at a time, never
// on the event loop. Cancelling a call dismisses its prompt.
class SecretServiceCalls
{
public:
    virtual ~SecretServiceCalls() = default;
    virtual SecretServiceAnswer lookup(const SecretServiceItem &item, SecretServiceCancellation &cancellation) = 0;
    // Whether an item exists, without unlocking anything (never a prompt).
    virtual SecretServiceAnswer search(const SecretServiceItem &item, SecretServiceCancellation &cancellation) = 0;
    // Into the default collection, replacing an item with the same
    // attributes.
    virtual SecretServiceAnswer store(const SecretServiceItem &item, const QString &label, const QByteArray &secret,
                                      SecretServiceCancellation &cancellation) = 0;

    // libsecret over the session bus; never starts a bus of its own.
    static std::shared_ptr<SecretServiceCalls> libsecret();
};

// The session's Secret Service as the program uses it. Every call runs off
// the event loop, on one worker thread, and is given up (and cancelled)
// after kTimeLimitMs on the process clock. A refused or unanswered prompt,
// or a session without the service, closes the service for the rest of the
// run: later calls answer at once with the same status and nothing more is
// asked of the user; the cause is logged once. One per process.
class SecretServiceClient
{
public:
    // Long enough to choose a keyring password.
    static constexpr qint64 kTimeLimitMs = 60000;

    explicit SecretServiceClient(std::shared_ptr<SecretServiceCalls> calls);
    // Cancels the calls in flight and waits for the worker.
    ~SecretServiceClient();
    SecretServiceClient(const SecretServiceClient &) = delete;
    SecretServiceClient &operator=(const SecretServiceClient &) = delete;

    // The stored secret or none. An item that exists but stays locked (its
    // unlock prompt refused) is `refused`, not none.
    QCoro::Task<SecretServiceAnswer> lookup(SecretServiceItem item);
    QCoro::Task<SecretServiceAnswer> search(SecretServiceItem item);
    QCoro::Task<SecretServiceAnswer> store(SecretServiceItem item, QString label, QByteArray secret);

    // Closed after a refused or unanswered call, or without a service.
    bool isClosed() const;
    // The status that closed it (`answered` while open).
    SecretServiceStatus closedBy() const;

    // The process's one service (libsecret's unless one is installed).
    static SecretServiceClient &instance();
    // Installs a service (not owned); nullptr restores libsecret's.
    static void setInstance(SecretServiceClient *service);

    struct State;

private:
    using Call = std::function<SecretServiceAnswer(SecretServiceCalls &, SecretServiceCancellation &)>;
    QCoro::Task<SecretServiceAnswer> run(QString what, Call call);

    std::shared_ptr<State> d;
};
