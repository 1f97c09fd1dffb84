#pragma once

#include <QtGlobal>

// The process's heap. One implementation per OS.
namespace ProcessMemory {

// Hands memory the allocator holds free back to the OS, after a large
// transient peak (loading a long history) has been released. Never fails.
void returnFreedMemory();

// Sets the allocator up for a process that handles buffers of many
// megabytes (the sealed history) now and then: once, at start, before
// anything else allocates. Large buffers are mapped on their own and go back
// to the OS when freed, instead of growing the heap for good; freed memory
// at the heap's top is returned only once a few megabytes have gathered, so
// ordinary work does not give pages back only to fault them in again.
void configureAllocator();

// Makes the pages of a fresh buffer of many megabytes present in one call,
// before it is written: touched one by one, each page costs a fault of its
// own. Best effort; a system without the call leaves the pages to fault in.
void prepareForWriting(void *data, qsizetype size);

} // namespace ProcessMemory
