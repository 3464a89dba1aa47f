#include "platform/foundation/UserDefaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/foundation/ErrorException.h"
#include "platform/foundation/FaultInjection.h"
#include "platform/foundation/PropertyList.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
constexpr const char* kDomain = "com.orvex.TessalineVintaraQX7";

class UserDefaultsTest : public ::testing::Test {
protected:
    void TearDown() override { FaultInjection::clearForTest(); }

    fs::path folder() const { return home_.path() / "Library/Preferences"; }
    fs::path appFile() const { return folder() / (std::string(kDomain) + ".plist"); }
    void writeDomain(const fs::path& file, const PropertyList::Dictionary& dict) {
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(PropertyList::dictionary(dict).writeFileAtomically(file.string()));
    }

    testsupport::ScopedHome home_;
};

TEST_F(UserDefaultsTest, LooksUpArgumentsThenOwnDomainThenGlobalThenRegistered) {
    struct Case {
        const char* name;
        bool argument, own, global, registered;
        const char* expected;
    };
    const Case cases[] = {
        {"nowhere", false, false, false, false, nullptr},
        {"registered only", false, false, false, true, "registered"},
        {"global over registered", false, false, true, true, "global"},
        {"own over global", false, true, true, true, "own"},
        {"argument over everything", true, true, true, true, "argument"},
        {"argument alone", true, false, false, false, "argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        if (c.own) {
            writeDomain(appFile(), {{"Key", PropertyList::string("own")}});
        }
        if (c.global) {
            writeDomain(folder() / ".GlobalPreferences.plist", {{"Key", PropertyList::string("global")}});
        }
        std::vector<std::string> args{"/x/Tessaline"};
        if (c.argument) {
            args.insert(args.end(), {"-Key", "argument"});
        }
        UserDefaults defaults(kDomain, args);
        if (c.registered) {
            defaults.registerDefaults({{"Key", PropertyList::string("registered")}});
        }
        auto value = defaults.stringForKey("Key");
        if (c.expected == nullptr) {
            EXPECT_FALSE(value.has_value());
        } else {
            EXPECT_EQ(value, std::optional<std::string>(c.expected));
        }
    }
}

TEST_F(UserDefaultsTest, WritesGoThroughToTheOwnDomainFileAndSurviveTheProcess) {
    {
        UserDefaults defaults(kDomain, {});
        defaults.setBool("RESET_PREFERENCES", true);
        defaults.setString("NSTreatUnknownArgumentsAsOpen", "NO");
        defaults.setInteger("AppleFontSmoothing", 0);
        defaults.setString("Gone", "soon");
        defaults.removeObjectForKey("Gone");
    }
    auto file = PropertyList::readDictionaryFile(appFile().string());
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file, (PropertyList::Dictionary{{"RESET_PREFERENCES", PropertyList::boolean(true)},
                                               {"NSTreatUnknownArgumentsAsOpen", PropertyList::string("NO")},
                                               {"AppleFontSmoothing", PropertyList::integer(0)}}));
    EXPECT_EQ(fs::status(appFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    UserDefaults again(kDomain, {});
    EXPECT_TRUE(again.boolForKey("RESET_PREFERENCES"));
}

TEST_F(UserDefaultsTest, FilePutInPlaceByAnotherPartyIsReadBeforeTheNextWrite) {
    UserDefaults defaults(kDomain, {});
    EXPECT_FALSE(defaults.objectForKey("From").stringValue());  // loads: no file yet
    writeDomain(appFile(), {{"From", PropertyList::string("earlier version")}});
    defaults.setString("NSTreatUnknownArgumentsAsOpen", "NO");
    auto file = PropertyList::readDictionaryFile(appFile().string());
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(PropertyList::dictionary(*file)["From"], PropertyList::string("earlier version"));
    EXPECT_EQ(defaults.stringForKey("From"), std::optional<std::string>("earlier version"));
}

TEST_F(UserDefaultsTest, UnreadableOwnFileCountsAsEmptyAndIsReplacedOnTheNextWrite) {
    fs::create_directories(folder());
    std::ofstream(appFile()) << "<plist><dict><key>broken";
    UserDefaults defaults(kDomain, {});
    EXPECT_FALSE(defaults.persistentDomainForName(kDomain).value_or(PropertyList::Dictionary{{"x", {}}}).count("broken"));
    EXPECT_FALSE(defaults.boolForKey("RESET_PREFERENCES"));
    defaults.setBool("RESET_PREFERENCES", true);
    auto file = PropertyList::readDictionaryFile(appFile().string());
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file, (PropertyList::Dictionary{{"RESET_PREFERENCES", PropertyList::boolean(true)}}));
}

TEST_F(UserDefaultsTest, PersistentDomainIsTheDomainsFileAloneNotTheMergedView) {
    writeDomain(folder() / ".GlobalPreferences.plist", {{"AppleFontSmoothing", PropertyList::integer(3)}});
    UserDefaults defaults(kDomain, {"/x/Tessaline", "-AppleFontSmoothing", "2"});
    defaults.registerDefaults({{"AppleFontSmoothing", PropertyList::integer(1)}});
    EXPECT_FALSE(defaults.persistentDomainForName(kDomain).has_value()) << "no file, no domain";
    EXPECT_EQ(defaults.integerForKey("AppleFontSmoothing"), 2);

    defaults.setInteger("AppleFontSmoothing", 0);
    auto own = defaults.persistentDomainForName(kDomain);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(*own, (PropertyList::Dictionary{{"AppleFontSmoothing", PropertyList::integer(0)}}));
    auto global = defaults.persistentDomainForName(UserDefaults::kGlobalDomain);
    ASSERT_TRUE(global.has_value());
    EXPECT_EQ(PropertyList::dictionary(*global)["AppleFontSmoothing"], PropertyList::integer(3));
}

TEST_F(UserDefaultsTest, BoolForKeyReadsTheValueKindsThePlatformAccepts) {
    struct Case {
        const char* name;
        PropertyList value;
        bool expected;
    };
    const Case cases[] = {
        {"missing", PropertyList(), false},
        {"true", PropertyList::boolean(true), true},
        {"false", PropertyList::boolean(false), false},
        {"one", PropertyList::integer(1), true},
        {"zero", PropertyList::integer(0), false},
        {"YES text", PropertyList::string("YES"), true},
        {"true text any case", PropertyList::string("True"), true},
        {"number text", PropertyList::string("2"), true},
        {"NO text", PropertyList::string("NO"), false},
        {"other text", PropertyList::string("maybe"), false},
        {"data", PropertyList::data({1}), false},
    };
    UserDefaults defaults(kDomain, {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults.setObject("Flag", c.value);
        EXPECT_EQ(defaults.boolForKey("Flag"), c.expected);
    }
}

TEST_F(UserDefaultsTest, InjectedRaiseLeavesTheFileAsItWas) {
    UserDefaults defaults(kDomain, {});
    defaults.setString("Kept", "yes");
    FaultInjection::armForTest("setObject", FaultInjection::Kind::Raise, 1);
    EXPECT_THROW(defaults.setBool("RESET_PREFERENCES", true), ErrorException);
    auto file = PropertyList::readDictionaryFile(appFile().string());
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file, (PropertyList::Dictionary{{"Kept", PropertyList::string("yes")}}));
    defaults.setBool("RESET_PREFERENCES", true);  // armed for one call only
    EXPECT_TRUE(defaults.boolForKey("RESET_PREFERENCES"));
}

}  // namespace
}  // namespace platform
