#include "platform/foundation/PropertyList.h"

#include "platform/foundation/FaultInjection.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyListShape.h"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>

namespace platform {

namespace {

struct PlistDeleter {
    void operator()(plist_t p) const {
        if (p != nullptr) {
            plist_free(p);
        }
    }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using CharBuffer = std::unique_ptr<char, FreeDeleter>;

// The list libplist writes for `node`, in XML or binary.
std::string serialise(plist_t node, bool xml) {
    char* bytes = nullptr;
    uint32_t length = 0;
    if (xml) {
        plist_to_xml(node, &bytes, &length);
    } else {
        plist_to_bin(node, &bytes, &length);
    }
    CharBuffer holder(bytes);
    return bytes == nullptr ? std::string() : std::string(bytes, length);
}

// A binary list's first object follows its 8-byte header "bplist00".
constexpr size_t kObjectStart = 8;

std::string bigEndian(uint64_t value, size_t width) {
    std::string bytes(width, '\0');
    for (size_t i = width; i-- > 0; value >>= 8) {
        bytes[i] = static_cast<char>(value & 0xFF);
    }
    return bytes;
}

uint64_t bigEndianAt(std::string_view bytes, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width && at + i < bytes.size(); ++i) {
        value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    }
    return value;
}

// Binary markers: a 16-byte integer (the unsigned form of a large one) and a date.
constexpr uint8_t kUnsignedInteger = 0x14;
constexpr uint8_t kDate = 0x33;

// The node of a binary list made of the one object `object` (its marker byte and contents).
plist_t nodeFromObject(const std::string& object) {
    std::string bytes = "bplist00" + object;
    const size_t offsetTable = bytes.size();
    bytes.push_back(static_cast<char>(kObjectStart));
    bytes += std::string(6, '\0');
    bytes += {1, 1};  // the widths of offsets and of references
    bytes += bigEndian(1, 8) + bigEndian(0, 8) + bigEndian(offsetTable, 8);
    plist_t node = nullptr;
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    return node;
}

// More binary markers: the high half of a string object's marker, and an 8-byte integer.
constexpr uint8_t kAsciiString = 0x50;
constexpr uint8_t kUtf16String = 0x60;
constexpr uint8_t kEightByteInteger = 0x13;

// The code point that starts at `at` in the UTF-8 `text`, with the bytes it takes in `length`; nothing
// when the bytes there are no well-formed sequence (an overlong form, a surrogate, a cut sequence).
std::optional<uint32_t> codePointAt(const std::string& text, size_t at, size_t& length) {
    const auto lead = static_cast<uint8_t>(text[at]);
    length = lead < 0x80 ? 1 : lead >= 0xF5 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || at + length > text.size()) {
        return std::nullopt;
    }
    uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<uint8_t>(text[at + k]);
        if ((next & 0xC0) != 0x80) {
            return std::nullopt;
        }
        point = (point << 6) | (next & 0x3F);
    }
    constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return std::nullopt;
    }
    return point;
}

// A binary string object holding the UTF-8 `text` as UTF-16; a byte outside well-formed UTF-8
// stands for U+FFFD.
std::string utf16Object(const std::string& text) {
    std::string units;
    for (size_t at = 0; at < text.size();) {
        size_t length = 0;
        uint32_t point = codePointAt(text, at, length).value_or(0xFFFD);
        at += std::max<size_t>(length, 1);
        if (point >= 0x10000) {
            units += bigEndian(0xD800 + ((point - 0x10000) >> 10), 2);
            point = 0xDC00 + ((point - 0x10000) & 0x3FF);
        }
        units += bigEndian(point, 2);
    }
    const uint64_t count = units.size() / 2;
    if (count < 0x0F) {
        return bigEndian(kUtf16String | count, 1) + units;
    }
    return bigEndian(kUtf16String | 0x0F, 1) + bigEndian(kEightByteInteger, 1) + bigEndian(count, 8) + units;
}

// The count a binary object's marker byte holds, or the integer object after it when the marker
// says so (its low half all ones); with the bytes the two take in `header`.
uint64_t objectCount(std::string_view object, size_t& header) {
    uint64_t count = static_cast<uint8_t>(object[0]) & 0x0F;
    header = 1;
    if (count == 0x0F && object.size() > 1) {
        const size_t width = size_t{1} << (static_cast<uint8_t>(object[1]) & 0x03);
        count = bigEndianAt(object, 2, width);
        header = 2 + width;
    }
    return count;
}

constexpr uint8_t kDictionary = 0xD0;

// libplist writes a string of ASCII characters as an ASCII object even when it holds a NUL, and
// reads such an object only up to the NUL (other writers store such strings so too), while it
// reads a UTF-16 one whole, as every reader does. The binary list `bytes` with each such string
// that is no dictionary key written as UTF-16 (a key is read up to its NUL, as it always was); the
// bytes as they are when they hold none or are not laid out as a binary list.
std::string withNulStringsAsUtf16(const std::string& bytes) {
    constexpr size_t kTrailerSize = 32;
    if (bytes.size() < kObjectStart + kTrailerSize || bytes.compare(0, kObjectStart, "bplist00") != 0) {
        return bytes;
    }
    const size_t trailer = bytes.size() - kTrailerSize;
    const size_t offsetWidth = static_cast<uint8_t>(bytes[trailer + 6]);
    const size_t referenceWidth = static_cast<uint8_t>(bytes[trailer + 7]);
    const uint64_t count = bigEndianAt(bytes, trailer + 8, 8);
    const uint64_t table = bigEndianAt(bytes, trailer + 24, 8);
    // A list of more objects than values may be read is refused later; its objects are not copied.
    if (offsetWidth == 0 || offsetWidth > 8 || referenceWidth == 0 || referenceWidth > 8 || table > trailer ||
        count > (trailer - table) / offsetWidth || count > PropertyList::kMaximumValues) {
        return bytes;
    }
    std::vector<uint64_t> offsets(count);
    for (uint64_t i = 0; i < count; ++i) {
        offsets[i] = bigEndianAt(bytes, table + i * offsetWidth, offsetWidth);
        if (offsets[i] < kObjectStart || offsets[i] >= table) {
            return bytes;
        }
    }
    // An object ends where the next one starts; the last one where the offset table starts.
    std::vector<uint64_t> starts = offsets;
    starts.push_back(table);
    std::sort(starts.begin(), starts.end());
    auto objectAt = [&](uint64_t i) {
        const uint64_t end = *std::upper_bound(starts.begin(), starts.end(), offsets[i]);
        return std::string_view(bytes).substr(offsets[i], end - offsets[i]);
    };
    // The text of each string to rewrite, found without copying anything in the usual case of none.
    std::vector<std::optional<std::string_view>> texts(count);
    bool any = false;
    for (uint64_t i = 0; i < count; ++i) {
        const std::string_view object = objectAt(i);
        size_t header = 0;
        const uint64_t length =
            (static_cast<uint8_t>(object[0]) & 0xF0) == kAsciiString ? objectCount(object, header) : 0;
        if (header <= object.size() && length <= object.size() - header &&
            object.substr(header, length).find('\0') != std::string_view::npos) {
            texts[i] = object.substr(header, length);
            any = true;
        }
    }
    if (!any) {
        return bytes;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const std::string_view object = objectAt(i);
        size_t header = 0;
        const uint64_t keys = (static_cast<uint8_t>(object[0]) & 0xF0) == kDictionary ? objectCount(object, header) : 0;
        for (uint64_t k = 0; k < keys && header + (k + 1) * referenceWidth <= object.size(); ++k) {
            const uint64_t key = bigEndianAt(object, header + k * referenceWidth, referenceWidth);
            if (key < count) {
                texts[key].reset();
            }
        }
    }
    std::string out = bytes.substr(0, kObjectStart);
    std::vector<uint64_t> moved;
    for (uint64_t i = 0; i < count; ++i) {
        moved.push_back(out.size());
        out += texts[i] ? utf16Object(std::string(*texts[i])) : std::string(objectAt(i));
    }
    const uint64_t movedTable = out.size();
    for (uint64_t at : moved) {
        out += bigEndian(at, 8);
    }
    out += std::string(6, '\0');
    out.push_back(8);                   // the offsets' width
    out.push_back(bytes[trailer + 7]);  // the references keep theirs
    out += bigEndian(count, 8) + bytes.substr(trailer + 16, 8) + bigEndian(movedTable, 8);
    return out;
}

// Whether a standard reader takes the XML `xml` as it is and reads what was written: only
// characters XML allows, in well-formed UTF-8, no carriage return (a reader makes it a line feed),
// and every date with a year of four digits.
bool standardReadersTake(const std::string& xml) {
    for (size_t at = 0; at < xml.size();) {
        size_t length = 0;
        const std::optional<uint32_t> point = codePointAt(xml, at, length);
        if (!point || (*point < 0x20 && *point != '\t' && *point != '\n') || *point == 0xFFFE || *point == 0xFFFF) {
            return false;
        }
        at += length;
    }
    constexpr std::string_view kDateShape = "dddd-dd-ddTdd:dd:ddZ";
    constexpr std::string_view kOpen = "<date>";
    for (size_t at = xml.find(kOpen); at != std::string::npos; at = xml.find(kOpen, at + 1)) {
        const std::string_view text = std::string_view(xml).substr(at + kOpen.size(), kDateShape.size() + 1);
        if (text.size() <= kDateShape.size() || text[kDateShape.size()] != '<') {
            return false;
        }
        for (size_t i = 0; i < kDateShape.size(); ++i) {
            if (kDateShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) == 0
                                     : text[i] != kDateShape[i]) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// libplist 2.2.0 hands dates out and takes them in as 32-bit seconds (about 1933 to 2069 around
// its 2001 epoch) and makes every integer it is given signed, while inside, and in its binary
// reader and writer, a date has 64-bit seconds and a large integer keeps its unsigned form. So
// these two kinds cross into and out of libplist as a binary list of one object.
struct PropertyList::Libplist {
    // `node` at `level` (the top value is at 1).
    static PropertyList fromNode(plist_t node, uint64_t level) {
        const plist_type type = plist_get_node_type(node);
        if (level > kModelledDepth && (type == PLIST_ARRAY || type == PLIST_DICT)) {
            return opaque(plist_copy(node));
        }
        switch (type) {
            case PLIST_BOOLEAN: {
                uint8_t v = 0;
                plist_get_bool_val(node, &v);
                return boolean(v != 0);
            }
            case PLIST_UINT: {
                uint64_t v = 0;
                plist_get_uint_val(node, &v);
                if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
                    bigEndianAt(serialise(node, false), kObjectStart, 1) == kUnsignedInteger) {
                    return unsignedInteger(v);
                }
                return integer(static_cast<int64_t>(v));
            }
            case PLIST_REAL: {
                double v = 0;
                plist_get_real_val(node, &v);
                return real(v);
            }
            case PLIST_STRING: {
                uint64_t length = 0;
                const char* p = plist_get_string_ptr(node, &length);
                return string(p == nullptr ? std::string() : std::string(p, length));
            }
            case PLIST_DATA: {
                uint64_t length = 0;
                const char* p = plist_get_data_ptr(node, &length);
                std::vector<uint8_t> bytes;
                if (p != nullptr) {
                    bytes.assign(reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + length);
                }
                return data(std::move(bytes));
            }
            case PLIST_DATE:
                return date(std::bit_cast<double>(bigEndianAt(serialise(node, false), kObjectStart + 1, 8)));
            case PLIST_ARRAY: {
                Array items;
                const uint32_t n = plist_array_get_size(node);
                for (uint32_t i = 0; i < n; ++i) {
                    items.push_back(fromNode(plist_array_get_item(node, i), level + 1));
                }
                return array(std::move(items));
            }
            case PLIST_DICT: {
                if (plist_t uid = keyedArchiveUid(node)) {
                    return opaque(uid);
                }
                Dictionary dict;
                plist_dict_iter it = nullptr;
                plist_dict_new_iter(node, &it);
                const std::unique_ptr<void, FreeDeleter> iterator(it);
                while (it != nullptr) {
                    char* key = nullptr;
                    plist_t val = nullptr;
                    plist_dict_next_item(node, it, &key, &val);
                    const CharBuffer keyHolder(key);
                    if (val == nullptr || key == nullptr) {
                        break;
                    }
                    dict[key] = fromNode(val, level + 1);
                }
                return dictionary(std::move(dict));
            }
            default:
                return opaque(plist_copy(node));  // a kind the model does not represent: kept as it is
        }
    }

    // Whether a dictionary within the modelled depth has a key holding a NUL. libplist keeps such a
    // key from a binary list, but reading it back (plist_get_key_val) stops the process on its own
    // check, so a list that has one is refused before it is walked.
    static bool holdsUnreadableKey(plist_t node, uint64_t level) {
        if (level > kModelledDepth) {
            return false;  // kept whole, never read key by key
        }
        const plist_type type = plist_get_node_type(node);
        if (type == PLIST_ARRAY) {
            const uint32_t n = plist_array_get_size(node);
            for (uint32_t i = 0; i < n; ++i) {
                if (holdsUnreadableKey(plist_array_get_item(node, i), level + 1)) {
                    return true;
                }
            }
            return false;
        }
        if (type != PLIST_DICT) {
            return false;
        }
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        const std::unique_ptr<void, FreeDeleter> iterator(it);
        while (it != nullptr) {
            plist_t val = nullptr;
            plist_dict_next_item(node, it, nullptr, &val);
            if (val == nullptr) {
                break;
            }
            if (keyHoldsNul(plist_dict_item_get_key(val)) || holdsUnreadableKey(val, level + 1)) {
                return true;
            }
        }
        return false;
    }

    // libplist writes a key into XML with its whole length, so its XML form is the one way to see
    // a NUL inside it without reading it.
    static bool keyHoldsNul(plist_t key) {
        return key == nullptr || serialise(key, true).find('\0') != std::string::npos;
    }

    static PropertyList opaque(plist_t node) {
        PropertyList p;
        p.type_ = Type::Opaque;
        p.opaque_ = std::shared_ptr<void>(node, PlistDeleter());
        return p;
    }

    // XML has no UIDs: a keyed archive's UID is written as a dictionary whose one key "CF$UID" holds
    // the number, and the platform reads such a dictionary back as a UID. libplist 2.2.0 does not,
    // so it is done here; a new UID node, or null for any other dictionary.
    static plist_t keyedArchiveUid(plist_t dict) {
        plist_t number = plist_dict_get_size(dict) == 1 ? plist_dict_get_item(dict, "CF$UID") : nullptr;
        if (number == nullptr || plist_get_node_type(number) != PLIST_UINT) {
            return nullptr;
        }
        uint64_t value = 0;
        plist_get_uint_val(number, &value);
        return plist_new_uid(value);
    }

    static plist_t toNode(const PropertyList& value) {
        switch (value.type_) {
            case Type::None:
                return nullptr;
            case Type::Boolean:
                return plist_new_bool(value.boolean_ ? 1 : 0);
            case Type::Integer:
                if (value.unsigned_ && value.integer_ < 0) {
                    return nodeFromObject(bigEndian(kUnsignedInteger, 1) + bigEndian(0, 8) +
                                          bigEndian(static_cast<uint64_t>(value.integer_), 8));
                }
                return plist_new_uint(static_cast<uint64_t>(value.integer_));
            case Type::Real:
                return plist_new_real(value.real_);
            case Type::String:
                if (value.string_.find('\0') != std::string::npos) {
                    // libplist takes a C string only up to its NUL, but a string object whole.
                    return nodeFromObject(utf16Object(value.string_));
                }
                return plist_new_string(value.string_.c_str());
            case Type::Data:
                return plist_new_data(reinterpret_cast<const char*>(value.data_.data()), value.data_.size());
            case Type::Date:
                return nodeFromObject(bigEndian(kDate, 1) + bigEndian(std::bit_cast<uint64_t>(value.real_), 8));
            case Type::Array: {
                plist_t node = plist_new_array();
                for (const auto& item : *value.array_) {
                    if (plist_t child = toNode(item)) {
                        plist_array_append_item(node, child);
                    }
                }
                return node;
            }
            case Type::Dictionary: {
                plist_t node = plist_new_dict();
                for (const auto& [k, v] : *value.dictionary_) {
                    if (plist_t child = toNode(v)) {
                        plist_dict_set_item(node, k.c_str(), child);
                    }
                }
                return node;
            }
            case Type::Opaque:
                return plist_copy(value.opaque_.get());
        }
        return nullptr;
    }

    // The value as libplist writes it, in XML or binary; an empty dictionary stands in for none.
    static std::string serialised(const PropertyList& value, bool xml) {
        PlistPtr root(toNode(value.isNone() ? dictionary({}) : value));
        const std::string bytes = serialise(root.get(), xml);
        return xml ? bytes : withNulStringsAsUtf16(bytes);
    }
};

PropertyList PropertyList::boolean(bool value) {
    PropertyList p;
    p.type_ = Type::Boolean;
    p.boolean_ = value;
    return p;
}
PropertyList PropertyList::integer(int64_t value) {
    PropertyList p;
    p.type_ = Type::Integer;
    p.integer_ = value;
    return p;
}
PropertyList PropertyList::unsignedInteger(uint64_t value) {
    PropertyList p = integer(static_cast<int64_t>(value));
    p.unsigned_ = true;
    return p;
}
PropertyList PropertyList::real(double value) {
    PropertyList p;
    p.type_ = Type::Real;
    p.real_ = value;
    return p;
}
PropertyList PropertyList::string(std::string value) {
    PropertyList p;
    p.type_ = Type::String;
    p.string_ = std::move(value);
    return p;
}
PropertyList PropertyList::data(std::vector<uint8_t> value) {
    PropertyList p;
    p.type_ = Type::Data;
    p.data_ = std::move(value);
    return p;
}
PropertyList PropertyList::date(double seconds) {
    PropertyList p;
    p.type_ = Type::Date;
    p.real_ = seconds;
    return p;
}
PropertyList PropertyList::array(Array value) {
    PropertyList p;
    p.type_ = Type::Array;
    p.array_ = std::make_shared<const Array>(std::move(value));
    return p;
}
PropertyList PropertyList::dictionary(Dictionary value) {
    PropertyList p;
    p.type_ = Type::Dictionary;
    p.dictionary_ = std::make_shared<const Dictionary>(std::move(value));
    return p;
}

PropertyList::Type PropertyList::type() const { return type_; }

const bool* PropertyList::booleanValue() const { return type_ == Type::Boolean ? &boolean_ : nullptr; }
const int64_t* PropertyList::integerValue() const {
    return type_ == Type::Integer && !(unsigned_ && integer_ < 0) ? &integer_ : nullptr;
}
std::optional<uint64_t> PropertyList::unsignedIntegerValue() const {
    if (type_ != Type::Integer || (!unsigned_ && integer_ < 0)) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(integer_);
}
const double* PropertyList::realValue() const { return type_ == Type::Real ? &real_ : nullptr; }
const std::string* PropertyList::stringValue() const { return type_ == Type::String ? &string_ : nullptr; }
const std::vector<uint8_t>* PropertyList::dataValue() const { return type_ == Type::Data ? &data_ : nullptr; }
const PropertyList::Array* PropertyList::arrayValue() const { return type_ == Type::Array ? array_.get() : nullptr; }
const PropertyList::Dictionary* PropertyList::dictionaryValue() const {
    return type_ == Type::Dictionary ? dictionary_.get() : nullptr;
}
std::optional<double> PropertyList::dateValue() const {
    return type_ == Type::Date ? std::optional<double>(real_) : std::nullopt;
}

PropertyList PropertyList::operator[](const std::string& key) const {
    const Dictionary* d = dictionaryValue();
    if (d == nullptr) {
        return {};
    }
    auto it = d->find(key);
    return it == d->end() ? PropertyList() : it->second;
}

std::string PropertyList::description() const {
    std::ostringstream out;
    switch (type()) {
        case Type::None:
            return "(null)";
        case Type::Boolean:
            return *booleanValue() ? "YES" : "NO";
        case Type::Integer:
            return unsigned_ ? std::to_string(static_cast<uint64_t>(integer_)) : std::to_string(integer_);
        case Type::Real:
            out << *realValue();
            return out.str();
        case Type::String:
            return *stringValue();
        case Type::Data:
            return "<" + std::to_string(dataValue()->size()) + " bytes>";
        case Type::Date:
            out << "date " << *dateValue();
            return out.str();
        case Type::Array: {
            out << "(";
            bool first = true;
            for (const auto& v : *arrayValue()) {
                out << (first ? "" : ", ") << v.description();
                first = false;
            }
            out << ")";
            return out.str();
        }
        case Type::Dictionary: {
            out << "{";
            for (const auto& [k, v] : *dictionaryValue()) {
                out << k << " = " << v.description() << "; ";
            }
            out << "}";
            return out.str();
        }
        case Type::Opaque:
            return "<opaque>";
    }
    return {};
}

bool PropertyList::operator==(const PropertyList& other) const {
    if (type_ != other.type_) {
        return false;
    }
    switch (type_) {
        case Type::None:
            return true;
        case Type::Boolean:
            return boolean_ == other.boolean_;
        // The same number: the bits agree, and so do the signs unless it is in both ranges.
        case Type::Integer:
            return integer_ == other.integer_ && (unsigned_ == other.unsigned_ || integer_ >= 0);
        case Type::Real:
        case Type::Date:
            return real_ == other.real_;
        case Type::String:
            return string_ == other.string_;
        case Type::Data:
            return data_ == other.data_;
        case Type::Array:
            return *array_ == *other.array_;
        case Type::Dictionary:
            return *dictionary_ == *other.dictionary_;
        case Type::Opaque:
            return Libplist::serialised(*this, false) == Libplist::serialised(other, false);
    }
    return false;
}

std::optional<PropertyList> PropertyList::fromBytes(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max() ||
        !PropertyListShape::measure(bytes, {kMaximumDepth, kMaximumValues})) {
        return std::nullopt;
    }
    const std::string whole = withNulStringsAsUtf16(bytes);
    if (whole.size() > std::numeric_limits<uint32_t>::max() ||
        (whole != bytes && !PropertyListShape::measure(whole, {kMaximumDepth, kMaximumValues}))) {
        return std::nullopt;
    }
    plist_t raw = nullptr;
    plist_from_memory(whole.data(), static_cast<uint32_t>(whole.size()), &raw);
    PlistPtr root(raw);
    if (!root || Libplist::holdsUnreadableKey(root.get(), 1)) {
        return std::nullopt;
    }
    return Libplist::fromNode(root.get(), 1);
}

std::string PropertyList::toXml() const { return Libplist::serialised(*this, true); }

std::string PropertyList::toBinary() const { return Libplist::serialised(*this, false); }

std::optional<PropertyList> PropertyList::readFile(const std::string& path) {
    auto bytes = FileManager::defaultManager().contentsAtPath(path, kMaximumFileSize);
    return bytes ? fromBytes(*bytes) : std::nullopt;
}

std::optional<PropertyList::Dictionary> PropertyList::readDictionaryFile(const std::string& path) {
    auto value = readFile(path);
    if (!value || value->dictionaryValue() == nullptr) {
        return std::nullopt;
    }
    return *value->dictionaryValue();
}

std::optional<PropertyList::Dictionary> PropertyList::dictionaryWithContentsOfFile(const std::string& path) {
    if (FaultInjection::check("dictionaryWithContentsOfFile", path)) {
        return std::nullopt;
    }
    return readDictionaryFile(path);
}

bool PropertyList::writeFileAtomically(const std::string& path) const {
    std::string bytes = toXml();
    if (!standardReadersTake(bytes) || fromBytes(bytes) != (isNone() ? dictionary({}) : *this)) {
        bytes = toBinary();
    }
    if (bytes.size() > kMaximumFileSize) {
        return false;
    }
    std::string tmp = path + ".tmpXXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ok = (::fchmod(fd, 0600) == 0) && ok;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) {
        return true;
    }
    ::unlink(tmp.c_str());
    return false;
}

}  // namespace platform
