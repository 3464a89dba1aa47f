#include "platform/foundation/PropertyListShape.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace platform {

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr uint64_t kTrailerSize = 32;

// `width` (1 to 8) bytes at `at` as a big-endian number; the caller has checked the range.
uint64_t bigEndian(std::string_view bytes, uint64_t at, unsigned width) {
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    }
    return value;
}

// The layout of a binary list, read from its trailer.
struct BinaryLayout {
    std::string_view bytes;
    unsigned offsetWidth = 0;
    unsigned referenceWidth = 0;
    uint64_t objects = 0;
    uint64_t top = 0;
    uint64_t offsetTable = 0;  // also the end of the object area
};

// Where the references of an object lie: `count` references of the layout's width from `at`. A
// value that holds no other object has none.
struct References {
    uint64_t at = 0;
    uint64_t count = 0;
};

std::optional<BinaryLayout> layoutOf(std::string_view bytes, uint64_t maximumObjects) {
    if (bytes.size() < kBinaryMagic.size() + kTrailerSize) {
        return std::nullopt;
    }
    const uint64_t trailer = bytes.size() - kTrailerSize;
    BinaryLayout layout;
    layout.bytes = bytes;
    layout.offsetWidth = static_cast<uint8_t>(bytes[trailer + 6]);
    layout.referenceWidth = static_cast<uint8_t>(bytes[trailer + 7]);
    layout.objects = bigEndian(bytes, trailer + 8, 8);
    layout.top = bigEndian(bytes, trailer + 16, 8);
    layout.offsetTable = bigEndian(bytes, trailer + 24, 8);
    const bool sound = layout.offsetWidth >= 1 && layout.offsetWidth <= 8 && layout.referenceWidth >= 1 &&
                       layout.referenceWidth <= 8 && layout.objects >= 1 && layout.objects <= maximumObjects &&
                       layout.top < layout.objects && layout.offsetTable >= kBinaryMagic.size() &&
                       layout.offsetTable <= trailer &&
                       layout.objects <= (trailer - layout.offsetTable) / layout.offsetWidth;
    return sound ? std::optional<BinaryLayout>(layout) : std::nullopt;
}

// The references of object `index`: arrays and sets hold their count of them, dictionaries twice
// their count (the keys, then the values). Nothing when the object or its references lie outside
// the object area.
std::optional<References> referencesOf(const BinaryLayout& layout, uint64_t index) {
    const std::string_view bytes = layout.bytes;
    const uint64_t end = layout.offsetTable;
    const uint64_t offset = bigEndian(bytes, layout.offsetTable + index * layout.offsetWidth, layout.offsetWidth);
    if (offset < kBinaryMagic.size() || offset >= end) {
        return std::nullopt;
    }
    const uint8_t marker = static_cast<uint8_t>(bytes[offset]);
    const unsigned kind = marker >> 4;
    const bool dictionary = kind == 0xD;
    if (kind != 0xA && kind != 0xC && !dictionary) {
        return References{};
    }
    References refs{offset + 1, marker & 0x0Fu};
    if (refs.count == 0x0F) {
        // A larger count follows as an integer object of 1, 2, 4 or 8 bytes.
        if (refs.at >= end) {
            return std::nullopt;
        }
        const uint8_t countMarker = static_cast<uint8_t>(bytes[refs.at]);
        const unsigned width = 1u << (countMarker & 0x0Fu);
        if ((countMarker >> 4) != 0x1 || width > 8 || width > end - refs.at - 1) {
            return std::nullopt;
        }
        refs.count = bigEndian(bytes, refs.at + 1, width);
        refs.at += 1 + width;
    }
    const uint64_t room = (end - refs.at) / layout.referenceWidth;
    if (refs.count > (dictionary ? room / 2 : room)) {
        return std::nullopt;
    }
    refs.count *= dictionary ? 2 : 1;
    return refs;
}

// Whether libplist reads the text of an XML <integer> as the number it names. It takes a sign, then
// strtoull in any base of C's notation; a magnitude beyond 64 bits saturates or wraps
// (-99999999999999999999 becomes 1), and so does a negative one below the signed range.
bool integerTextFits(std::string_view text) {
    std::string digits(text);
    size_t at = 0;
    while (at < digits.size() && std::isspace(static_cast<unsigned char>(digits[at])) != 0) {
        ++at;
    }
    const bool negative = at < digits.size() && digits[at] == '-';
    errno = 0;
    const unsigned long long magnitude = std::strtoull(digits.c_str() + at + (negative ? 1 : 0), nullptr, 0);
    return errno != ERANGE && (!negative || magnitude <= (1ull << 63));
}

}  // namespace

std::optional<PropertyListShape::Shape> PropertyListShape::measure(std::string_view bytes, const Shape& limit) {
    if (bytes.substr(0, kBinaryMagic.size()) == kBinaryMagic) {
        return measureBinary(bytes, limit);
    }
    return measureXml(bytes, limit);
}

std::optional<PropertyListShape::Shape> PropertyListShape::measureBinary(std::string_view bytes, const Shape& limit) {
    // A list with more objects than values allowed is refused outright, which also bounds what the
    // walk below keeps per object.
    const auto layout = layoutOf(bytes, limit.values);
    if (!layout) {
        return std::nullopt;
    }
    // Depth-first from the top object with a stack of its own (the depth comes from outside). Each
    // object is measured once and its shape reused wherever it is referenced again; an object met
    // again while it is still open contains itself.
    enum class State : uint8_t { New, Open, Done };
    std::vector<State> state(layout->objects, State::New);
    std::vector<Shape> measured(layout->objects);
    struct Frame {
        uint64_t index;
        References refs;
        uint64_t next;
        Shape shape;
    };
    std::vector<Frame> open;
    auto enter = [&](uint64_t index) {
        auto refs = referencesOf(*layout, index);
        if (!refs || open.size() >= limit.depth) {
            return false;
        }
        state[index] = State::Open;
        open.push_back(Frame{index, *refs, 0, Shape{1, 1}});
        return true;
    };
    // Adds a measured child to the object that holds it.
    auto addChild = [&](Shape& parent, const Shape& child) {
        parent.depth = std::max(parent.depth, child.depth + 1);
        parent.values += child.values;
        return parent.depth <= limit.depth && parent.values <= limit.values;
    };
    if (!enter(layout->top)) {
        return std::nullopt;
    }
    while (true) {
        Frame& frame = open.back();
        if (frame.next < frame.refs.count) {
            const uint64_t child =
                bigEndian(bytes, frame.refs.at + frame.next * layout->referenceWidth, layout->referenceWidth);
            ++frame.next;
            if (child >= layout->objects || state[child] == State::Open) {
                return std::nullopt;
            }
            if (state[child] == State::New) {
                if (!enter(child)) {
                    return std::nullopt;
                }
            } else if (!addChild(frame.shape, measured[child])) {
                return std::nullopt;
            }
            continue;
        }
        const Frame done = frame;
        open.pop_back();
        state[done.index] = State::Done;
        measured[done.index] = done.shape;
        if (open.empty()) {
            return done.shape;
        }
        if (!addChild(open.back().shape, done.shape)) {
            return std::nullopt;
        }
    }
}

std::optional<PropertyListShape::Shape> PropertyListShape::measureXml(std::string_view bytes, const Shape& limit) {
    // Markup that holds no elements, by how it opens and how it closes.
    static constexpr std::pair<std::string_view, std::string_view> kSkipped[] = {
        {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"<!", ">"}};
    Shape shape;
    uint64_t containers = 0;  // arrays and dictionaries open around the current element
    for (size_t at = bytes.find('<'); at != std::string_view::npos; at = bytes.find('<', at)) {
        const std::string_view rest = bytes.substr(at);
        const auto skipped = std::find_if(std::begin(kSkipped), std::end(kSkipped),
                                          [&](const auto& s) { return rest.substr(0, s.first.size()) == s.first; });
        if (skipped != std::end(kSkipped)) {
            const size_t end = bytes.find(skipped->second, at + skipped->first.size());
            if (end == std::string_view::npos) {
                break;
            }
            at = end + skipped->second.size();
            continue;
        }
        const size_t close = bytes.find('>', at);
        if (close == std::string_view::npos) {
            break;
        }
        const bool closing = rest.size() > 1 && rest[1] == '/';
        const std::string_view tag = bytes.substr(at + (closing ? 2 : 1), close - at - (closing ? 2 : 1));
        const std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
        const bool container = name == "array" || name == "dict";
        at = close + 1;
        if (closing) {
            containers -= container && containers > 0 ? 1 : 0;
            continue;
        }
        if (name == "plist") {
            continue;
        }
        shape.depth = std::max(shape.depth, containers + 1);
        shape.values += 1;
        if (shape.depth > limit.depth || shape.values > limit.values) {
            return std::nullopt;
        }
        if (container && (tag.empty() || tag.back() != '/')) {
            ++containers;
        }
        if (name == "integer" && !integerTextFits(bytes.substr(at, bytes.find('<', at) - at))) {
            return std::nullopt;
        }
    }
    return shape;
}

}  // namespace platform
