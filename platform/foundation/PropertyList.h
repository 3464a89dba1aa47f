#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A property-list value: a boolean, an integer, a real, a string, data, a date, an array or a
// dictionary, or none (the absence of a value, as a nil object), or an opaque value: one of a kind
// this model does not represent (the UID of a keyed archive), or an array or dictionary nested
// deeper than kModelledDepth, kept whole as it was read so that it is written back unchanged. An
// immutable value type; copies share their contents.
//
// Integers are signed or unsigned 64-bit numbers, as property lists hold them (an unsigned one
// above the signed range stays unsigned); dates are seconds since the reference date as a double,
// as binary lists store them, so any date a file holds survives (XML keeps whole seconds). Strings
// and keys are bytes, as the file system and the process arguments give them: UTF-8 text, or not.
// A string may hold NULs, also as read from a binary list (where libplist alone would end one
// stored as ASCII at its NUL). In a binary list each byte of a string or key that is no part of
// well-formed UTF-8 is the lone UTF-16 unit U+DC80 to U+DCFF, the form Python calls
// "surrogateescape", and is read back as that byte. The one string no file gives back is one that
// holds both a NUL and such a byte: libplist holds no such text, and those bytes become U+FFFD.
//
// Files and bytes go through libplist: reading accepts XML and binary property lists; toXml and
// toBinary produce what they name, and a file is written as XML unless XML would not give back
// every value as it is or a standard reader would refuse it or read it otherwise (a NUL or another
// control character, a carriage return, text that is not UTF-8, a date with a fraction of a second
// or outside the years 1000 to 9999, a keyed archive's UID, which XML writes as a dictionary of the
// key "CF$UID", or a file larger than kMaximumFileSize as XML): then it is a binary list, which
// carries every value. Only XML's dictionary of that one key is read back as a UID. Property lists
// come from outside (preference files any program of the user may write), so reading never trusts
// them: anything libplist cannot parse, bytes that stand for more than kMaximumDepth levels or
// kMaximumValues values (PropertyListShape measures them before libplist sees them), what libplist
// would read as other values (a dictionary key holding a NUL, XML holding a NUL, an XML integer
// outside 64 bits), a file that is no regular file or is larger than kMaximumFileSize, or a top
// level of the wrong type where a dictionary is asked for, gives no value rather than an error.
class PropertyList {
public:
    enum class Type { None, Boolean, Integer, Real, String, Data, Date, Array, Dictionary, Opaque };
    using Array = std::vector<PropertyList>;
    using Dictionary = std::map<std::string, PropertyList>;

    // Bounds on what is read. A preference file taken over from an earlier version may hold up to
    // 1 MiB; a bound eight times that leaves room to grow and keeps a hostile file's cost small.
    static constexpr uint64_t kMaximumFileSize = 8u << 20;
    // libplist writes XML indented one tab per level, so the file of a list this deep still stays
    // far below kMaximumFileSize; and no XML file within that size holds more values than this.
    static constexpr uint64_t kMaximumDepth = 2048;
    static constexpr uint64_t kMaximumValues = 1u << 20;
    // Reading, comparing, describing and freeing a value recurse once per level; below this level
    // libplist's own (leaner) recursion holds the rest, so a list of kMaximumDepth levels stays
    // well inside a thread's stack even in a sanitizer build.
    static constexpr uint64_t kModelledDepth = 512;

    PropertyList() = default;
    static PropertyList boolean(bool value);
    static PropertyList integer(int64_t value);
    static PropertyList unsignedInteger(uint64_t value);
    static PropertyList real(double value);
    static PropertyList string(std::string value);
    static PropertyList data(std::vector<uint8_t> value);
    // Seconds since the platform's reference date (2001-01-01 00:00:00 UTC).
    static PropertyList date(double secondsSinceReferenceDate);
    static PropertyList array(Array value);
    static PropertyList dictionary(Dictionary value);

    Type type() const;
    bool isNone() const { return type() == Type::None; }

    // Typed access: null (or nothing) when the value has another type.
    const bool* booleanValue() const;
    // Also null for an unsigned integer above the signed range.
    const int64_t* integerValue() const;
    // An integer that is not negative.
    std::optional<uint64_t> unsignedIntegerValue() const;
    const double* realValue() const;
    const std::string* stringValue() const;
    const std::vector<uint8_t>* dataValue() const;
    const Array* arrayValue() const;
    const Dictionary* dictionaryValue() const;
    std::optional<double> dateValue() const;

    // The value for `key` of a dictionary; none for a missing key or a value that is no dictionary.
    PropertyList operator[](const std::string& key) const;

    // A short text for logs and the journal: YES/NO, numbers, the string itself, "<n bytes>",
    // "(a, b)", "{k = v; }", "<opaque>".
    std::string description() const;

    bool operator==(const PropertyList& other) const;
    bool operator!=(const PropertyList& other) const { return !(*this == other); }

    // Parsing and serialising (XML or binary in, XML or binary out).
    static std::optional<PropertyList> fromBytes(const std::string& bytes);
    std::string toXml() const;
    std::string toBinary() const;
    // What writeFileAtomically writes: XML, or a binary list where XML cannot carry the list (see
    // above).
    std::string toFileBytes() const;

    // The file's property list; nothing when the file cannot be read or parsed. It is read through
    // FileManager::contentsAtPath, bounded by kMaximumFileSize.
    static std::optional<PropertyList> readFile(const std::string& path);
    // The file's dictionary; nothing when the file cannot be read, parsed, or is no dictionary.
    static std::optional<Dictionary> readDictionaryFile(const std::string& path);
    // readDictionaryFile as the platform's dictionary-from-file call: it may raise
    // platform::ErrorException under FaultInjection ("dictionaryWithContentsOfFile").
    static std::optional<Dictionary> dictionaryWithContentsOfFile(const std::string& path);
    // Writes the list (XML, or binary where XML cannot carry it; see above) to a temporary file
    // beside `path` and renames it into place, so a reader never sees half a file. False when the
    // folder cannot be written, or when the file would be larger than kMaximumFileSize (a file that
    // could not be read back never replaces one that can).
    bool writeFileAtomically(const std::string& path) const;

private:
    // The conversions to and from libplist's nodes.
    struct Libplist;

    // One member per kind rather than a variant: the type says which one holds the value.
    Type type_ = Type::None;
    bool boolean_ = false;
    int64_t integer_ = 0;
    bool unsigned_ = false;  // integer_ holds the bits of an unsigned integer
    double real_ = 0.0;      // also the date, in seconds since the reference date
    std::string string_;
    std::vector<uint8_t> data_;
    std::shared_ptr<const Array> array_;
    std::shared_ptr<const Dictionary> dictionary_;
    std::shared_ptr<void> opaque_;  // libplist's node, owned here
};

}  // namespace platform
