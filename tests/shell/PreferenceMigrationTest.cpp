/*
 * Tests PreferenceMigration::run against a temporary home. The run keeps an existing current
 * preference file, copies the newest earlier file into it and registers its contents, or resets.
 * Each outcome is checked together with the RESET_PREFERENCES default. put writes files into
 * Library/Preferences under the scoped home, and each file holds a dictionary whose From key names
 * its origin, so currentFrom can tell which file ended up current. FaultInjection makes named
 * platform operations raise or fail. TearDown clears the faults and the log capture so neither
 * leaks into another test.
 */
#include "shell/PreferenceMigration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/foundation/FaultInjection.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using platform::FaultInjection;
using platform::PropertyList;
using Outcome = PreferenceMigration::Outcome;

class PreferenceMigrationTest : public ::testing::Test {
protected:
    void TearDown() override {
        FaultInjection::clearForTest();
        platform::Log::setCaptureForTest(nullptr);
    }
    fs::path prefs() const { return home_.path() / "Library/Preferences"; }
    void put(const std::string& name, const std::string& bytes) {
        fs::create_directories(prefs());
        std::ofstream(prefs() / name, std::ios::binary) << bytes;
    }
    static std::string plist(const std::string& from) {
        return PropertyList::dictionary({{"From", PropertyList::string(from)}}).toXml();
    }
    // Reads From back from the current file and tells a missing file apart from one without the
    // key, so a file written by a reset shows as (none).
    std::string currentFrom() {
        auto dict = PropertyList::readDictionaryFile(PreferenceMigration::currentPath());
        if (!dict) {
            return "(no current file)";
        }
        auto from = PropertyList::dictionary(*dict)["From"];
        return from.stringValue() ? *from.stringValue() : "(none)";
    }

    testsupport::ScopedHome home_;
    // The domain name matches the current file's name, which the first test checks through
    // persistentDomainPath.
    platform::UserDefaults defaults_{"com.orvex.TessalineVintaraQX7", {}};
};

TEST_F(PreferenceMigrationTest, PathsAreTheCurrentAndTheEarlierOnesNewestFirst) {
    const std::string p = prefs().string() + "/";
    EXPECT_EQ(PreferenceMigration::currentPath(), p + "com.orvex.TessalineVintaraQX7.plist");
    // Earlier files are listed from 6 down to the unnumbered name, newest first.
    EXPECT_EQ(PreferenceMigration::earlierPaths(),
              (std::vector<std::string>{p + "com.orvex.Tessaline6.plist", p + "com.orvex.Tessaline5.plist",
                                        p + "com.orvex.Tessaline4.plist", p + "com.orvex.Tessaline3.plist",
                                        p + "com.orvex.Tessaline2.plist", p + "com.orvex.Tessaline.plist"}));
    EXPECT_EQ(defaults_.persistentDomainPath(defaults_.applicationDomain()), PreferenceMigration::currentPath())
        << "the application's own domain is the current preference file";
}

TEST_F(PreferenceMigrationTest, SizeLimitIsInclusive) {
    struct Case {
        const char* name;
        size_t size;
        Outcome outcome;
    };
    const Case cases[] = {
        {"small", 400, Outcome::TookOver},
        {"exactly the limit", 0xFFFFF, Outcome::TookOver},
        {"one byte over", 0x100000, Outcome::Reset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(prefs());
        // A valid dictionary followed by blanks up to the size.
        std::string bytes = plist("6");
        bytes.resize(c.size, ' ');
        put("com.orvex.Tessaline6.plist", bytes);
        // A fresh UserDefaults for each case, so a RESET_PREFERENCES value from the previous case
        // cannot carry over.
        platform::UserDefaults defaults("com.orvex.TessalineVintaraQX7", {});
        EXPECT_EQ(PreferenceMigration::run(defaults, platform::FileManager::defaultManager()), c.outcome);
        EXPECT_EQ(defaults.boolForKey("RESET_PREFERENCES"), c.outcome == Outcome::Reset);
    }
}

TEST_F(PreferenceMigrationTest, OnlyTheNewestEarlierFileIsEverConsidered) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        Outcome outcome;
        std::string from;
    };
    // Only the newest earlier file present is tried. With 4 and 2 present, 4 is taken, and a
    // damaged 5 causes a reset even though 3 is good. A current file that is already present stops
    // the migration and is left unchanged.
    const Case cases[] = {
        {"clean account", {}, Outcome::Reset, "(none)"},
        {"current present",
         {{"com.orvex.TessalineVintaraQX7.plist", plist("current")}, {"com.orvex.Tessaline6.plist", plist("6")}},
         Outcome::CurrentFileExists,
         "current"},
        {"4 and 2",
         {{"com.orvex.Tessaline4.plist", plist("4")}, {"com.orvex.Tessaline2.plist", plist("2")}},
         Outcome::TookOver,
         "4"},
        {"damaged 5 before a good 3",
         {{"com.orvex.Tessaline5.plist", "damaged"}, {"com.orvex.Tessaline3.plist", plist("3")}},
         Outcome::Reset,
         "(no current file)"},
        {"unnumbered only", {{"com.orvex.Tessaline.plist", plist("unnumbered")}}, Outcome::TookOver, "unnumbered"},
        {"a folder in place of file 6: its copy fails",
         {{"com.orvex.Tessaline2.plist", plist("2")}},
         Outcome::Reset,
         "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(prefs());
        for (const auto& [name, bytes] : c.files) {
            put(name, bytes);
        }
        // The folder case makes file 6 a directory, so it is the newest entry found. Its copy
        // fails, and file 2 is never used.
        if (std::string(c.name).find("folder") != std::string::npos) {
            fs::create_directories(prefs() / "com.orvex.Tessaline6.plist");
        }
        std::vector<std::string> logged;
        // Log lines are captured only around run, so the single expected line in a takeover is the
        // copy message.
        platform::Log::setCaptureForTest([&](const std::string& m) { logged.push_back(m); });
        platform::UserDefaults defaults("com.orvex.TessalineVintaraQX7", {});
        EXPECT_EQ(PreferenceMigration::run(defaults, platform::FileManager::defaultManager()), c.outcome);
        platform::Log::setCaptureForTest(nullptr);
        EXPECT_EQ(defaults.boolForKey("RESET_PREFERENCES"), c.outcome == Outcome::Reset);
        if (c.outcome == Outcome::TookOver) {
            // After a takeover, the copied dictionary's From key is readable through the defaults.
            EXPECT_EQ(defaults.stringForKey("From"), std::optional<std::string>(c.from)) << "registered";
            EXPECT_EQ(logged, std::vector<std::string>{"Copying previous prefs from: " + prefs().string() +
                                                       "/com.orvex.Tessaline" +
                                                       (c.from == "unnumbered" ? std::string() : c.from) + ".plist"});
        } else if (c.outcome == Outcome::Reset) {
            // The damaged file's copy was replaced by the reset write; nothing else came along.
            EXPECT_EQ(currentFrom(), "(none)");
        } else {
            EXPECT_EQ(currentFrom(), c.from);
        }
    }
}

TEST_F(PreferenceMigrationTest, PlatformExceptionEndsTheMigrationWithoutReset) {
    // One operation is made to raise in each case, and each run ends as Interrupted with no reset
    // flag set, whether the fault comes early or late in the migration.
    const char* operations[] = {"fileExistsAtPath", "attributesOfItemAtPath",
                                "copyItemAtPath",   "dictionaryWithContentsOfFile",
                                "registerDefaults", "setObject"};
    for (const char* op : operations) {
        SCOPED_TRACE(op);
        fs::remove_all(prefs());
        // With no earlier file the run heads for a reset, so setObject is reached along that path
        // instead of through a takeover.
        if (std::string(op) != "setObject") {
            put("com.orvex.Tessaline4.plist", plist("4"));
        }
        FaultInjection::clearForTest();
        FaultInjection::armForTest(op, FaultInjection::Kind::Raise);
        platform::UserDefaults defaults("com.orvex.TessalineVintaraQX7", {});
        EXPECT_EQ(PreferenceMigration::run(defaults, platform::FileManager::defaultManager()), Outcome::Interrupted);
        FaultInjection::clearForTest();
        EXPECT_FALSE(defaults.boolForKey("RESET_PREFERENCES"));
    }
}

TEST_F(PreferenceMigrationTest, AttributeOrCopyFailureWithoutExceptionResets) {
    for (const char* op : {"attributesOfItemAtPath", "copyItemAtPath"}) {
        SCOPED_TRACE(op);
        fs::remove_all(prefs());
        put("com.orvex.Tessaline4.plist", plist("4"));
        put("com.orvex.Tessaline2.plist", plist("2"));
        FaultInjection::clearForTest();
        // Kind::Fail makes the operation report failure without raising. On file 4 that ends in a
        // reset, and file 2 is left alone.
        FaultInjection::armForTest(op, FaultInjection::Kind::Fail);
        platform::UserDefaults defaults("com.orvex.TessalineVintaraQX7", {});
        EXPECT_EQ(PreferenceMigration::run(defaults, platform::FileManager::defaultManager()), Outcome::Reset);
        FaultInjection::clearForTest();
        EXPECT_TRUE(defaults.boolForKey("RESET_PREFERENCES"));
        EXPECT_EQ(currentFrom(), "(none)") << "file 2 was not tried";
    }
}

}  // namespace
