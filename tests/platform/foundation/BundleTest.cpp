/*
 * Tests Bundle against a bundle built in a temporary folder. Its Info.plist supplies the
 * identifier and other keys, and a missing key reads as none. pathForResource finds only files
 * under Contents/Resources, given as name plus type or as a full name with an empty type. A bundle
 * without Info.plist reads as an empty dictionary and an empty identifier.
 */
#include "platform/foundation/Bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(BundleTest, ReadsInfoPlistAndFindsOnlyResourcesInsideTheBundle) {
    testsupport::TempDir dir;
    const fs::path app = dir.path() / "Tessaline.app";
    fs::create_directories(app / "Contents/Resources/Lua");
    ASSERT_TRUE(PropertyList::dictionary({{"CFBundleIdentifier", PropertyList::string("com.orvex.TessalineVintaraQX7")},
                                          {"NSPrincipalClass", PropertyList::string("VxDuskmereApplication")}})
                    .writeFileAtomically((app / "Contents/Info.plist").string()));
    std::ofstream(app / "Contents/Resources/relaunch_tessaline.sh") << "#!/bin/sh\n";
    // A script outside the bundle, reachable only through ../, must not be found.
    std::ofstream(dir.path() / "outside.sh") << "#!/bin/sh\n";

    Bundle bundle(app.string());
    EXPECT_EQ(bundle.bundleIdentifier(), "com.orvex.TessalineVintaraQX7");
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("NSPrincipalClass"), PropertyList::string("VxDuskmereApplication"));
    EXPECT_TRUE(bundle.objectForInfoDictionaryKey("Missing").isNone());
    struct Case {
        const char* name;
        const char* type;
        bool found;
    };
    // A wrong type, a name climbing out of Resources, the Lua folder and an empty name all give an
    // empty path.
    const Case cases[] = {
        {"relaunch_tessaline", "sh", true},
        {"relaunch_tessaline.sh", "", true},
        {"relaunch_tessaline", "txt", false},
        {"../../../outside", "sh", false},
        {"Lua", "", false},
        {"", "sh", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "." + c.type);
        const std::string path = bundle.pathForResource(c.name, c.type);
        EXPECT_EQ(!path.empty(), c.found) << path;
        if (c.found) {
            EXPECT_EQ(path, (app / "Contents/Resources/relaunch_tessaline.sh").string());
        }
    }
}

TEST(BundleTest, BundleWithoutInfoPlistHasAnEmptyDictionary) {
    testsupport::TempDir dir;
    Bundle bundle(dir.str());
    EXPECT_TRUE(bundle.infoDictionary().empty());
    EXPECT_EQ(bundle.bundleIdentifier(), "");
}

}  // namespace
}  // namespace platform
