/*
 * Tests PropertyList, a value model with XML and binary forms: fromBytes parses either form, toXml
 * and toBinary serialise, and readFile, readDictionaryFile and writeFileAtomically work on files.
 * Most cases round-trip a value and compare with ==, covering every ordinary kind, the full signed
 * and unsigned 64-bit ranges, far dates, text that is not UTF-8, NULs inside strings, and kinds
 * kept as Opaque such as UIDs and nesting past kModelledDepth. Other cases check refusals: bytes
 * that are no list, nesting past kMaximumDepth, lists standing for too many values, a NUL in
 * binary keys or in XML text, integers outside 64 bits, and files that are not regular or exceed
 * kMaximumFileSize. writeFileAtomically chooses XML for ordinary values and binary whenever XML
 * could not carry the value or would be too large.
 */
#include "platform/foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>

#include "tests/support/BinaryPlist.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One value of each ordinary kind, with XML-special characters and a UTF-8 é in the text, nested
// containers and an empty dictionary; it is built afresh wherever a comparison needs it.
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
        // Equality compares whole values, so every kind and every level must survive both forms.
        EXPECT_EQ(*back, sample());
    }
}

TEST(PropertyListTest, BytesThatAreNoPropertyListGiveNoValue) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Both forms cut short must be refused outright, not read as far as they go.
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
    // readFile accepts any top level, but readDictionaryFile accepts only a dictionary; a missing
    // file gives no value either.
    EXPECT_FALSE(PropertyList::readDictionaryFile(list).has_value());
    EXPECT_FALSE(PropertyList::readDictionaryFile((dir / "missing.plist").string()).has_value());
    const auto dict = (dir / "dict.plist").string();
    ASSERT_TRUE(sample().writeFileAtomically(dict));
    // readDictionaryFile returns the entries rather than a PropertyList, so they are wrapped again
    // before the comparison.
    EXPECT_EQ(PropertyList::dictionary(*PropertyList::readDictionaryFile(dict)), sample());
}

TEST(PropertyListTest, AtomicWriteLeavesNoTemporaryFileAndFailsInAMissingFolder) {
    testsupport::TempDir dir;
    ASSERT_TRUE(sample().writeFileAtomically((dir / "a.plist").string()));
    size_t files = 0;
    // Counting every entry in the folder shows that nothing besides the target file, such as a
    // temporary file, is left behind.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++files;
    }
    EXPECT_EQ(files, 1u);
    // The missing parent folders are not created, so the write reports failure.
    EXPECT_FALSE(sample().writeFileAtomically((dir / "no/such/folder/a.plist").string()));
}

TEST(PropertyListTest, IntegersAndDatesOfEveryRangeComeBackAsTheyWere) {
    // Seconds in a mean Gregorian year, used to build dates far outside the ordinary range.
    constexpr double kYear = 365.2425 * 86400;
    struct Case {
        const char* name;
        PropertyList value;
        bool wholeSeconds;  // XML keeps whole seconds of a date
    };
    // Only the whole-second dates are also checked through XML; the rest are checked through
    // binary alone.
    const Case cases[] = {
        {"largest unsigned", PropertyList::unsignedInteger(std::numeric_limits<uint64_t>::max()), true},
        {"unsigned just past the signed range", PropertyList::unsignedInteger(uint64_t{1} << 63), true},
        {"minus one", PropertyList::integer(-1), true},
        {"smallest signed", PropertyList::integer(std::numeric_limits<int64_t>::min()), true},
        {"largest signed", PropertyList::integer(std::numeric_limits<int64_t>::max()), true},
        {"date in 1800, whole seconds", PropertyList::date(-6342969600.0), true},
        {"date in 2200, whole seconds", PropertyList::date(6279811200.0), true},
        {"date a million years on", PropertyList::date(1e6 * kYear), false},
        {"date with a fraction", PropertyList::date(-1e10 + 0.25), false},
        {"date just inside 32-bit seconds", PropertyList::date(2147483647.0), true},
        {"date just outside them", PropertyList::date(2147483648.0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PropertyList dict = PropertyList::dictionary({{"v", c.value}});
        auto binary = PropertyList::fromBytes(dict.toBinary());
        ASSERT_TRUE(binary.has_value());
        // The failure message shows what came back, through description().
        EXPECT_EQ((*binary)["v"], c.value) << (*binary)["v"].description();
        if (c.wholeSeconds) {
            auto xml = PropertyList::fromBytes(dict.toXml());
            ASSERT_TRUE(xml.has_value());
            EXPECT_EQ((*xml)["v"], c.value) << (*xml)["v"].description();
        }
    }
    // Equality goes by numeric value, not by bit pattern: -1 and 2^64-1 differ, while a signed 5
    // equals an unsigned 5.
    EXPECT_NE(PropertyList::integer(-1), PropertyList::unsignedInteger(std::numeric_limits<uint64_t>::max()));
    EXPECT_EQ(PropertyList::integer(5), PropertyList::unsignedInteger(5));
    // A value above the signed range has no signed form, and a negative value has no unsigned
    // form.
    EXPECT_EQ(PropertyList::unsignedInteger(std::numeric_limits<uint64_t>::max()).integerValue(), nullptr);
    EXPECT_EQ(PropertyList::integer(-1).unsignedIntegerValue(), std::nullopt);
    EXPECT_EQ(PropertyList::unsignedInteger(std::numeric_limits<uint64_t>::max()).description(),
              "18446744073709551615");
}

// XML as libplist writes it, holding what the model did not represent before: an unsigned integer
// above the signed range, dates outside 32-bit seconds and a keyed archive's UID. Reading and
// writing it gives back every byte.
TEST(PropertyListTest, XmlOfValuesNeverTouchedComesBackByteForByte) {
    // The layout matters here, since the tab indentation, line feeds and key order must match
    // toXml's output exactly.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>Early</key>\n"
        "\t<date>1800-01-01T00:00:00Z</date>\n"
        "\t<key>Huge</key>\n"
        "\t<integer>18446744073709551615</integer>\n"
        "\t<key>Late</key>\n"
        "\t<date>2200-01-01T00:00:00Z</date>\n"
        "\t<key>Minus</key>\n"
        "\t<integer>-1</integer>\n"
        "\t<key>Object</key>\n"
        "\t<dict>\n"
        "\t\t<key>CF$UID</key>\n"
        "\t\t<integer>7</integer>\n"
        "\t</dict>\n"
        "</dict>\n"
        "</plist>\n";
    auto value = PropertyList::fromBytes(xml);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->toXml(), xml);
    // The dictionary holding the single key CF$UID is read as Opaque rather than as a dictionary.
    EXPECT_EQ((*value)["Object"].type(), PropertyList::Type::Opaque);
    EXPECT_EQ((*value)["Huge"].unsignedIntegerValue(), std::numeric_limits<uint64_t>::max());
}

TEST(PropertyListTest, KindsTheModelDoesNotRepresentAreKeptAsRead) {
    // UIDs both at the top and inside an array, beside an ordinary string that must still read
    // normally.
    testsupport::BinaryPlist list;
    const size_t top = list.dictionary({{list.string("Object"), list.uid(7)},
                                        {list.string("Objects"), list.array({list.uid(1), list.uid(2)})},
                                        {list.string("Name"), list.string("kept")}});
    auto value = PropertyList::fromBytes(list.bytes(top));
    ASSERT_TRUE(value.has_value()) << "a UID must not make the whole list unreadable";
    EXPECT_EQ((*value)["Name"], PropertyList::string("kept"));
    EXPECT_EQ((*value)["Object"].type(), PropertyList::Type::Opaque);
    EXPECT_EQ((*value)["Object"].description(), "<opaque>");
    for (const auto& [name, bytes] : {std::pair<const char*, std::string>{"xml", value->toXml()},
                                      std::pair<const char*, std::string>{"binary", value->toBinary()}}) {
        SCOPED_TRACE(name);
        auto back = PropertyList::fromBytes(bytes);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, *value);
        // An Opaque value keeps its place inside an array through both forms.
        EXPECT_EQ((*back)["Objects"].arrayValue()->at(1).type(), PropertyList::Type::Opaque);
    }
    testsupport::BinaryPlist other;
    auto otherUid = PropertyList::fromBytes(other.bytes(other.dictionary({{other.string("Object"), other.uid(8)}})));
    ASSERT_TRUE(otherUid.has_value());
    // Opaque values compare by what they hold, so the UIDs 7 and 8 are unequal.
    EXPECT_NE((*otherUid)["Object"], (*value)["Object"]);
}

// Counts non-overlapping occurrences of part, resuming the search just after each match.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

TEST(PropertyListTest, NestingIsReadToItsBoundAndNoFurther) {
    struct Case {
        const char* name;
        uint64_t depth;  // levels, the innermost value included
        bool read;
    };
    // Levels down to kModelledDepth are held in the model; deeper levels, up to kMaximumDepth, are
    // kept as one Opaque value; anything deeper is refused.
    const Case cases[] = {
        {"the dictionary at the model's last level", PropertyList::kModelledDepth + 1, true},
        {"the dictionary one level below it", PropertyList::kModelledDepth + 2, true},
        {"600 levels", 600, true},
        {"at the bound", PropertyList::kMaximumDepth, true},
        {"one past it", PropertyList::kMaximumDepth + 1, false},
        {"100000 levels", 100000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Arrays around a dictionary that holds one number.
        testsupport::BinaryPlist list;
        const size_t inner = list.dictionary({{list.string("k"), list.integer(1)}});
        // depth counts the dictionary and its number, so depth-2 arrays surround the dictionary;
        // for example, 600 levels means 598 arrays.
        auto value = PropertyList::fromBytes(list.bytes(list.nested(c.depth - 2, inner)));
        ASSERT_EQ(value.has_value(), c.read);
        if (!value) {
            continue;
        }
        // Every level comes back, as XML and again from that XML, byte for byte.
        const std::string xml = value->toXml();
        // Levels kept as Opaque are still written out one by one, so XML shows every array.
        EXPECT_EQ(occurrences(xml, "<array>"), c.depth - 2);
        EXPECT_EQ(occurrences(xml, "<key>k</key>"), 1u);
        auto again = PropertyList::fromBytes(xml);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->toXml(), xml);
        EXPECT_TRUE(*again == *value);
        // The model holds the levels it represents; what lies deeper is kept whole.
        PropertyList level = *value;
        // Takes min(depth-2, kModelledDepth) steps down through the modelled arrays; for example,
        // depth kModelledDepth+1 takes kModelledDepth-1 steps and lands on the dictionary itself.
        for (uint64_t i = 1; i < std::min(c.depth - 1, PropertyList::kModelledDepth + 1); ++i) {
            ASSERT_NE(level.arrayValue(), nullptr) << i;
            level = level.arrayValue()->front();
        }
        // The value reached is at level depth-1 or kModelledDepth+1, whichever is less; whatever
        // sits below the model's last level, array or dictionary, is Opaque.
        EXPECT_EQ(level.type(), c.depth - 1 <= PropertyList::kModelledDepth ? PropertyList::Type::Dictionary
                                                                            : PropertyList::Type::Opaque);
    }
}

TEST(PropertyListTest, ListStandingForMoreValuesThanTheBoundIsRefused) {
    // 64 arrays, each naming the next one twice: a few hundred bytes that stand for 2^64 values.
    testsupport::BinaryPlist list;
    size_t inner = list.integer(1);
    for (int i = 0; i < 64; ++i) {
        // Each array names the previous one twice, doubling the values it stands for while adding
        // only one small object.
        inner = list.array({inner, inner});
    }
    EXPECT_FALSE(PropertyList::fromBytes(list.bytes(inner)).has_value());
}

TEST(PropertyListTest, DictionaryKeyHoldingNulMakesTheListUnreadable) {
    // A preference file another program wrote: a key with a NUL inside, at the top or nested.
    // Reading a UTF-16 one used to stop the process on libplist's own check of the key; an ASCII
    // one was cut at its NUL and overwrote the key "a".
    const std::string utf16Nul("\x63\0a\0\0\0b", 7);
    const std::string utf16Clean("\x62\0a\0b", 5);
    const struct {
        const char* name;
        std::string key;  // the key object as written
        bool nested;
        bool readable;
    } rows[] = {
        // libplist's reader would end an ASCII key at its NUL and let it overwrite the key "a".
        {"ASCII with NUL", "\x53" + std::string("a\0b", 3), false, false},
        {"ASCII with NUL, nested", "\x53" + std::string("a\0b", 3), true, false},
        {"UTF-16 with NUL", utf16Nul, false, false},
        {"UTF-16 with NUL, nested", utf16Nul, true, false},
        {"ASCII without NUL",
         "\x52"
         "ab",
         true, true},
        {"UTF-16 without NUL", utf16Clean, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::BinaryPlist list;
        size_t top = list.dictionary({{list.raw(row.key), list.integer(1)}, {list.string("a"), list.integer(2)}});
        if (row.nested) {
            // Wrapping the dictionary in another dictionary inside an array checks that the
            // refusal reaches nested keys, not only the top level.
            top = list.array({list.dictionary({{list.string("outer"), top}})});
        }
        EXPECT_EQ(PropertyList::fromBytes(list.bytes(top)).has_value(), row.readable);
    }
}

TEST(PropertyListTest, ReadFileReadsOnlyRegularFilesWithinTheBound) {
    testsupport::TempDir dir;
    const std::string dict = PropertyList::dictionary({{"a", PropertyList::integer(1)}}).toXml();
    // Pads the XML with trailing spaces to exactly size bytes; size must be at least the XML's own
    // length.
    auto padded = [&](uint64_t size) { return dict + std::string(size - dict.size(), ' '); };
    std::ofstream(dir / "atBound.plist", std::ios::binary) << padded(PropertyList::kMaximumFileSize);
    std::ofstream(dir / "overBound.plist", std::ios::binary) << padded(PropertyList::kMaximumFileSize + 1);
    // A link to a device is refused, while a link to a regular file is followed and read.
    std::filesystem::create_symlink("/dev/zero", dir / "zero.plist");
    std::filesystem::create_symlink(dir / "atBound.plist", dir / "link.plist");
    EXPECT_TRUE(PropertyList::readFile((dir / "atBound.plist").string()).has_value());
    EXPECT_TRUE(PropertyList::readFile((dir / "link.plist").string()).has_value());
    EXPECT_FALSE(PropertyList::readFile((dir / "overBound.plist").string()).has_value());
    EXPECT_FALSE(PropertyList::readFile((dir / "zero.plist").string()).has_value());
    // A folder is not a regular file, so it is refused too.
    EXPECT_FALSE(PropertyList::readFile(dir.str()).has_value());
}

// What XML 1.0 lets a standard reader take: no control character but tab and line feed (a
// carriage return is read back as a line feed), and dates as four-digit years in whole seconds.
bool standardXml(const std::string& bytes, std::string& why) {
    // Any byte below 0x20 other than tab and line feed fails the check, carriage return included.
    for (unsigned char c : bytes) {
        if (c < 0x20 && c != '\t' && c != '\n') {
            why = "control byte " + std::to_string(c);
            return false;
        }
    }
    for (size_t at = bytes.find("<date>"); at != std::string::npos; at = bytes.find("<date>", at + 1)) {
        // Takes the text between this <date> and the next </date>; it must match the shape
        // character by character, with d standing for a digit.
        const std::string text = bytes.substr(at + 6, bytes.find("</date>", at) - at - 6);
        const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
        bool ok = text.size() == shape.size();
        for (size_t i = 0; ok && i < shape.size(); ++i) {
            ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == shape[i];
        }
        if (!ok) {
            why = "date " + text;
            return false;
        }
    }
    return true;
}

TEST(PropertyListTest, WrittenFileGivesBackEveryValueInAFormStandardReadersTake) {
    struct Case {
        const char* name;
        PropertyList value;
        bool xml;  // ordinary values keep the XML form
    };
    // NULs, other control characters, carriage returns, and dates outside four-digit years or with
    // a fraction must all send the file to binary, even when nested.
    const Case cases[] = {
        {"ordinary values", sample(), true},
        {"text with a NUL", PropertyList::string(std::string("before\0after", 12)), false},
        {"non-ASCII text with a NUL", PropertyList::string(std::string("\xC3\xA9\0\xE2\x82\xAC", 6)), false},
        {"control characters", PropertyList::string("bell\x07 escape\x1B unit\x1F"), false},
        {"a carriage return", PropertyList::string("line\r\nend"), false},
        {"a key with a control character", PropertyList::dictionary({{"k\x01", PropertyList::integer(1)}}), false},
        {"tab and line feed", PropertyList::string("a\tb\nc"), true},
        {"a date in year 1", PropertyList::date(-63113904000.0), false},
        {"a date in year 999", PropertyList::date(-31588531201.0), false},
        {"a date in year 9999", PropertyList::date(252423993599.0), true},
        {"a date with a fraction", PropertyList::date(12.25), false},
        {"a date a million years on", PropertyList::date(1e6 * 365.2425 * 86400), false},
        {"a real", PropertyList::real(0.1), true},
        {"a nested date with a fraction",
         PropertyList::array({PropertyList::dictionary({{"d", PropertyList::date(-0.5)}})}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string path = (dir / "a.plist").string();
        // A plain second entry checks that the rest of the dictionary survives beside the case
        // value.
        const PropertyList value = PropertyList::dictionary({{"v", c.value}, {"plain", PropertyList::string("x")}});
        ASSERT_TRUE(value.writeFileAtomically(path));
        const std::string bytes = fileBytes(path);
        // rfind with position 0 == 0 tests whether the file starts with the XML declaration.
        EXPECT_EQ(bytes.rfind("<?xml", 0) == 0, c.xml) << bytes.substr(0, 8);
        if (bytes.rfind("<?xml", 0) == 0) {
            std::string why;
            EXPECT_TRUE(standardXml(bytes, why)) << why;
        } else {
            EXPECT_EQ(bytes.rfind("bplist00", 0), 0u);
        }
        auto back = PropertyList::readFile(path);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ((*back)["v"], c.value) << (*back)["v"].description();
        EXPECT_EQ(*back, value);
    }
}

TEST(PropertyListTest, BinaryStringsHoldingANulAreReadWholeAndWrittenBackSo) {
    // Other writers store a string of ASCII characters as ASCII even when it holds a NUL.
    const std::string asciiNul = "\x5C" + std::string("before\0after", 12);
    const std::string longAsciiNul = "\x5F\x10\x15" + std::string("0123456789abcdef\0tail", 21);
    const std::string utf16Nul("\x63\0a\0\0\0b", 7);
    struct Case {
        const char* name;
        std::string object;
        bool nested;
        std::string text;
    };
    const Case cases[] = {
        {"ASCII", asciiNul, false, std::string("before\0after", 12)},
        {"ASCII, nested", asciiNul, true, std::string("before\0after", 12)},
        {"ASCII of fifteen characters or more", longAsciiNul, false, std::string("0123456789abcdef\0tail", 21)},
        {"UTF-16", utf16Nul, false, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::BinaryPlist list;
        size_t value = list.raw(c.object);
        if (c.nested) {
            value = list.array({list.integer(1), value});
        }
        // Two keys, so that the string lies between other objects.
        const size_t top = list.dictionary({{list.string("v"), value}, {list.string("w"), list.string("after")}});
        auto read = PropertyList::fromBytes(list.bytes(top));
        ASSERT_TRUE(read.has_value());
        // In the nested case, the string is the second element of the array.
        const PropertyList text = c.nested ? (*read)["v"].arrayValue()->at(1) : (*read)["v"];
        EXPECT_EQ(text, PropertyList::string(c.text)) << text.description();
        EXPECT_EQ((*read)["w"], PropertyList::string("after"));
        // Writing the value back must keep the NUL and the text after it as part of the string.
        auto again = PropertyList::fromBytes(read->toBinary());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *read);
    }
}

TEST(PropertyListTest, WriteRefusesAFileTooLargeToBeReadBack) {
    testsupport::TempDir dir;
    const std::string path = (dir / "a.plist").string();
    ASSERT_TRUE(sample().writeFileAtomically(path));
    // The data alone is kMaximumFileSize bytes, so either form with its framing is over the bound
    // and the write must be refused.
    const auto large = PropertyList::dictionary(
        {{"blob", PropertyList::data(std::vector<uint8_t>(PropertyList::kMaximumFileSize, 7))}});
    EXPECT_FALSE(large.writeFileAtomically(path));
    // The refused write left the earlier file as it was.
    EXPECT_EQ(PropertyList::dictionary(*PropertyList::readDictionaryFile(path)), sample());
}

// Text as the file system and the process arguments hand it over: bytes that need not be UTF-8.
TEST(PropertyListTest, TextAndKeysOutsideUtf8ComeBackByteForByte) {
    // Every byte from 0x80 to 0xFF in one string, which is not UTF-8 as it stands.
    std::string everyByteAboveAscii;
    for (int b = 0x80; b <= 0xFF; ++b) {
        everyByteAboveAscii.push_back(static_cast<char>(b));
    }
    const auto text = [](const char* bytes) { return PropertyList::string(bytes); };
    struct Case {
        const char* name;
        PropertyList value;
    };
    const Case cases[] = {
        {"a Latin-1 path", text("/home/u/caf\xe9 photos.tscat")},
        {"keys that differ only in a stray byte",
         PropertyList::dictionary({{"k\xe9y", text("v1")}, {"k", text("v2")}, {"ky", text("v3")}})},
        {"a sequence cut short at the end", text("euro \xe2\x82")},
        {"a lone continuation byte", text("\x80")},
        {"the UTF-8 form of a surrogate", text("\xed\xb3\xa9")},
        {"an overlong form", text("\xc0\xaf")},
        {"every byte above ASCII", PropertyList::string(everyByteAboveAscii)},
        {"well-formed text beside stray bytes", text("\xc3\xa9\xff\xe2\x82\xac")},
        {"nested", PropertyList::array({PropertyList::dictionary({{"p\xfe", text("\xfe")}})})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PropertyList value = PropertyList::dictionary({{"v", c.value}, {"plain", text("x")}});
        testsupport::TempDir dir;
        const std::string path = (dir / "a.plist").string();
        ASSERT_TRUE(value.writeFileAtomically(path));
        const std::string bytes = fileBytes(path);
        EXPECT_EQ(bytes.rfind("bplist00", 0), 0u) << "XML holds UTF-8 only";
        auto back = PropertyList::readFile(path);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, value) << back->description();
        // Both serialisations, not only the file that was written, must give the bytes back.
        for (const auto& [form, serialised] : {std::pair<const char*, std::string>{"xml", value.toXml()},
                                               std::pair<const char*, std::string>{"binary", value.toBinary()}}) {
            SCOPED_TRACE(form);
            auto again = PropertyList::fromBytes(serialised);
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(*again, value) << again->description();
        }
    }
}

TEST(PropertyListTest, BytesBeyondAsciiAsOtherWritersStoreThemAreReadAsTheyAre) {
    // An ASCII object holding a byte above ASCII, and UTF-16 holding a byte as its lone unit.
    testsupport::BinaryPlist list;
    const std::string utf16("\x63\0a\xDC\xE9\0b", 7);
    auto read = PropertyList::fromBytes(
        list.bytes(list.dictionary({{list.raw("\x53k\xe9y"), list.string("v")}, {list.string("p"), list.raw(utf16)}})));
    ASSERT_TRUE(read.has_value());
    // Each byte above ASCII comes back as that single byte, not as a UTF-8 encoding of it.
    const PropertyList expected = PropertyList::dictionary({{"k\xe9y", PropertyList::string("v")},
                                                            {"p", PropertyList::string("a\xe9"
                                                                                       "b")}});
    EXPECT_EQ(*read, expected) << read->description();
    auto again = PropertyList::fromBytes(read->toBinary());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, expected);
}

TEST(PropertyListTest, WhatXmlCannotCarryIsWrittenAsABinaryList) {
    testsupport::BinaryPlist archive;
    // A UID can only be obtained by reading a binary list.
    const auto withUid =
        PropertyList::fromBytes(archive.bytes(archive.dictionary({{archive.string("o"), archive.uid(3)}})));
    ASSERT_TRUE(withUid.has_value());
    struct Case {
        const char* name;
        PropertyList value;
        bool holdsCfUidKey;
    };
    const Case cases[] = {
        // XML has no UIDs: a reader that knows no "CF$UID" convention would read a dictionary.
        {"a keyed archive's UID", *withUid, false},
        // 7 MiB of data: as much in a binary list, over 9 MiB as XML's base64.
        {"a file over the bound as XML only",
         PropertyList::dictionary({{"blob", PropertyList::data(std::vector<uint8_t>(7u << 20, 7))}}), false},
        {"a dictionary that XML would turn into a UID",
         PropertyList::dictionary({{"d", PropertyList::dictionary({{"CF$UID", PropertyList::integer(3)}})}}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string path = (dir / "a.plist").string();
        ASSERT_TRUE(c.value.writeFileAtomically(path));
        const std::string bytes = fileBytes(path);
        EXPECT_EQ(bytes.rfind("bplist00", 0), 0u) << bytes.substr(0, 8);
        // Only the last case holds a literal CF$UID key; the UID itself is written without one.
        EXPECT_EQ(bytes.find("CF$UID") != std::string::npos, c.holdsCfUidKey);
        auto back = PropertyList::readFile(path);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c.value);
    }
}

TEST(PropertyListTest, OnlyXmlReadsADictionaryOfOneCfUidKeyAsAUid) {
    testsupport::BinaryPlist list;
    auto binary = PropertyList::fromBytes(
        list.bytes(list.dictionary({{list.string("d"), list.dictionary({{list.string("CF$UID"), list.integer(3)}})}})));
    ASSERT_TRUE(binary.has_value());
    // Binary keeps the CF$UID dictionary as an ordinary dictionary, which is why
    // writeFileAtomically sends such a value to binary.
    EXPECT_EQ((*binary)["d"], PropertyList::dictionary({{"CF$UID", PropertyList::integer(3)}}));
    auto xml = PropertyList::fromBytes(
        "<plist><dict><key>d</key><dict><key>CF$UID</key><integer>3</integer></dict></dict></plist>");
    ASSERT_TRUE(xml.has_value());
    EXPECT_EQ((*xml)["d"].type(), PropertyList::Type::Opaque);
}

TEST(PropertyListTest, XmlThatLibplistWouldReadAsOtherValuesIsRefused) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string inner;  // inside <plist><dict><key>a</key><integer>1</integer> ... </dict></plist>
        bool readable;
    };
    // clang-format off
    const Case cases[] = {
        {"an integer far below the signed range", "<key>v</key><integer>-99999999999999999999</integer>", false},
        {"one below the signed range", "<key>v</key><integer>-9223372036854775809</integer>", false},
        {"the smallest signed integer", "<key>v</key><integer>-9223372036854775808</integer>", true},
        {"the largest unsigned integer", "<key>v</key><integer>18446744073709551615</integer>", true},
        {"one above it", "<key>v</key><integer>18446744073709551616</integer>", false},
        {"far above it", "<key>v</key><integer>99999999999999999999</integer>", false},
        {"leading zeros", "<key>v</key><integer>000000000000000000000000018446744073709551615</integer>", true},
        {"hexadecimal within 64 bits", "<key>v</key><integer>0xffffffffffffffff</integer>", true},
        {"hexadecimal beyond them", "<key>v</key><integer>0x10000000000000000</integer>", false},
        {"a large number in a comment", "<!-- <integer>99999999999999999999</integer> -->", true},
        {"a key holding a NUL", "<key>a\0b</key><integer>2</integer>"s, false},
        {"a string holding a NUL", "<key>s</key><string>x\0y</string>"s, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case follows the key a holding 1, which must read back unchanged whenever the list
        // is accepted. Leading zeros and hexadecimal are accepted when the value fits in 64 bits;
        // integers below the signed minimum or above the unsigned maximum are refused; text inside
        // a comment is not parsed.
        const std::string xml = "<plist><dict><key>a</key><integer>1</integer>" + c.inner + "</dict></plist>";
        auto value = PropertyList::fromBytes(xml);
        ASSERT_EQ(value.has_value(), c.readable);
        if (value) {
            EXPECT_EQ((*value)["a"], PropertyList::integer(1));
        }
    }
}

}  // namespace
}  // namespace platform
