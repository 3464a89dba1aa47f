#include "platform/foundation/RunLoop.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace platform {

namespace {

// Static initialisation runs on the thread that later calls main(): that thread is the main one.
const std::thread::id kMainThreadId = std::this_thread::get_id();

thread_local std::shared_ptr<RunLoop> tCurrentLoop;

}  // namespace

const char* RunLoop::resultName(RunResult result) {
    switch (result) {
        case RunResult::Finished: return "finished";
        case RunResult::Stopped: return "stopped";
        case RunResult::TimedOut: return "timed out";
        case RunResult::HandledSource: return "handled source";
    }
    return "unknown";
}

RunLoop::RunLoop(std::shared_ptr<RunLoopClock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<RunLoop> RunLoop::create(std::shared_ptr<RunLoopClock> clock) {
    return std::make_shared<RunLoop>(clock ? std::move(clock) : RunLoopClock::steady());
}

bool RunLoop::isMainThread() {
    return std::this_thread::get_id() == kMainThreadId;
}

RunLoop& RunLoop::main() {
    // Never destroyed: code that runs during exit may still post to the main loop.
    static auto* loop = new std::shared_ptr<RunLoop>(create());
    return **loop;
}

RunLoop& RunLoop::current() {
    if (isMainThread()) {
        return main();
    }
    if (!tCurrentLoop) {
        tCurrentLoop = create();
    }
    return *tCurrentLoop;
}

RunLoop::RunResult RunLoop::run() {
    return runInMode(kDefaultMode, kForever);
}

RunLoop::RunResult RunLoop::runInMode(const std::string& mode, double timeoutSeconds, bool returnAfterSourceHandled) {
    if (timeoutSeconds >= 1e9) {
        return runInMode(mode, kForever, returnAfterSourceHandled);
    }
    auto timeout = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::max(timeoutSeconds, 0.0)));
    return runInMode(mode, timeout, returnAfterSourceHandled);
}

RunLoop::RunResult RunLoop::runInMode(const std::string& mode, Duration timeout, bool returnAfterSourceHandled) {
    auto self = shared_from_this();  // a callback may drop the last outside reference
    std::shared_ptr<RunLoopClock> clock;
    RunFrame* frame = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        clock = clock_;
        frames_.push_back(std::make_unique<RunFrame>());
        frames_.back()->mode = mode;
        frame = frames_.back().get();
    }
    struct PopFrame {
        RunLoop& loop;
        ~PopFrame() {
            std::lock_guard<std::mutex> guard(loop.mutex_);
            loop.frames_.pop_back();
        }
    } popFrame{*this};

    const TimePoint start = clock->now();
    const TimePoint deadline =
        (timeout == kForever || timeout > TimePoint::max() - start) ? TimePoint::max() : start + timeout;

    while (true) {
        std::vector<std::function<void()>> blocks;
        std::vector<std::shared_ptr<RunLoopTimer>> timers;
        std::vector<std::shared_ptr<RunLoopSource>> sources;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (takeStopLocked(*frame)) {
                return RunResult::Stopped;
            }
            wakePending_ = false;
            pruneLocked();
            blocks = takeBlocksLocked(mode);
        }
        for (auto& block : blocks) {
            block();
        }

        {
            std::lock_guard<std::mutex> guard(mutex_);
            timers = timersForLocked(mode);
        }
        const TimePoint now = clock->now();
        std::vector<std::shared_ptr<RunLoopTimer>> due;
        for (auto& t : timers) {
            if (t->isValid() && t->fireDate() <= now) {
                due.push_back(t);
            }
        }
        std::stable_sort(due.begin(), due.end(),
                         [](const auto& a, const auto& b) { return a->fireDate() < b->fireDate(); });
        for (auto& t : due) {
            t->fire(now, *clock);
        }

        {
            std::lock_guard<std::mutex> guard(mutex_);
            sources = sourcesForLocked(mode);
        }
        bool handled = false;
        for (auto& s : sources) {
            if (s->takeSignal()) {
                s->perform();
                handled = true;
            }
        }

        std::unique_lock<std::mutex> lock(mutex_);
        if (takeStopLocked(*frame)) {
            return RunResult::Stopped;
        }
        if (returnAfterSourceHandled && handled) {
            return RunResult::HandledSource;
        }
        pruneLocked();
        auto liveTimers = timersForLocked(mode);
        auto liveSources = sourcesForLocked(mode);
        if (liveTimers.empty() && liveSources.empty() && !hasBlocksLocked(mode)) {
            return RunResult::Finished;
        }
        if (clock->now() >= deadline) {
            return RunResult::TimedOut;
        }
        if (wakePending_ || hasBlocksLocked(mode)) {
            continue;
        }
        bool signalled = false;
        for (auto& s : liveSources) {
            signalled = signalled || s->isSignalled();
        }
        if (signalled) {
            continue;
        }
        TimePoint wakeAt = deadline;
        for (auto& t : liveTimers) {
            wakeAt = std::min(wakeAt, t->fireDate());
        }
        clock->waitUntil(wake_, lock, wakeAt);
    }
}

bool RunLoop::takeStopLocked(RunFrame& frame) {
    if (frame.stopped) {
        frame.stopped = false;
        return true;
    }
    return false;
}

void RunLoop::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (frames_.empty()) {
            return;  // a loop that is not running has nothing to stop
        }
        frames_.back()->stopped = true;
        wakePending_ = true;
    }
    wake_.notify_all();
}

void RunLoop::wakeUp() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        wakePending_ = true;
    }
    wake_.notify_all();
}

bool RunLoop::isRunning() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return !frames_.empty();
}

std::string RunLoop::currentMode() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return frames_.empty() ? std::string() : frames_.back()->mode;
}

bool RunLoop::modeMatchesLocked(const std::string& addedFor, const std::string& running) const {
    if (addedFor == running) {
        return true;
    }
    return addedFor == kCommonModes && commonModes_.count(running) > 0;
}

std::vector<std::function<void()>> RunLoop::takeBlocksLocked(const std::string& mode) {
    std::vector<std::function<void()>> taken;
    std::deque<Block> kept;
    for (auto& b : blocks_) {
        if (modeMatchesLocked(b.mode, mode)) {
            taken.push_back(std::move(b.block));
        } else {
            kept.push_back(std::move(b));
        }
    }
    blocks_.swap(kept);
    return taken;
}

bool RunLoop::hasBlocksLocked(const std::string& mode) const {
    return std::any_of(blocks_.begin(), blocks_.end(), [&](const Block& b) { return modeMatchesLocked(b.mode, mode); });
}

std::vector<std::shared_ptr<RunLoopTimer>> RunLoop::timersForLocked(const std::string& mode) const {
    std::vector<std::shared_ptr<RunLoopTimer>> out;
    for (const auto& [addedFor, list] : timers_) {
        if (modeMatchesLocked(addedFor, mode)) {
            for (const auto& t : list) {
                if (t->isValid() && std::find(out.begin(), out.end(), t) == out.end()) {
                    out.push_back(t);
                }
            }
        }
    }
    return out;
}

std::vector<std::shared_ptr<RunLoopSource>> RunLoop::sourcesForLocked(const std::string& mode) const {
    std::vector<std::shared_ptr<RunLoopSource>> out;
    for (const auto& [addedFor, list] : sources_) {
        if (modeMatchesLocked(addedFor, mode)) {
            for (const auto& s : list) {
                if (s->isValid() && std::find(out.begin(), out.end(), s) == out.end()) {
                    out.push_back(s);
                }
            }
        }
    }
    return out;
}

void RunLoop::pruneLocked() {
    for (auto& [mode, list] : timers_) {
        list.erase(std::remove_if(list.begin(), list.end(), [](const auto& t) { return !t->isValid(); }), list.end());
    }
    for (auto& [mode, list] : sources_) {
        list.erase(std::remove_if(list.begin(), list.end(), [](const auto& s) { return !s->isValid(); }), list.end());
    }
}

void RunLoop::addTimer(const std::shared_ptr<RunLoopTimer>& timer, const std::string& mode) {
    if (!timer || !timer->isValid()) {
        return;
    }
    std::shared_ptr<RunLoopClock> clock;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        clock = clock_;
    }
    if (!timer->attach(shared_from_this(), clock->now())) {
        return;  // a timer belongs to one run loop only
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto& list = timers_[mode];
        if (std::find(list.begin(), list.end(), timer) == list.end()) {
            list.push_back(timer);
        }
        wakePending_ = true;
    }
    wake_.notify_all();
}

void RunLoop::removeTimer(const std::shared_ptr<RunLoopTimer>& timer, const std::string& mode) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = timers_.find(mode);
    if (it != timers_.end()) {
        it->second.erase(std::remove(it->second.begin(), it->second.end(), timer), it->second.end());
    }
}

bool RunLoop::containsTimer(const std::shared_ptr<RunLoopTimer>& timer, const std::string& mode) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto list = timersForLocked(mode);
    return std::find(list.begin(), list.end(), timer) != list.end();
}

void RunLoop::addSource(const std::shared_ptr<RunLoopSource>& source, const std::string& mode) {
    if (!source || !source->isValid()) {
        return;
    }
    source->attach(shared_from_this());
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto& list = sources_[mode];
        if (std::find(list.begin(), list.end(), source) == list.end()) {
            list.push_back(source);
        }
        wakePending_ = true;
    }
    wake_.notify_all();
}

void RunLoop::removeSource(const std::shared_ptr<RunLoopSource>& source, const std::string& mode) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = sources_.find(mode);
    if (it != sources_.end()) {
        it->second.erase(std::remove(it->second.begin(), it->second.end(), source), it->second.end());
    }
}

bool RunLoop::containsSource(const std::shared_ptr<RunLoopSource>& source, const std::string& mode) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto list = sourcesForLocked(mode);
    return std::find(list.begin(), list.end(), source) != list.end();
}

void RunLoop::addCommonMode(const std::string& mode) {
    std::lock_guard<std::mutex> guard(mutex_);
    commonModes_.insert(mode);
}

void RunLoop::perform(std::function<void()> block, const std::string& mode) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        blocks_.push_back(Block{mode, std::move(block)});
        wakePending_ = true;
    }
    wake_.notify_all();
}

std::shared_ptr<RunLoopTimer> RunLoop::performAfterDelay(Duration delay, std::function<void()> block,
                                                         const std::string& mode) {
    auto timer = RunLoopTimer::create(delay, Duration::zero(),
                                      [block = std::move(block)](RunLoopTimer&) { block(); });
    addTimer(timer, mode);
    return timer;
}

RunLoop::TimePoint RunLoop::now() const {
    return clock()->now();
}

std::shared_ptr<RunLoopClock> RunLoop::clock() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return clock_;
}

void RunLoop::discardPostedBlocksForTest() {
    std::deque<Block> blocks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks.swap(blocks_);
    }
    // What the blocks captured is released here, outside the lock.
}

void RunLoop::setClockForTest(std::shared_ptr<RunLoopClock> clock) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        clock_ = clock ? std::move(clock) : RunLoopClock::steady();
    }
    wake_.notify_all();
}

}  // namespace platform
