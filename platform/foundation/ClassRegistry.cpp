/*
 * Keeps a map from class names to factories behind one mutex, so registration and look-up may
 * overlap. Creation copies the factory under the lock and calls it after releasing the lock.
 */
#include "platform/foundation/ClassRegistry.h"

#include <map>
#include <mutex>

namespace platform {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, ClassRegistry::Factory> factories;
};

Registry& registry() {
    // Never deleted, so registrars running in any order during static initialisation always find a
    // live registry.
    static auto* r = new Registry;  // filled during static initialisation, in any order
    return *r;
}

}  // namespace

void ClassRegistry::registerClass(const std::string& name, Factory factory) {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.factories[name] = std::move(factory);
}

bool ClassRegistry::hasClass(const std::string& name) {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.factories.count(name) > 0;
}

// Names come back sorted, as std::map keeps its keys in order.
std::vector<std::string> ClassRegistry::classNames() {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    std::vector<std::string> names;
    for (const auto& [name, f] : r.factories) {
        names.push_back(name);
    }
    return names;
}

std::unique_ptr<Object> ClassRegistry::create(const std::string& name) {
    Factory factory;
    {
        auto& r = registry();
        std::lock_guard<std::mutex> guard(r.mutex);
        auto it = r.factories.find(name);
        if (it == r.factories.end()) {
            return nullptr;
        }
        // A copy, so a registration replacing this name while the factory runs cannot destroy the
        // function being called.
        factory = it->second;
    }
    return factory();  // constructors may look up other classes: no lock held here
}

}  // namespace platform
