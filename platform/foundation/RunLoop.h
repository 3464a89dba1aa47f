#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/RunLoopClock.h"
#include "platform/foundation/RunLoopFileDescriptor.h"
#include "platform/foundation/RunLoopSource.h"
#include "platform/foundation/RunLoopTimer.h"

namespace platform {

// One run loop per thread: it waits for work and runs it on its own thread. Work comes as timers,
// sources that other threads signal, file descriptors that become ready, and blocks posted for the
// next turn.
//
// A run happens in a named mode; only the timers, sources, descriptors and blocks added for that
// mode (or for the common modes, when the mode is one of them) take part. A run returns when it was
// stopped, when its time-out ran out, when the mode has nothing left that could wake it (no valid
// timer, source or descriptor, no posted block), or, when asked, after a source or descriptor was
// handled. Runs may be nested (a run started from a callback of an outer run); stop() ends the
// innermost one.
//
// Each pass runs, in this order: the blocks that were posted before the pass began, the due timers
// (earliest first), the signalled sources, the ready descriptors. To find ready descriptors it waits
// in one poll on them and on its own wake-up until the next timer, the deadline or a wake-up (post,
// signal, wakeUp, stop), whichever comes first; while other work is pending it does not wait, and
// looks at the descriptors only every few passes. Time is taken from the loop's clock; a test may
// replace it with a VirtualClock (setClockForTest) so that timers fire without sleeping.
//
// Threads: current() gives the calling thread's loop (made on first use); main() is the loop of the
// process's main thread. run*, add*, remove* and currentMode() belong to the loop's own thread
// (add/remove are also safe from others); stop(), wakeUp(), perform() and performAfterDelay() may
// be called from any thread. A wake-up costs a system call only while the loop sleeps.
// Locks: one mutex guards the loop's tables and its sleep state; it is never held while a timer,
// source, descriptor or block runs, nor while the loop sleeps, and never taken inside a timer's,
// source's or descriptor's own mutex.
// Lifetime: a thread's loop lives while the thread runs or anyone holds ref(); the main loop lives
// until the process ends (never destroyed, so exit-time code may still post to it).
class RunLoop : public std::enable_shared_from_this<RunLoop> {
public:
    using Duration = RunLoopClock::Duration;
    using TimePoint = RunLoopClock::TimePoint;

    // Why a run returned (the numbering of the platform's run results).
    enum class RunResult { Finished = 1, Stopped = 2, TimedOut = 3, HandledSource = 4 };
    static const char* resultName(RunResult result);

    static constexpr const char* kDefaultMode = "kCFRunLoopDefaultMode";
    // Adding for the common modes adds for the default mode and for every mode made common.
    static constexpr const char* kCommonModes = "kCFRunLoopCommonModes";
    static constexpr Duration kForever = Duration::max();

    static RunLoop& current();
    static RunLoop& main();
    static bool isMainThread();
    // A loop bound to no thread, run by whoever calls run* (tests, and threads that want a private
    // loop with their own clock).
    static std::shared_ptr<RunLoop> create(std::shared_ptr<RunLoopClock> clock = RunLoopClock::steady());

    // A shared reference, for another thread that must signal or stop this loop later.
    std::shared_ptr<RunLoop> ref() { return shared_from_this(); }

    RunResult runInMode(const std::string& mode, Duration timeout, bool returnAfterSourceHandled = false);
    RunResult runInMode(const std::string& mode, double timeoutSeconds, bool returnAfterSourceHandled = false);
    // Runs the default mode until stopped or until nothing is left that could wake it.
    RunResult run();

    void stop();
    void wakeUp();
    // True while a run of this loop is in progress (on its thread).
    bool isRunning() const;
    // The mode of the innermost run in progress; empty when not running.
    std::string currentMode() const;

    void addTimer(const std::shared_ptr<RunLoopTimer>& timer, const std::string& mode);
    void removeTimer(const std::shared_ptr<RunLoopTimer>& timer, const std::string& mode);
    bool containsTimer(const std::shared_ptr<RunLoopTimer>& timer, const std::string& mode) const;
    void addSource(const std::shared_ptr<RunLoopSource>& source, const std::string& mode);
    void removeSource(const std::shared_ptr<RunLoopSource>& source, const std::string& mode);
    bool containsSource(const std::shared_ptr<RunLoopSource>& source, const std::string& mode) const;
    void addFileDescriptor(const std::shared_ptr<RunLoopFileDescriptor>& descriptor, const std::string& mode);
    void removeFileDescriptor(const std::shared_ptr<RunLoopFileDescriptor>& descriptor, const std::string& mode);
    bool containsFileDescriptor(const std::shared_ptr<RunLoopFileDescriptor>& descriptor,
                                const std::string& mode) const;
    void addCommonMode(const std::string& mode);

    // Runs `block` on this loop's thread at its next turn in a matching mode, after everything
    // posted before it. Wakes the loop.
    void perform(std::function<void()> block, const std::string& mode = kCommonModes);
    // A one-shot timer running `block` after `delay` in `mode`; invalidate it to cancel.
    std::shared_ptr<RunLoopTimer> performAfterDelay(Duration delay, std::function<void()> block,
                                                    const std::string& mode = kDefaultMode);

    // Any thread, without the loop's lock: a network thread asks for the time several times a
    // request, while other threads signal its sources.
    TimePoint now() const;
    std::shared_ptr<RunLoopClock> clock() const;
    // The clock it replaces is kept until the loop ends: a now() on another thread may still be
    // reading it.
    void setClockForTest(std::shared_ptr<RunLoopClock> clock);
    // Drops the posted blocks, so that what one in-process test posted to the main loop cannot
    // run inside the next one.
    void discardPostedBlocksForTest();

    explicit RunLoop(std::shared_ptr<RunLoopClock> clock);
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

private:
    friend class RunLoopTimer;
    friend class RunLoopSource;
    friend class RunLoopFileDescriptor;

    struct RunFrame;
    struct ModeContents;
    struct PassEnd;
    struct Block {
        std::string mode;
        std::function<void()> block;
    };

    // Something the loop holds changed (invalidated, interest changed): the running passes
    // collect their mode's contents again. Wakes the loop.
    void noteChanged();
    // Runs `change` (answering whether anything changed) under the lock, then wakes the loop when
    // it did: a system call only when the loop sleeps.
    template <typename Change>
    void changeAndWake(Change change);
    template <typename Item>
    void addToLoop(std::map<std::string, std::vector<std::shared_ptr<Item>>>& table, const std::shared_ptr<Item>& item,
                   const std::string& mode);
    template <typename Item>
    bool containsIn(const std::map<std::string, std::vector<std::shared_ptr<Item>>>& table,
                    const std::shared_ptr<Item>& item, const std::string& mode) const;
    bool modeMatchesLocked(const std::string& addedFor, const std::string& running) const;
    void takeBlocksLocked(const std::string& mode, std::vector<std::function<void()>>& taken);
    bool hasBlocksLocked(const std::string& mode) const;
    void collectLocked(const std::string& mode, ModeContents& contents) const;
    void pruneLocked();

    // The passes of a run, in the order runInMode makes them.
    // Opens a pass under the lock, so that a stop ends the run before any work and a block posted
    // by a block of this pass waits for the next one; false when the run was stopped.
    bool beginPass(RunFrame& frame, ModeContents& contents);
    // Runs the pass's blocks without the lock, as a block may post, add or run the loop again.
    void runPostedBlocks(ModeContents& contents);
    // Fires the timers due at one reading of the clock, earliest first, so that timers due together
    // fire in their dates' order however long each takes.
    void fireDueTimers(RunLoopClock& clock, ModeContents& contents);
    // Performs each signalled source once however often it was signalled; true when one ran, since
    // that may end a run asked to return after a source.
    bool performSignalledSources(ModeContents& contents);
    // Decides under the lock whether the run ends and how long it may wait, marking the loop asleep
    // before the lock drops so that a wake-up given in between is not lost.
    PassEnd endPass(const RunFrame& frame, ModeContents& contents, TimePoint deadline, bool sourceHandledEnds);
    // Polls the descriptors, sleeping when the pass allows it, but only every few passes while work
    // is pending, so that busy sources do not pay a poll each; true when a descriptor was handled.
    bool waitForDescriptors(ModeContents& contents, const PassEnd& end);
    // Collects the mode's contents again only when the loop's tables changed since the last time.
    void refreshLocked(const std::string& mode, ModeContents& contents);
    // Waits in one poll on the wake-up and the mode's descriptors for at most `wait` (nullopt:
    // without limit) and runs the callbacks of those that are ready; true when one ran.
    bool pollDescriptors(ModeContents& contents, std::optional<Duration> wait);

    mutable std::mutex mutex_;
    std::shared_ptr<RunLoopClock> clock_;
    // clock_, for now(): reading it takes neither the lock nor a count on the clock, which every
    // loop shares.
    std::atomic<RunLoopClock*> currentClock_;
    std::vector<std::shared_ptr<RunLoopClock>> replacedClocks_;  // guarded by mutex_
    // The loop's own wake-up: an event counter it polls beside its descriptors.
    const int wakeFd_;
    bool wakePending_ = false;
    // The loop is in (or about to enter) its poll: a wake-up must write to wakeFd_.
    bool sleeping_ = false;
    // Bumped whenever the tables or what they hold change.
    uint64_t generation_ = 1;
    std::vector<RunFrame*> frames_;  // innermost last; each lives on its run's stack
    std::set<std::string> commonModes_{kDefaultMode};
    std::map<std::string, std::vector<std::shared_ptr<RunLoopTimer>>> timers_;
    std::map<std::string, std::vector<std::shared_ptr<RunLoopSource>>> sources_;
    std::map<std::string, std::vector<std::shared_ptr<RunLoopFileDescriptor>>> descriptors_;
    std::deque<Block> blocks_;
};

}  // namespace platform
