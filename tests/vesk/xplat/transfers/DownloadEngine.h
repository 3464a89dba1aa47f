#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/ScriptedResource.h"
#include "tests/support/vesk/ResumeCacheTestSupport.h"
#include "tests/vesk/xplat/transfers/TransferClientRecorder.h"
#include "vesk/xplat/api/vesk.h"

namespace vesktest {

constexpr uint64_t kMiB = 1024 * 1024;

// The Range header's value asking for the bytes from `first` to `last`, both included.
inline std::string range(uint64_t first, uint64_t last) {
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

// An engine made through the flat interface with the defaults, a base folder of the test's own (so
// the resume database is the test's) and the chunk size and worker counts a test asks for, with
// every callback of TransferClientRecorder registered, on the network stack asked for. Destroyed with the object.
class DownloadEngine {
public:
    struct Options {
        uint64_t chunkSize = 2 * 1024 * 1024;
        uint32_t maximumThreadCount = 16;
        int32_t resumableTransfers = 1;
        uint32_t activeTransferLimit = 4;
        // The requests go through the session stack instead of the stream stack.
        bool sessionStack = false;
    };

    DownloadEngine(const std::string& baseDirectory, Options options) {
        vesk_configuration configuration{};
        configuration.queuePolicy = 0;
        configuration.activeTransferLimit = options.activeTransferLimit;
        configuration.minimumThreadCount = 2;
        configuration.maximumThreadCount = options.maximumThreadCount;
        configuration.chunkSize = options.chunkSize;
        configuration.monitorInterval = 2000;
        configuration.chunkedDownload = 1;
        configuration.adaptiveStrategy = 1;
        configuration.initialThreadCount = options.maximumThreadCount < 8 ? options.maximumThreadCount : 8;
        configuration.defaultTimeout = 30;
        configuration.baseDirectory = baseDirectory.c_str();
        configuration.resumableTransfers = options.resumableTransfers;
        configuration.defaultTimeoutResource = 86400;
        configuration.useNSURLSession = options.sessionStack ? 1 : 0;
        engine_ = veskCreate(&configuration);
        TransferClientRecorder::registerAll(engine_);
        TransferClientRecorder::registerChunkCallbacks(engine_);
        TransferClientRecorder::registerParameterCallback(engine_);
    }
    explicit DownloadEngine(const std::string& baseDirectory) : DownloadEngine(baseDirectory, Options()) {}
    ~DownloadEngine() { veskDestroy(&engine_); }
    DownloadEngine(const DownloadEngine&) = delete;
    DownloadEngine& operator=(const DownloadEngine&) = delete;

    vesk_engine_handle& handle() { return engine_; }

private:
    vesk_engine_handle engine_;
};

// Whether the file at `path` holds exactly the resource made from `seed` with `size` bytes,
// compared block by block; `why` says where it differs.
inline bool fileHoldsResource(const std::string& path, uint64_t seed, uint64_t size, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "no file at " + path;
        return false;
    }
    constexpr uint64_t kBlock = 1 << 20;
    std::string block(kBlock, '\0');
    for (uint64_t at = 0; at < size; at += kBlock) {
        const uint64_t count = std::min(kBlock, size - at);
        in.read(block.data(), static_cast<std::streamsize>(count));
        if (static_cast<uint64_t>(in.gcount()) != count) {
            why = "the file ends before " + std::to_string(size) + " bytes";
            return false;
        }
        if (block.compare(0, count, testsupport::ScriptedResource::bytes(seed, at, count)) != 0) {
            why = "the file differs in the block at " + std::to_string(at);
            return false;
        }
    }
    if (in.peek() != std::char_traits<char>::eof()) {
        why = "the file is longer than " + std::to_string(size) + " bytes";
        return false;
    }
    return true;
}

// How many chunk records the resume database in the base folder `base` holds: -1 while it cannot be
// read (not made yet, or busy with another connection's write).
inline long chunkRecords(const std::string& base) {
    const std::string path = base + "/sqliteResumeTransfer.db";
    if (!std::filesystem::exists(path)) {
        return -1;
    }
    resumetest::Database database(path);
    return database.count("DownloadChunkStatus");
}

}  // namespace vesktest
