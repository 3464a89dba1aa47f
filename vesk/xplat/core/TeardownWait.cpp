#include "vesk/xplat/core/TeardownWait.h"

#include <algorithm>
#include <mutex>

#include "vesk/xplat/core/LogFile.h"
#include "vesk/xplat/core/OwnThreadMark.h"

namespace vesk {

namespace {

std::mutex& recordMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

// Every wait registered, in the order the waits began; guarded by recordMutex().
std::vector<const TeardownWait::Entry*>& recordedWaits() {
    static std::vector<const TeardownWait::Entry*>* waits = new std::vector<const TeardownWait::Entry*>();
    return *waits;
}

bool isMarkedFor(const TeardownWait::Entry& entry, const void* owner) {
    return std::find(entry.owners.begin(), entry.owners.end(), owner) != entry.owners.end();
}

// What a thread waits on now: the wait it registered last (its earlier ones wait behind it).
const TeardownWait::Entry* currentWaitOf(std::thread::id thread) {
    const auto& waits = recordedWaits();
    for (auto it = waits.rbegin(); it != waits.rend(); ++it) {
        if ((*it)->thread == thread) {
            return *it;
        }
    }
    return nullptr;
}

const TeardownWait::Entry* runnerOf(const void* target) {
    for (const TeardownWait::Entry* entry : recordedWaits()) {
        if (entry->runs && entry->target == target) {
            return entry;
        }
    }
    return nullptr;
}

// Whether `self`'s wait, followed through the waits recorded, comes back to `self`'s thread.
bool comesBack(const TeardownWait::Entry& self) {
    std::vector<const TeardownWait::Entry*> pending{&self};
    std::vector<std::thread::id> visited{self.thread};
    const auto follow = [&](std::thread::id thread) -> bool {
        if (thread == self.thread) {
            return true;
        }
        if (std::find(visited.begin(), visited.end(), thread) != visited.end()) {
            return false;
        }
        visited.push_back(thread);
        if (const TeardownWait::Entry* next = currentWaitOf(thread)) {
            pending.push_back(next);
        }
        return false;
    };
    while (!pending.empty()) {
        const TeardownWait::Entry* wait = pending.back();
        pending.pop_back();
        if (!wait->runs) {
            // Waits for the thread that runs the teardown (none left once it ended).
            const TeardownWait::Entry* runner = runnerOf(wait->target);
            if (runner != nullptr && follow(runner->thread)) {
                return true;
            }
            continue;
        }
        // Runs the teardown: waits for the threads marked for its engine and, unless it runs inside
        // a logging callback, for those inside one.
        const bool waitsForLogging = !wait->inLoggingCallback;
        if (isMarkedFor(self, wait->target) || (waitsForLogging && self.inLoggingCallback)) {
            return true;
        }
        for (const TeardownWait::Entry* other : recordedWaits()) {
            // Each thread by what it waits on now, with the marks it has there.
            if (other->thread == self.thread || currentWaitOf(other->thread) != other) {
                continue;
            }
            if ((isMarkedFor(*other, wait->target) || (waitsForLogging && other->inLoggingCallback)) &&
                follow(other->thread)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

TeardownWait::TeardownWait(const void* owner, std::atomic<bool>& begun, bool mayRefuse) {
    entry_.thread = std::this_thread::get_id();
    entry_.owners = OwnThreadMark::ownersOfThisThread();
    entry_.inLoggingCallback = LogFile::insideLoggingCallback();
    entry_.target = owner;
    std::lock_guard<std::mutex> lock(recordMutex());
    entry_.runs = !begun.load();
    if (mayRefuse && comesBack(entry_)) {
        role_ = Role::Refused;
        return;
    }
    if (entry_.runs) {
        begun.store(true);
    }
    recordedWaits().push_back(&entry_);
    role_ = entry_.runs ? Role::Runs : Role::Waits;
}

TeardownWait::~TeardownWait() {
    if (role_ == Role::Refused) {
        return;
    }
    std::lock_guard<std::mutex> lock(recordMutex());
    auto& waits = recordedWaits();
    waits.erase(std::find(waits.begin(), waits.end(), &entry_));
}

}  // namespace vesk
