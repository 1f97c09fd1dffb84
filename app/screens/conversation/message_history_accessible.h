#pragma once

// The history list as assistive technology sees it: a list whose items are
// the painted message rows, each with its text and the actions "Reply" and
// "ShowMenu" (the message's actions), as a swiped or long-pressed row has.
namespace MessageHistoryAccessible {

// Makes MessageHistoryView answer with that list (once per process).
void install();

} // namespace MessageHistoryAccessible
