#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// A process started from the application and not waited for (the relaunch scripts).
//
// The child is started with posix_spawn from an argument array, never through a shell, so no
// argument is ever read as command text. Its standard input is the read end of a new pipe whose
// write end this process keeps open (close-on-exec) until it exits: the child sees end of file
// exactly when the application is gone, which is how a relaunch script waits for it. Every other
// descriptor of the application is closed in the child; standard output and error are shared.
// The child starts with no signal blocked and every signal at its default action, whatever the
// starting thread blocks (the main thread blocks SIGINT, SIGTERM and SIGHUP) or the process ignores.
//
// A launch that fails (no such file, not executable) is logged and reported, not thrown; the
// application goes on. Each launch is journaled as "task\t<path>\t<arguments...>" or
// "task failed\t<path>\t<errno text>".
//
// Threads: any thread. Lifetime: the kept pipe ends live until the process ends.
class Task {
public:
    struct Launch {
        bool launched = false;
        int error = 0;  // errno of the failed launch
        pid_t pid = -1;
    };

    static Launch launchDetached(const std::string& launchPath, const std::vector<std::string>& arguments);
};

}  // namespace platform
