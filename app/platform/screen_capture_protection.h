#pragma once

#include <QCoro/QCoroTask>
#include <memory>

class QWidget;

// Keeps a window's contents out of screenshots and screen recordings while
// the user does not allow them. Windows excludes the window from capture
// (its display affinity); a Linux desktop has no such control, so its form
// fails every request with CodedError "unsupported" and callers go on.
class ScreenCaptureProtection
{
public:
    virtual ~ScreenCaptureProtection() = default;
    // Excludes `window`'s top-level window from capture (`excluded`) or
    // lets it be captured again.
    virtual QCoro::Task<void> setExcludedFromCapture(QWidget *window, bool excluded) = 0;

    // This platform's.
    static std::unique_ptr<ScreenCaptureProtection> platform();
};
