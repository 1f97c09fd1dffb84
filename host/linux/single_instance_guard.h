#pragma once

#include <QString>

// One running instance per user: an exclusive lock on a file in the host's
// state directory, held for the life of this object (normally the process).
// A second instance is refused; it may ask the running one to come forward
// (InstanceActivation).
class SingleInstanceGuard
{
public:
    enum class Result {
        Acquired,
        AlreadyRunning,
        // The user's identity or state directory cannot be read or fails its
        // checks, or the lock file cannot be opened.
        Unavailable,
    };

    SingleInstanceGuard() = default;
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard &) = delete;
    SingleInstanceGuard &operator=(const SingleInstanceGuard &) = delete;

    Result acquire();

    // "TheOskel.Desktop.v1.<uid>.lock"
    static QString lockFileName();

private:
    int m_fd = -1;
};
