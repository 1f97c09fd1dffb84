#include "platform/process_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>

namespace {
constexpr int kAllocatorMapThreshold = 1024 * 1024;
constexpr int kAllocatorTrimThreshold = 8 * 1024 * 1024;
constexpr int kAllocatorArenas = 4;
} // namespace
#endif

void ProcessMemory::returnFreedMemory()
{
#if defined(__GLIBC__)
    // glibc keeps freed arena memory mapped; other C libraries return it
    // themselves.
    malloc_trim(0);
#endif
}

void ProcessMemory::configureAllocator()
{
#if defined(__GLIBC__)
    // Fixed thresholds: glibc otherwise raises the mapping threshold to the
    // largest block freed so far (up to 32 MiB), after which every history
    // copy lands in a heap that keeps it. Worker threads each get their own
    // heap; a few are enough for the pool's short jobs.
    mallopt(M_MMAP_THRESHOLD, kAllocatorMapThreshold);
    mallopt(M_TRIM_THRESHOLD, kAllocatorTrimThreshold);
    mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

void ProcessMemory::prepareForWriting(void *data, qsizetype size)
{
#if defined(MADV_POPULATE_WRITE)
    // Only whole pages inside the buffer: the call fails on anything else.
    const auto page = quintptr(::sysconf(_SC_PAGESIZE));
    const quintptr begin = (quintptr(data) + page - 1) & ~(page - 1);
    const quintptr end = (quintptr(data) + quintptr(size)) & ~(page - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void *>(begin), size_t(end - begin), MADV_POPULATE_WRITE);
#else
    Q_UNUSED(data);
    Q_UNUSED(size);
#endif
}
