/*
 * Tests how PlatformFileOStream::fromPath opens an output file and how the stream writes, reads
 * back, reports a full disk and closes. Every test works on files in a TempDir. Open failures come
 * back through an optional VeskError pointer, and write failures are raised as
 * platform::ErrorException. The permission checks run in a forked child that has given up root.
 * The full-file-system check runs in a forked child with its own mount namespace, and both
 * children report to the parent as text through a pipe.
 */
#include "vesk/apple/PlatformFileOStream.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/ErrorException.h"
#include "tests/support/TempDir.h"
#include "vesk/xplat/api/vesk_error.h"
#include "vesk/xplat/core/VeskError.h"

namespace {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// code stays 0 and message stays empty when fromPath left the error pointer unset.
struct OpenOutcome {
    bool opened = false;
    vesk_error code = 0;
    std::string message;
};

// Always accepts devices as well as regular files, so only the path's own state and the access
// asked for decide the outcome.
OpenOutcome openPath(const std::string& path, int mode,
                     PlatformFileOStream::Access access = PlatformFileOStream::Access::WriteOnly) {
    OpenOutcome outcome;
    std::shared_ptr<vesk::VeskError> error;
    auto stream =
        PlatformFileOStream::fromPath(path, mode, &error, PlatformFileOStream::Accept::RegularFilesAndDevices, access);
    outcome.opened = stream != nullptr;
    if (error) {
        outcome.code = error->getCode();
        outcome.message = error->getMessage();
    }
    return outcome;
}

// Opens the path as an unprivileged user. Tests run as root in CI, and root may write anywhere,
// so the attempt runs in a child process that gives up root first; without root the test's own
// user is already unprivileged.
OpenOutcome openPathUnprivileged(const std::string& path, int mode,
                                 PlatformFileOStream::Access access = PlatformFileOStream::Access::WriteOnly) {
    // Without root the permission checks already apply to this process, so no child is needed.
    if (::geteuid() != 0) {
        return openPath(path, mode, access);
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // The group is changed first, because once the user id is no longer root the process may
        // not change its group. Exit code 2 marks a child that could not give up root.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        OpenOutcome outcome = openPath(path, mode, access);
        // Sends opened, code and message separated by newlines. The message goes last, so any
        // newlines inside it survive parsing.
        std::string record =
            std::string(outcome.opened ? "1" : "0") + "\n" + std::to_string(outcome.code) + "\n" + outcome.message;
        // A short or failed write shows up in the parent as a missing record. _exit ends the child
        // without running exit handlers or flushing buffers copied from the parent.
        ssize_t ignored = ::write(fds[1], record.data(), record.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end, so the read loop below ends at end of file when the
    // child exits instead of blocking.
    std::string record;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        record.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A non-zero exit, such as 2 from a failed privilege drop, fails the test, but the record is
    // still parsed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged child failed";
    OpenOutcome outcome;
    size_t first = record.find('\n');
    size_t second = record.find('\n', first + 1);
    // A child that wrote nothing, as one that exited with code 2 does, leaves no newline to find.
    if (first == std::string::npos || second == std::string::npos) {
        ADD_FAILURE() << "no result from the child";
        return outcome;
    }
    // The first line is "1" only when the child's open returned a stream.
    outcome.opened = record.substr(0, first) == "1";
    // The second line is the error code; a garbled record would make stoi throw here.
    outcome.code = std::stoi(record.substr(first + 1, second - first - 1));
    outcome.message = record.substr(second + 1);
    return outcome;
}

TEST(PlatformFileOStreamTest, WriteModesKeepOrEmptyTheFile) {
    testsupport::TempDir dir;
    struct Row {
        const char* name;
        bool exists;
        int mode;
        uint64_t position;
        std::string expected;
    };
    // Mode 0 and any mode other than 1 keep the existing bytes and overwrite them at the position;
    // mode 1 empties the file first. Writing at 10 into the five-byte "hello" leaves bytes 5 to 9
    // as zeros, so the file is 13 bytes long.
    const Row rows[] = {
        {"new file, mode 0", false, 0, 0, "NEW"},
        {"new file, mode 1", false, 1, 0, "NEW"},
        {"existing, mode 0, write at the start", true, 0, 0, "NEWlo"},
        {"existing, mode 0, write at the end", true, 0, 5, "helloNEW"},
        {"existing, mode 0, write past the end", true, 0, 10, std::string("hello\0\0\0\0\0NEW", 13)},
        {"existing, mode 1, write at the start", true, 1, 0, "NEW"},
        {"existing, mode 1, write past the end", true, 1, 2, std::string("\0\0NEW", 5)},
        {"existing, other mode keeps the content", true, 7, 1, "hNEWo"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto path = dir / "out.bin";
        // Each row starts with no file, then recreates the five-byte original if the row needs
        // one.
        std::filesystem::remove(path);
        if (row.exists) {
            writeFile(path, "hello");
        }
        std::shared_ptr<vesk::VeskError> error;
        auto stream = PlatformFileOStream::fromPath(path.string(), row.mode, &error);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(error, nullptr);
        stream->seekToPosition(row.position);
        stream->writeData("NEW", 3);
        stream->flushandclose();
        EXPECT_EQ(readFile(path), row.expected);
        if (!row.exists) {
            // A new file gets the usual permissions of a created file (the umask applies).
            mode_t mask = ::umask(0);
            ::umask(mask);
            // The umask can only be read by setting it, so it is set to 0 and restored just above.
            // With a mask of 022, a new file is expected at 0644.
            struct stat info;
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask);
        }
    }
}

TEST(PlatformFileOStreamTest, OpeningFailuresGiveTheirCodes) {
    testsupport::TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    const std::string folder = (dir / "folder").string();
    const std::string missing = (dir / "missing" / "file.bin").string();
    struct Row {
        const char* name;
        std::string path;
        vesk_error code;
        std::string messageStart;
        std::string messagePart;
    };
    // A directory is refused for its type. A path under a missing folder fails at creation, and
    // its message reports that the parent does not exist.
    const Row rows[] = {
        {"a directory", folder, VESK_ERROR_INVALID_OUTPUT_FILE, "File path '" + folder + "' is a directory", ""},
        {"a missing parent", missing, VESK_ERROR_PARENT_FOLDER_DOES_NOT_EXIST,
         "File creation failed. Path: '" + missing + "' Error: '", "' ParentDirectory: 'FALSE'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        OpenOutcome outcome = openPath(row.path, 0);
        EXPECT_FALSE(outcome.opened);
        EXPECT_EQ(outcome.code, row.code);
        // Only the fixed start and a fixed part are compared; the system's error text sits between
        // them.
        EXPECT_EQ(outcome.message.substr(0, row.messageStart.size()), row.messageStart);
        EXPECT_NE(outcome.message.find(row.messagePart), std::string::npos);
        // Without an error pointer the failure is quiet.
        EXPECT_EQ(PlatformFileOStream::fromPath(row.path, 0, nullptr), nullptr);
    }
    // The failed open must not have created the missing parent folder.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// A stream writes into a regular file or a device only: it never follows a final link and never
// waits for a FIFO's reader.
TEST(PlatformFileOStreamTest, NothingButARegularFileOrADeviceIsOpened) {
    testsupport::TempDir dir;
    writeFile(dir / "target", "kept");
    std::filesystem::create_symlink(dir / "target", dir / "link-to-file");
    std::filesystem::create_symlink(dir / "absent", dir / "link-to-nothing");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // /dev/null opens under RegularFilesAndDevices but not under RegularFilesOnly. Links are
    // refused even when their target is a regular file.
    const struct Row {
        const char* name;
        std::string path;
        PlatformFileOStream::Accept accept;
        bool opens;
    } rows[] = {
        {"a link to a file", (dir / "link-to-file").string(), PlatformFileOStream::Accept::RegularFilesAndDevices,
         false},
        {"a link to nothing", (dir / "link-to-nothing").string(), PlatformFileOStream::Accept::RegularFilesAndDevices,
         false},
        {"a FIFO", (dir / "fifo").string(), PlatformFileOStream::Accept::RegularFilesAndDevices, false},
        {"a device", "/dev/null", PlatformFileOStream::Accept::RegularFilesAndDevices, true},
        {"a device where only regular files will do", "/dev/null", PlatformFileOStream::Accept::RegularFilesOnly,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::shared_ptr<vesk::VeskError> error;
        // The open runs on its own thread, so an open that blocks on the FIFO cannot hang the test
        // thread.
        auto opening = std::async(std::launch::async, [&] {
            return PlatformFileOStream::fromPath(row.path, PlatformFileOStream::kWriteModeTruncate, &error, row.accept);
        });
        // Only an open that waits for a reader comes near this.
        const bool answered = opening.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(answered) << "the open waited for a reader";
        if (!answered) {
            // A non-blocking read open of a FIFO succeeds without a writer and lets a writer's
            // blocked open complete, so the wait below returns.
            const int reader = ::open(row.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            opening.wait();
            if (reader >= 0) ::close(reader);
        }
        std::unique_ptr<PlatformFileOStream> stream = opening.get();
        EXPECT_EQ(stream != nullptr, row.opens);
        if (!row.opens) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->getCode(), VESK_ERROR_INVALID_OUTPUT_FILE);
            // Links, the FIFO and the refused device all fail with the same code and message.
            EXPECT_EQ(error->getMessage(), "File path '" + row.path + "' is not a regular file");
        }
    }
    // The truncating open through the link did not reach the link's target.
    EXPECT_EQ(readFile(dir / "target"), "kept");
    // Following the dangling link with creation would have made this file.
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

TEST(PlatformFileOStreamTest, AnUnwritableFolderOrFileIsRefused) {
    testsupport::TempDir dir;
    // Others may enter the test folder but not write into the inner one.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    auto readOnly = dir / "readonly";
    std::filesystem::create_directory(readOnly);
    writeFile(readOnly / "existing.bin", "keep");
    // 0644 lets only the file's owner write it. When the test runs as root the owner is root, not
    // the child's user.
    std::filesystem::permissions(readOnly / "existing.bin", std::filesystem::perms(0644));
    // Set last, after the file inside has been written: 0555 lets the unprivileged user enter the
    // folder but not create anything in it.
    std::filesystem::permissions(readOnly, std::filesystem::perms(0555));

    // Mode 0 on a new name fails at creation for lack of write permission on the folder, and the
    // message reports that the parent exists.
    OpenOutcome inFolder = openPathUnprivileged((readOnly / "new.bin").string(), 0);
    EXPECT_FALSE(inFolder.opened);
    EXPECT_EQ(inFolder.code, VESK_ERROR_INVALID_OUTPUT_FILE);
    EXPECT_NE(inFolder.message.find("' ParentDirectory: 'TRUE'"), std::string::npos) << inFolder.message;

    // Mode 1, which would empty the file, on a file this user may not write.
    OpenOutcome existing = openPathUnprivileged((readOnly / "existing.bin").string(), 1);
    EXPECT_FALSE(existing.opened);
    EXPECT_EQ(existing.code, VESK_ERROR_INVALID_OUTPUT_FILE);
    EXPECT_EQ(existing.message, "File exists but is not writable");
    // The refused mode 1 open left the content in place.
    EXPECT_EQ(readFile(readOnly / "existing.bin"), "keep");
    // The refused creation left no file behind.
    EXPECT_FALSE(std::filesystem::exists(readOnly / "new.bin"));
}

// A stream opened for reading back reads the bytes the file holds through its own descriptor, a
// write-only one reads nothing; a file its user may write but not read is refused for reading
// back, and left as it was.
TEST(PlatformFileOStreamTest, AStreamOpenedForReadingBackReadsTheFileItHolds) {
    testsupport::TempDir dir;
    const auto path = dir / "both.bin";
    writeFile(path, "abcdef");
    for (const auto access : {PlatformFileOStream::Access::ReadWrite, PlatformFileOStream::Access::WriteOnly}) {
        const bool reading = access == PlatformFileOStream::Access::ReadWrite;
        SCOPED_TRACE(reading ? "read-write" : "write-only");
        auto stream = PlatformFileOStream::fromPath(path.string(), PlatformFileOStream::kWriteModeKeep, nullptr,
                                                    PlatformFileOStream::Accept::RegularFilesOnly, access);
        ASSERT_NE(stream, nullptr);
        char bytes[8] = {};
        // From offset 2 of the six-byte "abcdef", a read of up to 8 bytes returns the 4 that
        // remain. A write-only stream returns -1 instead.
        EXPECT_EQ(stream->readAt(2, bytes, sizeof bytes), reading ? 4 : -1);
        if (reading) {
            EXPECT_EQ(std::string(bytes, 4), "cdef");
            // At offset 6, which is the file's size, a read returns 0 bytes.
            EXPECT_EQ(stream->readAt(6, bytes, 1), 0) << "past the end";
        }
    }

    // Lets the unprivileged child enter the TempDir.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const auto writeOnly = dir / "write-only.bin";
    writeFile(writeOnly, "keep");
    // 0622 lets the owner read and write and lets everyone else only write, so the child may write
    // the file but not read it.
    std::filesystem::permissions(writeOnly, std::filesystem::perms(0622));
    const OpenOutcome forReading = openPathUnprivileged(writeOnly.string(), 0, PlatformFileOStream::Access::ReadWrite);
    EXPECT_FALSE(forReading.opened);
    EXPECT_EQ(forReading.code, VESK_ERROR_INVALID_OUTPUT_FILE);
    EXPECT_EQ(forReading.message, "File exists but is not readable");
    // The same file opens with WriteOnly access, so the refusal above concerns reading alone.
    EXPECT_TRUE(openPathUnprivileged(writeOnly.string(), 0).opened) << "writing alone needs no reading";
    // Neither open changed the file: mode 0 keeps content and nothing was written.
    EXPECT_EQ(readFile(writeOnly), "keep");
}

TEST(PlatformFileOStreamTest, AFullDeviceGivesDiskFull) {
    // /dev/full accepts opens and fails every write with a no-space error, so the disk-full path
    // runs without filling a real disk.
    if (::access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "/dev/full is not available here";
    }
    std::shared_ptr<vesk::VeskError> error;
    auto stream = PlatformFileOStream::fromPath("/dev/full", 1, &error);
    ASSERT_NE(stream, nullptr);
    stream->seekToPosition(0);
    try {
        stream->writeData("x", 1);
        FAIL() << "a write to a full device must raise";
    } catch (const platform::ErrorException& e) {
        // The raised error carries the library's domain and code and a fixed description. Its
        // reason starts with a fixed text and contains the system's message for the failed write.
        EXPECT_EQ(e.error().domain(), "Vesk Library Error");
        EXPECT_EQ(e.error().code(), VESK_ERROR_INSUFFICIENT_DISK_SPACE);
        EXPECT_EQ(e.error().localizedDescription(), "Insufficient disk space");
        std::string reason = e.error().userInfoValue(platform::kLocalizedFailureReasonKey);
        EXPECT_EQ(reason.rfind("Disk is full: ", 0), 0u) << reason;
        EXPECT_NE(reason.find("No space left on device"), std::string::npos) << reason;
    }
    // The stream stays usable for the caller to close.
    EXPECT_TRUE(stream->isOpen());
    // Closing after the failed write must not raise.
    EXPECT_NO_THROW(stream->flushandclose());
}

// Fills a small file system of its own (a private mount namespace, so nothing outside the test
// sees it) and reports what the stream raised, or "SKIP" where mounting is not permitted.
std::string fillSmallFileSystem(const std::string& mountPoint) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return "pipe failed";
    }
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string result;
        // unshare gives the child its own mount table, and remounting / as recursively private
        // keeps the new mount from reaching the parent. A failure at any of the three steps is
        // reported as SKIP.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
            result = "SKIP";
        } else {
            auto stream = PlatformFileOStream::fromPath(mountPoint + "/big.bin", 0, nullptr);
            if (!stream) {
                result = "no stream";
            } else {
                // 16 writes of 16 KiB make 256 KiB against a 64 KiB file system, so a write must
                // fail before the loop ends.
                std::string block(16 * 1024, 'b');
                try {
                    for (int i = 0; i < 16; ++i) {
                        stream->writeData(block.data(), block.size());
                    }
                    // Reached only if every write succeeded, which the caller's prefix check then
                    // rejects.
                    result = "no failure";
                } catch (const platform::ErrorException& e) {
                    // Reports the raised code and the failure reason, separated by one space.
                    result = std::to_string(e.error().code()) + " " +
                             e.error().userInfoValue(platform::kLocalizedFailureReasonKey);
                }
            }
        }
        // The child always exits 0 and the parent does not check its status, so an empty result
        // means the child reported nothing.
        ssize_t ignored = ::write(fds[1], result.data(), result.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        result.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // Reaps the child. Its mount lived only in the child's namespace, so for the parent the mnt
    // folder stays an ordinary empty folder.
    int status = 0;
    ::waitpid(child, &status, 0);
    return result;
}

TEST(PlatformFileOStreamTest, AFullFileSystemGivesDiskFull) {
    testsupport::TempDir dir;
    std::filesystem::create_directory(dir / "mnt");
    std::string result = fillSmallFileSystem((dir / "mnt").string());
    if (result == "SKIP") {
        GTEST_SKIP() << "mounting a small file system is not permitted here";
    }
    // Expects the reported code, then "Disk is full: ", then the system's text for a full device,
    // the same reason as in the /dev/full test.
    EXPECT_EQ(result.rfind("33 Disk is full: ", 0), 0u) << result;
    EXPECT_NE(result.find("No space left on device"), std::string::npos) << result;
}

TEST(PlatformFileOStreamTest, CloseIsDoneOnceAndLaterWritesFail) {
    testsupport::TempDir dir;
    auto stream = PlatformFileOStream::fromPath((dir / "f").string(), 0, nullptr);
    ASSERT_NE(stream, nullptr);
    stream->writeData("abc", 3);
    // isOpen turns false once the stream is closed.
    stream->flushandclose();
    EXPECT_FALSE(stream->isOpen());
    // A second close does nothing and raises nothing.
    EXPECT_NO_THROW(stream->flushandclose());
    try {
        stream->writeData("d", 1);
        FAIL() << "a write after close must raise";
    } catch (const platform::ErrorException& e) {
        // A write after close raises an operation error with a generic reason.
        EXPECT_EQ(e.error().code(), VESK_ERROR_OPERATION_ERROR);
        EXPECT_EQ(e.error().userInfoValue(platform::kLocalizedFailureReasonKey), "Unknown exception");
    }
    stream.reset();
    // Only the bytes written before the close reach the file; destroying the closed stream changes
    // nothing.
    EXPECT_EQ(readFile(dir / "f"), "abc");
}

}  // namespace
