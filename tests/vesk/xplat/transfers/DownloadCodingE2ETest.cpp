// Content codings and downloads, through the flat interface on both network stacks: whatever
// Accept-Encoding the client adds, a download asks for the resource's own bytes, and a coded
// answer never counts as them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ContentCodings.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/NginxPeer.h"
#include "tests/support/ScriptedResource.h"
#include "tests/support/TempDir.h"
#include "tests/vesk/xplat/transfers/DownloadEngine.h"
#include "tests/vesk/xplat/transfers/TransferClientRecorder.h"
#include "vesk/xplat/api/vesk.h"

// Named for the unity build, which compiles this folder's tests together.
namespace downloadcodingtest {
namespace {

using testsupport::LoopbackHttpServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResource;
using testsupport::ScriptedResponse;
using vesktest::DownloadEngine;
using vesktest::kMiB;
using vesktest::TransferClientRecorder;

constexpr uint64_t kChunk = 2 * kMiB;
constexpr auto kFinalWait = std::chrono::seconds(60);

enum class Stack { Stream, Session };
enum class Into { File, Memory, RangeToMemory };

// How the server codes its answers.
enum class Coding {
    GzipWhenAsked,  // gzips an answer whose request accepts gzip, as servers do
    Gzip,           // gzips every answer, whatever was accepted
    FalseGzip,      // says "gzip" of a body that is not coded
    Deflate,        // zlib-coded, labelled "deflate"
    Brotli,         // brotli-coded, labelled "br"
};

// The first byte a request's Range asks for; nullopt without one.
std::optional<uint64_t> rangeStartOf(const RecordedRequest& request) {
    const std::optional<std::string> range = request.header("Range");
    if (!range || range->rfind("bytes=", 0) != 0) return std::nullopt;
    try {
        return std::stoull(range->substr(6));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The resource's answers, coded as `coding` says: the answer to the range that starts at
// `codedRange`, or every answer without it.
LoopbackHttpServer::Handler codedAnswers(const ScriptedResource& resource, Coding coding,
                                         std::optional<uint64_t> codedRange) {
    return [plain = resource.handler(), coding, codedRange](const RecordedRequest& request) {
        ScriptedResponse answer = plain(request);
        if ((answer.status != 200 && answer.status != 206) || (codedRange && rangeStartOf(request) != codedRange)) {
            return answer;
        }
        switch (coding) {
            case Coding::GzipWhenAsked:
                answer.gzip = request.header("Accept-Encoding").value_or("").find("gzip") != std::string::npos;
                break;
            case Coding::Gzip:
                answer.gzip = true;
                break;
            case Coding::FalseGzip:
                answer.headers.emplace_back("Content-Encoding", "gzip");
                break;
            case Coding::Deflate:
                answer.body = testsupport::deflateCoded(answer.body);
                answer.headers.emplace_back("Content-Encoding", "deflate");
                break;
            case Coding::Brotli:
                answer.body = testsupport::brotliCoded(answer.body);
                answer.headers.emplace_back("Content-Encoding", "br");
                break;
        }
        return answer;
    };
}

vesk_error startDownload(DownloadEngine& engine, Into into, const std::string& url, const std::string& file,
                         vesk_transfer_type type, uint64_t rangeStart, uint64_t rangeLength,
                         TransferClientRecorder& client, unsigned long& token) {
    switch (into) {
        case Into::File:
            return veskDownload(engine.handle(), url.c_str(), file.c_str(), type, 0, &client, &token);
        case Into::Memory:
            return veskDownloadToMemory(engine.handle(), url.c_str(), type, 0, &client, &token);
        case Into::RangeToMemory:
            return veskDownloadRangeToMemory(engine.handle(), url.c_str(), rangeStart, rangeLength, type, 0, &client,
                                             &token);
    }
    return VESK_ERROR_UNKNOWN;
}

class DownloadCodingE2ETest : public ::testing::TestWithParam<Stack> {
protected:
    DownloadEngine::Options options() const {
        DownloadEngine::Options chosen;
        chosen.sessionStack = GetParam() == Stack::Session;
        return chosen;
    }

    // One download of `url` as `into` says, with the client adding "Accept-Encoding: `asked`"
    // (none when empty), ended with exactly one final callback.
    struct Outcome {
        vesk_error error = VESK_ERROR_NONE;
        std::string message;
        std::string body;
    };
    Outcome download(const std::string& name, Into into, vesk_transfer_type type, const std::string& url,
                     const std::string& file, const std::string& asked, uint64_t rangeStart, uint64_t rangeLength) {
        TransferClientRecorder client;
        if (!asked.empty()) client.setChunkHeaders({{"Accept-Encoding", asked}});
        {
            DownloadEngine engine((dir_ / ("base-" + name)).string(), options());
            unsigned long token = 0;
            EXPECT_EQ(startDownload(engine, into, url, file, type, rangeStart, rangeLength, client, token),
                      VESK_ERROR_NONE);
            EXPECT_TRUE(client.waitForFinal(kFinalWait));
        }
        EXPECT_EQ(client.finals(), 1);
        Outcome outcome;
        if (client.completions() != 1) {
            outcome.error = client.errorCode();
            outcome.message = client.errorMessage();
        }
        outcome.body = client.body();
        return outcome;
    }

    testsupport::ScopedHome home_;
    testsupport::TempDir dir_;
    LoopbackHttpServer server_;
};

// Every row ends the same on both stacks: the resource's bytes, or error 32 with no byte of a
// coded answer in the file or the client's memory. Every request asks for the identity coding
// once, whatever the client added.
TEST_P(DownloadCodingE2ETest, ACodedAnswerIsNeverTakenForTheResourcesBytes) {
    const uint64_t size = 5 * kMiB + 1;
    const struct Row {
        const char* name;
        Into into;
        vesk_transfer_type type;
        uint64_t rangeStart;
        uint64_t rangeLength;
        const char* asked;  // the client's Accept-Encoding ("": none)
        Coding coding;
        std::optional<uint64_t> codedRange;  // nullopt: every answer
        vesk_error error;                    // VESK_ERROR_NONE: a completion
    } rows[] = {
        // clang-format off
        // A server that gzips each range it is asked to gzip.
        {"gzip asked, each range gzipped when asked, to a file", Into::File, VESK_TRANSFER_TYPE_DEFAULT, 0, 0, "gzip",
         Coding::GzipWhenAsked, std::nullopt, VESK_ERROR_NONE},
        {"the same to memory", Into::Memory, VESK_TRANSFER_TYPE_DEFAULT, 0, 0, "gzip", Coding::GzipWhenAsked,
         std::nullopt, VESK_ERROR_NONE},
        {"the same, a range to memory", Into::RangeToMemory, VESK_TRANSFER_TYPE_DEFAULT, 1000, 3 * kMiB, "gzip",
         Coding::GzipWhenAsked, std::nullopt, VESK_ERROR_NONE},
        {"the same, a whole download to a file", Into::File, VESK_TRANSFER_TYPE_SERIAL, 0, 0, "gzip, deflate",
         Coding::GzipWhenAsked, std::nullopt, VESK_ERROR_NONE},
        {"the same, a whole download to memory", Into::Memory, VESK_TRANSFER_TYPE_SERIAL, 0, 0, "gzip",
         Coding::GzipWhenAsked, std::nullopt, VESK_ERROR_NONE},
        // A server that codes whatever was asked.
        {"identity asked, chunk 1 gzipped anyway, to a file", Into::File, VESK_TRANSFER_TYPE_DEFAULT, 0, 0, "identity",
         Coding::Gzip, kChunk, VESK_ERROR_NETWORK},
        {"gzip asked, chunk 1 gzipped, to memory", Into::Memory, VESK_TRANSFER_TYPE_DEFAULT, 0, 0, "gzip",
         Coding::Gzip, kChunk, VESK_ERROR_NETWORK},
        {"gzip asked, a whole download gzipped, to a file", Into::File, VESK_TRANSFER_TYPE_SERIAL, 0, 0, "gzip",
         Coding::Gzip, std::nullopt, VESK_ERROR_NETWORK},
        {"gzip asked, a whole download gzipped, to memory", Into::Memory, VESK_TRANSFER_TYPE_SERIAL, 0, 0, "gzip",
         Coding::Gzip, std::nullopt, VESK_ERROR_NETWORK},
        // Labels nobody asked for, true or false.
        {"a false gzip label on chunk 1, to a file", Into::File, VESK_TRANSFER_TYPE_DEFAULT, 0, 0, "",
         Coding::FalseGzip, kChunk, VESK_ERROR_NETWORK},
        {"a false gzip label on a whole download, to a file", Into::File, VESK_TRANSFER_TYPE_SERIAL, 0, 0, "",
         Coding::FalseGzip, std::nullopt, VESK_ERROR_NETWORK},
        {"a false gzip label on a whole download, to memory", Into::Memory, VESK_TRANSFER_TYPE_SERIAL, 0, 0, "",
         Coding::FalseGzip, std::nullopt, VESK_ERROR_NETWORK},
        {"a whole download deflated, to a file", Into::File, VESK_TRANSFER_TYPE_SERIAL, 0, 0, "", Coding::Deflate,
         std::nullopt, VESK_ERROR_NETWORK},
        {"a whole download in brotli, to a file", Into::File, VESK_TRANSFER_TYPE_SERIAL, 0, 0, "", Coding::Brotli,
         std::nullopt, VESK_ERROR_NETWORK},
        {"chunk 1 in brotli, br asked, to memory", Into::Memory, VESK_TRANSFER_TYPE_DEFAULT, 0, 0, "br",
         Coding::Brotli, kChunk, VESK_ERROR_NETWORK},
        // clang-format on
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "coded" + std::to_string(++index);
        ScriptedResource resource;
        resource.seed = 500 + static_cast<uint64_t>(index);
        resource.size = size;
        server_.on("/" + name, codedAnswers(resource, row.coding, row.codedRange));
        const std::string file = (dir_ / name).string();
        const Outcome outcome = download(name, row.into, row.type, server_.url("/" + name), file, row.asked,
                                         row.rangeStart, row.rangeLength);
        EXPECT_EQ(outcome.error, row.error) << outcome.message;
        const bool whole = row.into != Into::RangeToMemory;
        const uint64_t first = whole ? 0 : row.rangeStart;
        const uint64_t length = whole ? size : row.rangeLength;
        if (row.into == Into::File) {
            if (row.error == VESK_ERROR_NONE) {
                std::string why;
                EXPECT_TRUE(vesktest::fileHoldsResource(file, resource.seed, size, why)) << why;
            } else {
                EXPECT_FALSE(std::filesystem::exists(file)) << "the output file of a failed download is kept";
            }
        } else {
            // Every byte the client was handed is the resource's byte at its offset.
            ASSERT_LE(outcome.body.size(), first + length) << "a block reached past the range asked for";
            if (row.error == VESK_ERROR_NONE) {
                ASSERT_EQ(outcome.body.size(), first + length);
                EXPECT_TRUE(outcome.body.compare(first, length, resource.bytes(first, length)) == 0);
            } else {
                const std::string expected = resource.bytes(0, outcome.body.size());
                for (size_t at = first; at < outcome.body.size(); ++at) {
                    if (outcome.body[at] != expected[at] && outcome.body[at] != '\0') {
                        ADD_FAILURE() << "a byte of another answer at " << at;
                        break;
                    }
                }
            }
        }
        for (const RecordedRequest& request : server_.requests()) {
            if (request.path() != "/" + name) continue;
            EXPECT_EQ(request.header("Accept-Encoding").value_or(""), "identity") << request.target;
            EXPECT_EQ(request.headerCount("Accept-Encoding"), 1u);
        }
    }
}

// nginx gzips text for a client that accepts it, and then answers a range with the whole coded
// body: a download of a text resource whose client asks for gzip still gets its bytes, in ranges.
TEST_P(DownloadCodingE2ETest, NginxAskedByTheClientForGzipStillServesTheResourcesBytes) {
    testsupport::NginxPeer nginx;
    if (!nginx.started()) {
        GTEST_SKIP() << nginx.failure();
    }
    const uint64_t size = 5 * kMiB + 1;
    const struct Row {
        const char* name;
        Into into;
        vesk_transfer_type type;
        uint64_t rangeStart;
        uint64_t rangeLength;
    } rows[] = {
        {"to a file", Into::File, VESK_TRANSFER_TYPE_DEFAULT, 0, 0},
        {"to memory", Into::Memory, VESK_TRANSFER_TYPE_DEFAULT, 0, 0},
        {"a range to memory", Into::RangeToMemory, VESK_TRANSFER_TYPE_DEFAULT, 1000, 3 * kMiB},
        {"a whole download to a file", Into::File, VESK_TRANSFER_TYPE_SERIAL, 0, 0},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "text" + std::to_string(++index);
        const uint64_t seed = 600 + static_cast<uint64_t>(index);
        ScriptedResource::writeFile(nginx.servedFilePath(name + ".txt"), seed, size);
        const std::string file = (dir_ / name).string();
        const Outcome outcome = download(name, row.into, row.type, nginx.url("/" + name + ".txt"), file, "gzip",
                                         row.rangeStart, row.rangeLength);
        ASSERT_EQ(outcome.error, VESK_ERROR_NONE) << outcome.message;
        if (row.into == Into::File) {
            std::string why;
            EXPECT_TRUE(vesktest::fileHoldsResource(file, seed, size, why)) << why;
        } else {
            const uint64_t length = row.into == Into::Memory ? size : row.rangeLength;
            ASSERT_EQ(outcome.body.size(), row.rangeStart + length);
            EXPECT_TRUE(outcome.body.compare(row.rangeStart, length,
                                             ScriptedResource::bytes(seed, row.rangeStart, length)) == 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothStacks, DownloadCodingE2ETest, ::testing::Values(Stack::Stream, Stack::Session),
                         [](const ::testing::TestParamInfo<Stack>& info) {
                             return info.param == Stack::Stream ? std::string("Stream") : std::string("Session");
                         });

}  // namespace
}  // namespace downloadcodingtest
