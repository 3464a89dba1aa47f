/*
 * Serves a scripted resource that can switch versions partway through a test. The constructor
 * builds one ScriptedResource handler per version, all with the same faults. answer counts
 * requests under the mutex and picks version 0, or version 1 once the count exceeds changeAfter.
 * It may then redirect, call that version's handler, or hide the total length in a two-byte probe.
 * served and changed read the shared state under the same mutex.
 */
#include "tests/soak/ChangingResource.h"

#include <algorithm>

namespace soak {

using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

ChangingResource::ChangingResource(std::vector<ResourceVersion> versions, size_t changeAfter,
                                   std::vector<testsupport::ResourceFault> faults)
    : versions_(std::move(versions)), changeAfter_(changeAfter), served_(versions_.size(), false) {
    for (const ResourceVersion& version : versions_) {
        testsupport::ScriptedResource script;
        script.seed = version.seed;
        script.size = version.size;
        script.etag = version.etag;
        script.lastModified = version.lastModified;
        script.faults = faults;
        handlers_.push_back(script.handler());
    }
}

ScriptedResponse ChangingResource::answer(const RecordedRequest& request, bool moved, const std::string& movedUrl) {
    size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        ++requests_;
        // With changeAfter 3, requests 1 to 3 get version 0 and the fourth onward get version 1.
        // With one version, min keeps index 0. A changeAfter of 0 never switches.
        if (changeAfter_ != 0 && requests_ > changeAfter_) index = std::min<size_t>(1, versions_.size() - 1);
    }
    const ResourceVersion& version = versions_[index];
    // The redirect is answered before the handler runs. A request that has already followed the
    // move gets the content.
    if (version.redirect != 0 && !moved) {
        return ScriptedResponse::redirect(version.redirect, movedUrl);
    }
    ScriptedResponse r = handlers_[index](request);
    if (version.unknownProbeTotal && r.status == 206 && request.header("Range").value_or("") == "bytes=0-1") {
        for (auto& [name, value] : r.headers) {
            if (name == "Content-Range") value = value.substr(0, value.find('/') + 1) + "*";
        }
    }
    // Only 200 and 206 answers mark a version as served; redirects and other statuses do not.
    if (r.status == 200 || r.status == 206) {
        std::lock_guard lock(mutex_);
        served_[index] = true;
    }
    return r;
}

std::vector<ResourceVersion> ChangingResource::served() const {
    std::lock_guard lock(mutex_);
    std::vector<ResourceVersion> out;
    for (size_t i = 0; i < versions_.size(); ++i) {
        if (served_[i]) out.push_back(versions_[i]);
    }
    return out;
}

bool ChangingResource::changed() const {
    std::lock_guard lock(mutex_);
    // The condition mirrors the switch in answer and also needs a second version to exist.
    return changeAfter_ != 0 && requests_ > changeAfter_ && versions_.size() > 1;
}

}  // namespace soak
