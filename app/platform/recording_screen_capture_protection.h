#pragma once

#include "core/async/completer.h"
#include "platform/screen_capture_protection.h"

#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

// A screen-capture protection that records every request and answers as
// told, for tests and the devtool's screen runs: it succeeds or fails with
// StateError, at once or once release() lets the held answers go.
class RecordingScreenCaptureProtection : public ScreenCaptureProtection
{
public:
    struct Request
    {
        QPointer<QWidget> window;
        bool excluded = false;
    };

    // Requests fail (after they are recorded); read when a request is made.
    bool fails = false;
    // Requests wait for release() before they answer.
    bool holdAnswers = false;
    // Told of each request as it is made.
    std::function<void(QWidget *window, bool excluded)> onRequest;

    const QList<Request> &requests() const { return m_requests; }
    // The `excluded` flag of each request, in order.
    QList<bool> exclusions() const;
    // The last request's flag; none before the first.
    std::optional<bool> lastExcluded() const;
    // Requests held back now.
    int waiting() const { return m_waiting; }
    // Lets every held request answer.
    void release();

    QCoro::Task<void> setExcludedFromCapture(QWidget *window, bool excluded) override;

private:
    QList<Request> m_requests;
    int m_waiting = 0;
    std::shared_ptr<Completer<void>> m_gate;
};
