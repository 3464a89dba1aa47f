/*
 * Tests FileSource on real files: the whole file read through a fixed buffer, the empty file, the
 * base64 MD5 digest, and narrowing a read with start, current and end positions. Paths that are
 * not readable regular files each raise an invalid input file error with a reason. The last tests
 * run in a child process without root, or change the file after opening. They check that the
 * length taken at open decides the end, and that a file ending short fails the read instead of
 * ending quietly. readAll drives a source to its first empty or failed read and records each
 * read's size.
 */
#include "vesk/mac/DataSources/FileSource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/vesk/mac/FileTestHelpers.h"
#include "vesk/xplat/api/vesk_error.h"

namespace {

using filetest::patterned;
using filetest::raisedBy;
using filetest::writeFile;

// Reads the source to its end with a buffer of `bufferSize`; the sizes of the reads, ending with
// the first read that delivered nothing or failed (that one's result in `lastOk`).
std::vector<uint64_t> readAll(vesk::DataSource& source, uint64_t bufferSize, std::string& bytes, bool& lastOk) {
    std::vector<uint64_t> sizes;
    std::vector<char> buffer(bufferSize);
    // The guard stops a source that keeps delivering after its end.
    for (int guard = 0; guard < 10000; ++guard) {
        // 99 is a sentinel: a read that left got alone would show as 99 in the sizes.
        uint64_t got = 99;
        lastOk = source.getData(buffer.data(), bufferSize, got);
        sizes.push_back(got);
        bytes.append(buffer.data(), got);
        if (!lastOk || got == 0) break;
    }
    return sizes;
}

TEST(FileSourceTest, DeliversTheWholeFileInPiecesOfTheBuffer) {
    testsupport::TempDir dir;
    const std::string content = patterned(1000);
    writeFile(dir / "in.bin", content);
    vesk::FileSource source((dir / "in.bin").string());
    EXPECT_EQ(source.getLength(), 1000u);
    EXPECT_EQ(source.getStartByte(), 0u);
    EXPECT_EQ(source.getCurrentByte(), 0u);
    EXPECT_EQ(source.getEndByte(), 1000u);
    EXPECT_TRUE(source.hasMoreData());
    EXPECT_EQ(source.getContentType(), "application/octet-stream");
    EXPECT_TRUE(source.isFirstInTransfer());
    EXPECT_TRUE(source.isLastInTransfer());

    std::string bytes;
    bool lastOk = false;
    // 1000 = 3 * 256 + 232, then an empty read that still succeeds marks the end.
    EXPECT_EQ(readAll(source, 256, bytes, lastOk), (std::vector<uint64_t>{256, 256, 256, 232, 0}));
    EXPECT_TRUE(lastOk);
    EXPECT_EQ(bytes, content);
    EXPECT_FALSE(source.hasMoreData());
    EXPECT_EQ(source.getLengthProvided(), 1000u);
    std::string message = "stale";
    // With no error, lastError returns false and clears the message rather than leaving it stale.
    EXPECT_FALSE(source.lastError(message));
    EXPECT_EQ(message, "");
}

TEST(FileSourceTest, AnEmptyFileIsAnEmptyBody) {
    testsupport::TempDir dir;
    writeFile(dir / "empty.bin", "");
    vesk::FileSource source((dir / "empty.bin").string());
    EXPECT_EQ(source.getLength(), 0u);
    EXPECT_FALSE(source.hasMoreData());
    char buffer[16];
    // The 7 must be overwritten: an empty file reads 0 bytes and still succeeds.
    uint64_t got = 7;
    EXPECT_TRUE(source.getData(buffer, sizeof buffer, got));
    EXPECT_EQ(got, 0u);
}

TEST(FileSourceTest, TheDigestIsTheWholeFilesMd5InBase64) {
    testsupport::TempDir dir;
    writeFile(dir / "fox.txt", "The quick brown fox jumps over the lazy dog");
    vesk::FileSource source((dir / "fox.txt").string());
    EXPECT_EQ(source.getMD5Sum(), "nhB9nTcrtoJr2B01QqQZ1g==");
}

TEST(FileSourceTest, ThePositionsDecideWhatIsLeftAndWhatWasProvided) {
    testsupport::TempDir dir;
    const std::string content = patterned(100);
    writeFile(dir / "in.bin", content);
    vesk::FileSource source((dir / "in.bin").string());
    // Start and current at 10 and end at 30 leave 20 bytes, so a 16-byte buffer reads 16, then 4,
    // then 0.
    source.setStartByte(10);
    source.setCurrentByte(10);
    source.setEndByte(30);
    std::string bytes;
    bool lastOk = false;
    EXPECT_EQ(readAll(source, 16, bytes, lastOk), (std::vector<uint64_t>{16, 4, 0}));
    EXPECT_EQ(bytes, content.substr(10, 20));
    // 20, the bytes from 10 to 30, and not the whole 100-byte file.
    EXPECT_EQ(source.getLengthProvided(), 20u);
    EXPECT_EQ(source.getCurrentByte(), 30u);
}

// What cannot be read as a regular file makes no source: VESK_ERROR_INVALID_INPUT_FILE with the
// reason that tells a missing path from one that is there but unreadable.
TEST(FileSourceTest, AnInputThatCannotBeReadRaisesInvalidInputFile) {
    testsupport::TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    const std::string socketPath = (dir / "socket").string();
    const filetest::BoundSocketFile socketFile(socketPath);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A symbolic link to a path that does not exist is reported as not existing, not as
    // unopenable.
    std::filesystem::create_symlink(dir / "gone", dir / "dangling");
    struct Row {
        const char* name;
        std::string path;
        const char* reasonEnd;
    };
    const Row rows[] = {
        {"a missing file", (dir / "missing.bin").string(), " doesn't exist"},
        {"a link to nothing", (dir / "dangling").string(), " doesn't exist"},
        {"a directory", (dir / "folder").string(), " exists and can't be opened"},
        {"a socket", socketPath, " exists and can't be opened"},
        // Opening a pipe without a writer must not hold the caller.
        {"a named pipe", (dir / "fifo").string(), " exists and can't be opened"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Bounded: a construction that blocked would fail here instead of holding the test.
        auto outcome = std::make_shared<std::promise<filetest::Raised>>();
        std::future<filetest::Raised> result = outcome->get_future();
        // Detached, so a construction that blocked, such as opening a pipe with no writer, cannot
        // hold the test; wait_for bounds it to 10 seconds.
        std::thread([outcome, path = row.path] {
            outcome->set_value(raisedBy([&] { vesk::FileSource source(path); }));
        }).detach();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const filetest::Raised raised = result.get();
        ASSERT_TRUE(raised.raised);
        EXPECT_EQ(raised.domain, "Vesk Library Error");
        EXPECT_EQ(raised.code, VESK_ERROR_INVALID_INPUT_FILE);
        EXPECT_EQ(raised.reason, "Filepath " + row.path + row.reasonEnd);
    }
}

// A file without read permission, opened by a user who is not root (root reads it anyway).
TEST(FileSourceTest, AFileWithoutReadPermissionExistsAndCannotBeOpened) {
    testsupport::TempDir dir;
    // 0755 lets the child without root reach the directory, while the file itself has no
    // permissions at all.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const auto path = dir / "secret.bin";
    writeFile(path, "secret");
    std::filesystem::permissions(path, std::filesystem::perms::none);
    testsupport::ChildSetup setup;
    // Root reads the file whatever its permissions, so the child drops root for the open to fail.
    setup.dropRoot = true;
    const std::string outcome = testsupport::runInChild(setup, [&] {
        const filetest::Raised raised = raisedBy([&] { vesk::FileSource source(path.string()); });
        return std::to_string(raised.code) + " " + raised.reason;
    });
    EXPECT_EQ(outcome, "18 Filepath " + path.string() + " exists and can't be opened");
}

// The length is taken when the file is opened. A file that shrinks afterwards fails the read that
// finds its end instead of delivering nothing for ever; one removed afterwards is read whole.
TEST(FileSourceTest, AFileThatChangesAfterOpeningIsReadOrFailsNeverEndsShortQuietly) {
    testsupport::TempDir dir;
    const auto path = dir / "in.bin";
    const std::string content = patterned(1000);

    writeFile(path, content);
    vesk::FileSource shrinking(path.string());
    std::vector<char> buffer(256);
    uint64_t got = 0;
    // One successful 256-byte read before the file shrinks.
    ASSERT_TRUE(shrinking.getData(buffer.data(), 256, got));
    ASSERT_EQ(got, 256u);
    // Cut to 300 bytes: 44 remain past 256, so the next read gives 44, and the read after it
    // fails, because 1000 were expected.
    ASSERT_EQ(::truncate(path.c_str(), 300), 0);
    std::string bytes;
    bool lastOk = true;
    EXPECT_EQ(readAll(shrinking, 256, bytes, lastOk), (std::vector<uint64_t>{44, 0}));
    EXPECT_FALSE(lastOk);
    EXPECT_EQ(bytes, content.substr(256, 44));
    // The end was fixed at 1000 when the file was opened, so the source still reports more data
    // after the failed read.
    EXPECT_TRUE(shrinking.hasMoreData());
    EXPECT_EQ(shrinking.getLengthProvided(), 300u);
    std::string message;
    EXPECT_TRUE(shrinking.lastError(message));
    EXPECT_EQ(message, "Filepath " + path.string() + " ended at byte 300, before the 1000 bytes expected");

    writeFile(path, content);
    vesk::FileSource removed(path.string());
    // Removed after opening: the open descriptor still reads all 1000 bytes in one 4096-byte read,
    // then ends successfully.
    std::filesystem::remove(path);
    bytes.clear();
    EXPECT_EQ(readAll(removed, 4096, bytes, lastOk), (std::vector<uint64_t>{1000, 0}));
    EXPECT_TRUE(lastOk);
    EXPECT_EQ(bytes, content);
}

}  // namespace
