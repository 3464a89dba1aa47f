#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace platform::dispatch {

// How a part that runs its owner's code on threads of its own starts each of them: the owner's
// function runs `run` on a new thread, and may wrap it (the engine marks the threads that run its
// code) but do nothing else, as it may be called with the starting part's locks held; it throws
// std::system_error when no thread can be made. Empty: a plain thread.
using StartThread = std::function<std::thread(std::function<void()> run)>;

// Runs `run` on a new thread started by `start`, or on a plain one when `start` is empty.
inline std::thread startThread(const StartThread& start, std::function<void()> run) {
    return start ? start(std::move(run)) : std::thread(std::move(run));
}

}  // namespace platform::dispatch
