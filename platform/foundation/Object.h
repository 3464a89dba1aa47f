#pragma once

#include <string>
#include <string_view>

namespace platform {

// The root of the classes that the platform creates by name or asks about selectors: the
// application, its delegate, document controllers. A selector is its text ("setFoo:"); an object
// answers for the selectors it implements beyond the root's.
class Object {
public:
    virtual ~Object() = default;

    // The class's registered name, as the bundle and the journal spell it.
    virtual std::string className() const { return "NSObject"; }
    virtual bool respondsToSelector(std::string_view selector) const { return false; }
    // Runs the action method named by `selector` with `sender`; false when the object has none.
    virtual bool performSelector(std::string_view selector, Object* sender) { return false; }
};

}  // namespace platform
