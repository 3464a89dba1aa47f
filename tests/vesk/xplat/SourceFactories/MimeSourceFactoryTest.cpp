/*
 * Checks that MimeSourceFactory::create picks a concrete factory by server type, and that
 * NoMimeSourceFactory passes an upload through with no service steps. kindOf finds which concrete
 * factory create returned by trying each type with dynamic_cast. Each test runs over a table, one
 * SCOPED_TRACE per row. The last test captures assert failures with AssertRecorder, which shows
 * that the plain factory reports a misuse and still returns an answer.
 */
#include "vesk/xplat/SourceFactories/MimeSourceFactory.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "tests/support/vesk/AssertRecorder.h"
#include "vesk/xplat/DataSink.h"
#include "vesk/xplat/DataSource.h"
#include "vesk/xplat/SourceFactories/NoMimeSourceFactory.h"
#include "vesk/xplat/SourceFactories/StorageServiceSourceFactory.h"
#include "vesk/xplat/SourceFactories/SyncServiceSourceFactory.h"
#include "vesk/xplat/StringSource.h"

namespace vesk {
namespace {

enum class Kind { Plain, Storage, Sync };

// Storage is tried first, then sync. Any other factory is expected to be a NoMimeSourceFactory; if
// it is not, the EXPECT fails but Plain is still returned.
Kind kindOf(MimeSourceFactory* factory) {
    if (dynamic_cast<StorageServiceSourceFactory*>(factory) != nullptr) return Kind::Storage;
    if (dynamic_cast<SyncServiceSourceFactory*>(factory) != nullptr) return Kind::Sync;
    EXPECT_NE(dynamic_cast<NoMimeSourceFactory*>(factory), nullptr);
    return Kind::Plain;
}

// Only types 2 and 3 lead to a service factory. Types 0, 1 and 4, and -1 (cast from int so that
// values outside the enum reach create), all fall back to the plain factory.
TEST(MimeSourceFactoryTest, CreateChoosesTheFactoryByServerType) {
    const struct {
        const char* name;
        int type;
        Kind kind;
    } rows[] = {
        {"default", 0, Kind::Plain},   {"1", 1, Kind::Plain}, {"sync", 2, Kind::Sync},
        {"storage", 3, Kind::Storage}, {"4", 4, Kind::Plain}, {"negative", -1, Kind::Plain},
    };
    // The sync factory's static upload threshold is read before the loop and compared after it, so
    // creating any factory, the sync one included, must leave it unchanged.
    const unsigned long long saved = SyncServiceSourceFactory::getUploadThreshold();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto factory = MimeSourceFactory::create(static_cast<vesk_server_type>(row.type), nullptr, "/f", 1, 0);
        ASSERT_NE(factory, nullptr);
        EXPECT_EQ(kindOf(factory.get()), row.kind);
    }
    EXPECT_EQ(SyncServiceSourceFactory::getUploadThreshold(), saved);
}

TEST(MimeSourceFactoryTest, ThePlainFactoryPassesTheUploadThroughUnchanged) {
    NoMimeSourceFactory factory;
    auto source = std::make_unique<StringSource>("body", "text/plain");
    // The raw pointer is kept to show that createSource hands back the very same source rather
    // than a wrapper around it.
    DataSource* raw = source.get();
    auto wrapped = factory.createSource("/f", std::move(source));
    EXPECT_EQ(wrapped.get(), raw);
    // Neither the chunk index (-1 or 3) nor the flag changes the URL.
    EXPECT_EQ(factory.getUrl("https://h/p?q=1", -1, true), "https://h/p?q=1");
    EXPECT_EQ(factory.getUrl("https://h/p", 3, false), "https://h/p");

    // An X-Old entry is added again before each chunk type, so every type is shown to clear a
    // non-empty list rather than merely leave an empty one empty.
    MimeSourceFactory::HeaderList headers{{"X-Old", "1"}};
    for (vesk_chunk_type type : {VESK_CHUNK_TYPE_INITIALISE, VESK_CHUNK_TYPE_CHUNK, VESK_CHUNK_TYPE_SERIAL}) {
        headers.emplace_back("X-Old", "1");
        factory.getHeaders(type, "text/plain", "https://h/p", 0, headers);
        EXPECT_TRUE(headers.empty());
    }
    EXPECT_FALSE(factory.isInitialisationNeeded(true));
    EXPECT_FALSE(factory.mayChunkUploads(true));
    EXPECT_FALSE(factory.isFinalisationNeeded());
    EXPECT_FALSE(factory.firstChunkSerial());
    EXPECT_FALSE(factory.lastChunkSerial());
    EXPECT_FALSE(factory.requiresSourceOnInitialisation());
    EXPECT_FALSE(factory.setMD5Sum("abc"));
    // The configured size 7 is returned as it is, whatever the total of 100.
    EXPECT_EQ(factory.getChunkSize(100, 7), 7u);
    EXPECT_EQ(factory.filterUploadInitHttpStatus(413), 413);
    bool completes = true;
    // Even a 500 is accepted as finished, and completes is set to false.
    EXPECT_TRUE(factory.uploadInitFinished(500, UploadCacheData{}, completes));
    EXPECT_FALSE(completes);
    std::string name = "kept";
    // The record names aws, yet the call returns false and leaves the name as it was.
    EXPECT_FALSE(factory.getCloudProvider(UploadCacheData{"{\"cloudProvider\":\"aws\"}", "aws"}, name));
    EXPECT_EQ(name, "kept");
    std::string text;
    EXPECT_FALSE(factory.processChunks(text, 1));
    EXPECT_EQ(factory.createInitialisationSource(std::make_unique<StringSource>("x", ""))->getLength(), 0u);
    EXPECT_EQ(factory.createFinalisationSource("/f", "", 10)->getLength(), 0u);
    EXPECT_NE(factory.createSink(nullptr), nullptr);
}

// Each row calls a step that is only valid when isInitialisationNeeded or isFinalisationNeeded is
// true. The plain factory must fail exactly one assert, with the quoted text, and still return the
// fallback answer.
TEST(MimeSourceFactoryTest, ThePlainFactoryAssertsWhenAskedForAServiceStepAndStillAnswers) {
    NoMimeSourceFactory factory;
    const struct {
        const char* name;
        std::function<std::string()> call;
        std::string answer;
        std::string text;
    } rows[] = {
        {"finalisation method", [&] { return std::to_string(factory.getFinalisationMethod()); },
         std::to_string(VESK_HTTP_VERB_GET),
         "false && \"getFinalisationMethod() called when isFinalisationNeeded() returns false\""},
        {"initialisation url", [&] { return factory.getInitialisationUrl("https://h/p"); }, "https://h/p",
         "false && \"getInitialisationUrl() called when isInitialisationNeeded() returns false\""},
        {"finalisation url", [&] { return factory.getFinalisationUrl("https://h/p"); }, "https://h/p",
         "false && \"getFinalisationUrl() called when isFinalisationNeeded() returns false\""},
        {"completes transfer", [&] { return std::to_string(factory.initialisationWillCompleteTransfer()); }, "0",
         "false && \"initialisationWillCompleteTransfer() called when isInitialisationNeeded() returns false\""},
        {"initialisation method", [&] { return std::to_string(factory.getInitialisationMethod()); },
         std::to_string(VESK_HTTP_VERB_HEAD),
         "false && \"getInitialisationMethod() called when isInitialisationNeeded() returns false\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh recorder in each row's scope, so the count covers only that row's call.
        vesktest::AssertRecorder asserts;
        EXPECT_EQ(row.call(), row.answer);
        // ASSERT stops the row before front() would be read from an empty list.
        ASSERT_EQ(asserts.failed().size(), 1u);
        EXPECT_EQ(asserts.failed().front(), row.text);
    }
}

}  // namespace
}  // namespace vesk
