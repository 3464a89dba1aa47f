/*
 * Pins glibc's mmap and trim thresholds at 32 MiB and 64 MiB, unless the environment already tunes
 * malloc. Answers whether both settings were accepted.
 */
#include "platform/system/MemoryPolicy.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// 32 MiB in bytes; the trim threshold is twice this.
constexpr int kMappedFrom = 32 * 1024 * 1024;
constexpr int kTrimAbove = 2 * kMappedFrom;

bool environmentTunesTheAllocator() {
    if (const char* tunables = std::getenv("GLIBC_TUNABLES")) {
        // Any glibc.malloc. tunable counts, as does any of the four MALLOC_ variables, even when
        // it is set to empty text.
        if (std::strstr(tunables, "glibc.malloc.") != nullptr) return true;
    }
    for (const char* name :
         {"MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TOP_PAD_", "MALLOC_MMAP_MAX_"}) {
        if (std::getenv(name) != nullptr) return true;
    }
    return false;
}

}  // namespace

bool MemoryPolicy::keepFreedMemoryForReuse() {
    if (environmentTunesTheAllocator()) return false;
    // Either alone would stop glibc adapting the other: both are set.
    const bool mapped = mallopt(M_MMAP_THRESHOLD, kMappedFrom) == 1;
    const bool trimmed = mallopt(M_TRIM_THRESHOLD, kTrimAbove) == 1;
    return mapped && trimmed;
}

}  // namespace platform
