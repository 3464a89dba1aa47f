// Downloads whose destination already holds something that is not a regular file: a folder, the
// working folder, links, a FIFO, a socket. The download is refused with
// VESK_ERROR_INVALID_OUTPUT_FILE before a request goes out, on both network stacks and for every
// transfer type, and what was there stays as it was.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ScriptedResource.h"
#include "tests/support/TempDir.h"
#include "tests/vesk/mac/FileTestHelpers.h"
#include "tests/vesk/xplat/transfers/DownloadEngine.h"
#include "tests/vesk/xplat/transfers/TransferClientRecorder.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/transfers/ChunkedDownload.h"

namespace {

namespace fs = std::filesystem;
using testsupport::LoopbackHttpServer;
using testsupport::ResourceFault;
using testsupport::ScriptedResource;
using vesktest::DownloadEngine;
using vesktest::kMiB;
using vesktest::TransferClientRecorder;

// Only a download that hangs comes near this.
constexpr auto kDestinationHangGuard = std::chrono::seconds(20);
constexpr uint64_t kDestinationResourceSize = 3 * kMiB;
const std::string kKeptText = "kept by the user";

enum class DestinationStack { Stream, Session };
enum class Destination { Folder, WorkingFolder, LinkToFolder, LinkToFile, DanglingLink, Fifo, Socket };

struct DestinationKind {
    const char* name;
    Destination destination;
};

// Works in `folder` for its life, so that "." names it.
class WorkingFolder {
public:
    explicit WorkingFolder(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }
    ~WorkingFolder() { fs::current_path(before_); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    fs::path before_;
};

// What one row puts at the destination, and the check that it is still there untouched.
struct MadeDestination {
    std::string path;
    std::function<void()> expectUntouched;
    std::unique_ptr<filetest::BoundSocketFile> socket;
    std::unique_ptr<WorkingFolder> workingFolder;
};

MadeDestination makeDestination(Destination kind, const fs::path& dir) {
    MadeDestination made;
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    const fs::path folder = dir / "folder";
    const fs::path destination = dir / "destination";
    auto folderKept = [folder] {
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(filetest::readFile(folder / "inside.txt"), kKeptText);
    };
    switch (kind) {
        case Destination::Folder:
            fs::create_directories(destination);
            filetest::writeFile(destination / "inside.txt", kKeptText);
            made.path = destination.string();
            made.expectUntouched = [destination] {
                EXPECT_TRUE(fs::is_directory(destination));
                EXPECT_EQ(filetest::readFile(destination / "inside.txt"), kKeptText);
            };
            break;
        case Destination::WorkingFolder:
            fs::create_directories(folder);
            filetest::writeFile(folder / "inside.txt", kKeptText);
            made.workingFolder = std::make_unique<WorkingFolder>(folder);
            made.path = ".";
            made.expectUntouched = folderKept;
            break;
        case Destination::LinkToFolder:
        case Destination::LinkToFile: {
            const bool toFolder = kind == Destination::LinkToFolder;
            const fs::path kept = outside / "inside.txt";
            filetest::writeFile(kept, kKeptText);
            if (toFolder) {
                fs::create_directory_symlink(outside, destination);
            } else {
                fs::create_symlink(kept, destination);
            }
            made.path = destination.string();
            made.expectUntouched = [destination, kept] {
                EXPECT_TRUE(fs::is_symlink(destination));
                EXPECT_EQ(filetest::readFile(kept), kKeptText);
            };
            break;
        }
        case Destination::DanglingLink:
            fs::create_symlink(outside / "absent.txt", destination);
            made.path = destination.string();
            made.expectUntouched = [destination, outside] {
                EXPECT_TRUE(fs::is_symlink(destination));
                EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "absent.txt")));
            };
            break;
        case Destination::Fifo:
            EXPECT_EQ(::mkfifo(destination.c_str(), 0600), 0);
            made.path = destination.string();
            made.expectUntouched = [destination] { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(destination))); };
            break;
        case Destination::Socket:
            made.socket = std::make_unique<filetest::BoundSocketFile>(destination.string());
            made.path = destination.string();
            made.expectUntouched = [destination] { EXPECT_TRUE(fs::is_socket(fs::symlink_status(destination))); };
            break;
    }
    return made;
}

// For the guard's life, downloads write their records only when they pause, end or are cancelled.
class RecordsWaitForTheCancellation {
public:
    RecordsWaitForTheCancellation() {
        vesk::ChunkedDownload::setRecordBatchBoundsForTest(uint64_t{1} << 40, std::chrono::hours(1));
    }
    ~RecordsWaitForTheCancellation() {
        vesk::ChunkedDownload::setRecordBatchBoundsForTest(vesk::ChunkRecordBatch::kDefaultByteBound,
                                                           vesk::ChunkRecordBatch::kDefaultDelay);
    }
    RecordsWaitForTheCancellation(const RecordsWaitForTheCancellation&) = delete;
    RecordsWaitForTheCancellation& operator=(const RecordsWaitForTheCancellation&) = delete;
};

class DownloadDestinationE2ETest : public ::testing::TestWithParam<DestinationStack> {
protected:
    DownloadEngine::Options options() const {
        DownloadEngine::Options chosen;
        chosen.sessionStack = GetParam() == DestinationStack::Session;
        return chosen;
    }

    // A download of `url` into what `made` put there, by a new engine on `base`: refused with
    // VESK_ERROR_INVALID_OUTPUT_FILE before any request, and what was there stays.
    void expectRefused(const std::string& base, const std::string& url, MadeDestination& made, vesk_transfer_type type,
                       long long size) {
        const size_t requestsBefore = server_.requests().size();
        TransferClientRecorder client;
        {
            DownloadEngine engine(base, options());
            unsigned long token = 0;
            ASSERT_EQ(veskDownloadWithSize(engine.handle(), server_.url(url).c_str(), made.path.c_str(), type, 0, size,
                                           &client, &token),
                      VESK_ERROR_NONE);
            // A download that hangs here also hangs the engine's destruction: the test's own time
            // limit ends it.
            EXPECT_TRUE(client.waitForFinal(kDestinationHangGuard)) << "the download hung";
        }
        made.workingFolder.reset();
        EXPECT_EQ(client.finals(), 1);
        EXPECT_EQ(client.errors(), 1);
        EXPECT_EQ(client.errorCode(), VESK_ERROR_INVALID_OUTPUT_FILE) << client.errorMessage();
        made.expectUntouched();
        EXPECT_EQ(server_.requests().size(), requestsBefore) << "a request went out";
    }

    testsupport::ScopedHome home_;
    testsupport::TempDir dir_;
    LoopbackHttpServer server_;
};

TEST_P(DownloadDestinationE2ETest, APathThatIsNotARegularFileIsRefusedAndLeftAsItWas) {
    const DestinationKind kinds[] = {
        {"a folder", Destination::Folder},
        {"\".\"", Destination::WorkingFolder},
        {"a link to a folder", Destination::LinkToFolder},
        {"a link to a file elsewhere", Destination::LinkToFile},
        {"a link to nothing", Destination::DanglingLink},
        {"a FIFO", Destination::Fifo},
        {"a socket", Destination::Socket},
    };
    const struct Type {
        const char* name;
        vesk_transfer_type type;
        long long size;
    } types[] = {
        {"default type", VESK_TRANSFER_TYPE_DEFAULT, -1},
        {"serial", VESK_TRANSFER_TYPE_SERIAL, -1},
        {"chunked with a size that asks for the probe", VESK_TRANSFER_TYPE_CHUNKED,
         static_cast<long long>(kDestinationResourceSize)},
        {"a type below 0, serial", static_cast<vesk_transfer_type>(-1), -1},
    };
    ScriptedResource resource;
    resource.seed = 3;
    resource.size = kDestinationResourceSize;
    server_.on("/r", resource.handler());
    int index = 0;
    for (const DestinationKind& kind : kinds) {
        for (const Type& type : types) {
            SCOPED_TRACE(std::string(kind.name) + ", " + type.name);
            const fs::path rowDir = dir_ / ("row" + std::to_string(++index));
            fs::create_directories(rowDir);
            MadeDestination made = makeDestination(kind.destination, rowDir);
            expectRefused((rowDir / "base").string(), "/r", made, type.type, type.size);
        }
    }
}

// A download cancelled with resume records, whose path then comes to hold something else: the next
// download of the path is refused as a new one would be, sends nothing (not even the probe of a
// resumed download) and leaves what is there alone.
TEST_P(DownloadDestinationE2ETest, AResumablePathThatNoLongerHoldsARegularFileIsRefused) {
    const DestinationKind kinds[] = {
        {"a folder", Destination::Folder},
        {"a link to a file elsewhere", Destination::LinkToFile},
        {"a FIFO", Destination::Fifo},
    };
    constexpr uint64_t kChunk = 2 * kMiB;
    const RecordsWaitForTheCancellation waiting;
    int index = 0;
    for (const DestinationKind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const fs::path rowDir = dir_ / ("resumed" + std::to_string(++index));
        fs::create_directories(rowDir);
        const std::string base = (rowDir / "base").string();
        const std::string gate = "held" + std::to_string(index);
        const std::string url = "/resumable" + std::to_string(index);
        ScriptedResource resource;
        resource.seed = 10 + static_cast<uint64_t>(index);
        resource.size = 4 * kChunk + 5;
        ResourceFault held;
        held.kind = ResourceFault::Kind::Hold;
        held.rangeStart = 2 * kChunk;
        held.attempt = 1;
        held.gate = gate;
        resource.faults.push_back(held);
        server_.on(url, resource.handler());
        const fs::path destination = rowDir / "destination";
        {
            TransferClientRecorder client;
            DownloadEngine engine(base, options());
            unsigned long token = 0;
            ASSERT_EQ(veskDownload(engine.handle(), server_.url(url).c_str(), destination.c_str(),
                                   VESK_TRANSFER_TYPE_DEFAULT, 0, &client, &token),
                      VESK_ERROR_NONE);
            // Chunk 2 is asked for only once the first range has ended, whose record the
            // cancellation then writes.
            ASSERT_TRUE(server_.waitUntilHeld(gate, kDestinationHangGuard));
            ASSERT_EQ(veskCancel(engine.handle(), token), VESK_ERROR_NONE);
            ASSERT_TRUE(client.waitForFinal(kDestinationHangGuard));
            ASSERT_EQ(client.cancellations(), 1);
        }
        server_.release(gate);
        ASSERT_GT(vesktest::chunkRecords(base), 0) << "the cancellation left no records to resume from";
        fs::remove(destination);
        MadeDestination made = makeDestination(kind.destination, rowDir);
        ASSERT_EQ(made.path, destination.string());
        expectRefused(base, url, made, VESK_TRANSFER_TYPE_DEFAULT, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(BothStacks, DownloadDestinationE2ETest,
                         ::testing::Values(DestinationStack::Stream, DestinationStack::Session),
                         [](const ::testing::TestParamInfo<DestinationStack>& info) {
                             return info.param == DestinationStack::Stream ? "StreamStack" : "SessionStack";
                         });

}  // namespace
