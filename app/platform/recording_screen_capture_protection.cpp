/*
 * Each request is stored and reported before it is answered; held requests wait on one shared gate
 * that release() completes, and then succeed or throw according to the setting read when they were
 * made.
 */
#include "platform/recording_screen_capture_protection.h"

#include "core/errors.h"

QList<bool> RecordingScreenCaptureProtection::exclusions() const
{
    QList<bool> flags;
    flags.reserve(m_requests.size());
    for (const Request &request : m_requests)
        flags.append(request.excluded);
    return flags;
}

std::optional<bool> RecordingScreenCaptureProtection::lastExcluded() const
{
    if (m_requests.isEmpty())
        return std::nullopt;
    return m_requests.last().excluded;
}

void RecordingScreenCaptureProtection::release()
{
    // Turned off first, so a request made while the gate completes is answered at once instead of
    // waiting.
    holdAnswers = false;
    // Reset here because a resumed request no longer touches this object.
    m_waiting = 0;
    if (const auto gate = std::exchange(m_gate, nullptr))
        gate->complete();
}

QCoro::Task<void> RecordingScreenCaptureProtection::setExcludedFromCapture(QWidget *window, bool excluded)
{
    m_requests.append(Request{window, excluded});
    if (onRequest)
        onRequest(window, excluded);
    // The answer is the one told when asked; nothing of this object is
    // touched after the wait (it may be gone by then).
    const bool failing = fails;
    if (holdAnswers) {
        if (!m_gate)
            m_gate = std::make_shared<Completer<void>>();
        SharedFuture<void> future = m_gate->future();
        ++m_waiting;
        co_await future;
    }
    if (failing)
        throw StateError(QStringLiteral("Screen capture protection failed."));
}
