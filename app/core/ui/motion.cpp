/*
 * Runs a value from 0 to 1 through an easing curve in delayed frames and reports it to a callback.
 * Starting calls the first step directly, and an unfinished step schedules the next. A generation
 * number ties the steps to their run, so frames left from a stopped or replaced run do nothing.
 */
#include "core/ui/motion.h"

#include "core/async/async.h"

#include <QApplication>

namespace Motion {

bool animationsDisabled()
{
    return !QApplication::isEffectEnabled(Qt::UI_General);
}

double easeOutCubic(double t)
{
    const double u = 1 - t;
    return 1 - u * u * u;
}

double easeInCubic(double t)
{
    return t * t * t;
}

} // namespace Motion

namespace {

QCoro::Task<void> frameAfter(QPointer<ClockAnimation> animation, std::function<void()> next)
{
    co_await Async::delay(ClockAnimation::kFrameMillis);
    if (animation)
        next();
}

} // namespace

ClockAnimation::ClockAnimation(QObject *parent) : QObject(parent) { }

ClockAnimation::~ClockAnimation()
{
    ++m_generation;
}

void ClockAnimation::start(int durationMs, std::function<double(double)> curve, std::function<void(double)> onValue,
                           std::function<void()> onFinished)
{
    const quint64 generation = ++m_generation;
    // With a duration of zero the first step is already at t = 1, so the final value and the
    // finish callback arrive before start() returns.
    m_duration = Motion::animationsDisabled() ? 0 : std::max(0, durationMs);
    m_curve = std::move(curve);
    m_onValue = std::move(onValue);
    m_onFinished = std::move(onFinished);
    m_running = true;
    step(generation, 0);
}

void ClockAnimation::stop()
{
    ++m_generation;
    m_running = false;
}

void ClockAnimation::step(quint64 generation, qint64 elapsed)
{
    if (generation != m_generation)
        return;
    const double t = m_duration <= 0 ? 1.0 : std::min(1.0, double(elapsed) / m_duration);
    if (m_onValue)
        m_onValue(m_curve ? m_curve(t) : t);
    // The value callback may have stopped or restarted the animation, in which case this run must
    // not finish or schedule a frame.
    if (generation != m_generation)
        return;
    if (t >= 1.0) {
        m_running = false;
        ++m_generation;
        // Moved out before the call, since the callback may start a new run that assigns
        // m_onFinished.
        if (auto done = std::move(m_onFinished))
            done();
        return;
    }
    Async::startLogged(frameAfter(this, [this, generation, elapsed] { step(generation, elapsed + kFrameMillis); }),
                       QStringLiteral("Ui"), QStringLiteral("animation_frame"));
}
