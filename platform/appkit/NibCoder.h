#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Object.h"
#include "platform/foundation/PropertyList.h"

namespace platform {

class NibLoader;
class NibCoder;

// An object a nib can make: the loader creates it by class name, calls initWithCoder with the
// object's description, and once every object of the nib is made, awakeFromNib.
class NibDecodable {
public:
    virtual ~NibDecodable() = default;
    // False stands for an initialiser that gave nil: the loader then drops the object.
    virtual bool initWithCoder(NibCoder& coder) = 0;
    virtual void awakeFromNib() {}
};

// What initWithCoder reads: the description of one object of a nib (a property-list dictionary),
// and the way to the objects it holds, which the same loader makes.
//
// Threads: main thread only. Lifetime: lives for one initWithCoder call.
class NibCoder {
public:
    NibCoder(NibLoader& loader, PropertyList description) : loader_(loader), description_(std::move(description)) {}

    const PropertyList& description() const { return description_; }
    // The text under `key`; empty when missing or not text.
    std::string decodeString(const std::string& key) const;
    // The integer under `key`; nothing when missing or not an integer.
    std::optional<int64_t> decodeInteger(const std::string& key) const;
    // The boolean under `key`; NO when missing or not a boolean.
    bool decodeBool(const std::string& key) const;
    // The object `description` describes, made by this coder's loader (see NibLoader::decode).
    std::shared_ptr<Object> decodeObject(const PropertyList& description, const std::string& defaultClass);
    template <class T>
    std::shared_ptr<T> decodeObjectAs(const PropertyList& description, const std::string& defaultClass) {
        return std::dynamic_pointer_cast<T>(decodeObject(description, defaultClass));
    }

private:
    NibLoader& loader_;
    PropertyList description_;
};

}  // namespace platform
