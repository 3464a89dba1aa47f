#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"

namespace platform {

// Classes found by name at run time (the principal class and the delegate an application bundle
// names, document classes). A class registers a factory under its name, normally through a static
// ClassRegistrar in its source file; the shell is linked as an object library so that no such file
// is dropped by the linker.
//
// Threads: registration happens during static initialisation; look-ups from any thread later.
class ClassRegistry {
public:
    using Factory = std::function<std::unique_ptr<Object>()>;

    // A later registration under the same name replaces the earlier one.
    static void registerClass(const std::string& name, Factory factory);
    static bool hasClass(const std::string& name);
    static std::vector<std::string> classNames();

    // A new instance of the named class, or null for an unknown name.
    static std::unique_ptr<Object> create(const std::string& name);

    // A new instance when the class is known and is a T; otherwise null (and nothing is made).
    template <class T>
    static std::unique_ptr<T> createAs(const std::string& name) {
        std::unique_ptr<Object> made = create(name);
        if (auto* typed = dynamic_cast<T*>(made.get())) {
            made.release();
            return std::unique_ptr<T>(typed);
        }
        return nullptr;
    }
};

// `static platform::ClassRegistrar<MyClass> registrar("MyClass");` makes MyClass creatable by name.
template <class T>
class ClassRegistrar {
public:
    explicit ClassRegistrar(const char* name) {
        ClassRegistry::registerClass(name, [] { return std::unique_ptr<Object>(new T()); });
    }
};

}  // namespace platform
