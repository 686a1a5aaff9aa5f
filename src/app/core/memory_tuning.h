#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tw {

// TLS streams allocate and free buffers of tens of kilobytes for every
// record; with glibc's defaults each large one is a fresh mmap and munmap
// (page faults and system time on every chunk of a transfer). Keeping them
// in the heap makes encrypted transfers several times faster.
inline void keepTransferBuffersInHeap()
{
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TOP_PAD, 16 * 1024 * 1024);
#endif
}

} // namespace tw
