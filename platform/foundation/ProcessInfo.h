#pragma once

#include <string>
#include <vector>

namespace platform {

// The process's arguments and identity.
//
// The arguments are the command line as the process received it (read from /proc/self/cmdline),
// the program path first. Arguments that start with "--standin-" belong to the headless platform
// itself (files to open, URLs to deliver, ...) and are removed here, so that the application never
// sees them among its own switches. standinArguments() gives them to the platform.
//
// Threads: read from any thread; setArgumentsForTest before other threads start.
class ProcessInfo {
public:
    static ProcessInfo& processInfo();

    const std::vector<std::string>& arguments() const { return arguments_; }
    const std::vector<std::string>& standinArguments() const { return standin_; }
    // True when `argument` is one of the arguments, compared as a whole.
    bool hasArgument(const std::string& argument) const;
    // The name of the running program (the last component of its path).
    const std::string& processName() const { return processName_; }
    int processIdentifier() const;

    // Replaces the argument list (the same filtering applies).
    void setArgumentsForTest(const std::vector<std::string>& arguments);

private:
    ProcessInfo();
    void assign(const std::vector<std::string>& raw);

    std::vector<std::string> arguments_;
    std::vector<std::string> standin_;
    std::string processName_;
};

}  // namespace platform
