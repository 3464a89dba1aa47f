#pragma once

namespace platform {

// How the process's allocator keeps memory that was freed.
//
// glibc gives the free memory at the top of a heap back to the system as soon as more than its trim
// threshold (128 KiB at start) lies there, and it raises that threshold only once the process has
// freed a block large enough to have been mapped on its own. A thread that runs many transfers at
// once (a URL session's network thread: libcurl takes a 64 KiB receive buffer for every transfer
// and frees it at the transfer's end) frees that much every few requests: each time the pages go
// back with a flush of every processor's address cache, and come again with a page fault each.
// The platform's own allocator keeps such memory for the next allocation.
class MemoryPolicy {
public:
    // Fixes glibc's thresholds where its own adaptive ones end up once the process has freed a
    // mapped block of 32 MiB: blocks under 32 MiB come from the heaps, and a heap keeps up to
    // 64 MiB free at its top before it gives memory back. For the process, once, at start-up,
    // before other threads run. Leaves the allocator as it is (and answers false) when the
    // environment already tunes it (GLIBC_TUNABLES naming malloc, or a MALLOC_*_ variable), or
    // when the allocator refuses (a sanitizer's allocator does).
    static bool keepFreedMemoryForReuse();
};

}  // namespace platform
