#include "platform/system/MemoryPolicy.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

using platform::MemoryPolicy;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// What the allocator does after `setUp` and the call, seen from a child process: whether the main
// heap keeps at its top what 32 blocks of 1 MiB freed (without the policy glibc maps such blocks on
// their own, or gives the top back once it passes its threshold). The exit code carries the
// answers: bit 0 the call applied the policy, bit 1 the memory was kept.
int childAnswers(void (*setUp)()) {
    const pid_t pid = fork();
    if (pid == 0) {
        setUp();
        const bool applied = MemoryPolicy::keepFreedMemoryForReuse();
        std::vector<char*> blocks;
        for (int i = 0; i < 32; ++i) {
            blocks.push_back(static_cast<char*>(std::malloc(size_t{1} << 20)));
            blocks.back()[0] = 1;
        }
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
        const bool kept = mallinfo2().keepcost >= (size_t{8} << 20);
        _exit((applied ? 1 : 0) | (kept ? 2 : 0));
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(MemoryPolicyTest, FreedMemoryStaysForTheNextAllocationUnlessTheEnvironmentTunesIt) {
    if (kSanitized) {
        // The sanitizers' allocators take no such settings: the call says so and changes nothing.
        EXPECT_FALSE(MemoryPolicy::keepFreedMemoryForReuse());
        return;
    }
    struct Case {
        const char* name;
        void (*setUp)();
        int answers;
    };
    const Case cases[] = {
        {"plain environment: applied, and the freed memory stays for the next allocation",
         [] {
             unsetenv("GLIBC_TUNABLES");
             unsetenv("MALLOC_TRIM_THRESHOLD_");
         },
         1 | 2},
        {"GLIBC_TUNABLES names malloc: left as glibc has it",
         [] { setenv("GLIBC_TUNABLES", "glibc.malloc.arena_max=2", 1); }, 0},
        {"MALLOC_TRIM_THRESHOLD_ set: left as glibc has it", [] { setenv("MALLOC_TRIM_THRESHOLD_", "131072", 1); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(childAnswers(c.setUp), c.answers);
    }
}

}  // namespace
