/*
 * Runs a thread's event loop: posted blocks, due timers, signalled sources and watched file
 * descriptors, sleeping in ppoll on the watched descriptors plus an eventfd that other threads
 * write to wake it. Each run pushes a RunFrame onto the loop's stack of runs and repeats passes:
 * beginPass (under the mutex) checks for stop, refreshes the mode's contents and takes its blocks;
 * the callbacks then run outside the lock; endPass (under the lock again) decides whether the run
 * ends and how long to wait; waitForDescriptors polls. Registrations live in maps from mode to
 * item lists, and every change bumps generation_, so a run collects its ModeContents again only
 * when that counter differs. Other threads change state through changeAndWake, which sets
 * wakePending_ and writes the eventfd only while the loop is marked sleeping.
 */
#include "platform/foundation/RunLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/foundation/Timespec.h"

namespace platform {

namespace {

// Static initialisation runs on the thread that later calls main(): that thread is the main one.
const std::thread::id kMainThreadId = std::this_thread::get_id();

// The loop of a thread other than the main one, made on that thread's first call to current() and
// released when the thread ends.
thread_local std::shared_ptr<RunLoop> tCurrentLoop;

}  // namespace

const char* RunLoop::resultName(RunResult result) {
    switch (result) {
        case RunResult::Finished:
            return "finished";
        case RunResult::Stopped:
            return "stopped";
        case RunResult::TimedOut:
            return "timed out";
        case RunResult::HandledSource:
            return "handled source";
    }
    // Reached only for a value outside the four enumerators, such as one cast from an integer.
    return "unknown";
}

// A run in progress: on the loop's stack of runs while it lives, so that stop() and currentMode()
// reach the innermost run, with the clock the run began with.
struct RunLoop::RunFrame {
    // The clock is copied under the lock, so a run keeps the clock it began with even when
    // setClockForTest replaces clock_ while it runs.
    RunFrame(RunLoop& loop, const std::string& runMode) : owner(loop), mode(runMode) {
        std::lock_guard<std::mutex> guard(owner.mutex_);
        clock = owner.clock_;
        owner.frames_.push_back(this);
    }
    // Runs nest on the stack of the thread running the loop, so the frame that ends is the last
    // one pushed and pop_back removes this one.
    ~RunFrame() {
        std::lock_guard<std::mutex> guard(owner.mutex_);
        owner.frames_.pop_back();
    }
    RunFrame(const RunFrame&) = delete;
    RunFrame& operator=(const RunFrame&) = delete;

    RunLoop& owner;
    const std::string mode;
    std::shared_ptr<RunLoopClock> clock;
    bool stopped = false;  // guarded by the loop's mutex_
};

// How a pass ends: the run's result when the run ends there; otherwise whether work is waiting,
// whether the deadline has passed, and how long the loop may wait (nullopt: without limit).
struct RunLoop::PassEnd {
    std::optional<RunResult> result;
    bool pending = false;
    bool expired = false;
    std::optional<Duration> wait;
};

// What one run of a mode works with, collected again only when the loop's tables change, so that
// a pass builds nothing.
struct RunLoop::ModeContents {
    uint64_t generation = 0;
    std::vector<std::shared_ptr<RunLoopTimer>> timers;
    std::vector<std::shared_ptr<RunLoopSource>> sources;
    std::vector<std::shared_ptr<RunLoopFileDescriptor>> descriptors;
    // Reused by every pass.
    std::vector<std::function<void()>> blocks;
    std::vector<RunLoopTimer*> due;
    std::vector<pollfd> pollSet;
    std::vector<RunLoopFileDescriptor*> polled;
    // Passes in a row that found work pending and did not wait.
    unsigned busyPasses = 0;
};

namespace {

// Non-blocking, so the read after ppoll never blocks; one read resets the counter however many
// writes were made. A failure throws, so no loop exists that cannot be woken.
int makeWakeDescriptor() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "run loop wake-up");
    }
    return fd;
}

// While work is pending a pass does not wait, and looks at its descriptors only every this many
// passes: a source that signals itself pass after pass would otherwise cost a poll each time.
constexpr unsigned kBusyPassesPerPoll = 8;

// A time-out too long to add to the start is no deadline at all.
RunLoop::TimePoint deadlineAfter(RunLoop::TimePoint start, RunLoop::Duration timeout) {
    // A start close to TimePoint::max() plus a large time-out would overflow; the run then has no
    // deadline, the same as kForever.
    if (timeout == RunLoop::kForever || timeout > RunLoop::TimePoint::max() - start) {
        return RunLoop::TimePoint::max();
    }
    return start + timeout;
}

}  // namespace

// clock_ owns the clock; currentClock_ is the raw pointer that now() reads without taking the
// lock.
RunLoop::RunLoop(std::shared_ptr<RunLoopClock> clock)
    : clock_(std::move(clock)), currentClock_(clock_.get()), wakeFd_(makeWakeDescriptor()) {}

RunLoop::~RunLoop() { ::close(wakeFd_); }

std::shared_ptr<RunLoop> RunLoop::create(std::shared_ptr<RunLoopClock> clock) {
    // A null clock means the steady clock.
    return std::make_shared<RunLoop>(clock ? std::move(clock) : RunLoopClock::steady());
}

bool RunLoop::isMainThread() { return std::this_thread::get_id() == kMainThreadId; }

RunLoop& RunLoop::main() {
    // Never destroyed: code that runs during exit may still post to the main loop.
    static auto* loop = new std::shared_ptr<RunLoop>(create());
    return **loop;
}

// The main thread always gets the main loop, whichever thread calls main() or current() first.
RunLoop& RunLoop::current() {
    if (isMainThread()) {
        return main();
    }
    if (!tCurrentLoop) {
        tCurrentLoop = create();
    }
    return *tCurrentLoop;
}

RunLoop::RunResult RunLoop::run() { return runInMode(kDefaultMode, kForever); }

// A time-out of 1e9 seconds or more runs without deadline, and a negative one becomes zero. With
// zero, the deadline is the start, so endPass reports it expired, the pass polls only existing
// descriptors without waiting, and the run returns TimedOut unless it finished, was stopped or
// handled a source.
RunLoop::RunResult RunLoop::runInMode(const std::string& mode, double timeoutSeconds, bool returnAfterSourceHandled) {
    if (timeoutSeconds >= 1e9) {
        return runInMode(mode, kForever, returnAfterSourceHandled);
    }
    auto timeout = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::max(timeoutSeconds, 0.0)));
    return runInMode(mode, timeout, returnAfterSourceHandled);
}

RunLoop::RunResult RunLoop::runInMode(const std::string& mode, Duration timeout, bool returnAfterSourceHandled) {
    auto self = shared_from_this();  // a callback may drop the last outside reference
    // Released only after the run has left the loop's stack of runs.
    ModeContents contents;
    RunFrame frame(*this, mode);
    const TimePoint deadline = deadlineAfter(frame.clock->now(), timeout);
    bool handled = false;
    while (true) {
        if (!beginPass(frame, contents)) {
            return RunResult::Stopped;
        }
        runPostedBlocks(contents);
        fireDueTimers(*frame.clock, contents);
        // handled accumulates over the run; the call comes first so sources are performed even
        // when handled is already true. A source performed in this pass ends the run at this
        // pass's endPass.
        handled = performSignalledSources(contents) || handled;
        const PassEnd end = endPass(frame, contents, deadline, returnAfterSourceHandled && handled);
        if (end.result) {
            return *end.result;
        }
        // A descriptor callback counts as a handled source too.
        handled = waitForDescriptors(contents, end) || handled;
        if (returnAfterSourceHandled && handled) {
            return RunResult::HandledSource;
        }
        if (end.expired) {
            return RunResult::TimedOut;
        }
    }
}

// wakePending_ is cleared before this pass reads the tables and blocks, so whatever a wake
// announced is seen now; a change made after the lock is released sets it again for endPass.
bool RunLoop::beginPass(RunFrame& frame, ModeContents& contents) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (frame.stopped) {
        return false;
    }
    wakePending_ = false;
    refreshLocked(frame.mode, contents);
    if (!blocks_.empty()) {
        takeBlocksLocked(frame.mode, contents.blocks);
    }
    return true;
}

void RunLoop::runPostedBlocks(ModeContents& contents) {
    for (auto& block : contents.blocks) {
        block();
    }
    contents.blocks.clear();
}

// now is read once for the whole batch. The stable sort fires due timers in fire-date order, and
// timers with equal dates fire in collection order.
void RunLoop::fireDueTimers(RunLoopClock& clock, ModeContents& contents) {
    if (contents.timers.empty()) {
        return;
    }
    const TimePoint now = clock.now();
    for (auto& t : contents.timers) {
        if (t->isValid() && t->fireDate() <= now) {
            contents.due.push_back(t.get());
        }
    }
    if (contents.due.size() > 1) {
        std::stable_sort(contents.due.begin(), contents.due.end(),
                         [](const auto* a, const auto* b) { return a->fireDate() < b->fireDate(); });
    }
    // The collected list holds every due timer alive while they fire.
    for (auto* t : contents.due) {
        t->fire(now, clock);
        if (!t->isValid()) {
            contents.generation = 0;  // a one-shot timer is spent: collect again
        }
    }
    contents.due.clear();
}

// Only a source whose takeSignal reports a signal is performed; endPass asks isSignalled again, so
// a source signalled during this pass keeps the next pass from waiting.
bool RunLoop::performSignalledSources(ModeContents& contents) {
    bool performed = false;
    for (auto& s : contents.sources) {
        if (s->takeSignal()) {
            s->perform();
            performed = true;
        }
    }
    return performed;
}

// Checks run in this order: a stop outranks HandledSource, which outranks Finished. A run finishes
// when its mode has no timers, sources, descriptors or matching blocks left. Work pending or a
// passed deadline means a zero wait. Otherwise the loop waits until the earliest valid timer or
// the deadline: a timer due in 2 s and a deadline in 5 s give a wake at 2 s, converted to a wait
// by the clock's sleepBefore.
RunLoop::PassEnd RunLoop::endPass(const RunFrame& frame, ModeContents& contents, TimePoint deadline,
                                  bool sourceHandledEnds) {
    PassEnd end;
    std::lock_guard<std::mutex> guard(mutex_);
    if (frame.stopped) {
        end.result = RunResult::Stopped;
        return end;
    }
    if (sourceHandledEnds) {
        end.result = RunResult::HandledSource;
        return end;
    }
    refreshLocked(frame.mode, contents);
    const bool blocks = hasBlocksLocked(frame.mode);
    if (contents.timers.empty() && contents.sources.empty() && contents.descriptors.empty() && !blocks) {
        end.result = RunResult::Finished;
        return end;
    }
    end.pending =
        wakePending_ || blocks ||
        std::any_of(contents.sources.begin(), contents.sources.end(), [](const auto& s) { return s->isSignalled(); });
    end.expired = frame.clock->now() >= deadline;
    if (end.pending || end.expired) {
        end.wait = Duration::zero();
        return end;
    }
    TimePoint wakeAt = deadline;
    for (const auto& t : contents.timers) {
        if (t->isValid()) {
            wakeAt = std::min(wakeAt, t->fireDate());
        }
    }
    end.wait = frame.clock->sleepBefore(wakeAt);
    // sleeping_ is set under the same lock that found nothing pending, so a change made after this
    // point sees it and writes the eventfd, and a change made before was already counted as
    // pending. A zero wait never blocks, so no writer needs to wake it.
    sleeping_ = !end.wait || *end.wait > Duration::zero();
    return end;
}

// While work is pending, descriptors are polled only on every kBusyPassesPerPoll-th busy pass:
// passes 1 to 7 skip, pass 8 polls with a zero wait. The counter only advances when descriptors
// exist. With no descriptors but a wait that is not zero, ppoll on the eventfd alone serves as the
// sleep.
bool RunLoop::waitForDescriptors(ModeContents& contents, const PassEnd& end) {
    if (end.pending && !end.expired &&
        (contents.descriptors.empty() || ++contents.busyPasses % kBusyPassesPerPoll != 0)) {
        return false;
    }
    contents.busyPasses = 0;
    if (!contents.descriptors.empty() || !end.wait || *end.wait > Duration::zero()) {
        return pollDescriptors(contents, end.wait);
    }
    return false;
}

void RunLoop::refreshLocked(const std::string& mode, ModeContents& contents) {
    if (contents.generation != generation_) {
        pruneLocked();
        collectLocked(mode, contents);
    }
}

// The eventfd is always slot 0, so set[i] belongs to polled[i - 1]. Invalid descriptors and those
// with no interest are left out. A wait of nullopt gives ppoll a null time-out, which blocks until
// something is ready.
bool RunLoop::pollDescriptors(ModeContents& contents, std::optional<Duration> wait) {
    auto& set = contents.pollSet;
    auto& polled = contents.polled;
    set.clear();
    polled.clear();
    set.push_back(pollfd{wakeFd_, POLLIN, 0});
    for (const auto& d : contents.descriptors) {
        const unsigned interest = d->interest();
        if (!d->isValid() || interest == 0) {
            continue;
        }
        short events = 0;
        if ((interest & RunLoopFileDescriptor::kReadable) != 0) {
            events |= POLLIN;
        }
        if ((interest & RunLoopFileDescriptor::kWritable) != 0) {
            events |= POLLOUT;
        }
        set.push_back(pollfd{d->fd(), events, 0});
        polled.push_back(d.get());
    }
    timespec limit{};
    if (wait) limit = toTimespec(std::chrono::duration_cast<std::chrono::nanoseconds>(*wait));
    const int ready = ::ppoll(set.data(), set.size(), wait ? &limit : nullptr, nullptr);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Cleared once ppoll returns, so later changes do not write to the eventfd while the loop
        // is awake.
        sleeping_ = false;
    }
    // A time-out, or an error such as an interrupted call, handles nothing.
    if (ready <= 0) {
        return false;
    }
    if (set[0].revents != 0) {
        // Draining the counter keeps the next ppoll from returning at once.
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
    bool handled = false;
    for (size_t i = 1; i < set.size(); ++i) {
        // Validity is checked again because an earlier callback in this loop may have invalidated
        // a later descriptor.
        if (set[i].revents != 0 && polled[i - 1]->isValid()) {
            // The collected list keeps the descriptor alive through its callback.
            polled[i - 1]->handle(set[i].revents);
            handled = true;
        }
    }
    return handled;
}

namespace {

// The result is ignored: a non-blocking eventfd write fails only when the counter is full, and
// then the descriptor is already readable.
void writeWake(int fd) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

// `change` runs under the lock and returns false when nothing changed, so no wake follows. The
// eventfd is written outside the lock, and only by the first change made while the loop sleeps.
template <typename Change>
void RunLoop::changeAndWake(Change change) {
    bool write = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!change()) {
            return;
        }
        wakePending_ = true;
        // Only the first wake-up of a sleep writes; the loop reads it when it returns.
        write = std::exchange(sleeping_, false);
    }
    if (write) {
        writeWake(wakeFd_);
    }
}

// Marks only the innermost run; the runs around it go on after it returns.
void RunLoop::stop() {
    changeAndWake([this] {
        if (frames_.empty()) {
            return false;  // a loop that is not running has nothing to stop
        }
        frames_.back()->stopped = true;
        return true;
    });
}

void RunLoop::wakeUp() {
    changeAndWake([] { return true; });
}

// Bumping the generation makes every run collect its contents again at its next refresh.
void RunLoop::noteChanged() {
    changeAndWake([this] {
        ++generation_;
        return true;
    });
}

bool RunLoop::isRunning() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return !frames_.empty();
}

std::string RunLoop::currentMode() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return frames_.empty() ? std::string() : frames_.back()->mode;
}

// An item matches when it was added for the running mode itself, or for kCommonModes while the
// running mode has been given to addCommonMode: an item added for kCommonModes runs in "tracking"
// once addCommonMode("tracking") was called.
bool RunLoop::modeMatchesLocked(const std::string& addedFor, const std::string& running) const {
    if (addedFor == running) {
        return true;
    }
    return addedFor == kCommonModes && commonModes_.count(running) > 0;
}

// Both the taken blocks and those kept for other modes stay in posting order.
void RunLoop::takeBlocksLocked(const std::string& mode, std::vector<std::function<void()>>& taken) {
    std::deque<Block> kept;
    for (auto& b : blocks_) {
        if (modeMatchesLocked(b.mode, mode)) {
            taken.push_back(std::move(b.block));
        } else {
            kept.push_back(std::move(b));
        }
    }
    blocks_.swap(kept);
}

bool RunLoop::hasBlocksLocked(const std::string& mode) const {
    return std::any_of(blocks_.begin(), blocks_.end(), [&](const Block& b) { return modeMatchesLocked(b.mode, mode); });
}

namespace {

// An item registered under several matching modes, say its own mode and kCommonModes, is collected
// once; invalid items are left out. The duplicate check is linear, so collection is quadratic in
// the number of items.
template <typename Item>
void collectFor(const std::map<std::string, std::vector<std::shared_ptr<Item>>>& table,
                const std::function<bool(const std::string&)>& matches, std::vector<std::shared_ptr<Item>>& out) {
    out.clear();
    for (const auto& [addedFor, list] : table) {
        if (!matches(addedFor)) {
            continue;
        }
        for (const auto& item : list) {
            if (item->isValid() && std::find(out.begin(), out.end(), item) == out.end()) {
                out.push_back(item);
            }
        }
    }
}

// Drops invalidated items from every mode; an emptied list stays in the map.
template <typename Item>
void pruneTable(std::map<std::string, std::vector<std::shared_ptr<Item>>>& table) {
    for (auto& [mode, list] : table) {
        list.erase(std::remove_if(list.begin(), list.end(), [](const auto& item) { return !item->isValid(); }),
                   list.end());
    }
}

// Adding an item twice to one mode is refused; table[mode] creates the list on first use.
template <typename Item>
bool addTo(std::map<std::string, std::vector<std::shared_ptr<Item>>>& table, const std::shared_ptr<Item>& item,
           const std::string& mode) {
    auto& list = table[mode];
    if (std::find(list.begin(), list.end(), item) != list.end()) {
        return false;
    }
    list.push_back(item);
    return true;
}

// True only when something was removed, so callers bump the generation only on a real change.
template <typename Item>
bool removeFrom(std::map<std::string, std::vector<std::shared_ptr<Item>>>& table, const std::shared_ptr<Item>& item,
                const std::string& mode) {
    auto it = table.find(mode);
    if (it == table.end()) {
        return false;
    }
    const size_t before = it->second.size();
    it->second.erase(std::remove(it->second.begin(), it->second.end(), item), it->second.end());
    return it->second.size() != before;
}

}  // namespace

void RunLoop::collectLocked(const std::string& mode, ModeContents& contents) const {
    const auto matches = [&](const std::string& addedFor) { return modeMatchesLocked(addedFor, mode); };
    collectFor(timers_, matches, contents.timers);
    collectFor(sources_, matches, contents.sources);
    collectFor(descriptors_, matches, contents.descriptors);
    contents.generation = generation_;
}

void RunLoop::pruneLocked() {
    pruneTable(timers_);
    pruneTable(sources_);
    pruneTable(descriptors_);
}

// Prunes on every add, so invalidated items do not pile up in a loop that never runs, and wakes a
// sleeping run so it collects the new item and reconsiders its wait.
template <typename Item>
void RunLoop::addToLoop(std::map<std::string, std::vector<std::shared_ptr<Item>>>& table,
                        const std::shared_ptr<Item>& item, const std::string& mode) {
    changeAndWake([&] {
        pruneLocked();
        addTo(table, item, mode);
        ++generation_;
        return true;
    });
}

void RunLoop::addTimer(const std::shared_ptr<RunLoopTimer>& timer, const std::string& mode) {
    if (!timer || !timer->isValid()) {
        return;
    }
    // The timer is attached at the loop's current clock time; attaching fails for a timer that
    // already belongs to another loop.
    if (!timer->attach(shared_from_this(), clock()->now())) {
        return;  // a timer belongs to one run loop only
    }
    addToLoop(timers_, timer, mode);
}

// No wake-up here: a sleeping run collects its contents again at its next pass, whereas removing a
// descriptor wakes it.
void RunLoop::removeTimer(const std::shared_ptr<RunLoopTimer>& timer, const std::string& mode) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (removeFrom(timers_, timer, mode)) {
        ++generation_;
    }
}

bool RunLoop::containsTimer(const std::shared_ptr<RunLoopTimer>& timer, const std::string& mode) const {
    return containsIn(timers_, timer, mode);
}

void RunLoop::addSource(const std::shared_ptr<RunLoopSource>& source, const std::string& mode) {
    if (!source || !source->isValid()) {
        return;
    }
    source->attach(shared_from_this());
    addToLoop(sources_, source, mode);
}

void RunLoop::removeSource(const std::shared_ptr<RunLoopSource>& source, const std::string& mode) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (removeFrom(sources_, source, mode)) {
        ++generation_;
    }
}

bool RunLoop::containsSource(const std::shared_ptr<RunLoopSource>& source, const std::string& mode) const {
    return containsIn(sources_, source, mode);
}

void RunLoop::addFileDescriptor(const std::shared_ptr<RunLoopFileDescriptor>& descriptor, const std::string& mode) {
    if (!descriptor || !descriptor->isValid()) {
        return;
    }
    descriptor->attach(shared_from_this());
    addToLoop(descriptors_, descriptor, mode);
}

void RunLoop::removeFileDescriptor(const std::shared_ptr<RunLoopFileDescriptor>& descriptor, const std::string& mode) {
    // A loop asleep on the descriptor must stop watching it before its owner closes it.
    changeAndWake([&] {
        if (!removeFrom(descriptors_, descriptor, mode)) {
            return false;
        }
        ++generation_;
        return true;
    });
}

bool RunLoop::containsFileDescriptor(const std::shared_ptr<RunLoopFileDescriptor>& descriptor,
                                     const std::string& mode) const {
    return containsIn(descriptors_, descriptor, mode);
}

// Collects the matching valid items under the lock, so an invalid item, or one added only for a
// mode that does not match, reports false.
template <typename Item>
bool RunLoop::containsIn(const std::map<std::string, std::vector<std::shared_ptr<Item>>>& table,
                         const std::shared_ptr<Item>& item, const std::string& mode) const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::shared_ptr<Item>> list;
    collectFor(
        table, [&](const std::string& addedFor) { return modeMatchesLocked(addedFor, mode); }, list);
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Bumps the generation only for a mode not yet common, and does not wake the loop.
void RunLoop::addCommonMode(const std::string& mode) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (commonModes_.insert(mode).second) {
        ++generation_;
    }
}

// The block runs on the loop's thread, in posting order, during a pass of a mode that matches
// `mode`.
void RunLoop::perform(std::function<void()> block, const std::string& mode) {
    changeAndWake([&] {
        blocks_.push_back(Block{mode, std::move(block)});
        return true;
    });
}

std::shared_ptr<RunLoopTimer> RunLoop::performAfterDelay(Duration delay, std::function<void()> block,
                                                         const std::string& mode) {
    // The callback ignores the timer it is given; the timer is returned so the caller can keep or
    // invalidate it.
    auto timer = RunLoopTimer::create(delay, Duration::zero(), [block = std::move(block)](RunLoopTimer&) { block(); });
    addTimer(timer, mode);
    return timer;
}

// The acquire load pairs with the release store in setClockForTest; a replaced clock stays alive
// in replacedClocks_, so a pointer loaded just before the swap still points to a live clock.
RunLoop::TimePoint RunLoop::now() const { return currentClock_.load(std::memory_order_acquire)->now(); }

std::shared_ptr<RunLoopClock> RunLoop::clock() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return clock_;
}

void RunLoop::discardPostedBlocksForTest() {
    std::deque<Block> blocks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The blocks are dropped without being run.
        blocks.swap(blocks_);
    }
    // What the blocks captured is released here, outside the lock.
}

void RunLoop::setClockForTest(std::shared_ptr<RunLoopClock> clock) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        replacedClocks_.push_back(std::move(clock_));
        clock_ = clock ? std::move(clock) : RunLoopClock::steady();
        currentClock_.store(clock_.get(), std::memory_order_release);
    }
    // Runs already in progress keep the clock their RunFrame captured; the wake makes a sleeping
    // run recompute its wait, and runs begun later use the new clock.
    wakeUp();
}

}  // namespace platform
