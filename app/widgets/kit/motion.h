#pragma once

#include "core/async/task_scope.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <functional>

// Whether the platform asks for animations to be left out (Qt's UI-effects
// setting). Every entrance and transition asks here.
namespace Motion {

bool animationsDisabled();
double easeOutCubic(double t);
double easeInCubic(double t);

} // namespace Motion

// A progress value from 0 to 1 over a duration, stepped in frames on the
// process Clock, so tests and the devtool move it by moving the clock. With
// animations disabled (or a duration of 0) it reaches its end at once, inside
// start(). `onValue` gets the curved progress; `onFinished` runs once at the
// end (not when stopped or destroyed).
class ClockAnimation : public QObject
{
    Q_OBJECT

public:
    static constexpr int kFrameMillis = 16;

    explicit ClockAnimation(QObject *parent = nullptr);
    ~ClockAnimation() override;

    void start(int durationMs, std::function<double(double)> curve, std::function<void(double)> onValue,
               std::function<void()> onFinished = {});
    void stop();
    bool isRunning() const { return m_running; }

private:
    void step(quint64 generation, qint64 elapsed);
    QCoro::Task<void> nextFrame(quint64 generation, qint64 elapsed);

    quint64 m_generation = 0;
    bool m_running = false;
    int m_duration = 0;
    std::function<double(double)> m_curve;
    std::function<void(double)> m_onValue;
    std::function<void()> m_onFinished;
    TaskScope m_scope{QStringLiteral("Ui")};
};

class QAbstractScrollArea;

// A scroll area that shows what lies under it (no ground of its own).
void makeTransparent(QAbstractScrollArea *area);
// Only the slim vertical scroll bar of makeTransparent, over any area.
void styleSlimScrollBars(QAbstractScrollArea *area);
