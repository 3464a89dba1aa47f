#include "platform/foundation/UserDefaults.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

#include "platform/foundation/ErrorException.h"
#include "platform/foundation/FaultInjection.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "tests/support/BinaryPlist.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
constexpr const char* kDomain = "com.orvex.TessalineVintaraQX7";

std::string bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class UserDefaultsTest : public ::testing::Test {
protected:
    void TearDown() override {
        FaultInjection::clearForTest();
        Log::setCaptureForTest(nullptr);
    }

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

TEST_F(UserDefaultsTest, PreferenceFoldersAreMadeForTheUserAloneWhateverTheUmask) {
    struct Case {
        const char* name;
        bool libraryExists;  // made beforehand, open to all: it stays as it was
    };
    const Case cases[] = {
        {"neither folder exists", false},
        {"the library folder exists", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_.path() / "Library");
        if (c.libraryExists) {
            fs::create_directory(home_.path() / "Library");
            fs::permissions(home_.path() / "Library", fs::perms::all);
        }
        const mode_t saved = ::umask(0);
        {
            UserDefaults defaults(kDomain, {});
            defaults.setBool("RESET_PREFERENCES", true);
        }
        ::umask(saved);
        ASSERT_TRUE(fs::exists(appFile()));
        EXPECT_EQ(fs::status(home_.path() / "Library").permissions() & fs::perms::all,
                  c.libraryExists ? fs::perms::all : fs::perms::owner_all);
        EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    }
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
    EXPECT_FALSE(
        defaults.persistentDomainForName(kDomain).value_or(PropertyList::Dictionary{{"x", {}}}).count("broken"));
    EXPECT_FALSE(defaults.boolForKey("RESET_PREFERENCES"));
    defaults.setBool("RESET_PREFERENCES", true);
    auto file = PropertyList::readDictionaryFile(appFile().string());
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file, (PropertyList::Dictionary{{"RESET_PREFERENCES", PropertyList::boolean(true)}}));
}

TEST_F(UserDefaultsTest, ValuesNeverTouchedComeBackAsTheyWereRead) {
    // A binary file as another program may write it: a keyed archive's UIDs, an unsigned integer
    // above the signed range, dates outside 32-bit seconds, nesting deeper than 512 levels, a string
    // holding a NUL.
    testsupport::BinaryPlist list;
    const size_t top = list.dictionary({
        {list.string("Archive"),
         list.dictionary({{list.string("$top"), list.uid(1)}, {list.string("$objects"), list.array({list.uid(0)})}})},
        {list.string("Huge"), list.unsignedInteger(std::numeric_limits<uint64_t>::max())},
        {list.string("Minus"), list.integer(-1)},
        {list.string("Early"), list.date(-6342969600.0)},
        {list.string("Late"), list.date(6279811200.5)},
        {list.string("Deep"), list.nested(600, list.string("bottom"))},
        {list.string("Name"), list.string("kept")},
        {list.string("WithNul"), list.raw("\x5C" + std::string("before\0after", 12))},
    });
    const std::string original = list.bytes(top);
    fs::create_directories(folder());
    std::ofstream(appFile(), std::ios::binary) << original;
    auto expected = PropertyList::fromBytes(original);
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ(expected->dictionaryValue()->size(), 8u);
    EXPECT_EQ((*expected)["WithNul"], PropertyList::string(std::string("before\0after", 12)));

    UserDefaults defaults(kDomain, {});
    EXPECT_EQ(defaults.stringForKey("Huge"), std::optional<std::string>("18446744073709551615"));
    EXPECT_EQ(defaults.integerForKey("Huge"), std::numeric_limits<int64_t>::max());
    EXPECT_TRUE(defaults.boolForKey("Huge"));
    EXPECT_EQ(defaults.objectForKey("Early").dateValue(), std::optional<double>(-6342969600.0));
    defaults.setString("NSTreatUnknownArgumentsAsOpen", "NO");

    auto file = PropertyList::readDictionaryFile(appFile().string());
    ASSERT_TRUE(file.has_value());
    PropertyList::Dictionary want = *expected->dictionaryValue();
    want["NSTreatUnknownArgumentsAsOpen"] = PropertyList::string("NO");
    for (const auto& [key, value] : want) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(PropertyList::dictionary(*file)[key] == value)
            << PropertyList::dictionary(*file)[key].description();
    }
    EXPECT_EQ(file->size(), want.size());
    EXPECT_FALSE(fs::exists(appFile().string() + ".unreadable")) << "a readable file needs no keeping";
}

TEST_F(UserDefaultsTest, UnreadableOwnFileIsKeptBesideItAndLoggedBeforeItIsReplaced) {
    const std::string good = PropertyList::dictionary({{"Kept", PropertyList::string("yes")}}).toXml();
    testsupport::BinaryPlist list;
    const std::string nulKey = list.bytes(list.dictionary(
        {{list.raw("\x56" + std::string("Kept\0x", 6)), list.integer(1)}, {list.string("Kept"), list.string("yes")}}));
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"cut short", good.substr(0, good.size() / 2)},
        {"not a property list", "hello"},
        {"a list, not a dictionary", PropertyList::array({PropertyList::integer(1)}).toXml()},
        {"larger than the bound", good + std::string(PropertyList::kMaximumFileSize, ' ')},
        // Values libplist would read as others: a key cut at its NUL, a number outside 64 bits.
        {"a key holding a NUL", nulKey},
        {"an integer outside 64 bits",
         "<plist><dict><key>Kept</key><integer>-99999999999999999999</integer></dict></plist>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        fs::create_directories(folder());
        std::ofstream(appFile(), std::ios::binary) << c.bytes;
        const std::string kept = appFile().string() + ".unreadable";
        std::vector<std::string> logged;
        bool untouchedWhenLogged = false;
        Log::setCaptureForTest([&](const std::string& m) {
            logged.push_back(m);
            untouchedWhenLogged = bytesOf(appFile()) == c.bytes;
        });
        UserDefaults defaults(kDomain, {});
        EXPECT_FALSE(defaults.persistentDomainForName(kDomain).has_value());
        EXPECT_TRUE(logged.empty()) << "reading alone replaces nothing";
        defaults.setBool("RESET_PREFERENCES", true);
        Log::setCaptureForTest(nullptr);

        EXPECT_EQ(logged,
                  std::vector<std::string>{"Could not read the preferences of " + std::string(kDomain) + " at " +
                                           appFile().string() + ": the file is kept as " + kept + " and replaced"});
        EXPECT_TRUE(untouchedWhenLogged) << "logged before anything was written";
        EXPECT_EQ(bytesOf(kept), c.bytes);
        auto file = PropertyList::readDictionaryFile(appFile().string());
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(*file, (PropertyList::Dictionary{{"RESET_PREFERENCES", PropertyList::boolean(true)}}));
        defaults.setBool("Again", true);
        EXPECT_FALSE(fs::exists(kept + "-2")) << "kept once, not at every write";
    }
}

TEST_F(UserDefaultsTest, EveryUnreadableFileKeptGetsANameOfItsOwn) {
    fs::create_directories(folder());
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        const std::string bytes = "damaged " + std::to_string(n);
        std::ofstream(appFile(), std::ios::binary) << bytes;
        UserDefaults defaults(kDomain, {});
        defaults.setBool("RESET_PREFERENCES", true);
        const std::string kept = appFile().string() + ".unreadable" + (n == 1 ? "" : "-" + std::to_string(n));
        EXPECT_EQ(bytesOf(kept), bytes);
    }
}

TEST_F(UserDefaultsTest, UnreadableFileThatCannotBeKeptIsNotReplaced) {
    fs::create_directories(folder());
    std::ofstream(appFile(), std::ios::binary) << "damaged";
    FaultInjection::armForTest("linkItemAtPath", FaultInjection::Kind::Fail);
    std::vector<std::string> logged;
    Log::setCaptureForTest([&](const std::string& m) { logged.push_back(m); });
    UserDefaults defaults(kDomain, {});
    defaults.setBool("RESET_PREFERENCES", true);
    defaults.setBool("Other", true);
    EXPECT_FALSE(defaults.synchronize());
    EXPECT_EQ(bytesOf(appFile()), "damaged");
    EXPECT_TRUE(defaults.boolForKey("RESET_PREFERENCES")) << "the value lives on in memory";
    ASSERT_EQ(logged.size(), 1u) << "logged once";
    EXPECT_NE(logged[0].find("it is not replaced"), std::string::npos) << logged[0];

    FaultInjection::clearForTest();
    EXPECT_TRUE(defaults.synchronize()) << "kept and written once linking works again";
    EXPECT_EQ(bytesOf(appFile().string() + ".unreadable"), "damaged");
    auto file = PropertyList::readDictionaryFile(appFile().string());
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->size(), 2u);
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

TEST_F(UserDefaultsTest, TextAndKeysOutsideUtf8SurviveTheNextStart) {
    // A catalogue named on the command line in the file system's bytes, which need not be UTF-8.
    const std::string catalogue = "/home/u/caf\xe9 photos.tscat";
    {
        UserDefaults defaults(kDomain, {"/x/Tessaline", "-catalog", catalogue});
        defaults.setString("VxLibrary_openUserSelectedCatalogAtPath", defaults.stringForKey("catalog").value_or(""));
        defaults.setString("k\xe9y", "v1");
        defaults.setString("k", "v2");
    }
    UserDefaults again(kDomain, {});
    EXPECT_EQ(again.stringForKey("VxLibrary_openUserSelectedCatalogAtPath"), std::optional<std::string>(catalogue));
    EXPECT_EQ(again.stringForKey("k\xe9y"), std::optional<std::string>("v1"));
    EXPECT_EQ(again.stringForKey("k"), std::optional<std::string>("v2"));
}

TEST_F(UserDefaultsTest, AFileOverTheBoundAsXmlIsStillWritten) {
    // 7.5 MiB of data: a binary list within the bound, 10 MiB as XML.
    const std::vector<uint8_t> blob((15u << 20) / 2, 7);
    fs::create_directories(folder());
    std::ofstream(appFile(), std::ios::binary)
        << PropertyList::dictionary({{"Blob", PropertyList::data(blob)}}).toBinary();
    UserDefaults defaults(kDomain, {});
    defaults.setBool("RESET_PREFERENCES", true);
    EXPECT_TRUE(defaults.synchronize()) << "the write did not fail";
    auto file = PropertyList::readDictionaryFile(appFile().string());
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file, (PropertyList::Dictionary{{"Blob", PropertyList::data(blob)},
                                               {"RESET_PREFERENCES", PropertyList::boolean(true)}}));
}

TEST_F(UserDefaultsTest, TemporaryFilesOfInterruptedWritesAreClearedByTheNextWrite) {
    fs::create_directories(folder());
    const std::string own = appFile().string();
    const fs::path outside = home_.path() / "outside.txt";
    std::ofstream(outside) << "kept";
    struct Entry {
        std::string path;
        enum Kind { File, Folder, Link } kind;
        bool cleared;
    };
    const Entry entries[] = {
        {own + ".tmpAb12Z9", Entry::File, true},
        {own + ".tmp000000", Entry::File, true},
        {own + ".tmpAbc", Entry::File, false},                                // not a name the writer makes
        {own + ".tmpAb12Z9x", Entry::File, false},                            // nor this
        {(folder() / "other.plist.tmpAb12Z9").string(), Entry::File, false},  // another domain's
        {own + ".tmpFolder", Entry::Folder, false},
        {own + ".tmpLinkTo", Entry::Link, false},
    };
    for (const auto& e : entries) {
        if (e.kind == Entry::File) {
            std::ofstream(e.path) << "half a write";
        } else if (e.kind == Entry::Folder) {
            fs::create_directory(e.path);
        } else {
            fs::create_symlink(outside, e.path);
        }
    }
    UserDefaults defaults(kDomain, {});
    defaults.setBool("RESET_PREFERENCES", true);
    for (const auto& e : entries) {
        SCOPED_TRACE(e.path);
        EXPECT_EQ(!fs::exists(fs::symlink_status(e.path)), e.cleared);
    }
    EXPECT_EQ(bytesOf(outside), "kept");
    size_t temporaries = 0;
    for (const auto& item : fs::directory_iterator(folder())) {
        temporaries += item.path().filename().string().find(".plist.tmp") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(temporaries, 5u) << "the write left none of its own";
}

}  // namespace
}  // namespace platform
