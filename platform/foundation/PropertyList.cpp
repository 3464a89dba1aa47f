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

// The code point that starts at `at` in the UTF-8 `text`, with the bytes it takes in `length`;
// nothing when the bytes there are no well-formed sequence (an overlong form, a surrogate, a cut
// sequence).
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

// Text that is not well-formed UTF-8 (a path in the file system's own bytes, say) crosses
// into libplist with each byte that is no part of a well-formed sequence as the lone surrogate
// U+DC80 to U+DCFF, the convention Python calls "surrogateescape", in the three bytes UTF-8 would
// give it. No well-formed text holds those bytes, so the form is reversible; libplist's binary
// writer makes each one that UTF-16 unit, and reading turns the unit back into the byte, so every
// string and every key survives a binary list byte for byte.
constexpr uint32_t kEscapedByteBase = 0xDC00;
constexpr uint32_t kFirstEscapedByte = kEscapedByteBase + 0x80;
constexpr uint32_t kLastEscapedByte = kEscapedByteBase + 0xFF;

void appendUtf8(std::string& out, uint32_t point) {
    if (point < 0x80) {
        out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (point >> 6)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

// `text` with each stray byte escaped (see above).
std::string withStrayBytesEscaped(const std::string& text) {
    if (isAscii(text)) {
        return text;
    }
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (size_t at = 0; at < text.size();) {
        size_t length = 0;
        if (codePointAt(text, at, length)) {
            out.append(text, at, length);
            at += length;
        } else {
            appendUtf8(out, kEscapedByteBase + static_cast<uint8_t>(text[at]));  // never ASCII: that is well formed
            ++at;
        }
    }
    return out;
}

// `text` with each escaped byte (see above) turned back into the byte.
std::string withEscapedBytesRestored(const std::string& text) {
    // U+DC80 to U+DCFF are ED B2 80 to ED B3 BF in UTF-8's form.
    if (text.find('\xED') == std::string::npos) {
        return text;
    }
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const auto second = at + 2 < text.size() ? static_cast<uint8_t>(text[at + 1]) : 0;
        const auto third = at + 2 < text.size() ? static_cast<uint8_t>(text[at + 2]) : 0;
        if (static_cast<uint8_t>(text[at]) == 0xED && (second == 0xB2 || second == 0xB3) && (third & 0xC0) == 0x80) {
            out.push_back(static_cast<char>(((second & 0x01) << 6) | (third & 0x3F) | 0x80));
            at += 3;
        } else {
            out.push_back(text[at++]);
        }
    }
    return out;
}

// A binary string object of ASCII characters (libplist also reads bytes above them as they are).
std::string asciiObject(std::string_view text) {
    if (text.size() < 0x0F) {
        return bigEndian(kAsciiString | text.size(), 1) + std::string(text);
    }
    return bigEndian(kAsciiString | 0x0F, 1) + bigEndian(kEightByteInteger, 1) + bigEndian(text.size(), 8) +
           std::string(text);
}

// The UTF-16 units `units` (big-endian) in libplist's form: well-formed text as UTF-8, each escaped
// byte as its three bytes, any other lone surrogate as U+FFFD.
std::string libplistText(std::string_view units) {
    std::string out;
    const size_t count = units.size() / 2;
    for (size_t i = 0; i < count; ++i) {
        uint32_t unit = static_cast<uint32_t>(bigEndianAt(units, 2 * i, 2));
        const uint32_t next = i + 1 < count ? static_cast<uint32_t>(bigEndianAt(units, 2 * i + 2, 2)) : 0;
        if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF && !(unit >= kFirstEscapedByte && unit <= kLastEscapedByte)) {
            unit = 0xFFFD;
        }
        appendUtf8(out, unit);
    }
    return out;
}

// Whether the UTF-16 units `units` hold an escaped byte: a unit of U+DC80 to U+DCFF that follows no
// leading surrogate.
bool holdsEscapedByte(std::string_view units) {
    uint32_t previous = 0;
    for (size_t at = 0; at + 1 < units.size(); at += 2) {
        const auto unit = static_cast<uint32_t>(bigEndianAt(units, at, 2));
        if (unit >= kFirstEscapedByte && unit <= kLastEscapedByte && !(previous >= 0xD800 && previous <= 0xDBFF)) {
            return true;
        }
        previous = unit;
    }
    return false;
}

bool holdsNulUnit(std::string_view units) {
    for (size_t at = 0; at + 1 < units.size(); at += 2) {
        if (units[at] == '\0' && units[at + 1] == '\0') {
            return true;
        }
    }
    return false;
}

// A string object of a binary list: its text (ASCII bytes, or UTF-16 units big-endian) and whether
// it is a dictionary's key.
struct StringObject {
    bool ascii = true;
    std::string_view text;
    bool key = false;
};

// What becomes of one string object: it stays, another object takes its place, or the list is not
// to be read at all.
struct StringVerdict {
    bool refuse = false;
    std::optional<std::string> replacement;
};

// Reading: libplist reads an ASCII object only up to a NUL and a UTF-16 one whole, but drops lone
// surrogates; it keeps the bytes of an ASCII object as they are. So a NUL string becomes UTF-16,
// and text with escaped bytes (see above) or bytes beyond ASCII becomes an ASCII object in
// libplist's form. A key holding a NUL cannot be read as it is (libplist would cut it, and it
// would overwrite another key), so the list is refused.
StringVerdict verdictForReading(const StringObject& s) {
    const bool nul = s.ascii ? s.text.find('\0') != std::string_view::npos : holdsNulUnit(s.text);
    if (nul) {
        if (s.key) {
            return {true, std::nullopt};
        }
        return {false, s.ascii ? std::optional<std::string>(utf16Object(std::string(s.text))) : std::nullopt};
    }
    if (s.ascii) {
        if (isAscii(s.text)) {
            return {};
        }
        std::string escaped = withStrayBytesEscaped(std::string(s.text));
        return {false, escaped == s.text ? std::nullopt : std::optional<std::string>(asciiObject(escaped))};
    }
    return {false,
            holdsEscapedByte(s.text) ? std::optional<std::string>(asciiObject(libplistText(s.text))) : std::nullopt};
}

// Writing: libplist writes a string of ASCII characters as an ASCII object even when it holds a
// NUL, which it and other readers would cut there; such a string becomes UTF-16.
StringVerdict verdictForWriting(const StringObject& s) {
    if (s.ascii && !s.key && s.text.find('\0') != std::string_view::npos) {
        return {false, utf16Object(std::string(s.text))};
    }
    return {};
}

// The binary list `bytes` with each string object as `verdict` says; nothing when it refuses one.
// Bytes that are not laid out as a binary list (PropertyListShape refuses them) come back as they
// are, and so do the bytes when no string changes.
std::optional<std::string> withStringsRewritten(const std::string& bytes,
                                                StringVerdict (*verdict)(const StringObject&)) {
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
    std::vector<bool> keys(count);
    for (uint64_t i = 0; i < count; ++i) {
        const std::string_view object = objectAt(i);
        size_t header = 0;
        const uint64_t n = (static_cast<uint8_t>(object[0]) & 0xF0) == kDictionary ? objectCount(object, header) : 0;
        for (uint64_t k = 0; k < n && header + (k + 1) * referenceWidth <= object.size(); ++k) {
            const uint64_t key = bigEndianAt(object, header + k * referenceWidth, referenceWidth);
            if (key < count) {
                keys[key] = true;
            }
        }
    }
    // The replacements, found without copying anything in the usual case of none.
    std::vector<std::optional<std::string>> replacements(count);
    bool any = false;
    for (uint64_t i = 0; i < count; ++i) {
        const std::string_view object = objectAt(i);
        const uint8_t kind = static_cast<uint8_t>(object[0]) & 0xF0;
        if (kind != kAsciiString && kind != kUtf16String) {
            continue;
        }
        size_t header = 0;
        const uint64_t length = objectCount(object, header);
        const uint64_t width = kind == kAsciiString ? 1 : 2;
        if (header > object.size() || length > (object.size() - header) / width) {
            continue;  // libplist refuses a string that runs past its object
        }
        StringVerdict v = verdict({kind == kAsciiString, object.substr(header, length * width), keys[i]});
        if (v.refuse) {
            return std::nullopt;
        }
        any = any || v.replacement.has_value();
        replacements[i] = std::move(v.replacement);
    }
    if (!any) {
        return bytes;
    }
    std::string out = bytes.substr(0, kObjectStart);
    std::vector<uint64_t> moved;
    for (uint64_t i = 0; i < count; ++i) {
        moved.push_back(out.size());
        if (replacements[i]) {
            out += *replacements[i];
        } else {
            out += objectAt(i);
        }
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
    // `node` at `level` (the top value is at 1), read from XML (`xml`) or from a binary list, whose
    // text libplist holds with its stray bytes escaped.
    static PropertyList fromNode(plist_t node, uint64_t level, bool xml) {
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
                std::string text = p == nullptr ? std::string() : std::string(p, length);
                return string(xml ? std::move(text) : withEscapedBytesRestored(text));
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
                    items.push_back(fromNode(plist_array_get_item(node, i), level + 1, xml));
                }
                return array(std::move(items));
            }
            case PLIST_DICT: {
                if (plist_t uid = xml ? keyedArchiveUid(node) : nullptr) {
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
                    dict[xml ? std::string(key) : withEscapedBytesRestored(key)] = fromNode(val, level + 1, xml);
                }
                return dictionary(std::move(dict));
            }
            default:
                return opaque(plist_copy(node));  // a kind the model does not represent: kept as it is
        }
    }

    // Whether a dictionary within the modelled depth has a key holding a NUL. The rewrite of the
    // string objects refuses every such key it finds; this also catches one it cannot tell apart
    // (objects laid over each other), since libplist keeps it, but reading it back
    // (plist_get_key_val) stops the process on libplist's own check.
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

    // XML has no UIDs: a keyed archive's UID is written as a dictionary whose one key "CF$UID"
    // holds the number, and the platform reads such a dictionary in XML back as a UID (in a binary
    // list it stays a dictionary). libplist 2.2.0 does not, so it is done here; a new UID node, or
    // null for any other dictionary.
    static plist_t keyedArchiveUid(plist_t dict) {
        plist_t number = plist_dict_get_size(dict) == 1 ? plist_dict_get_item(dict, "CF$UID") : nullptr;
        if (number == nullptr || plist_get_node_type(number) != PLIST_UINT) {
            return nullptr;
        }
        uint64_t value = 0;
        plist_get_uint_val(number, &value);
        return plist_new_uid(value);
    }

    // The node of `value` for libplist's writer of XML (`xml`), which keeps text as it is, or of
    // binary lists, which is given stray bytes escaped.
    static plist_t toNode(const PropertyList& value, bool xml) {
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
                return plist_new_string((xml ? value.string_ : withStrayBytesEscaped(value.string_)).c_str());
            case Type::Data:
                return plist_new_data(reinterpret_cast<const char*>(value.data_.data()), value.data_.size());
            case Type::Date:
                return nodeFromObject(bigEndian(kDate, 1) + bigEndian(std::bit_cast<uint64_t>(value.real_), 8));
            case Type::Array: {
                plist_t node = plist_new_array();
                for (const auto& item : *value.array_) {
                    if (plist_t child = toNode(item, xml)) {
                        plist_array_append_item(node, child);
                    }
                }
                return node;
            }
            case Type::Dictionary: {
                plist_t node = plist_new_dict();
                for (const auto& [k, v] : *value.dictionary_) {
                    if (plist_t child = toNode(v, xml)) {
                        plist_dict_set_item(node, (xml ? k : withStrayBytesEscaped(k)).c_str(), child);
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
        PlistPtr root(toNode(value.isNone() ? dictionary({}) : value, xml));
        const std::string bytes = serialise(root.get(), xml);
        return xml ? bytes : withStringsRewritten(bytes, verdictForWriting).value_or(bytes);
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
    const bool xml = bytes.compare(0, kObjectStart, "bplist00") != 0;
    // XML holds no NUL; libplist would cut a key at one (which then overwrites another key) and
    // blank a string's rest.
    if (xml && bytes.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    const std::optional<std::string> whole = withStringsRewritten(bytes, verdictForReading);
    if (!whole || whole->size() > std::numeric_limits<uint32_t>::max() ||
        (*whole != bytes && !PropertyListShape::measure(*whole, {kMaximumDepth, kMaximumValues}))) {
        return std::nullopt;
    }
    plist_t raw = nullptr;
    plist_from_memory(whole->data(), static_cast<uint32_t>(whole->size()), &raw);
    PlistPtr root(raw);
    if (!root || Libplist::holdsUnreadableKey(root.get(), 1)) {
        return std::nullopt;
    }
    return Libplist::fromNode(root.get(), 1, xml);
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

std::string PropertyList::toFileBytes() const {
    // XML holds no UID; the platform reads a dictionary of the one key "CF$UID" as one, other
    // readers as a dictionary, so XML that holds that key does not read the same everywhere.
    constexpr std::string_view kUidKey = "<key>CF$UID</key>";
    std::string bytes = toXml();
    if (bytes.size() > kMaximumFileSize || bytes.find(kUidKey) != std::string::npos || !standardReadersTake(bytes) ||
        fromBytes(bytes) != (isNone() ? dictionary({}) : *this)) {
        bytes = toBinary();
    }
    return bytes;
}

bool PropertyList::writeFileAtomically(const std::string& path) const {
    const std::string bytes = toFileBytes();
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
