/*
 * Tests bookmark data made for an absolute path to an existing folder. The data resolves back to
 * that path only while the same item lies there; when the folder is moved, removed or replaced, it
 * reports stale and resolves to nothing. Data of any other shape is rejected with code 259 and is
 * not stale. A fixture gives each test a scoped home, a temporary folder holding one subfolder,
 * and an empty journal. The journal's lines record each made, resolved, stale and access step in
 * order.
 */
#include "platform/foundation/Bookmark.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/foundation/Journal.h"
#include "platform/foundation/PropertyList.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Byte copy of a string, used to build malformed bookmark data from text or serialized property
// lists.
std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

class BookmarkTest : public ::testing::Test {
protected:
    void SetUp() override {
        Journal::clearForTest();
        // folder_ is the target of every bookmark; tests that move or delete it recreate it
        // themselves.
        folder_ = dir_.str() + "/Orvex";
        fs::create_directories(folder_);
    }

    testsupport::ScopedHome home_;
    testsupport::TempDir dir_;
    std::string folder_;
};

TEST_F(BookmarkTest, DataResolvesToItsFolderWhileTheSameFolderIsThere) {
    Error error;
    auto data = Bookmark::bookmarkDataForPath(folder_, Bookmark::kCreationWithSecurityScope, &error);
    ASSERT_TRUE(data);
    // stale starts true so the check below shows that a successful resolve clears it.
    bool stale = true;
    EXPECT_EQ(Bookmark::resolveBookmarkData(*data, Bookmark::kResolutionWithSecurityScope, nullptr, &stale),
              std::optional<std::string>(folder_));
    EXPECT_FALSE(stale);
    // A renamed folder keeps its identity but no longer lies at the path.
    fs::rename(folder_, dir_.str() + "/Moved");
    EXPECT_EQ(Bookmark::resolveBookmarkData(*data, Bookmark::kResolutionWithSecurityScope, nullptr, &stale),
              std::nullopt);
    EXPECT_TRUE(stale);
    // Even with the folder moved away, starting access for its old path is expected to succeed and
    // to be journaled.
    EXPECT_TRUE(Bookmark::startAccessingSecurityScopedResource(folder_));
    const auto lines = Journal::linesForTest();
    // Journal lines follow call order, each tagged with the folder's path: made, resolved, stale,
    // then access started.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"bookmark\tmade\t" + folder_, "bookmark\tresolved\t" + folder_,
                                        "bookmark\tstale\t" + folder_, "securityScopedAccess\tstarted\t" + folder_}));
}

TEST_F(BookmarkTest, GrantNoLongerHoldsWhenTheFolderIsGoneOrReplaced) {
    struct Case {
        const char* name;
        std::function<void(const std::string& folder, const std::string& dir)> change;
    };
    const Case cases[] = {
        {"removed", [](const std::string& f, const std::string&) { fs::remove_all(f); }},
        {"replaced by another folder",
         [](const std::string& f, const std::string& d) {
             // The replacement sits at the same path but is a different item, so the identity
             // recorded in the data no longer matches.
             fs::rename(f, d + "/Old");
             fs::create_directories(f);
         }},
        {"replaced by a file",
         [](const std::string& f, const std::string& d) {
             fs::rename(f, d + "/Old");
             std::ofstream(f) << "x";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new folder at the same path, because the previous case removed
        // or replaced it.
        fs::remove_all(dir_.path());
        fs::create_directories(folder_);
        auto data = Bookmark::bookmarkDataForPath(folder_, Bookmark::kCreationWithSecurityScope);
        ASSERT_TRUE(data);
        c.change(folder_, dir_.str());
        bool stale = false;
        Error error;
        EXPECT_EQ(Bookmark::resolveBookmarkData(*data, Bookmark::kResolutionWithSecurityScope, nullptr, &stale, &error),
                  std::nullopt);
        EXPECT_TRUE(stale);
        // An identity mismatch fails in the Cocoa error domain; the malformed-data test below
        // checks its failures by code instead.
        EXPECT_EQ(error.domain(), kCocoaErrorDomain);
    }
}

TEST_F(BookmarkTest, DataOfAnyOtherShapeResolvesToNothingAndIsNotStale) {
    auto good = Bookmark::bookmarkDataForPath(folder_, 0);
    ASSERT_TRUE(good);
    // Valid data parses as a property-list dictionary; the helpers below copy it, drop or replace
    // one key, and write binary or XML, so each case differs from valid data in one way.
    const PropertyList parsed = *PropertyList::fromBytes(std::string(good->begin(), good->end()));
    auto without = [&](const std::string& key) {
        PropertyList::Dictionary d = *parsed.dictionaryValue();
        d.erase(key);
        return bytesOf(PropertyList::dictionary(d).toBinary());
    };
    auto with = [&](const std::string& key, PropertyList value) {
        PropertyList::Dictionary d = *parsed.dictionaryValue();
        d[key] = std::move(value);
        return bytesOf(PropertyList::dictionary(d).toXml());
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
    };
    // Besides the altered dictionaries, the cases include non-plist bytes, the first half of valid
    // data, and a well-formed plist that is an array, not a dictionary.
    const Case cases[] = {
        {"empty", {}},
        {"text", bytesOf("/tmp/Orvex")},
        {"truncated", std::vector<uint8_t>(good->begin(), good->begin() + static_cast<long>(good->size() / 2))},
        {"an array", bytesOf(PropertyList::array({PropertyList::string(folder_)}).toBinary())},
        {"no inode", without("inode")},
        {"no path", without("path")},
        {"another format", with("format", PropertyList::string("Other"))},
        {"a later version", with("version", PropertyList::integer(2))},
        {"a relative path", with("path", PropertyList::string("Orvex"))},
        {"a path that is no text", with("path", PropertyList::integer(1))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool stale = true;
        Error error;
        EXPECT_EQ(Bookmark::resolveBookmarkData(c.data, Bookmark::kResolutionWithSecurityScope, nullptr, &stale,
                                                &error),
                  std::nullopt);
        // Malformed data is never stale: stale is reported only for well-formed data whose folder
        // changed.
        EXPECT_FALSE(stale);
        EXPECT_EQ(error.code(), 259);
    }
}

TEST_F(BookmarkTest, NoDataForWhatIsNotThere) {
    struct Case {
        const char* name;
        std::string path;
    };
    // Empty and relative paths are refused just as a missing folder is, each with no data and a
    // Cocoa-domain error.
    const Case cases[] = {
        {"empty path", ""},
        {"relative path", "Orvex"},
        {"missing folder", dir_.str() + "/Missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        EXPECT_EQ(Bookmark::bookmarkDataForPath(c.path, Bookmark::kCreationWithSecurityScope, &error), std::nullopt);
        EXPECT_EQ(error.domain(), kCocoaErrorDomain);
    }
}

}  // namespace
}  // namespace platform
