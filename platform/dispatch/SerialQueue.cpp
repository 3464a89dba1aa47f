#include "platform/dispatch/SerialQueue.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/foundation/Log.h"

namespace platform::dispatch {

struct SerialQueue::State {
    explicit State(std::string name) : label(std::move(name)) {}

    const std::string label;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> blocks;  // guarded by mutex
    bool stopped = false;                      // guarded by mutex
    bool idle = false;                         // guarded by mutex: the thread waits for blocks
    std::thread thread;                        // started under mutex with the first block
    std::thread::id threadId;                  // set under mutex with thread
};

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>(std::move(label))) {}

SerialQueue::~SerialQueue() { stopAndDrain(); }

const std::string& SerialQueue::label() const { return state_->label; }

bool SerialQueue::async(std::function<void()> block) {
    State& s = *state_;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.stopped) return false;
        s.blocks.push_back(std::move(block));
        if (!s.thread.joinable() && s.threadId == std::thread::id()) {
            s.thread = std::thread([state = state_] { run(state); });
            s.threadId = s.thread.get_id();
        }
        // A thread that is busy takes the block at its next turn without a wake-up.
        wake = s.idle;
    }
    if (wake) s.changed.notify_one();
    return true;
}

bool SerialQueue::isCurrentThread() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->threadId != std::thread::id() && state_->threadId == std::this_thread::get_id();
}

void SerialQueue::stopAndDrain() {
    State& s = *state_;
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopped = true;
        if (s.thread.joinable() && s.threadId == std::this_thread::get_id()) {
            // A thread cannot wait for itself: it drains what is left once this block returns,
            // holding the state, and ends.
            s.thread.detach();
        } else {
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
            s.changed.wait(lock, [&s] { return !s.blocks.empty() || s.stopped; });
            s.idle = false;
            if (s.blocks.empty()) return;  // stopped and drained
            block = std::move(s.blocks.front());
            s.blocks.pop_front();
        }
        try {
            block();
        } catch (const std::exception& exception) {
            Log::log("%@: a block raised and was dropped: %@", {s.label, exception.what()});
        } catch (...) {
            Log::log("%@: a block raised and was dropped", {s.label});
        }
        // Let go of what the block captured before waiting for the next one.
        block = nullptr;
    }
}

}  // namespace platform::dispatch
