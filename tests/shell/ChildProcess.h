#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace shelltest {

// How a child process ended.
struct ChildResult {
    int exitStatus = -1;    // the exit code, or -1 when it did not exit normally
    int signal = 0;         // the signal that ended it, or 0
    bool timedOut = false;  // killed because it outlived the time-out
    std::string standardError;
};

// Runs `path` with `arguments` (argv[0] is `path`) in an environment made of `environment` plus
// PATH, LANG and the sanitizer options of this process (nothing else is inherited: not HOME, not
// XDG folders, not the journal). Standard input is /dev/null, standard output is dropped, standard
// error is collected. A child still running after `timeout` is killed (SIGKILL) and reported as
// timed out, so a hanging start-up fails the test instead of hanging it.
ChildResult runChild(const std::string& path, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A child started without waiting for it, for tests that act on it while it runs.
struct StartedChild {
    int pid = -1;
    int errorPipe = -1;
};
StartedChild startChild(const std::string& path, const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& environment);
// Waits (at most `timeout`, then kills it) for a started child to end and collects its stderr.
ChildResult waitChild(StartedChild child, std::chrono::milliseconds timeout);

// The Tessaline executable inside the bundle of the build folder being tested.
std::string tessalineExecutable();

}  // namespace shelltest
