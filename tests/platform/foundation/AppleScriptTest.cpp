/*
 * Checks that the Finder folder script from AppleScript::finderMakeNewFolder, run through
 * executeAndReturnError, makes one folder under a given parent. Quotes, blanks and shell-like text
 * in names are treated as plain data, and failures inside the script's try block, such as a
 * missing parent or a name that leads out of the parent, are ignored rather than reported. Each
 * case runs in a fresh temporary folder under a scoped home, with fault injection and the journal
 * cleared first. That way the journal holds only this run's line, and a fault armed by an earlier
 * case cannot carry over.
 */
#include "platform/foundation/AppleScript.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/FaultInjection.h"
#include "platform/foundation/Journal.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(AppleScriptTest, FinderMakesOneFolderAndIgnoresWhatFailsInsideTheTryBlock) {
    testsupport::ScopedHome home;
    struct Case {
        const char* name;
        std::string parent;  // relative to the temporary folder
        std::string folder;
        bool finderReachable;
        bool succeeds;
        std::string made;  // relative path expected to exist afterwards, or empty
    };
    const Case cases[] = {
        {"a folder in an existing parent", "Support", "Orvex", true, true, "Support/Orvex"},
        {"an existing folder", "Support", "Existing", true, true, "Support/Existing"},
        {"no parent: ignored", "Missing/Support", "Orvex", true, true, ""},
        {"quotes and blanks are plain data", "Sup \"port\" '$(x)'", "Orv\"ex", true, true,
         "Sup \"port\" '$(x)'/Orv\"ex"},
        {"a name that would leave the parent: ignored", "Support", "../Escaped", true, true, ""},
        {"Finder unreachable", "Support", "Orvex", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        // Every case except the missing-parent one creates its parent; rfind at position 0 is a
        // starts-with test on "Missing".
        if (c.parent.rfind("Missing", 0) != 0) {
            fs::create_directories(dir.path() / c.parent);
        }
        fs::create_directories(dir.path() / "Support/Existing");
        FaultInjection::clearForTest();
        // A Fail fault armed on executeAndReturnError plays the unreachable Finder: the call then
        // reports failure with code -600 and makes nothing.
        if (!c.finderReachable) {
            FaultInjection::armForTest("executeAndReturnError", FaultInjection::Kind::Fail);
        }
        Journal::clearForTest();
        Error error;
        const std::string parent = (dir.path() / c.parent).string();
        EXPECT_EQ(AppleScript::finderMakeNewFolder(parent, c.folder).executeAndReturnError(&error), c.succeeds);
        // The single journal line records the parent and folder exactly as given, tab-separated,
        // with ok or failed, even when the try block ignored a failure and nothing was made.
        EXPECT_EQ(Journal::linesForTest(),
                  std::vector<std::string>{"applescript\tFinder\tmake new folder\t" + parent + "\t" + c.folder + "\t" +
                                           (c.succeeds ? "ok" : "failed")});
        if (!c.succeeds) {
            EXPECT_EQ(error.code(), -600);
            EXPECT_FALSE(fs::exists(dir.path() / c.parent / c.folder));
        }
        if (!c.made.empty()) {
            EXPECT_TRUE(fs::is_directory(dir.path() / c.made));
        }
        // No case may create Escaped beside the parent or any Missing tree, so both a ../ name and
        // a missing parent are skipped, not created.
        EXPECT_FALSE(fs::exists(dir.path() / "Escaped"));
        EXPECT_FALSE(fs::exists(dir.path() / "Missing"));
    }
    // Cleared again so a fault armed by the last case cannot reach later tests.
    FaultInjection::clearForTest();
}

}  // namespace
}  // namespace platform
