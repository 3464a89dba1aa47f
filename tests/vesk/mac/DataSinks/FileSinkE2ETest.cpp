#include "vesk/mac/DataSinks/FileSink.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/vesk/mac/FileTestHelpers.h"
#include "tests/vesk/mac/FileRequestFixture.h"
#include "vesk/apple/PlatformFileOStream.h"
#include "vesk/mac/Request.h"

// Downloads into files, from the request to the disk: a request for a local path writes the body
// through a file sink, and an output that cannot take the body ends the request with its error.
namespace {

using namespace std::chrono_literals;
using filetest::patterned;
using filetest::readFile;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;
using vesk::Request;

class FileSinkE2ETest : public requesttest::FileRequestFixture {
protected:
    std::unique_ptr<Request> download(const std::string& path, Request::OperationType operation,
                                      std::optional<vesk::VeskNumberedRange> range = std::nullopt) {
        return run(VESK_HTTP_VERB_GET, "resource", operation, path, range);
    }
};

TEST_F(FileSinkE2ETest, AWholeDownloadLandsInTheFileSyncedOnce) {
    // Over the request's 1 MiB buffer, so that the body reaches the sink in more than one block.
    const std::string resource = patterned(2 * 1024 * 1024 + 3);
    server_.on("/resource", ScriptedResponse::ok(resource));
    const auto path = dir_ / "whole.bin";
    const uint64_t syncsBefore = PlatformFileOStream::syncCountForTest();
    auto request = download(path.string(), Request::OP_DOWNLOAD_TO_FILE);
    EXPECT_TRUE(request->isFinished());
    EXPECT_EQ(errorCodes(), std::vector<long>{});
    EXPECT_EQ(transfer_->statuses, std::vector<int>{200});
    EXPECT_TRUE(readFile(path) == resource);
    EXPECT_EQ(PlatformFileOStream::syncCountForTest() - syncsBefore, 1u);
    EXPECT_TRUE(handler_->bodyBlocks.empty()) << "a body into a file does not reach the client's callback";
}

TEST_F(FileSinkE2ETest, RangedDownloadsFillOneFileInAnyOrder) {
    const std::string resource = patterned(3000, 7);
    struct Row {
        const char* name;
        ScriptedResponse::RangeMode mode;
        std::vector<vesk::VeskNumberedRange> ranges;
    };
    const Row rows[] = {
        {"ranges out of order", ScriptedResponse::RangeMode::Honour, {{2000, 1000, 2}, {0, 1000, 0}, {1000, 1000, 1}}},
        {"open last range", ScriptedResponse::RangeMode::Honour, {{1500, 0, 1}, {0, 1500, 0}}},
        // A server that ignores ranges answers the transfer's first range with the whole resource.
        {"whole resource for the first range", ScriptedResponse::RangeMode::IgnoreRange, {{0, 1000, 0}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_.on("/resource", [&, mode = row.mode](const RecordedRequest& head) {
            return ScriptedResponse::ranged(head, resource, mode);
        });
        newTransfer(resource.size());
        const auto path = dir_ / row.name;
        const uint64_t syncsBefore = PlatformFileOStream::syncCountForTest();
        for (const auto& range : row.ranges) {
            download(path.string(), Request::OP_DOWNLOAD_RANGE_TO_FILE, range);
        }
        EXPECT_EQ(errorCodes(), std::vector<long>{});
        EXPECT_TRUE(readFile(path) == resource);
        EXPECT_EQ(PlatformFileOStream::syncCountForTest() - syncsBefore, row.ranges.size());
    }
}

// Never a completion with a short file: an output that cannot be opened or written is the
// request's error, with the code of the cause.
TEST_F(FileSinkE2ETest, AnOutputThatCannotTakeTheBodyEndsTheRequestWithItsError) {
    const std::string resource = patterned(4096, 3);
    server_.on("/resource",
               [&](const RecordedRequest& head) { return ScriptedResponse::ranged(head, resource); });
    const filetest::BadOutputs outputs(dir_.path());
    for (const auto& row : outputs.available()) {
        for (const bool ranged : {false, true}) {
            SCOPED_TRACE(row.name + (ranged ? ", ranged" : ", whole"));
            newTransfer(resource.size());
            auto request = ranged ? download(row.path, Request::OP_DOWNLOAD_RANGE_TO_FILE,
                                             vesk::VeskNumberedRange(1024, 1024, 1))
                                  : download(row.path, Request::OP_DOWNLOAD_TO_FILE);
            EXPECT_TRUE(request->isFinished());
            EXPECT_EQ(errorCodes(), std::vector<long>{row.code});
            EXPECT_EQ(request->lastReceivedError(), row.code);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "readonly" / "out.bin"));
    if (!outputs.notRun().empty()) {
        GTEST_SKIP() << "rows not run here: " << outputs.notRun();
    }
}

}  // namespace
