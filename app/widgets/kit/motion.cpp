/*
 * Steps progress animations frame by frame and gives scroll areas a see-through look. start()
 * makes the first step itself, and each unfinished step() queues a nextFrame() coroutine that
 * waits one frame and calls step() again. A generation counter ties that chain to one run:
 * starting, stopping or finishing raises it, so a frame still waiting from an earlier run does
 * nothing when it wakes.
 */
#include "widgets/kit/motion.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QScrollBar>

namespace Motion {

bool animationsDisabled()
{
    return !QApplication::isEffectEnabled(Qt::UI_General);
}

double easeOutCubic(double t)
{
    const double u = 1 - t;
    // Fast at first, slow at the end: 0.5 gives 1 - 0.125 = 0.875.
    return 1 - u * u * u;
}

double easeInCubic(double t)
{
    return t * t * t;
}

} // namespace Motion

ClockAnimation::ClockAnimation(QObject *parent) : QObject(parent) { }

ClockAnimation::~ClockAnimation()
{
    ++m_generation;
}

void ClockAnimation::start(int durationMs, std::function<double(double)> curve, std::function<void(double)> onValue,
                           std::function<void()> onFinished)
{
    const quint64 generation = ++m_generation;
    // A negative duration counts as 0, which makes the first step the last one.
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
    // Elapsed time is the sum of the frames waited, not a measurement. With a duration of 100 the
    // seventh wait brings it to 112, and t is capped at 1.
    const double t = m_duration <= 0 ? 1.0 : std::min(1.0, double(elapsed) / m_duration);
    if (m_onValue)
        m_onValue(m_curve ? m_curve(t) : t);
    // onValue may have called stop(); the run must then neither finish nor queue another frame.
    if (generation != m_generation)
        return;
    if (t >= 1.0) {
        m_running = false;
        ++m_generation;
        // Moved out after the run is marked as over, so the callback can call start() with an
        // onFinished of its own.
        if (auto done = std::move(m_onFinished))
            done();
        return;
    }
    m_scope.start(nextFrame(generation, elapsed + kFrameMillis), QStringLiteral("animation_frame"));
}

QCoro::Task<void> ClockAnimation::nextFrame(quint64 generation, qint64 elapsed)
{
    co_await m_scope.delay(kFrameMillis);
    step(generation, elapsed);
}

void makeTransparent(QAbstractScrollArea *area)
{
    QPalette palette = area->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Window, Qt::transparent);
    area->setPalette(palette);
    area->setAutoFillBackground(false);
    // The viewport is a widget of its own and would still fill its background.
    area->viewport()->setAutoFillBackground(false);
    // Tab goes to the controls inside, not to the area around them.
    area->setFocusPolicy(Qt::NoFocus);
    styleSlimScrollBars(area);
}

void styleSlimScrollBars(QAbstractScrollArea *area)
{
    // A slim bar that stays out of the way of the content.
    const QString bar = QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 4px 2px 4px 0; }"
        "QScrollBar::handle:vertical { background: rgba(255, 255, 255, 46); border-radius: 3px; min-height: 32px; }"
        "QScrollBar::handle:vertical:hover { background: rgba(255, 255, 255, 80); }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }");
    area->verticalScrollBar()->setStyleSheet(bar);
}
