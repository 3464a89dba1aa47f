#include "vesk/xplat/transfers/FileReadBack.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <utility>

#include "vesk/apple/PlatformFileOStream.h"
#include "vesk/xplat/core/ChunkDigest.h"
#include "vesk/xplat/core/Mutex.h"

namespace vesk {

namespace {

// Bounds what a read-back holds in memory per lane, and how long a cancel or a pause waits for it.
constexpr uint64_t kReadBackSlice = uint64_t{1} << 20;
constexpr uint64_t kBytesPerLane = uint64_t{32} << 20;
constexpr unsigned kMostLanes = 4;

Mutex gSliceHookMutex;
std::function<void(uint64_t)> gSliceHook;
// Read without the mutex on every slice: a process that set no hook never takes it.
std::atomic<bool> gSliceHookSet{false};

void runSliceHook(uint64_t offset) {
    if (!gSliceHookSet.load(std::memory_order_acquire)) {
        return;
    }
    std::function<void(uint64_t)> hook;
    {
        MutexGuard guard(gSliceHookMutex);
        hook = gSliceHook;
    }
    if (hook) {
        hook(offset);
    }
}

// Joins the lanes a read-back started, whichever way it returns: they read its locals.
class ReadBackLanesJoined {
public:
    explicit ReadBackLanesJoined(std::vector<std::thread>& lanes) : lanes_(lanes) {}
    ~ReadBackLanesJoined() {
        for (std::thread& lane : lanes_) {
            if (lane.joinable()) {
                lane.join();
            }
        }
    }
    ReadBackLanesJoined(const ReadBackLanesJoined&) = delete;
    ReadBackLanesJoined& operator=(const ReadBackLanesJoined&) = delete;

private:
    std::vector<std::thread>& lanes_;
};

// One lane's buffer and digest, reused from one extent to the next.
class ReadBackLane {
public:
    explicit ReadBackLane(uint64_t longest)
        : slice_(static_cast<size_t>(std::clamp<uint64_t>(longest, 1, kReadBackSlice))) {}

    // False when stopped before a slice; otherwise `digest` holds the extent's, or none when the
    // file ends before the extent does or cannot be read.
    bool read(const PlatformFileOStream& file, const FileReadBack::Extent& extent,
              const std::function<bool()>& stopAsked, std::optional<std::string>& digest) {
        digest_.reset();
        digest.reset();
        for (uint64_t done = 0; done < extent.length;) {
            const uint64_t at = extent.firstByte + done;
            runSliceHook(at);
            if (stopAsked()) {
                return false;
            }
            const uint64_t want = std::min<uint64_t>(slice_.size(), extent.length - done);
            const int64_t got = file.readAt(at, slice_.data(), want);
            if (got < 0 || static_cast<uint64_t>(got) != want) {
                return true;
            }
            digest_.update(slice_.data(), static_cast<size_t>(want));
            done += want;
        }
        digest = digest_.text();
        return true;
    }

private:
    std::vector<char> slice_;
    ChunkDigest digest_;
};

}  // namespace

bool FileReadBack::readBack(const PlatformFileOStream& file, const std::vector<Extent>& extents,
                            const std::function<bool()>& stopAsked, const EachDigest& each, unsigned lanes,
                            const StartThread& startThread) {
    uint64_t longest = 0;
    for (const Extent& extent : extents) {
        longest = std::max(longest, extent.length);
    }
    if (lanes <= 1 || extents.size() < 2 || !startThread) {
        ReadBackLane lane(longest);
        std::optional<std::string> digest;
        for (size_t index = 0; index < extents.size(); ++index) {
            if (!lane.read(file, extents[index], stopAsked, digest)) {
                return false;
            }
            if (!each(index, digest)) {
                break;
            }
        }
        return true;
    }
    // Each extent's digest is written by the one lane that took it and read once all have joined.
    std::vector<std::optional<std::string>> digests(extents.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> stopped{false};
    Mutex failureMutex;
    std::exception_ptr failure;
    const auto runLane = [&] {
        try {
            ReadBackLane lane(longest);
            for (size_t index = next++; index < extents.size() && !stopped.load(); index = next++) {
                if (!lane.read(file, extents[index], stopAsked, digests[index])) {
                    stopped = true;
                }
            }
        } catch (...) {
            MutexGuard guard(failureMutex);
            failure = std::current_exception();
            stopped = true;
        }
    };
    std::vector<std::thread> started;
    {
        const ReadBackLanesJoined joined(started);
        for (unsigned more = 1; more < std::min<size_t>(lanes, extents.size()); ++more) {
            try {
                started.push_back(startThread(runLane));
            } catch (const std::system_error&) {
                // The lanes already running, and this thread, read on without it.
                break;
            }
        }
        runLane();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (stopped.load()) {
        return false;
    }
    for (size_t index = 0; index < extents.size(); ++index) {
        if (!each(index, digests[index])) {
            break;
        }
    }
    return true;
}

unsigned FileReadBack::lanesFor(uint64_t bytes) {
    const uint64_t byBytes = std::max<uint64_t>(1, bytes / kBytesPerLane);
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency() / 2);
    return static_cast<unsigned>(std::min<uint64_t>({byBytes, processors, kMostLanes}));
}

void FileReadBack::setSliceHookForTest(std::function<void(uint64_t offset)> hook) {
    MutexGuard guard(gSliceHookMutex);
    gSliceHookSet.store(static_cast<bool>(hook), std::memory_order_release);
    gSliceHook = std::move(hook);
}

}  // namespace vesk
