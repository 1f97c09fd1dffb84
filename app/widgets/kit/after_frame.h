#pragma once

#include <functional>

class QWidget;
class TaskScope;

// Work to do once the next frame of a widget is on screen: after its next
// paint, on the following turn of the event loop (a repaint is asked for).
// A widget that is not shown (hidden, empty, or in a window not exposed)
// paints nothing, so the work then runs on the next turn of the loop; one
// hidden while the work waits lets it run then too. The work runs in `scope`
// and not at all once `widget` is gone or the scope is cancelled.
namespace AfterFrame {

void run(QWidget *widget, TaskScope &scope, std::function<void()> work);

} // namespace AfterFrame
