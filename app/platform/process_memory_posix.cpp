#include "platform/process_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void ProcessMemory::returnFreedMemory()
{
#if defined(__GLIBC__)
    // glibc keeps freed arena memory mapped; other C libraries return it
    // themselves.
    malloc_trim(0);
#endif
}
