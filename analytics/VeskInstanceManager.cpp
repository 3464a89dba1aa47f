/*
 * Keeps one HTTP client shared across the process, with an explicit user count, all under one
 * recursive mutex. getVeskInstance creates the client on first use: a VESKClient, or, when
 * mockable, whatever the test factory makes. Later calls return the same object and add a user.
 * destroyVeskInstance takes a user away and drops the shared client with the last one.
 */
#include "analytics/VeskInstanceManager.h"

#include <mutex>
#include <utility>

#include "analytics/VESKClient.h"

namespace analytics {

namespace {

struct SharedClientState {
    std::recursive_mutex s_mutex;
    // Guarded by s_mutex:
    std::shared_ptr<IHTTPClient> s_veskInstance;
    uint32_t s_useCount = 0;
    bool s_mockable = false;
    VeskInstanceManager::Factory s_factory;
};

SharedClientState& state() {
    static SharedClientState instance;
    return instance;
}

}  // namespace

std::shared_ptr<IHTTPClient> VeskInstanceManager::getVeskInstance() {
    SharedClientState& shared = state();
    std::lock_guard<std::recursive_mutex> lock(shared.s_mutex);
    if (shared.s_veskInstance) {
        ++shared.s_useCount;
        return shared.s_veskInstance;
    }
    std::shared_ptr<IHTTPClient> made;
    if (shared.s_mockable) {
        made = shared.s_factory();  // an empty factory throws std::bad_function_call
    } else {
        made = std::make_shared<VESKClient>();
    }
    if (!made) {
        // Nothing to share: a null client counted as a user would later be called.
        return nullptr;
    }
    shared.s_veskInstance = made;
    shared.s_useCount = 1;
    return made;
}

void VeskInstanceManager::destroyVeskInstance(std::shared_ptr<IHTTPClient>& client) {
    SharedClientState& shared = state();
    std::shared_ptr<IHTTPClient> released;  // the last user's client; torn down after the lock
    std::lock_guard<std::recursive_mutex> lock(shared.s_mutex);
    // A client that is not the current shared one, such as one left from an earlier instance, is
    // ignored and the count stays as it was.
    if (!shared.s_veskInstance || client != shared.s_veskInstance) {
        return;
    }
    client.reset();
    const uint32_t before = shared.s_useCount;
    if (shared.s_useCount > 0) {
        --shared.s_useCount;
    }
    // A count of 1 becomes 0 and the client goes; a count already at 0 is treated as the last user
    // too.
    if (before <= 1) {
        released = std::move(shared.s_veskInstance);
    }
}

uint32_t VeskInstanceManager::getNumberOfClients() {
    SharedClientState& shared = state();
    std::lock_guard<std::recursive_mutex> lock(shared.s_mutex);
    return shared.s_useCount;
}

bool VeskInstanceManager::isMockable() {
    SharedClientState& shared = state();
    std::lock_guard<std::recursive_mutex> lock(shared.s_mutex);
    return shared.s_mockable;
}

void VeskInstanceManager::setMockable(bool mockable, Factory factory) {
    SharedClientState& shared = state();
    Factory previous;  // released after the lock
    std::lock_guard<std::recursive_mutex> lock(shared.s_mutex);
    // Affects only the next creation; a client already shared stays until its last user leaves.
    previous = std::move(shared.s_factory);
    shared.s_mockable = mockable;
    shared.s_factory = std::move(factory);
}

}  // namespace analytics
