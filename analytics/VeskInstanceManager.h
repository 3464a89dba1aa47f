#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "analytics/IHTTPClient.h"

namespace analytics {

// Shares one HTTP client (and so one transfer engine) among every ingest client of the process:
// the first getVeskInstance makes it, the last destroyVeskInstance lets it go.
// Threads: every function may be called from any thread.
// Locks: one process-wide recursive mutex guards the shared client, its use count, the
//   substitution switch and the factory. A client is made under it; the last user's teardown of
//   the shared client (cancel, wait for the engine's workers) runs after it is released.
// Lifetime: the shared client lives while its use count is above 0.
class VeskInstanceManager {
public:
    using Factory = std::function<std::shared_ptr<IHTTPClient>()>;

    // The shared client, made on first use (through the factory when substitution is on; an
    // empty factory throws std::bad_function_call). Counts one more user. A factory that answers
    // an empty pointer makes no shared client and counts nothing.
    static std::shared_ptr<IHTTPClient> getVeskInstance();
    // When `client` is the shared client: empties `client` and counts one user less; the last
    // user's call drops the shared client, which tears its engine down. Any other client is left
    // untouched.
    static void destroyVeskInstance(std::shared_ptr<IHTTPClient>& client);

    static uint32_t getNumberOfClients();
    static bool isMockable();
    // From the next creation on, clients are made by `factory` while `mockable` is set.
    static void setMockable(bool mockable, Factory factory);
};

}  // namespace analytics
