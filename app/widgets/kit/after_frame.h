#pragma once

#include <functional>

class QWidget;
class TaskScope;

// Work to do once the next frame of a widget is on screen (it is painted),
// or on the next turn of the event loop when the widget is not shown. The
// work runs in `scope` and not at all once `widget` is gone or the scope
// is cancelled.
namespace AfterFrame {

void run(QWidget *widget, TaskScope &scope, std::function<void()> work);

} // namespace AfterFrame
