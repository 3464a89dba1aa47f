#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace vesk {

// Blocks of one size that a container gives back, kept to be handed out again instead of going
// back to the heap. The scheduler's queues make and drop a node for every request (the priority
// queue's entry on the client's thread at a submit, let go on a worker at admission; the active
// list's on workers), and a block freed on one thread and taken on another is the heap's slow path.
//
// The size is that of the first single-object block asked for (a node-based container's node);
// blocks of any other size, and those beyond `kKept` held back, go to and come from the heap.
// Threads: none of its own; its owner serialises every call (the priority queue's are made under
//   the scheduler's state mutex, as are the active queues').
// Lifetime: owned by the container's owner, declared before the container so that it outlives it;
//   the blocks it holds are freed with it.
class RecycledBlocks {
public:
    // A standard allocator drawing single objects from a RecycledBlocks.
    template <typename T>
    class Allocator {
    public:
        using value_type = T;

        explicit Allocator(RecycledBlocks* blocks) : blocks_(blocks) {}
        // Not explicit: containers convert their allocator to the ones of their nodes this way.
        template <typename U>
        Allocator(const Allocator<U>& other) : blocks_(other.blocks()) {}

        T* allocate(std::size_t n) {
            static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks have the heap's alignment");
            return static_cast<T*>(n == 1 ? blocks_->take(sizeof(T)) : ::operator new(n * sizeof(T)));
        }
        void deallocate(T* block, std::size_t n) noexcept {
            if (n == 1) {
                blocks_->give(block, sizeof(T));
            } else {
                ::operator delete(block);
            }
        }

        RecycledBlocks* blocks() const { return blocks_; }
        template <typename U>
        bool operator==(const Allocator<U>& other) const {
            return blocks_ == other.blocks();
        }
        template <typename U>
        bool operator!=(const Allocator<U>& other) const {
            return blocks_ != other.blocks();
        }

    private:
        RecycledBlocks* blocks_;
    };

    // The most blocks held back; a queue rarely holds more entries than this at once.
    static constexpr std::size_t kKept = 64;

    RecycledBlocks();
    ~RecycledBlocks();
    RecycledBlocks(const RecycledBlocks&) = delete;
    RecycledBlocks& operator=(const RecycledBlocks&) = delete;

    // A block of `bytes`: a kept one when there is one of that size, else one from the heap.
    void* take(std::size_t bytes);
    // Keeps a block of the kept size while fewer than kKept are held; frees any other.
    void give(void* block, std::size_t bytes) noexcept;
    // Blocks held back now.
    std::size_t keptCount() const { return kept_.size(); }

private:
    // 0 until the first single-object block is asked for.
    std::size_t blockBytes_ = 0;
    std::vector<void*> kept_;
};

}  // namespace vesk
