#include "platform/dispatch/SerialQueue.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/foundation/Log.h"

namespace platform::dispatch {

namespace {
// How often a caller that ran a block goes on with what others added meanwhile before it leaves the
// rest to the queue's thread.
constexpr unsigned kRoundsHere = 8;
}  // namespace

struct SerialQueue::State {
    State(std::string name, StartThread start) : label(std::move(name)), startThread(std::move(start)) {}

    const std::string label;
    const StartThread startThread;
    std::mutex mutex;
    std::condition_variable changed;           // blocks for the thread, or the queue stopped
    std::condition_variable callerDone;        // a caller's block (runHereOrAsync) returned
    std::deque<std::function<void()>> blocks;  // guarded by mutex
    bool stopped = false;                      // guarded by mutex
    bool idle = false;                         // guarded by mutex: the thread waits for blocks
    bool threadRunning = false;                // guarded by mutex: the thread runs a block
    std::thread::id caller;                    // guarded by mutex: a caller runs a block here
    std::thread thread;                        // started under mutex with the first block
    std::thread::id threadId;                  // set under mutex with thread
};

SerialQueue::SerialQueue(std::string label, StartThread startThread)
    : state_(std::make_shared<State>(std::move(label), std::move(startThread))) {}

SerialQueue::~SerialQueue() { stopAndDrain(); }

const std::string& SerialQueue::label() const { return state_->label; }

bool SerialQueue::async(std::function<void()> block) {
    State& s = *state_;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.stopped) return false;
        wake = addLocked(std::move(block));
    }
    if (wake) s.changed.notify_one();
    return true;
}

bool SerialQueue::runHereOrAsync(std::function<void()> block) {
    // A block may destroy the queue (or let another thread do so once this caller is done): the
    // state lives on until this returns.
    const std::shared_ptr<State> state = state_;
    State& s = *state;
    bool here = false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.stopped) return false;
        here = s.blocks.empty() && !s.threadRunning && s.caller == std::thread::id();
        if (here) {
            s.caller = std::this_thread::get_id();
        } else {
            // Behind others: in order, after them.
            wake = addLocked(std::move(block));
        }
    }
    if (!here) {
        if (wake) s.changed.notify_one();
        return true;
    }
    runBlock(s, block);
    block = nullptr;
    // What others added while the block ran comes next: the caller runs that too rather than wake
    // the queue's thread for it, for a few rounds; what is left after them is the thread's
    // (started when it was added), so that the caller gets back to its own work.
    // Made only when something came meanwhile: an empty deque already takes two allocations,
    // which a small request's one block here would pay every time.
    std::optional<std::deque<std::function<void()>>> meanwhile;
    bool wakeThread = false;
    for (unsigned round = 0;; ++round) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.blocks.empty() || round == kRoundsHere) {
                s.caller = std::thread::id();
                wakeThread = s.idle && (!s.blocks.empty() || s.stopped);
                break;
            }
            if (!meanwhile) meanwhile.emplace();
            meanwhile->swap(s.blocks);
        }
        for (auto& next : *meanwhile) {
            runBlock(s, next);
            next = nullptr;
        }
        meanwhile->clear();
    }
    if (wakeThread) s.changed.notify_all();
    s.callerDone.notify_all();
    return true;
}

bool SerialQueue::addLocked(std::function<void()> block) {
    State& s = *state_;
    s.blocks.push_back(std::move(block));
    if (!s.thread.joinable() && s.threadId == std::thread::id()) {
        s.thread = dispatch::startThread(s.startThread, [state = state_] { run(state); });
        s.threadId = s.thread.get_id();
    }
    // A thread that is busy takes the block at its next turn without a wake-up, and a caller
    // running a block hands on what it leaves when it is done.
    return s.idle && s.caller == std::thread::id();
}

bool SerialQueue::isCurrentThread() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const std::thread::id self = std::this_thread::get_id();
    return (state_->threadId != std::thread::id() && state_->threadId == self) || state_->caller == self;
}

void SerialQueue::runBlock(State& s, std::function<void()>& block) {
    try {
        block();
    } catch (const std::exception& exception) {
        Log::log("%@: a block raised and was dropped: %@", {s.label, exception.what()});
    } catch (...) {
        Log::log("%@: a block raised and was dropped", {s.label});
    }
}

void SerialQueue::stopAndDrain() {
    State& s = *state_;
    const std::thread::id self = std::this_thread::get_id();
    std::thread ending;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.stopped = true;
        if (s.thread.joinable() && (s.threadId == self || s.caller == self)) {
            // A thread cannot wait for itself, nor for a thread that waits for it: the queue's
            // thread drains what is left once the block that called this returns, holding the
            // state, and ends.
            s.thread.detach();
        } else if (s.caller != self) {
            s.callerDone.wait(lock, [&s] { return s.caller == std::thread::id(); });
            ending = std::move(s.thread);
        }
    }
    s.changed.notify_all();
    if (ending.joinable()) ending.join();
}

void SerialQueue::run(const std::shared_ptr<State>& state) {
    State& s = *state;
    for (;;) {
        std::function<void()> block;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.idle = true;
            s.changed.wait(lock, [&s] { return s.caller == std::thread::id() && (!s.blocks.empty() || s.stopped); });
            s.idle = false;
            if (s.blocks.empty()) return;  // stopped and drained
            block = std::move(s.blocks.front());
            s.blocks.pop_front();
            s.threadRunning = true;
        }
        runBlock(s, block);
        // Let go of what the block captured before waiting for the next one.
        block = nullptr;
        std::lock_guard<std::mutex> lock(s.mutex);
        s.threadRunning = false;
    }
}

}  // namespace platform::dispatch
