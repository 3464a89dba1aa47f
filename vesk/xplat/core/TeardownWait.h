#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace vesk {

// The process's record of the threads that wait on an engine's teardown: the one that runs it, and
// those that wait for it to end (a later veskDestroy of the same engine). Before a thread waits, it
// is refused when the wait would come back to it: when the teardown it would run or wait for
// waits, directly or through the teardowns that other recorded threads run or wait for, for this
// very thread. So a teardown never waits for a thread that waits for it, across engines too.
//
// What a teardown of an engine waits for: the threads marked for that engine (OwnThreadMark: its
// workers and timer, its session's threads, its downloads' flushers, a client callback of it), and,
// as it may close the shared log, the logging callbacks running on other threads, unless the
// thread that runs it is inside a logging callback itself (the log then waits for none). A later
// caller waits for the thread that runs it. A thread that waits on nothing recorded here (a client's
// thread outside the engine) ends every chain.
//
// Threads: any. Locks: one process-wide mutex, a leaf: the record and the teardown flags it hands
//   out are read and written under it, and nothing else is called while it is held.
// Lifetime: an object registers its thread's wait for its own life (a refused one registers none).
class TeardownWait {
public:
    enum class Role {
        Refused,  // the wait would come back to this thread: nothing was registered or begun
        Runs,     // this thread began the teardown and runs it
        Waits,    // another thread runs (or ran) it: this one waits for its end
    };

    // `begun` is the engine's flag of a teardown begun, written only here: the first thread that is
    // not refused sets it and runs the teardown. `owner` is the engine's address, as its threads
    // are marked. With `mayRefuse` false the wait is registered even where it is not safe (for the
    // teardown the engine's destructor runs, which nothing may skip).
    TeardownWait(const void* owner, std::atomic<bool>& begun, bool mayRefuse = true);
    ~TeardownWait();
    TeardownWait(const TeardownWait&) = delete;
    TeardownWait& operator=(const TeardownWait&) = delete;

    Role role() const { return role_; }

    // One recorded wait (public for the record's own functions).
    struct Entry {
        std::thread::id thread;
        std::vector<const void*> owners;  // the thread's marks when it began to wait
        bool inLoggingCallback = false;   // it waits from inside a logging callback
        const void* target = nullptr;     // the engine whose teardown it runs or waits for
        bool runs = false;
    };

private:
    Entry entry_;
    Role role_ = Role::Refused;
};

}  // namespace vesk
