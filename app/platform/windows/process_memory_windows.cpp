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

void ProcessMemory::prepareForWriting(void *data, qsizetype size)
{
    // The heap's large blocks are committed when they are allocated; the
    // pages fault in as they are first written, as everywhere else.
    Q_UNUSED(data);
    Q_UNUSED(size);
}
