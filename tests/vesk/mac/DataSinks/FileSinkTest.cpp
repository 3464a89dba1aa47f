/*
 * Drives FileSink and ByteRangeFileSink against real files in a temporary directory. Blocks given
 * to putData land in the file in order through one open descriptor, and haveFinished syncs and
 * closes exactly once, after which a later putData reopens the file. Table rows check what becomes
 * of content already at the path, and a sink handed its download's open file writing into that
 * file whatever the path names now. Outputs that cannot be written raise on every putData, and a
 * small tmpfs in a child process fills up and raises disk full.
 */
#include "vesk/mac/DataSinks/FileSink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/vesk/mac/FileTestHelpers.h"
#include "vesk/apple/PlatformFileOStream.h"
#include "vesk/mac/DataSinks/ByteRangeFileSink.h"
#include "vesk/xplat/api/vesk_error.h"
#include "vesk/xplat/core/Mutex.h"

namespace {

using filetest::patterned;
using filetest::raisedBy;
using filetest::readFile;
using filetest::writeFile;

TEST(FileSinkTest, BlocksLandInOrderThroughOneOpenFileSyncedOnceAtTheEnd) {
    testsupport::TempDir dir;
    const auto path = dir / "out.bin";
    // 5 * 4096 + 17 = 20497 bytes: five full 4096-byte blocks and a sixth of 17, so the loop also
    // writes a short final block.
    const std::string body = patterned(5 * 4096 + 17);
    vesk::FileSink sink(path.string());
    // Counted after construction, so the check in the loop shows that the first putData adds
    // exactly one descriptor and later blocks add none.
    const int descriptorsBefore = filetest::openDescriptorCount();
    const uint64_t syncsBefore = PlatformFileOStream::syncCountForTest();

    for (size_t offset = 0; offset < body.size(); offset += 4096) {
        // The min caps the last block: at offset 20480 it gives 20497 - 20480 = 17 bytes.
        sink.putData(body.data() + offset, std::min<size_t>(4096, body.size() - offset));
        EXPECT_EQ(filetest::openDescriptorCount(), descriptorsBefore + 1) << "one file, kept open";
    }
    EXPECT_EQ(PlatformFileOStream::syncCountForTest(), syncsBefore) << "no synchronisation per block";
    // The file is read before haveFinished, so every written byte must already be in the file
    // without the sync.
    EXPECT_EQ(readFile(path), body);
    EXPECT_EQ(sink.writePosition(), body.size());

    sink.haveFinished();
    EXPECT_EQ(PlatformFileOStream::syncCountForTest(), syncsBefore + 1);
    EXPECT_EQ(filetest::openDescriptorCount(), descriptorsBefore);
    // The descriptor was closed by the first haveFinished; the second must neither sync nor change
    // the content.
    sink.haveFinished();
    EXPECT_EQ(PlatformFileOStream::syncCountForTest(), syncsBefore + 1) << "a second end syncs nothing";
    EXPECT_EQ(readFile(path), body);
}

TEST(FileSinkTest, WritesOverExistingContentFromItsPosition) {
    testsupport::TempDir dir;
    const auto path = dir / "out.bin";
    // before is written to the path first, and empty means no file at all; write drives the sink;
    // after is the file content expected once the sink has finished.
    struct Row {
        const char* name;
        std::string before;
        std::function<void(vesk::FileSink&)> write;
        std::string after;
    };
    const Row rows[] = {
        // The body is the whole file: what a longer file held past its end goes.
        {"existing content past the body is cut", "hello world", [](vesk::FileSink& sink) { sink.putData("HEY", 3); },
         "HEY"},
        {"a reset starts the body again at 0", "",
         [](vesk::FileSink& sink) {
             sink.putData("abcdef", 6);
             // resetRange moves the position back to 0, and the expected "XY" shows that the
             // earlier six bytes past the new body are cut too.
             sink.resetRange();
             sink.putData("XY", 2);
         },
         "XY"},
        {"an empty body leaves an empty file", "keep",
         [](vesk::FileSink& sink) {
             // Zero-length puts, one with a null pointer, must be accepted, and the "keep" file
             // still ends up empty.
             sink.putData(nullptr, 0);
             sink.putData("K", 0);
         },
         ""},
        {"the file is reopened after the end", "",
         [](vesk::FileSink& sink) {
             sink.putData("one", 3);
             sink.haveFinished();
             // The reopened file continues at position 3 rather than starting over, giving
             // "onetwo".
             sink.putData("two", 3);
         },
         "onetwo"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts with no file, so one row's output is never the next row's before.
        std::filesystem::remove(path);
        if (!row.before.empty()) writeFile(path, row.before);
        vesk::FileSink sink(path.string());
        row.write(sink);
        sink.haveFinished();
        EXPECT_EQ(readFile(path), row.after);
        std::string body = "unchanged";
        // A sink has no body to give back: getData leaves the string as it was.
        sink.getData(body);
        EXPECT_EQ(body, "unchanged");
    }
}

// A sink handed its download's open file writes into that file, whatever the path names by then,
// and leaves it open for the download; a whole body and a range with no end cut it where they end.
TEST(FileSinkTest, ASinkHandedItsDownloadsFileWritesIntoItAndLeavesItOpen) {
    testsupport::TempDir dir;
    const auto path = dir / "out.bin";
    const auto kept = dir / "kept.bin";
    // One mutex shared by both ranged rows, as ByteRangeFileSink takes it by shared pointer.
    const auto mutex = std::make_shared<vesk::Mutex>();
    using File = std::shared_ptr<PlatformFileOStream>;
    struct Row {
        const char* name;
        std::function<std::unique_ptr<vesk::FileSink>(File)> make;
        std::string after;
    };
    const Row rows[] = {
        {"a whole body", [&](File file) { return std::make_unique<vesk::FileSink>(path.string(), file); }, "body"},
        {"a range",
         [&](File file) {
             // Range (2, 4) over "old old file" replaces bytes 2 to 5 with "body": "ol" + "body" +
             // "d file" gives "olbodyd file", and the bytes past the range stay.
             return std::make_unique<vesk::ByteRangeFileSink>(path.string(), vesk::VeskRange(2, 4), mutex, file);
         },
         "olbodyd file"},
        {"a range with no end",
         [&](File file) {
             // A length of 0 has no end, so the file is cut after the body: "ol" + "body" gives
             // "olbody".
             return std::make_unique<vesk::ByteRangeFileSink>(path.string(), vesk::VeskRange(2, 0), mutex, file);
         },
         "olbody"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(path);
        std::filesystem::remove(kept);
        writeFile(path, "old old file");
        // kWriteModeKeep opens without truncating, so the ranged rows overwrite "old old file" in
        // place.
        const File file = PlatformFileOStream::fromPath(path.string(), PlatformFileOStream::kWriteModeKeep, nullptr);
        ASSERT_NE(file, nullptr);
        // The download's file stays readable under a second name once another file takes the path.
        std::filesystem::create_hard_link(path, kept);
        writeFile(dir / "user.bin", "the user's");
        // The rename gives the path a different file; only writing through the handed file, not
        // reopening the path, puts the body into kept.
        std::filesystem::rename(dir / "user.bin", path);
        std::unique_ptr<vesk::FileSink> sink = row.make(file);
        sink->putData("body", 4);
        sink->haveFinished();
        EXPECT_EQ(readFile(path), "the user's") << "the file at the path was written";
        EXPECT_EQ(readFile(kept), row.after);
        EXPECT_TRUE(file->isOpen()) << "the download's file was closed by its sink";
    }
}

// Every output that cannot take the body ends the request with its error instead of losing the
// block: both file sinks raise it from putData.
TEST(FileSinkTest, AnOutputThatCannotTakeTheBodyRaisesItsError) {
    testsupport::TempDir dir;
    // BadOutputs gives the rows this machine can build, each with a path, the code and reason
    // start expected, and whether opening succeeds before the write fails.
    const filetest::BadOutputs outputs(dir.path());
    for (const auto& row : outputs.available()) {
        for (const bool ranged : {false, true}) {
            SCOPED_TRACE(row.name + (ranged ? ", byte range sink" : ", file sink"));
            vesktest::LogRecorder log(VESK_LOG_LEVEL_WARN);
            std::unique_ptr<vesk::FileSink> sink =
                ranged ? std::make_unique<vesk::ByteRangeFileSink>(row.path, vesk::VeskRange(0, 100),
                                                                   std::make_shared<vesk::Mutex>())
                       : std::make_unique<vesk::FileSink>(row.path);
            // Two calls: a failure is not remembered, and each putData tries again, raises again
            // and, where the open failed, logs again.
            for (int call = 1; call <= 2; ++call) {
                const filetest::Raised raised = raisedBy([&] { sink->putData("data", 4); });
                ASSERT_TRUE(raised.raised);
                EXPECT_EQ(raised.domain, "Vesk Library Error");
                EXPECT_EQ(raised.code, row.code);
                EXPECT_EQ(raised.reason.rfind(row.reasonStart, 0), 0u) << raised.reason;
                // One warning per block that could not be written, naming the path and the error.
                const auto warnings = log.matching("Failed to open output stream to write data to " + row.path + ": ");
                // Rows whose open succeeds fail later, so they log no open warning.
                EXPECT_EQ(warnings.size(), row.opens ? 0u : static_cast<size_t>(call));
            }
            EXPECT_EQ(sink->writePosition(), 0u) << "nothing counted as written";
        }
    }
    // The failed rows leave behind neither the missing directory nor a file in the read-only one.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    EXPECT_FALSE(std::filesystem::exists(dir / "readonly" / "out.bin"));
    // Skipped only after the checks, so the rows that did run still count.
    if (!outputs.notRun().empty()) {
        GTEST_SKIP() << "rows not run here: " << outputs.notRun();
    }
}

// A real file system that fills up: the write that finds no room raises
// VESK_ERROR_INSUFFICIENT_DISK_SPACE, in a child with a small tmpfs of its own.
TEST(FileSinkTest, AFileSystemThatFillsUpRaisesDiskFull) {
    testsupport::TempDir dir;
    std::filesystem::create_directory(dir / "mnt");
    testsupport::ChildSetup setup;
    setup.tmpfsAt = (dir / "mnt").string();
    // 64 KiB of room against 16 blocks of 16 KiB, 256 KiB in all, so a write fails partway.
    setup.tmpfsBytes = 64 * 1024;
    const std::string outcome = testsupport::runInChild(setup, [&] {
        vesk::FileSink sink(setup.tmpfsAt + "/big.bin");
        const std::string block(16 * 1024, 'b');
        uint64_t written = 0;
        // written grows only after putData returns, so comparing it with writePosition shows that
        // a block that failed is not counted.
        const filetest::Raised raised = raisedBy([&] {
            for (int i = 0; i < 16; ++i) {
                sink.putData(block.data(), block.size());
                written += block.size();
            }
            sink.haveFinished();
        });
        // The child answers "code flag reason", where the flag is 1 when writePosition matches the
        // bytes written.
        return std::to_string(raised.code) + " " + std::to_string(sink.writePosition() == written) + " " +
               raised.reason;
    });
    // An outcome starting with "SKIP" comes back when the child could not run the check; it is
    // reported as a skip, not a failure.
    if (outcome.rfind("SKIP", 0) == 0) {
        GTEST_SKIP() << outcome;
    }
    EXPECT_EQ(outcome.rfind("33 1 Disk is full: ", 0), 0u) << outcome;
    // The reason also carries the system's own text for the failed write.
    EXPECT_NE(outcome.find("No space left on device"), std::string::npos) << outcome;
}

}  // namespace
