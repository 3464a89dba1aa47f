#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/ErrorException.h"
#include "tests/support/ReadOnlyFolder.h"
#include "vesk/xplat/api/vesk_error.h"

// Small helpers of the file source and sink tests.
namespace filetest {

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::string content(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    return content;
}

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Bytes that differ from their neighbours and from those of another seed, so that a block written
// at the wrong place or twice shows.
inline std::string patterned(size_t size, uint32_t seed = 1) {
    std::string text(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    // Eight bytes a step: the sanitizer builds make large bodies of this cheap enough.
    for (size_t i = 0; i < size; i += sizeof x) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(text.data() + i, &x, std::min(sizeof x, size - i));
    }
    return text;
}

// What a call raised as the platform's error, if anything.
struct Raised {
    bool raised = false;
    std::string domain;
    long code = 0;
    std::string reason;
};

template <typename Call>
Raised raisedBy(Call&& call) {
    Raised outcome;
    try {
        call();
    } catch (const platform::ErrorException& e) {
        outcome.raised = true;
        outcome.domain = e.error().domain();
        outcome.code = e.error().code();
        outcome.reason = e.error().userInfoValue(platform::kLocalizedFailureReasonKey);
    }
    return outcome;
}

// The descriptors this process has open (tests run one thread, so the count is theirs).
inline int openDescriptorCount() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// A listening Unix socket at a path: something there that no one, root included, can open as a
// file. Closed with the object; the path stays.
class BoundSocketFile {
public:
    explicit BoundSocketFile(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind a socket at " + path);
        }
    }
    ~BoundSocketFile() { ::close(fd_); }
    BoundSocketFile(const BoundSocketFile&) = delete;
    BoundSocketFile& operator=(const BoundSocketFile&) = delete;

private:
    int fd_;
};

// One output that cannot take a response body, and what a sink must raise for it.
struct BadOutput {
    std::string name;
    std::string path;
    vesk_error code;
    std::string reasonStart;
    bool opens;               // the file opens and the first write fails
    std::string unavailable;  // why the case cannot be made here; empty when it can
};

// The outputs that cannot take a body, made inside `dir` for the object's life: a directory, a
// path without its folder, a folder that takes no new file (root included), a full device.
class BadOutputs {
public:
    explicit BadOutputs(const std::filesystem::path& dir) {
        std::filesystem::create_directory(dir / "folder");
        std::filesystem::create_directory(dir / "readonly");
        readOnly_ = std::make_unique<testsupport::ReadOnlyFolder>(dir / "readonly");
        const std::string folder = (dir / "folder").string();
        const std::string missing = (dir / "missing" / "out.bin").string();
        const std::string inReadOnly = (dir / "readonly" / "out.bin").string();
        rows_ = {
            {"a directory", folder, VESK_ERROR_INVALID_OUTPUT_FILE, "File path '" + folder + "' is a directory", false,
             ""},
            {"no parent folder", missing, VESK_ERROR_PARENT_FOLDER_DOES_NOT_EXIST,
             "File creation failed. Path: '" + missing + "'", false, ""},
            {"a folder that takes no new file", inReadOnly, VESK_ERROR_INVALID_OUTPUT_FILE,
             "File creation failed. Path: '" + inReadOnly + "'", false, readOnly_->unavailableReason()},
            {"a full disk", "/dev/full", VESK_ERROR_INSUFFICIENT_DISK_SPACE, "Disk is full: ", true,
             ::access("/dev/full", W_OK) == 0 ? "" : "/dev/full is not there"},
        };
    }

    // The cases that can be made here; the others are listed by notRun().
    std::vector<BadOutput> available() const {
        std::vector<BadOutput> out;
        for (const auto& row : rows_) {
            if (row.unavailable.empty()) out.push_back(row);
        }
        return out;
    }
    // "name: why; ..." for the cases that cannot be made here; empty when every one can.
    std::string notRun() const {
        std::string text;
        for (const auto& row : rows_) {
            if (!row.unavailable.empty()) text += row.name + ": " + row.unavailable + "; ";
        }
        return text;
    }

private:
    std::unique_ptr<testsupport::ReadOnlyFolder> readOnly_;
    std::vector<BadOutput> rows_;
};

}  // namespace filetest
