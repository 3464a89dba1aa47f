/*
 * Tests FilteredSink as DataSinkFactory::NewGzipFilteredSink builds it. A gzip body put in blocks
 * reaches the nested sink inflated. An empty body still finishes that sink. Plain, corrupt or cut
 * bodies raise a platform::ErrorException with VESK_ERROR_OPERATION_ERROR exactly once. Exceptions
 * from the nested sink pass through, resetRange and getData are forwarded, and wrapping one
 * FilteredSink in another trips an assertion. RecordingSink stands in for the nested sink and
 * writes into a Record that the test owns, so the results can still be read after the sink has
 * been moved into the filter.
 */
#include "vesk/xplat/FilteredSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/ErrorException.h"
#include "tests/support/CommandLineTool.h"
#include "vesk/xplat/DataSinkFactory.h"
#include "vesk/xplat/GzipInputFilter.h"
#include "vesk/xplat/api/vesk_error.h"
#include "vesk/xplat/core/VeskAssert.h"

namespace vesk {
namespace {

// A nested sink that records what reaches it.
struct RecordingSink : DataSink {
    // The Record lives with the test, not the sink; pieces keeps the length of each putData call,
    // so a test can see how the output was split.
    struct Record {
        std::string bytes;
        std::vector<uint64_t> pieces;
        int finished = 0;
        int resets = 0;
    };
    // With throwOnPut set, every putData throws before anything is recorded.
    explicit RecordingSink(Record& record, bool throwOnPut = false) : record_(record), throwOnPut_(throwOnPut) {}
    void haveFinished() override { ++record_.finished; }
    void putData(const void* data, uint64_t length) override {
        if (throwOnPut_) {
            throw std::runtime_error("sink refused");
        }
        record_.pieces.push_back(length);
        record_.bytes.append(static_cast<const char*>(data), length);
    }
    void resetRange() override { ++record_.resets; }
    // A reference, so the Record passed in must outlive the sink.
    Record& record_;
    bool throwOnPut_;
};

using testsupport::gzipWithTool;

// Splits the body into pieces of block bytes, with a shorter last piece: 12 bytes in blocks of 5
// are put as 5, 5 and 2. An empty body puts nothing.
void feed(DataSink& sink, const std::string& body, size_t block) {
    for (size_t at = 0; at < body.size(); at += block) {
        sink.putData(body.data() + at, std::min(block, body.size() - at));
    }
}

TEST(FilteredSinkTest, AStringStreamSinkBehindTheGzipFilterHoldsTheInflatedText) {
    const std::string text = "The quick brown fox jumps over the lazy dog\n";
    // Two gzip members back to back; both must be inflated, so the result is the text twice.
    const std::string body = gzipWithTool(text) + gzipWithTool(text);
    // Blocks of 1, of 5 and of the whole body place the splits inside headers, data and the join
    // between the members.
    for (size_t block : {size_t(1), size_t(5), body.size()}) {
        SCOPED_TRACE(block);
        auto sink = DataSinkFactory::NewGzipFilteredSink(DataSinkFactory::NewStringStreamSink());
        feed(*sink, body, block);
        sink->haveFinished();
        std::string result;
        // The filtered sink hands getData on to the string stream sink behind it.
        sink->getData(result);
        EXPECT_EQ(result, text + text);
    }
}

TEST(FilteredSinkTest, AnEmptyBodyFinishesTheNestedSinkWithNothing) {
    RecordingSink::Record record;
    auto sink = DataSinkFactory::NewGzipFilteredSink(std::make_unique<RecordingSink>(record));
    // Neither a zero-length put nor a length of 10 with a null pointer may produce output or
    // raise; haveFinished must still reach the nested sink exactly once.
    sink->putData("", 0);
    sink->putData(nullptr, 10);
    sink->haveFinished();
    EXPECT_EQ(record.finished, 1);
    EXPECT_TRUE(record.pieces.empty());
}

TEST(FilteredSinkTest, ABodyThatFailsToInflateIsAnErrorOnce) {
    std::string text;
    // Builds numbered lines until the text passes 200000 bytes, so the compressed body spans many
    // 1000-byte blocks.
    for (int i = 0; text.size() < 200000; ++i) {
        text += "line " + std::to_string(i * 7919 % 10007) + "\n";
    }
    std::string corrupt = gzipWithTool(text);
    // Damages one byte 40 bytes before the end of the body; the gzip tool check below confirms
    // that the result is rejected.
    corrupt[corrupt.size() - 40] = static_cast<char>(corrupt[corrupt.size() - 40] ^ 0x5a);
    const std::string plain = "not compressed at all";
    struct Row {
        const char* name;
        std::string body;
    };
    const Row rows[] = {{"not compressed", plain}, {"corrupt near the end", corrupt}};
    EXPECT_NE(testsupport::runCommandLineTool({"gzip", "-d", "-c", "-q"}, corrupt).exitStatus, 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingSink::Record record;
        auto sink = DataSinkFactory::NewGzipFilteredSink(std::make_unique<RecordingSink>(record));
        int raised = 0;
        // Each block gets its own try, so the loop keeps feeding after a raise; this is how the
        // test shows that later blocks do not raise again.
        for (size_t at = 0; at < row.body.size(); at += 1000) {
            try {
                sink->putData(row.body.data() + at, std::min<size_t>(1000, row.body.size() - at));
            } catch (const platform::ErrorException& e) {
                ++raised;
                EXPECT_EQ(e.error().domain(), "Vesk Library Error");
                EXPECT_EQ(e.error().code(), VESK_ERROR_OPERATION_ERROR);
            }
        }
        // The rest is taken quietly: the failure is reported once, at the block that showed it or,
        // when the damage only shows in the checksum, at the end.
        try {
            sink->haveFinished();
        } catch (const platform::ErrorException& e) {
            ++raised;
            EXPECT_EQ(e.error().code(), VESK_ERROR_OPERATION_ERROR);
        }
        EXPECT_EQ(raised, 1);
        // Output from the damaged body may reach the nested sink, but at most one block beyond the
        // text's size.
        EXPECT_LE(record.bytes.size(), text.size() + 1000);
        // Plain text never inflates, so nothing at all may reach the nested sink.
        if (row.body == plain) {
            EXPECT_TRUE(record.bytes.empty());
        }
    }
}

TEST(FilteredSinkTest, ABodyThatEndsEarlyIsAnErrorAtTheEnd) {
    // 5000 repeated bytes followed by a short ending; every row below is a prefix of this body.
    const std::string good = gzipWithTool(std::string(5000, 'z') + "end");
    struct Row {
        const char* name;
        std::string body;
    };
    const Row rows[] = {
        {"cut in the data", good.substr(0, good.size() / 2)},
        {"cut before the last byte", good.substr(0, good.size() - 1)},
        {"header only", good.substr(0, 10)},
        {"one byte", good.substr(0, 1)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingSink::Record record;
        auto sink = DataSinkFactory::NewGzipFilteredSink(std::make_unique<RecordingSink>(record));
        // A cut body is not an error while it is being fed in 3-byte blocks; the failure must come
        // from haveFinished.
        EXPECT_NO_THROW(feed(*sink, row.body, 3));
        try {
            sink->haveFinished();
            FAIL() << "a body that ends early must raise";
        } catch (const platform::ErrorException& e) {
            EXPECT_EQ(e.error().code(), VESK_ERROR_OPERATION_ERROR);
        }
        // The nested sink is not finished when the body ended early.
        EXPECT_EQ(record.finished, 0);
    }
}

TEST(FilteredSinkTest, ExceptionsOfTheNestedSinkPassThrough) {
    RecordingSink::Record record;
    // The nested sink throws a std::runtime_error; it must leave putData as that type, not wrapped
    // in an ErrorException.
    auto sink = DataSinkFactory::NewGzipFilteredSink(std::make_unique<RecordingSink>(record, true));
    const std::string body = gzipWithTool("data");
    EXPECT_THROW(sink->putData(body.data(), body.size()), std::runtime_error);
}

TEST(FilteredSinkTest, ResetAndGetDataAreForwarded) {
    RecordingSink::Record record;
    auto sink = DataSinkFactory::NewGzipFilteredSink(std::make_unique<RecordingSink>(record));
    // resetRange must reach the nested sink once.
    sink->resetRange();
    EXPECT_EQ(record.resets, 1);
    std::string body = "untouched";
    // The string must come back as it was given; RecordingSink defines no getData of its own.
    sink->getData(body);
    EXPECT_EQ(body, "untouched");
}

TEST(FilteredSinkTest, FilteringAFilteredSinkIsAsserted) {
    // Static so that the captureless lambda can reach it; it is cleared in case it holds entries
    // from an earlier run.
    static std::vector<std::pair<bool, std::string>> asserts;
    asserts.clear();
    veskSetAssertCallback([](bool condition, const char* text) { asserts.emplace_back(condition, text); });
    auto inner = DataSinkFactory::NewGzipFilteredSink(DataSinkFactory::NewStringStreamSink());
    auto outer = std::make_unique<FilteredSink>(std::move(inner), std::make_unique<GzipInputFilter>(1024));
    // The callback is removed before the checks, so no later assertion writes into the vector.
    veskSetAssertCallback(nullptr);
    // Building both sinks reports two assertions: the first holds, and the second fails with the
    // quoted message about filtering a FilteredSink.
    ASSERT_EQ(asserts.size(), 2u);
    EXPECT_TRUE(asserts[0].first);
    EXPECT_FALSE(asserts[1].first);
    EXPECT_NE(asserts[1].second.find("\"Filtering a FilteredSink - was that expected?\""), std::string::npos);
}

}  // namespace
}  // namespace vesk
