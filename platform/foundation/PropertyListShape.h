#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// How deep and how large the tree is that a serialised property list stands for, measured from its
// bytes before anything builds it. libplist builds and frees its trees recursively (a list nested
// some hundred thousand levels ends the process), and its binary reader copies an object once for
// every reference to it (a few hundred bytes whose arrays each name the next object twice stand
// for billions of values); so bytes from outside are measured first and handed to it only within
// bounds.
//
// Depth counts levels: a lone value is 1 deep, a dictionary of values 2. Values counts every value
// of the tree, the keys of dictionaries included. Bytes that begin "bplist00" are measured as a
// binary list, following the references from the top object and counting a shared object at every
// place that uses it, as libplist will build it; anything else is measured as XML, as libplist
// reads it then: by its elements, skipping comments, CDATA sections, processing instructions and
// the document type. An XML <integer> outside 64 bits, which libplist would read as another number,
// is not to be handed to it either.
//
// Threads: any thread; it keeps no state.
class PropertyListShape {
public:
    struct Shape {
        uint64_t depth = 0;
        uint64_t values = 0;
    };

    // The shape of `bytes` when it is within `limit` in both counts. Nothing when it is deeper or
    // larger, when it is XML holding an integer outside 64 bits, or when `bytes` is a binary list
    // whose objects cannot be followed (a trailer, an offset or a reference that points outside the
    // list, more objects than `limit` allows values, or an object that contains itself): libplist
    // is not to be handed those.
    static std::optional<Shape> measure(std::string_view bytes, const Shape& limit);

private:
    static std::optional<Shape> measureBinary(std::string_view bytes, const Shape& limit);
    static std::optional<Shape> measureXml(std::string_view bytes, const Shape& limit);
};

}  // namespace platform
