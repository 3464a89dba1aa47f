/*
 * Tests FileManager::defaultManager on a temporary folder: attributes, byte-exact copying, bounded
 * reads, hard links, atomic writes and injected faults. Failures are checked for the Cocoa domain,
 * a specific FileManager code, and the path under kFilePathErrorKey. Calls that might open a FIFO
 * run through withoutWaitingFor, so a call blocked on a writer fails the test instead of hanging
 * it. The fixture clears fault injection after each test, so a fault armed without a count cannot
 * reach the next test.
 */
#include "platform/foundation/FileManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/foundation/ErrorException.h"
#include "platform/foundation/FaultInjection.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class FileManagerTest : public ::testing::Test {
protected:
    void TearDown() override { FaultInjection::clearForTest(); }
    // Writes the bytes in binary mode to a file of that name in the test folder, truncating any
    // earlier file, and returns its path.
    std::string file(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return (dir_ / name).string();
    }
    testsupport::TempDir dir_;
    const FileManager& files_ = FileManager::defaultManager();
};

TEST_F(FileManagerTest, AttributesGiveTheSizeOrAnErrorWithThePath) {
    // Sizes 0, 1 and 0xFFFFF (1,048,575) bytes; each case rewrites the same file f.
    const std::string sizes[] = {"", "x", std::string(0xFFFFF, 'p')};
    for (const auto& bytes : sizes) {
        SCOPED_TRACE(bytes.size());
        auto attrs = files_.attributesOfItemAtPath(file("f", bytes));
        ASSERT_TRUE(attrs.has_value());
        EXPECT_EQ(attrs->size, bytes.size());
        EXPECT_TRUE(attrs->isRegularFile);
    }
    Error error;
    const std::string missing = (dir_ / "missing").string();
    EXPECT_FALSE(files_.attributesOfItemAtPath(missing, &error).has_value());
    EXPECT_EQ(error.domain(), kCocoaErrorDomain);
    EXPECT_EQ(error.code(), FileManager::kReadNoSuchFileError);
    EXPECT_EQ(error.userInfoValue(kFilePathErrorKey), missing);
}

TEST_F(FileManagerTest, CopyIsByteForByteAndNeverOverwrites) {
    std::string bytes(200000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        // i * 31 truncated to a char cycles through every byte value, zero included (i = 9 gives
        // 279, stored as 23), so a copy that stops at a NUL or alters bytes would differ.
        bytes[i] = static_cast<char>(i * 31);
    }
    const auto from = file("from", bytes);
    const auto to = (dir_ / "to").string();
    ASSERT_TRUE(files_.copyItemAtPath(from, to));
    EXPECT_EQ(files_.contentsAtPath(to), bytes);

    Error error;
    file("other", "old");
    // Copying onto an existing file fails with kWriteFileExistsError and leaves the old bytes in
    // place.
    EXPECT_FALSE(files_.copyItemAtPath(from, (dir_ / "other").string(), &error));
    EXPECT_EQ(error.code(), FileManager::kWriteFileExistsError);
    EXPECT_EQ(files_.contentsAtPath((dir_ / "other").string()), std::string("old"));

    // A missing destination folder or a missing source fails too, and the failed copy leaves no
    // to2 behind.
    EXPECT_FALSE(files_.copyItemAtPath(from, (dir_ / "no/folder/to").string(), &error));
    EXPECT_FALSE(files_.copyItemAtPath((dir_ / "missing").string(), (dir_ / "to2").string(), &error));
    EXPECT_FALSE(files_.fileExistsAtPath((dir_ / "to2").string()));
}

// Runs `call`, which may open the FIFO `fifo` for reading, and gives its result. A call still
// waiting after ten seconds is released by opening the FIFO for writing, and the test fails: no
// call may wait for a writer.
template <typename Call>
auto withoutWaitingFor(const std::string& fifo, Call call) {
    // launch::async runs the call on its own thread, so the wait below can time out while the call
    // is blocked.
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the call waited for a writer of " << fifo;
        // Opening the write end without blocking lets a reader stuck in open continue, so
        // result.get() can return; with no reader waiting, this open fails and is skipped.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
            ::close(writer);
        }
    }
    // get() waits for the call even after a timeout, so the test continues only once the call has
    // returned.
    return result.get();
}

TEST_F(FileManagerTest, ContentsAreReadOnlyFromRegularFilesWithinTheBound) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir_ / "zero");
    const auto regular = file("regular", "0123456789");
    fs::create_symlink(regular, dir_ / "link");
    struct Case {
        const char* name;
        std::string path;
        uint64_t bound;
        std::optional<std::string> contents;
    };
    // bound is the most bytes a read may return: ten bytes fit a bound of 10 but not 9, and an
    // empty file reads as an empty string even with a bound of 0.
    const Case cases[] = {
        {"regular file", regular, UINT64_MAX, "0123456789"},
        {"exactly the bound", regular, 10, "0123456789"},
        {"one byte over it", regular, 9, std::nullopt},
        {"empty file, no room", file("empty", ""), 0, ""},
        {"link to a regular file", (dir_ / "link").string(), 10, "0123456789"},
        {"FIFO without a writer", fifo, UINT64_MAX, std::nullopt},
        {"link to /dev/zero", (dir_ / "zero").string(), UINT64_MAX, std::nullopt},
        {"folder", dir_.str(), UINT64_MAX, std::nullopt},
        {"missing", (dir_ / "missing").string(), UINT64_MAX, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        auto contents = withoutWaitingFor(fifo, [&] { return files_.contentsAtPath(c.path, c.bound, &error); });
        EXPECT_EQ(contents, c.contents);
        // Every refusal names the path as given; for the /dev/zero link that is the link's own
        // path, not its target.
        if (!c.contents) {
            EXPECT_EQ(error.userInfoValue(kFilePathErrorKey), c.path);
        }
    }
}

TEST_F(FileManagerTest, CopyOfAFifoFailsWithoutWaitingForAWriter) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string to = (dir_ / "to").string();
    // Copying a FIFO fails and must not wait for a writer while opening it.
    EXPECT_FALSE(withoutWaitingFor(fifo, [&] { return files_.copyItemAtPath(fifo, to); }));
    EXPECT_FALSE(files_.fileExistsAtPath(to));
}

TEST_F(FileManagerTest, LinkGivesASecondNameToAnyKindOfItemAndNeverReplaces) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir_ / "zero");
    const auto regular = file("regular", "bytes");
    for (const std::string& from : {regular, fifo, (dir_ / "zero").string()}) {
        SCOPED_TRACE(from);
        const std::string to = from + ".second";
        // The new name is derived from the source, so each iteration links to a name not used
        // before.
        ASSERT_TRUE(files_.linkItemAtPath(from, to));
        struct stat original {};
        struct stat second {};
        ASSERT_EQ(::lstat(from.c_str(), &original), 0);
        ASSERT_EQ(::lstat(to.c_str(), &second), 0);
        // lstat does not follow links, so equal inodes show the second name is a hard link to the
        // item itself, even for the symlink to /dev/zero.
        EXPECT_EQ(second.st_ino, original.st_ino) << "the same item, a link not followed";
        Error error;
        // Linking onto a name that now exists fails with kWriteFileExistsError instead of
        // replacing it.
        EXPECT_FALSE(files_.linkItemAtPath(regular, to, &error));
        EXPECT_EQ(error.code(), FileManager::kWriteFileExistsError);
    }
    Error error;
    EXPECT_FALSE(files_.linkItemAtPath((dir_ / "missing").string(), (dir_ / "x").string(), &error));
    // A missing source gives kNoSuchFileError here, while missing attributes gave
    // kReadNoSuchFileError.
    EXPECT_EQ(error.code(), FileManager::kNoSuchFileError);
}

TEST_F(FileManagerTest, InjectedFaultsRaiseOrFailTheNamedCall) {
    const auto path = file("f", "abc");
    // A count of 1 arms the fault for one call only; Raise makes the call throw ErrorException
    // instead of returning.
    FaultInjection::armForTest("attributesOfItemAtPath", FaultInjection::Kind::Raise, 1);
    try {
        files_.attributesOfItemAtPath(path);
        ADD_FAILURE() << "no exception";
    } catch (const ErrorException& e) {
        EXPECT_EQ(e.error().domain(), kCocoaErrorDomain);
        EXPECT_EQ(e.error().userInfoValue(kFilePathErrorKey), path);
    }
    EXPECT_TRUE(files_.attributesOfItemAtPath(path).has_value()) << "armed for one call";

    // With no count, every later copyItemAtPath fails until TearDown clears the fault.
    FaultInjection::armForTest("copyItemAtPath", FaultInjection::Kind::Fail);
    Error error;
    EXPECT_FALSE(files_.copyItemAtPath(path, (dir_ / "copy").string(), &error));
    EXPECT_FALSE(files_.copyItemAtPath(path, (dir_ / "copy").string(), &error)) << "armed without end";
    EXPECT_FALSE(files_.fileExistsAtPath((dir_ / "copy").string()));
    EXPECT_TRUE(files_.fileExistsAtPath(path)) << "other calls are not affected";
}

TEST_F(FileManagerTest, AtomicWriteLeavesTheOldFileOrTheWholeNewOneAndNoTemporary) {
    struct Case {
        const char* name;
        const char* before;  // nullptr: no file yet
        std::string bytes;
        bool fault;        // the write fails
        bool intoMissing;  // the folder does not exist
    };
    const Case cases[] = {
        {"new file", nullptr, "fresh", false, false},
        {"replaces a longer file", "a much longer old content", "new", false, false},
        {"empty content", "old", "", false, false},
        {"a large content", nullptr, std::string(3 << 20, 'z'), false, false},
        {"injected failure keeps the old file", "old", "new", true, false},
        {"missing folder fails cleanly", nullptr, "x", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = c.intoMissing ? dir_ / "absent" : dir_.path();
        const std::string path = (folder / "target").string();
        // Each case starts without a target; fs::remove only returns false when nothing is there.
        fs::remove(path);
        if (c.before) file("target", c.before);
        if (c.fault) FaultInjection::armForTest("writeDataAtomically", FaultInjection::Kind::Fail, 1);
        Error error;
        const bool written = files_.writeDataAtomically(path, c.bytes, &error);
        EXPECT_EQ(written, !c.fault && !c.intoMissing);
        if (written) {
            EXPECT_EQ(files_.contentsAtPath(path), c.bytes);
        } else {
            // A failed write names the target path and leaves it as it was: the old bytes, or no
            // file at all.
            EXPECT_EQ(error.userInfoValue(kFilePathErrorKey), path);
            if (c.before) {
                EXPECT_EQ(files_.contentsAtPath(path), std::string(c.before));
            } else {
                EXPECT_FALSE(files_.fileExistsAtPath(path));
            }
        }
        // Counts every entry except target in the test folder, so a temporary file left after
        // success or failure, or a created absent folder, fails the check.
        size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            entries += entry.path().filename() == "target" ? 0 : 1;
        }
        EXPECT_EQ(entries, 0u) << "a temporary file was left";
    }
}

}  // namespace
}  // namespace platform
