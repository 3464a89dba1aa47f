#include "vesk/xplat/core/ChunkDigest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

namespace vesk {

struct ChunkDigest::State {
    State() : xxh(XXH3_createState()) {
        if (xxh == nullptr) {
            throw std::bad_alloc();
        }
        XXH3_128bits_reset(xxh);
    }
    ~State() { XXH3_freeState(xxh); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    XXH3_state_t* xxh;
};

namespace {

// Bounds what a check of a recorded chunk holds in memory, whatever the chunk size.
constexpr size_t kReadSlice = size_t{1} << 20;

// A descriptor closed when it goes out of scope.
class ReadOnlyDescriptor {
public:
    explicit ReadOnlyDescriptor(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)) {}
    ~ReadOnlyDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    ReadOnlyDescriptor(const ReadOnlyDescriptor&) = delete;
    ReadOnlyDescriptor& operator=(const ReadOnlyDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

ChunkDigest::ChunkDigest() : state_(std::make_unique<State>()) {}

ChunkDigest::~ChunkDigest() = default;

void ChunkDigest::update(const void* bytes, size_t length) {
    if (bytes != nullptr && length != 0) {
        XXH3_128bits_update(state_->xxh, bytes, length);
    }
}

void ChunkDigest::reset() { XXH3_128bits_reset(state_->xxh); }

std::string ChunkDigest::text() const {
    const XXH128_hash_t hash = XXH3_128bits_digest(state_->xxh);
    static const char kHex[] = "0123456789abcdef";
    std::string text(32, '0');
    for (int i = 0; i < 16; ++i) {
        text[static_cast<size_t>(15 - i)] = kHex[(hash.high64 >> (4 * i)) & 0xf];
        text[static_cast<size_t>(31 - i)] = kHex[(hash.low64 >> (4 * i)) & 0xf];
    }
    return text;
}

std::optional<std::string> ChunkDigest::ofFile(const std::string& path, uint64_t device, uint64_t inode,
                                               uint64_t offset, uint64_t length) {
    const ReadOnlyDescriptor file(path);
    struct stat info;
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_dev) != device || static_cast<uint64_t>(info.st_ino) != inode) {
        return std::nullopt;
    }
    ChunkDigest digest;
    std::vector<char> slice(static_cast<size_t>(std::min<uint64_t>(kReadSlice, std::max<uint64_t>(length, 1))));
    uint64_t done = 0;
    while (done < length) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(slice.size(), length - done));
        const ssize_t got = ::pread(file.get(), slice.data(), want, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return std::nullopt;
        }
        digest.update(slice.data(), static_cast<size_t>(got));
        done += static_cast<uint64_t>(got);
    }
    return digest.text();
}

}  // namespace vesk
