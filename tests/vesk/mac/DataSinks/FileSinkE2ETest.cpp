#include "vesk/mac/DataSinks/FileSink.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/vesk/mac/FileRequestFixture.h"
#include "tests/vesk/mac/FileTestHelpers.h"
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
        // Ranged requests leave the synchronisation to their transfer.
        EXPECT_EQ(PlatformFileOStream::syncCountForTest() - syncsBefore, 0u);
    }
}

// A transfer may ask a request for its body's length before the request plays: the sink made then
// neither creates nor empties the output file. Only the play writes it, and a request given up
// unplayed leaves it as it was.
TEST_F(FileSinkE2ETest, ASinkMadeBeforeThePlayLeavesTheOutputAloneUntilThePlay) {
    const std::string resource = patterned(3000, 9);
    server_.on("/resource", [&](const RecordedRequest& head) { return ScriptedResponse::ranged(head, resource); });
    // Shorter than the resource: what a whole body leaves beyond its end is not this test's matter.
    const std::string previous = patterned(2000, 4);
    struct Row {
        const char* name;
        Request::OperationType operation;
        std::optional<vesk::VeskNumberedRange> range;
        bool existing;
        std::string afterPlay;
    };
    const Row rows[] = {
        {"whole, into a new file", Request::OP_DOWNLOAD_TO_FILE, std::nullopt, false, resource},
        {"whole, over a file", Request::OP_DOWNLOAD_TO_FILE, std::nullopt, true, resource},
        {"a range, into a new file", Request::OP_DOWNLOAD_RANGE_TO_FILE, vesk::VeskNumberedRange(0, 1000, 0), false,
         resource.substr(0, 1000)},
        {"a range, over a file", Request::OP_DOWNLOAD_RANGE_TO_FILE, vesk::VeskNumberedRange(1000, 1000, 1), true,
         previous.substr(0, 1000) + resource.substr(1000, 1000)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = dir_ / (std::string(row.name) + ".bin");
        if (row.existing) filetest::writeFile(path, previous);
        newTransfer(resource.size());
        auto makeOne = [&] { return make(VESK_HTTP_VERB_GET, "resource", row.operation, path.string(), row.range); };
        auto unchanged = [&] {
            EXPECT_EQ(std::filesystem::exists(path), row.existing);
            if (row.existing) {
                EXPECT_TRUE(readFile(path) == previous);
            }
        };
        // Asked, then given up without a play.
        makeOne()->getSourceLength();
        unchanged();
        auto request = makeOne();
        EXPECT_EQ(request->getSourceLength(), 0u);
        unchanged();
        request->startWork();
        EXPECT_EQ(errorCodes(), std::vector<long>{});
        EXPECT_TRUE(readFile(path) == row.afterPlay);
    }
}

// A first range answered 416 is played again as a whole download: the replay writes through a
// sink of its own from offset 0, and the file is the resource, not a range of it.
TEST_F(FileSinkE2ETest, AReplayAsAWholeDownloadWritesTheFileFromItsStart) {
    const std::string resource = patterned(5000, 6);
    server_.on("/resource", [&](const RecordedRequest& head) {
        return ScriptedResponse::ranged(head, resource, ScriptedResponse::RangeMode::NotSatisfiable);
    });
    const auto path = dir_ / "replayed.bin";
    newTransfer(0);
    auto request = make(VESK_HTTP_VERB_GET, "resource", Request::OP_DOWNLOAD_RANGE_TO_FILE, path.string(),
                        vesk::VeskNumberedRange(0, 100, 0));
    EXPECT_EQ(request->getSourceLength(), 0u);
    request->startWork();
    ASSERT_TRUE(server_.waitForRequests(2, 5s));
    EXPECT_FALSE(server_.requests()[1].header("Range").has_value());
    EXPECT_EQ(errorCodes(), std::vector<long>{});
    EXPECT_TRUE(readFile(path) == resource);
}

// Never a completion with a short file: an output that cannot be opened or written is the
// request's error, with the code of the cause.
TEST_F(FileSinkE2ETest, AnOutputThatCannotTakeTheBodyEndsTheRequestWithItsError) {
    const std::string resource = patterned(4096, 3);
    server_.on("/resource", [&](const RecordedRequest& head) { return ScriptedResponse::ranged(head, resource); });
    const filetest::BadOutputs outputs(dir_.path());
    for (const auto& row : outputs.available()) {
        for (const bool ranged : {false, true}) {
            SCOPED_TRACE(row.name + (ranged ? ", ranged" : ", whole"));
            newTransfer(resource.size());
            auto request =
                ranged ? download(row.path, Request::OP_DOWNLOAD_RANGE_TO_FILE, vesk::VeskNumberedRange(1024, 1024, 1))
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
