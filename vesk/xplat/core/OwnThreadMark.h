#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace vesk {

// Marks the current thread, for as long as it runs for one engine, as a thread that the engine's
// teardown waits for: the engine tells its own threads from the client's by it, since tearing the
// engine down on one of them would wait for that very thread, or free what the thread returns into
// once the teardown is over. The owner is the engine's address (its VeskEngine); it is only
// compared, never used. Marks nest, innermost last.
//
// Every thread the engine starts is started by `startThread`, which marks it for its whole life, so
// that nothing it runs (a logging or assert callback among them) can forget the mark; the platform
// threads that run the engine's code (the session's) are started through a starter it hands them
// (`starterFor`). A client callback's run marks its thread too (ClientCallbackHandler).
//
// Threads: each mark belongs to the thread that made it and is read on that thread only.
class OwnThreadMark {
public:
    using StartThread = std::function<std::thread(std::function<void()> run)>;

    explicit OwnThreadMark(const void* owner);
    ~OwnThreadMark();
    OwnThreadMark(const OwnThreadMark&) = delete;
    OwnThreadMark& operator=(const OwnThreadMark&) = delete;

    // The one way the engine starts a thread: `run` runs inside a mark of `owner` (none for null: a
    // thread that no teardown waits for, such as one that runs a teardown). Throws
    // std::system_error when no thread can be made.
    static std::thread startThread(const void* owner, std::function<void()> run);
    // startThread for `owner`, as a function to hand to a part that starts threads of its own.
    static StartThread starterFor(const void* owner);

    // True while the current thread runs inside a mark of `owner` (false for null).
    static bool isMarkedFor(const void* owner);
    // The owners of every mark the current thread runs inside, innermost first.
    static std::vector<const void*> ownersOfThisThread();

private:
    const void* const owner_;
    const OwnThreadMark* const outer_;
};

}  // namespace vesk
