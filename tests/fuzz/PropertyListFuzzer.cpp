// Feeds arbitrary bytes to the property-list reader a preference file goes through at start-up
// (XML or binary), and uses what it accepts as the preferences do: typed look-ups, the log text,
// and writing it back in both forms; what the preferences are saved as must read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/foundation/PropertyList.h"

using platform::PropertyList;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<PropertyList> plist = PropertyList::fromBytes(bytes);
    if (!plist) return 0;
    (void)plist->description();
    if (const PropertyList::Dictionary* dictionary = plist->dictionaryValue()) {
        for (const auto& [key, value] : *dictionary) {
            (void)(*plist)[key];
            (void)value.integerValue();
            (void)value.unsignedIntegerValue();
            (void)value.realValue();
            (void)value.stringValue();
            (void)value.dateValue();
        }
    }
    // What was read must read again once saved.
    if (!PropertyList::fromBytes(plist->toFileBytes())) std::abort();
    (void)PropertyList::fromBytes(plist->toXml());
    (void)PropertyList::fromBytes(plist->toBinary());
    return 0;
}
