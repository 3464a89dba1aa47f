#pragma once

#include <string>

#include "platform/foundation/Error.h"

namespace platform {

// The one script the application runs: it tells the file manager application ("Finder") to make
// a new folder with a name inside a parent folder, in a try block whose failure is ignored.
//
// Linux has no script host; the script is modelled by what it does. The parent and the name are
// data, never script text, so no path can change what runs: one folder level is made with mkdir,
// and any failure of that step is ignored as the try block ignores it. The script as a whole fails
// only when the file manager cannot be reached, which a headless run brings about with
// $VXSTANDIN_FAULTS "executeAndReturnError=fail" (FaultInjection).
//
// Journaled as "applescript\tFinder\tmake new folder\t<parent>\t<name>\t<ok|failed>".
// Threads: main thread only.
class AppleScript {
public:
    static AppleScript finderMakeNewFolder(std::string parentFolder, std::string name);

    // executeAndReturnError: true when the script ran; false and an error when it could not.
    bool executeAndReturnError(Error* error = nullptr) const;

private:
    AppleScript(std::string parentFolder, std::string name);

    std::string parentFolder_;
    std::string name_;
};

}  // namespace platform
