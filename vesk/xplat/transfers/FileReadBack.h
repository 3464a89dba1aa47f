#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class PlatformFileOStream;

namespace vesk {

// Reads extents of a download's own file back through the descriptor the download keeps, in
// slices of 1 MiB, and gives the digest (ChunkDigest) of each extent's bytes as the file holds them
// now: a resume tells by it which recorded chunks still hold their bytes, and a download proves its
// file before it reports it complete. Through the kept descriptor, the bytes read are always those
// of the download's own file, whatever has taken its path since. Before each slice it asks whether
// to stop, so that a cancel or a pause of the download waits for one slice at most. A large file
// is read on several threads at once (lanes): the copy out of the page cache and the digest cost
// about a quarter of a second per GiB on one processor.
//
// Threads: `readBack` runs on the calling thread (a worker running its download's unit, no lock
//   held) and on the lanes it starts and joins before it returns; `stopAsked` and the test hook
//   run on any of them. The test hook is set from any thread.
class FileReadBack {
public:
    struct Extent {
        uint64_t firstByte = 0;
        uint64_t length = 0;
    };
    // Takes the digest of the extent at `index` (none when the file ends before the extent does,
    // or cannot be read) and answers whether to go on to the next one.
    using EachDigest = std::function<bool(size_t index, const std::optional<std::string>& digest)>;
    // Starts a lane; throws std::system_error when no thread can be made.
    using StartThread = std::function<std::thread(std::function<void()> run)>;

    // Reads `extents` and hands each one's digest to `each` on the calling thread, in their order,
    // until `each` answers false. False when `stopAsked` answered true before a slice: nothing
    // more was read, and `each` heard of no extent after it. With `lanes` above 1, that many
    // threads read at once (the calling one and lanes started by `startThread`; fewer when no
    // thread can be had), each taking the next extent none has taken, and `each` hears of the
    // extents once all are read.
    static bool readBack(const PlatformFileOStream& file, const std::vector<Extent>& extents,
                         const std::function<bool()>& stopAsked, const EachDigest& each, unsigned lanes = 1,
                         const StartThread& startThread = StartThread());

    // How many lanes a read-back of `bytes` is worth on this machine: one per 32 MiB, at most half
    // the processors and four.
    static unsigned lanesFor(uint64_t bytes);

    // Every read-back of the process runs `hook` with the slice's offset before it reads the
    // slice (and before it asks whether to stop), until the hook is set again to none (tests).
    static void setSliceHookForTest(std::function<void(uint64_t offset)> hook);
};

}  // namespace vesk
