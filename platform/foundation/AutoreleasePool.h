#pragma once

namespace platform {

// A scope in which objects handed out "autoreleased" would be released when it ends. Ownership
// here is held by C++ values and smart pointers, so the pool has nothing to release; it is kept so
// that code that opens and closes pools in a fixed order still says so.
class AutoreleasePool {
public:
    AutoreleasePool() = default;
    // User-provided, so that a pool held only for its scope is not taken for an unused variable.
    ~AutoreleasePool() {}
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;
};

}  // namespace platform
