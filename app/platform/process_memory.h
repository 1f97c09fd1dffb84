#pragma once

// The process's heap. One implementation per OS.
namespace ProcessMemory {

// Hands memory the allocator holds free back to the OS, after a large
// transient peak (loading a long history) has been released. Never fails.
void returnFreedMemory();

} // namespace ProcessMemory
