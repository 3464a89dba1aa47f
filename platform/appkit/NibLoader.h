#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/NibCoder.h"

namespace platform {

// Makes the objects of a nib the way the platform does: each object is created by its class name
// and initialised from its description (initWithCoder, which may decode the objects it holds
// through the same loader); when the nib is complete, awakeFromNib goes to every object made, in
// the order they were made, so an object always wakes before the objects it holds.
//
// A nib here is a property list in the bundle's resources ("<name>.nib.plist"). An object's
// description is a dictionary whose "class" names its class; without one the caller's default
// class is made. A name that is no registered class of the right kind is logged ("Unknown class
// <name> in Interface Builder file, creating generic object instead") and the default made instead.
//
// Threads: main thread only. Lifetime: the loader keeps the objects it made until it goes; callers
// keep what they need.
class NibLoader {
public:
    // The object `description` describes, initialised; null when the description is no dictionary,
    // no object can be made or its initWithCoder fails.
    std::shared_ptr<Object> decode(const PropertyList& description, const std::string& defaultClass);
    template <class T>
    std::shared_ptr<T> decodeAs(const PropertyList& description, const std::string& defaultClass) {
        return std::dynamic_pointer_cast<T>(decode(description, defaultClass));
    }

    // awakeFromNib to every object made so far and not yet woken, in the order they were made.
    void awakeFromNib();

    // The objects made, in order (dropped ones are not listed).
    std::vector<std::shared_ptr<Object>> objects() const;

private:
    struct Made {
        std::shared_ptr<Object> object;
        NibDecodable* decodable = nullptr;
        bool awake = false;
    };
    std::vector<Made> made_;
};

}  // namespace platform
