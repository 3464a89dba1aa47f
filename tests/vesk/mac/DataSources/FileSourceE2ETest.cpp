#include "vesk/mac/DataSources/FileSource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/vesk/mac/FileRequestFixture.h"
#include "tests/vesk/mac/FileTestHelpers.h"
#include "vesk/mac/Request.h"

// Uploads from files, from the disk to the wire: a request with a local path sends the file, or
// one byte range of it, and an input that cannot be read ends the request with its error instead
// of sending a short body.
namespace {

using namespace std::chrono_literals;
using filetest::patterned;
using filetest::writeFile;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;
using vesk::Request;

// A body of a file or of one range of it: the bytes [start, start + length) of the file.
struct BodyRow {
    const char* name;
    std::optional<vesk::VeskNumberedRange> range;
    uint64_t start;
    uint64_t length;
};

class FileSourceE2ETest : public requesttest::FileRequestFixture {
protected:
    std::unique_ptr<Request> upload(const std::string& path,
                                    std::optional<vesk::VeskNumberedRange> range = std::nullopt) {
        return run(VESK_HTTP_VERB_PUT, "upload", Request::OP_UPLOAD_FROM_FILE, path, range);
    }
};

TEST_F(FileSourceE2ETest, AFileOrOneRangeOfItIsTheBody) {
    server_.on("/upload", ScriptedResponse::ok("stored"));
    const std::string content = patterned(3 * 1024 * 1024 + 5, 11);
    const auto path = dir_ / "in.bin";
    writeFile(path, content);
    const BodyRow rows[] = {
        {"the whole file", std::nullopt, 0, content.size()},
        {"a chunk", vesk::VeskNumberedRange(1024 * 1024, 1024 * 1024 + 1, 1), 1024 * 1024, 1024 * 1024 + 1},
        {"the last chunk", vesk::VeskNumberedRange(3 * 1024 * 1024, 5, 3), 3 * 1024 * 1024, 5},
    };
    size_t seen = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        newTransfer(content.size());
        upload(path.string(), row.range);
        EXPECT_EQ(errorCodes(), std::vector<long>{});
        ASSERT_TRUE(server_.waitForRequests(++seen, 5s));
        const RecordedRequest wire = server_.requests().back();
        EXPECT_EQ(wire.header("Content-Length").value_or(""), std::to_string(row.length));
        EXPECT_EQ(wire.header("Content-Type").value_or(""), "application/octet-stream");
        EXPECT_TRUE(wire.bodyComplete);
        EXPECT_TRUE(wire.body == content.substr(row.start, row.length));
        EXPECT_EQ(transfer_->statuses, std::vector<int>{200});
    }
}

// An input file that is not there or cannot be read fails before anything is sent.
TEST_F(FileSourceE2ETest, AnInputThatCannotBeReadEndsTheRequestBeforeItIsSent) {
    server_.on("/upload", ScriptedResponse::ok("stored"));
    std::filesystem::create_directory(dir_ / "folder");
    const std::string socketPath = (dir_ / "socket").string();
    const filetest::BoundSocketFile socketFile(socketPath);
    struct Row {
        const char* name;
        std::string path;
    };
    const Row rows[] = {
        {"a missing file", (dir_ / "missing.bin").string()},
        {"a directory", (dir_ / "folder").string()},
        // Opening fails for root as well.
        {"a socket", socketPath},
    };
    for (const auto& row : rows) {
        for (const bool ranged : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (ranged ? ", a chunk" : ", the whole file"));
            newTransfer(100);
            auto request = upload(row.path, ranged ? std::optional(vesk::VeskNumberedRange(0, 50, 0)) : std::nullopt);
            EXPECT_EQ(errorCodes(), std::vector<long>{VESK_ERROR_INVALID_INPUT_FILE});
            EXPECT_EQ(request->lastReceivedError(), VESK_ERROR_INVALID_INPUT_FILE);
        }
    }
    EXPECT_EQ(server_.requestCount(), 0u);
}

// The transfer asks for the body's length when it makes the request, before the play: the source
// made then is the body the first play sends, from its first byte, whether or not the file changed
// in between; an input that cannot be read answers 0 and the play reports its error once.
TEST_F(FileSourceE2ETest, TheLengthAskedBeforeThePlayIsThatOfTheBodySentFromItsStart) {
    server_.on("/upload", ScriptedResponse::ok("stored"));
    const std::string content = patterned(256 * 1024 + 7, 13);
    const auto path = dir_ / "early.bin";
    const BodyRow rows[] = {
        {"the whole file", std::nullopt, 0, content.size()},
        {"a chunk", vesk::VeskNumberedRange(1000, 64 * 1024, 1), 1000, 64 * 1024},
    };
    size_t seen = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(path, content);
        newTransfer(content.size());
        auto request = make(VESK_HTTP_VERB_PUT, "upload", Request::OP_UPLOAD_FROM_FILE, path.string(), row.range);
        EXPECT_EQ(request->getSourceLength(), row.length);
        EXPECT_EQ(request->getSourceLength(), row.length);
        // Replaced under its name after the length was taken: the open file is the one sent.
        writeFile(dir_ / "replacement.bin", std::string(content.size(), 'x'));
        std::filesystem::rename(dir_ / "replacement.bin", path);
        request->startWork();
        EXPECT_EQ(errorCodes(), std::vector<long>{});
        ASSERT_TRUE(server_.waitForRequests(++seen, 5s));
        const RecordedRequest wire = server_.requests().back();
        EXPECT_EQ(wire.header("Content-Length").value_or(""), std::to_string(row.length));
        EXPECT_TRUE(wire.bodyComplete);
        EXPECT_TRUE(wire.body == content.substr(row.start, row.length));
        EXPECT_EQ(transfer_->bytesUp, row.length);
    }

    newTransfer(100);
    auto missing = make(VESK_HTTP_VERB_PUT, "upload", Request::OP_UPLOAD_FROM_FILE, (dir_ / "missing.bin").string());
    EXPECT_EQ(missing->getSourceLength(), 0u);
    missing->startWork();
    EXPECT_EQ(errorCodes(), std::vector<long>{VESK_ERROR_INVALID_INPUT_FILE});
    EXPECT_EQ(server_.requestCount(), seen);
}

// A file that shrinks while it is sent, or a chunk that reaches past the file's end: the request
// fails with VESK_ERROR_NOT_ENOUGH_DATA instead of sending a body shorter than its Content-Length.
TEST_F(FileSourceE2ETest, AFileThatEndsBeforeItsLengthFailsWithNotEnoughData) {
    const std::string content = patterned(32 * 1024 * 1024, 5);
    const auto path = dir_ / "in.bin";
    // The head has arrived and the body is not yet read: the client can have read no more of the
    // file than the sockets hold, a few MiB at most, and whatever it reads next is gone.
    server_.on("/upload", [&](const RecordedRequest&) {
        std::filesystem::resize_file(path, 1024 * 1024);
        return ScriptedResponse::ok("stored");
    });
    writeFile(path, content);
    auto request = upload(path.string());
    EXPECT_EQ(errorCodes(), std::vector<long>{VESK_ERROR_NOT_ENOUGH_DATA});
    ASSERT_TRUE(server_.waitForRequests(1, 5s));
    ASSERT_TRUE(server_.waitForConnectionsClosed(10s));
    EXPECT_FALSE(server_.requests()[0].bodyComplete);
    EXPECT_LT(server_.requests()[0].body.size(), content.size());

    server_.on("/upload", ScriptedResponse::ok("stored"));
    writeFile(path, content.substr(0, 1000));
    newTransfer(1200);
    upload(path.string(), vesk::VeskNumberedRange(600, 600, 1));
    EXPECT_EQ(errorCodes(), std::vector<long>{VESK_ERROR_NOT_ENOUGH_DATA});
    const std::string& message = transfer_->errors.empty() ? std::string() : transfer_->errors[0]->getMessage();
    EXPECT_NE(message.find("Data Source incomplete: 400 bytes received from  600 bytes expected."), std::string::npos)
        << message;
}

}  // namespace
