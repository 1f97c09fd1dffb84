#include "platform/process_memory.h"

#include <windows.h>

void ProcessMemory::returnFreedMemory()
{
    HeapCompact(GetProcessHeap(), 0);
}
