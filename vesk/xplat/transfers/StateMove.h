#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vesk {

// One move a transfer's state machine allows: from one state to another.
struct StateMove {
    uint32_t from;
    uint32_t to;

    // Whether `moves` lists the move from `from` to `to`.
    template <size_t N>
    static bool isListed(const StateMove (&moves)[N], uint32_t from, uint32_t to) {
        for (const StateMove& move : moves) {
            if (move.from == from && move.to == to) {
                return true;
            }
        }
        return false;
    }

    // What each machine's one state setter does with a move it is about to make: one that is not
    // `allowed` is logged as an error and asserted (the setter makes it anyway, so the machine goes
    // on from where it was sent), and every move is traced as "<machine> <token>: <from> -> <to>".
    static void report(const char* machine, unsigned long token, const char* fromName, const char* toName,
                       bool allowed);

    // The state setter of `machine`: moves `state` to `next`, reported as above with the names
    // `nameOf` gives and the check `isAllowed` makes. Staying in a state is no move.
    template <typename NameOf, typename IsAllowed>
    static void apply(std::atomic<uint32_t>& state, uint32_t next, const char* machine, unsigned long token,
                      NameOf nameOf, IsAllowed isAllowed) {
        const uint32_t previous = state.load();
        if (previous != next) {
            report(machine, token, nameOf(previous), nameOf(next), isAllowed(previous, next));
            state = next;
        }
    }
};

}  // namespace vesk
