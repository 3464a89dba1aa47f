/*
 * Keeps each object as its encoded bytes in objects_, in the order added, so an object's index is
 * its position. Arrays and dictionaries hold indexes, so one object can be referenced many times
 * or not at all. bytes() lays the objects after the "bplist00" header and follows them with a
 * table of their 8-byte offsets and a trailer.
 */
#include "tests/support/BinaryPlist.h"

#include <bit>

namespace testsupport {

namespace {

// Writes the low `width` bytes of `value`, most significant first, filling from the end: 0x0102 at
// width 4 gives 00 00 01 02, and bytes that do not fit are dropped.
std::string bigEndian(uint64_t value, size_t width) {
    std::string bytes(width, '\0');
    for (size_t i = width; i-- > 0; value >>= 8) {
        bytes[i] = static_cast<char>(value & 0xFF);
    }
    return bytes;
}

// A marker with a count: in its low four bits below 15, else 15 and an 8-byte integer object.
std::string marked(uint8_t kind, size_t count) {
    // The kind goes in the high four bits: kind 0x5 with count 3 is the single byte 0x53, while
    // count 20 gives 0x5F followed by the count as an integer object.
    if (count < 15) {
        return std::string(1, static_cast<char>((kind << 4) | count));
    }
    return std::string(1, static_cast<char>((kind << 4) | 0x0F)) + '\x13' + bigEndian(count, 8);
}

constexpr size_t kReferenceWidth = 4;

}  // namespace

size_t BinaryPlist::raw(std::string object) {
    objects_.push_back(std::move(object));
    return objects_.size() - 1;
}

size_t BinaryPlist::string(const std::string& ascii) { return raw(marked(0x5, ascii.size()) + ascii); }

size_t BinaryPlist::integer(int64_t value) { return raw('\x13' + bigEndian(static_cast<uint64_t>(value), 8)); }

// The high half is always eight zero bytes, then the value.
size_t BinaryPlist::unsignedInteger(uint64_t value) { return raw('\x14' + bigEndian(0, 8) + bigEndian(value, 8)); }

size_t BinaryPlist::date(double seconds) { return raw('\x33' + bigEndian(std::bit_cast<uint64_t>(seconds), 8)); }

size_t BinaryPlist::uid(uint64_t value) { return raw('\x87' + bigEndian(value, 8)); }

// The marker's count is passed apart from the references because a dictionary counts pairs while
// writing twice as many references.
size_t BinaryPlist::container(uint8_t kind, const std::vector<size_t>& references, size_t count) {
    std::string object = marked(kind, count);
    for (size_t r : references) {
        object += bigEndian(r, kReferenceWidth);
    }
    return raw(std::move(object));
}

size_t BinaryPlist::array(const std::vector<size_t>& items) { return container(0xA, items, items.size()); }

// All keys come first, then all values: two pairs give four references under a marker count of 2.
size_t BinaryPlist::dictionary(const std::vector<std::pair<size_t, size_t>>& keysAndValues) {
    std::vector<size_t> references;
    for (const auto& entry : keysAndValues) {
        references.push_back(entry.first);
    }
    for (const auto& entry : keysAndValues) {
        references.push_back(entry.second);
    }
    return container(0xD, references, keysAndValues.size());
}

// Depth 0 returns `inner` itself, and depth 2 returns array(array(inner)).
size_t BinaryPlist::nested(size_t depth, size_t inner) {
    for (size_t i = 0; i < depth; ++i) {
        inner = array({inner});
    }
    return inner;
}

std::string BinaryPlist::bytes(size_t top) const {
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (const auto& object : objects_) {
        offsets.push_back(out.size());
        out += object;
    }
    const uint64_t offsetTable = out.size();
    for (uint64_t offset : offsets) {
        out += bigEndian(offset, 8);
    }
    out += std::string(6, '\0');
    out += static_cast<char>(8);
    out += static_cast<char>(kReferenceWidth);
    // The trailer is 32 bytes: six zero bytes, offset width 8, reference width 4, the object
    // count, `top` as given and the offset table's position.
    out += bigEndian(objects_.size(), 8) + bigEndian(top, 8) + bigEndian(offsetTable, 8);
    return out;
}

}  // namespace testsupport
