#pragma once

#include <cstdint>

namespace platform {

// The process's resource limits.
class ResourceLimits {
public:
    // setrlimit(RLIMIT_NOFILE, {soft, hard}); returns its result (0 or -1). Journals the limits in
    // force afterwards as "setrlimit\tRLIMIT_NOFILE\t<soft>\t<hard>\t<result>", so a run can show
    // what it got. Lowering the hard limit cannot be undone by the process: tests call this only
    // in child processes.
    static int setOpenFileLimit(uint64_t soft, uint64_t hard);
};

}  // namespace platform
