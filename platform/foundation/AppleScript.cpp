#include "platform/foundation/AppleScript.h"

#include <sys/stat.h>

#include "platform/foundation/FaultInjection.h"
#include "platform/foundation/Journal.h"
#include "platform/foundation/Path.h"

namespace platform {

namespace {

// The script host's "application isn't running" error.
constexpr long kApplicationNotRunning = -600;

}  // namespace

AppleScript::AppleScript(std::string parentFolder, std::string name)
    : parentFolder_(std::move(parentFolder)), name_(std::move(name)) {}

AppleScript AppleScript::finderMakeNewFolder(std::string parentFolder, std::string name) {
    return AppleScript(std::move(parentFolder), std::move(name));
}

bool AppleScript::executeAndReturnError(Error* error) const {
    if (FaultInjection::check("executeAndReturnError", parentFolder_)) {
        if (error != nullptr) {
            *error = Error("NSAppleScriptErrorDomain", kApplicationNotRunning,
                           {{kLocalizedDescriptionKey, "Finder got an error: Application isn\u2019t running."}});
        }
        Journal::record("applescript", {"Finder", "make new folder", parentFolder_, name_, "failed"});
        return false;
    }
    // Inside the script's try block: a folder that cannot be made (no parent, no permission, a
    // name with a slash) is the try block's failure, which the script ignores.
    if (name_.find('/') == std::string::npos && name_ != "." && name_ != ".." && !name_.empty()) {
        (void)::mkdir(Path::join(parentFolder_, name_).c_str(), 0755);
    }
    Journal::record("applescript", {"Finder", "make new folder", parentFolder_, name_, "ok"});
    return true;
}

}  // namespace platform
