/*
 * Reads typed values from one object's description, falling back to empty text, nothing or NO when
 * a key is missing or holds another type, and hands nested descriptions to the loader.
 */
#include "platform/appkit/NibCoder.h"

#include "platform/appkit/NibLoader.h"

namespace platform {

std::string NibCoder::decodeString(const std::string& key) const {
    const PropertyList value = description_[key];
    return value.stringValue() != nullptr ? *value.stringValue() : std::string();
}

std::optional<int64_t> NibCoder::decodeInteger(const std::string& key) const {
    const PropertyList value = description_[key];
    // A missing key and a non-integer value both give nullopt, so a stored 0 can be told apart
    // from an absent one.
    if (value.integerValue() == nullptr) {
        return std::nullopt;
    }
    return *value.integerValue();
}

bool NibCoder::decodeBool(const std::string& key) const {
    const PropertyList value = description_[key];
    return value.booleanValue() != nullptr && *value.booleanValue();
}

// Objects made here are recorded by the same loader, so they also receive its awakeFromNib.
std::shared_ptr<Object> NibCoder::decodeObject(const PropertyList& description, const std::string& defaultClass) {
    return loader_.decode(description, defaultClass);
}

}  // namespace platform
