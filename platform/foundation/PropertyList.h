#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A property-list value: a boolean, an integer, a real, a string, data, a date, an array or a
// dictionary, or none (the absence of a value, as a nil object). An immutable value type; copies
// share their contents.
//
// Files and bytes go through libplist: reading accepts XML and binary property lists, writing
// produces XML. Property lists come from outside (preference files any program of the user may
// write), so reading never trusts them: anything libplist cannot parse, or a top level of the
// wrong type where a dictionary is asked for, gives no value rather than an error.
class PropertyList {
public:
    enum class Type { None, Boolean, Integer, Real, String, Data, Date, Array, Dictionary };
    using Array = std::vector<PropertyList>;
    using Dictionary = std::map<std::string, PropertyList>;

    PropertyList() = default;
    static PropertyList boolean(bool value);
    static PropertyList integer(int64_t value);
    static PropertyList real(double value);
    static PropertyList string(std::string value);
    static PropertyList data(std::vector<uint8_t> value);
    // Seconds since the platform's reference date (2001-01-01 00:00:00 UTC).
    static PropertyList date(double secondsSinceReferenceDate);
    static PropertyList array(Array value);
    static PropertyList dictionary(Dictionary value);

    Type type() const;
    bool isNone() const { return type() == Type::None; }

    // Typed access: null (or the default) when the value has another type.
    const bool* booleanValue() const;
    const int64_t* integerValue() const;
    const double* realValue() const;
    const std::string* stringValue() const;
    const std::vector<uint8_t>* dataValue() const;
    const Array* arrayValue() const;
    const Dictionary* dictionaryValue() const;
    std::optional<double> dateValue() const;

    // The value for `key` of a dictionary; none for a missing key or a value that is no dictionary.
    PropertyList operator[](const std::string& key) const;

    // A short text for logs and the journal: YES/NO, numbers, the string itself, "<n bytes>",
    // "(a, b)", "{k = v; }".
    std::string description() const;

    bool operator==(const PropertyList& other) const;
    bool operator!=(const PropertyList& other) const { return !(*this == other); }

    // Parsing and serialising (XML or binary in, XML or binary out).
    static std::optional<PropertyList> fromBytes(const std::string& bytes);
    std::string toXml() const;
    std::string toBinary() const;

    // The file's property list; nothing when the file cannot be read or parsed.
    static std::optional<PropertyList> readFile(const std::string& path);
    // The file's dictionary; nothing when the file cannot be read, parsed, or is no dictionary.
    static std::optional<Dictionary> readDictionaryFile(const std::string& path);
    // readDictionaryFile as the platform's dictionary-from-file call: it may raise
    // platform::ErrorException under FaultInjection ("dictionaryWithContentsOfFile").
    static std::optional<Dictionary> dictionaryWithContentsOfFile(const std::string& path);
    // Writes XML to a temporary file beside `path` and renames it into place, so a reader never
    // sees half a file. False when the folder cannot be written.
    bool writeFileAtomically(const std::string& path) const;

private:
    // One member per kind rather than a variant: the type says which one holds the value.
    Type type_ = Type::None;
    bool boolean_ = false;
    int64_t integer_ = 0;
    double real_ = 0.0;  // also the date, in seconds since the reference date
    std::string string_;
    std::vector<uint8_t> data_;
    std::shared_ptr<const Array> array_;
    std::shared_ptr<const Dictionary> dictionary_;
};

}  // namespace platform
