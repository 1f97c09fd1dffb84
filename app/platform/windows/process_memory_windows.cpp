#include "platform/process_memory.h"

#include <windows.h>

void ProcessMemory::returnFreedMemory()
{
    HeapCompact(GetProcessHeap(), 0);
}

void ProcessMemory::configureAllocator()
{
    // The process heap returns large blocks by itself.
}
