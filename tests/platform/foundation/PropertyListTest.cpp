#include "platform/foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/TempDir.h"

namespace platform {
namespace {

PropertyList sample() {
    return PropertyList::dictionary({
        {"bool", PropertyList::boolean(true)},
        {"int", PropertyList::integer(160)},
        {"real", PropertyList::real(0.5)},
        {"text", PropertyList::string("Tessaline <&> \"quoted\" \xC3\xA9")},
        {"data", PropertyList::data({0, 1, 2, 255})},
        {"list", PropertyList::array({PropertyList::string("a"), PropertyList::integer(2)})},
        {"nested", PropertyList::dictionary({{"empty", PropertyList::dictionary({})}})},
    });
}

TEST(PropertyListTest, XmlAndBinaryRoundTripEveryKind) {
    for (const auto& [name, bytes] : {std::pair<const char*, std::string>{"xml", sample().toXml()},
                                      std::pair<const char*, std::string>{"binary", sample().toBinary()}}) {
        SCOPED_TRACE(name);
        auto back = PropertyList::fromBytes(bytes);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, sample());
    }
}

TEST(PropertyListTest, BytesThatAreNoPropertyListGiveNoValue) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"text", "hello"},
        {"truncated xml", sample().toXml().substr(0, 80)},
        {"binary header only", "bplist00"},
        {"truncated binary", sample().toBinary().substr(0, 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(PropertyList::fromBytes(c.bytes).has_value());
    }
}

TEST(PropertyListTest, ReadDictionaryFileRefusesOtherTopLevelsAndMissingFiles) {
    testsupport::TempDir dir;
    const auto list = (dir / "list.plist").string();
    ASSERT_TRUE(PropertyList::array({PropertyList::integer(1)}).writeFileAtomically(list));
    EXPECT_TRUE(PropertyList::readFile(list).has_value());
    EXPECT_FALSE(PropertyList::readDictionaryFile(list).has_value());
    EXPECT_FALSE(PropertyList::readDictionaryFile((dir / "missing.plist").string()).has_value());
    const auto dict = (dir / "dict.plist").string();
    ASSERT_TRUE(sample().writeFileAtomically(dict));
    EXPECT_EQ(PropertyList::dictionary(*PropertyList::readDictionaryFile(dict)), sample());
}

TEST(PropertyListTest, AtomicWriteLeavesNoTemporaryFileAndFailsInAMissingFolder) {
    testsupport::TempDir dir;
    ASSERT_TRUE(sample().writeFileAtomically((dir / "a.plist").string()));
    size_t files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++files;
    }
    EXPECT_EQ(files, 1u);
    EXPECT_FALSE(sample().writeFileAtomically((dir / "no/such/folder/a.plist").string()));
}

}  // namespace
}  // namespace platform
