#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/soak/SoakPlan.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ScriptedResource.h"

namespace soak {

// A download's resource that becomes its next version once a number of requests have been
// answered, served through the scripted resource of each version (faults included), and that
// notes which versions answered with their bytes. A version with a redirect is served at another
// URL: the resource's own URL answers the redirect to it.
//
// Threads: answer() runs on the server's connection threads, several at once; served() on the
//   driver. Locks: mutex_ guards the request count and the served versions; the scripted
//   handlers run outside it (they keep their own counters).
// Lifetime: held by shared pointer by the transfer and by the server's route lookups.
class ChangingResource {
public:
    ChangingResource(std::vector<ResourceVersion> versions, size_t changeAfter,
                     std::vector<testsupport::ResourceFault> faults);

    // The answer to `request`; `moved` when it came to the URL a redirect names, which is
    // `movedUrl` (used for the redirect's Location).
    testsupport::ScriptedResponse answer(const testsupport::RecordedRequest& request, bool moved,
                                         const std::string& movedUrl);
    // The versions that answered with bytes of theirs (a 200 or a 206), in version order.
    std::vector<ResourceVersion> served() const;
    // Whether the resource had become another version by the end (some request met the change).
    bool changed() const;

    const std::vector<ResourceVersion>& versions() const { return versions_; }

private:
    const std::vector<ResourceVersion> versions_;
    const size_t changeAfter_;
    std::vector<testsupport::LoopbackHttpServer::Handler> handlers_;  // one per version

    mutable std::mutex mutex_;
    size_t requests_ = 0;
    std::vector<bool> served_;
};

}  // namespace soak
