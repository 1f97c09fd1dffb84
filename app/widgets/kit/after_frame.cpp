#include "widgets/kit/after_frame.h"

#include "core/async/task_scope.h"

#include <QPointer>
#include <QWidget>

namespace AfterFrame {

void run(QWidget *widget, TaskScope &scope, std::function<void()> work)
{
    QPointer<QWidget> guard(widget);
    scope.start(
        [guard, work = std::move(work), &scope]() -> QCoro::Task<void> {
            co_await scope.delay(0);
            if (guard)
                work();
        },
        QStringLiteral("after frame"));
}

} // namespace AfterFrame
