#pragma once

namespace vesk {

// Marks the current thread, for as long as it runs for one owner (an engine's scheduler or its
// session), so that the engine can tell its own threads from the client's: tearing the engine down
// on one of them would wait for that very thread, or free what the thread returns into once the
// teardown is over. Marks nest, innermost last; the owner is only compared, never used.
//
// Threads: each mark belongs to the thread that made it and is read on that thread only.
class OwnThreadMark {
public:
    explicit OwnThreadMark(const void* owner);
    ~OwnThreadMark();
    OwnThreadMark(const OwnThreadMark&) = delete;
    OwnThreadMark& operator=(const OwnThreadMark&) = delete;

    // True while the current thread runs inside a mark of `owner` (false for null).
    static bool isMarkedFor(const void* owner);

private:
    const void* const owner_;
    const OwnThreadMark* const outer_;
};

}  // namespace vesk
