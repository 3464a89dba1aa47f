#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Builds a binary property list ("bplist00") object by object, so that tests can write what the
// usual writers never do: a UID of a keyed archive, an integer in its unsigned 16-byte form, any
// date, nesting of any depth, objects shared by many references, references to themselves or past
// the last object. Offsets and references are written 4 bytes wide.
class BinaryPlist {
public:
    // Each adds one object and returns its index.
    size_t string(const std::string& ascii);
    size_t integer(int64_t value);           // the 8-byte form, read as signed
    size_t unsignedInteger(uint64_t value);  // the 16-byte form, read as unsigned
    size_t date(double secondsSinceReferenceDate);
    size_t uid(uint64_t value);
    size_t array(const std::vector<size_t>& items);
    size_t dictionary(const std::vector<std::pair<size_t, size_t>>& keysAndValues);
    // `depth` arrays, each holding the next one, around `inner`; returns the outermost.
    size_t nested(size_t depth, size_t inner);
    // An object as written: its marker byte and contents.
    size_t raw(std::string object);

    // The whole list with `top` as its top object.
    std::string bytes(size_t top) const;

private:
    size_t container(uint8_t kind, const std::vector<size_t>& references, size_t count);
    std::vector<std::string> objects_;
};

}  // namespace testsupport
