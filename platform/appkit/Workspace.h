#pragma once

#include <string>

namespace platform {

// The workspace: opens URLs in the user's applications. Headless nothing is started; an opened
// URL is journaled as "openURL\t<url>". Only http and https URLs are opened; anything else (file:,
// custom schemes) is refused with false and journaled as "openURL refused\t<url>".
// Main thread only.
class Workspace {
public:
    static Workspace& sharedWorkspace();
    bool openURL(const std::string& url);
};

}  // namespace platform
