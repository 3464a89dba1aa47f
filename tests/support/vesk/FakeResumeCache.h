/*
 * Fakes the engine's resume cache for tests that only need to know whether the cache could open.
 * The answer is fixed at construction and returned by getDatabaseCouldNotOpen. Every other
 * operation goes through unsupported, which throws std::logic_error naming the operation, so any
 * test that reaches the cache's data fails with that name in its message.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vesk/xplat/seams/EngineResumeCache.h"

namespace vesktest {

// A resume cache that only says whether it opened, for tests of how the engine takes or drops its
// cache. Every data operation throws, so a test that reached further would fail; tests of what the
// transfers keep use a real SqliteResumeCache in a temporary folder.
class FakeResumeCache : public vesk::EngineResumeCache {
public:
    // With couldNotOpen true, the cache reports a database that could not open; the answer cannot
    // change afterwards.
    explicit FakeResumeCache(bool couldNotOpen) : couldNotOpen_(couldNotOpen) {}

    // The only override here that returns without throwing.
    bool getDatabaseCouldNotOpen() override { return couldNotOpen_; }

    void clearOutdatedCacheTimer() override { unsupported("clearOutdatedCacheTimer"); }
    // The error out-parameter is never written, because the call throws before any result exists.
    bool deleteFromCacheUpload(const vesk::UploadRowKey&, std::shared_ptr<vesk::VeskError>*) override {
        return unsupported("deleteFromCacheUpload");
    }
    bool insertResponse(const vesk::UploadRowKey&, const vesk::UploadCacheData&, const std::string&,
                        std::shared_ptr<vesk::VeskError>*) override {
        return unsupported("insertResponse");
    }
    // Void operations throw as well, so their output references are left as the caller passed
    // them.
    void getResponse(const vesk::UploadRowKey&, vesk::UploadCacheData&) override { unsupported("getResponse"); }
    void getUploadedDate(const vesk::UploadRowKey&, long&) override { unsupported("getUploadedDate"); }
    void getMd5Sum(const vesk::UploadRowKey&, std::string&) override { unsupported("getMd5Sum"); }
    void getChunksUploaded(const vesk::UploadRowKey&, std::set<int>&) override { unsupported("getChunksUploaded"); }
    bool insertUploadedChunkEtag(const vesk::UploadRowKey&, const int&, const std::string&,
                                 std::shared_ptr<vesk::VeskError>*) override {
        return unsupported("insertUploadedChunkEtag");
    }
    void getUploadedChunksEtags(const vesk::UploadRowKey&, std::vector<std::pair<int, std::string>>&) override {
        unsupported("getUploadedChunksEtags");
    }
    bool isFilePartiallyDownloaded(const std::string&) override { return unsupported("isFilePartiallyDownloaded"); }
    bool getFirstBytesDownlaodedChunks(const std::string&, const std::string&, std::set<uint64_t>&) override {
        return unsupported("getFirstBytesDownlaodedChunks");
    }
    bool storeDownloadedChunkDetails(const std::string&, const std::string&, const uint64_t&) override {
        return unsupported("storeDownloadedChunkDetails");
    }
    // This overload and the DownloadRecordKey one below throw the same message, so the message
    // alone does not tell which was reached.
    bool storeDownloadedChunks(const std::string&, const std::string&, const std::vector<uint64_t>&) override {
        return unsupported("storeDownloadedChunks");
    }
    bool getDownloadedChunks(const std::string&, const vesk::DownloadRecordKey&, std::set<uint64_t>&) override {
        return unsupported("getDownloadedChunks");
    }
    bool storeDownloadedChunks(const std::string&, const vesk::DownloadRecordKey&,
                               const std::vector<uint64_t>&) override {
        return unsupported("storeDownloadedChunks");
    }
    bool getChunkRecords(const std::string&, const vesk::DownloadRecordKey&, vesk::DownloadRecords&) override {
        return unsupported("getChunkRecords");
    }
    bool storeChunkRecords(const std::string&, const vesk::DownloadRecordKey&,
                           const std::vector<vesk::DownloadedChunk>&) override {
        return unsupported("storeChunkRecords");
    }
    bool replaceChunkRecords(const std::string&, const vesk::DownloadRecordKey&,
                             const std::vector<vesk::DownloadedChunk>&) override {
        return unsupported("replaceChunkRecords");
    }
    // Deleting throws too, so a test cannot use this fake to see a cache entry removed.
    bool deleteFromCacheDownload(const std::string&) override { return unsupported("deleteFromCacheDownload"); }

private:
    // Declared to return bool so the bool overrides can write return unsupported(...). Being
    // [[noreturn]], it never returns and always throws.
    [[noreturn]] static bool unsupported(const char* operation) {
        throw std::logic_error(std::string(operation) + " is not part of this fake");
    }

    // Const, so no operation of the fake can change what it reports.
    const bool couldNotOpen_;
};

}  // namespace vesktest
