/*
 * Decides by scheme whether a URL may be opened and journals the outcome; no application is
 * started.
 */
#include "platform/appkit/Workspace.h"

#include <cctype>

#include "platform/foundation/Journal.h"

namespace platform {

Workspace& Workspace::sharedWorkspace() {
    static auto* workspace = new Workspace;
    return *workspace;
}

bool Workspace::openURL(const std::string& url) {
    std::string scheme = url.substr(0, url.find(':'));
    for (char& c : scheme) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const bool web = url.find("://") != std::string::npos && (scheme == "http" || scheme == "https");
    Journal::record(web ? "openURL" : "openURL refused", {url});
    return web;
}

}  // namespace platform
