#pragma once

#include <string>
#include <vector>

namespace testsupport {

// What a command-line tool wrote and how it ended.
struct CommandLineToolResult {
    int exitStatus = -1;  // the exit code, or -1 when the tool did not exit normally
    std::string standardOutput;
};

// Runs a tool found on PATH with the given arguments (argv[0] is the tool's name), feeding it
// `standardInput` and collecting what it writes to its standard output. Started with an argument
// array (no shell), its standard error left as the test's. Throws std::runtime_error when the
// tool cannot be started. Used to make fixtures with real tools (gzip, ...) and to check results
// against them.
CommandLineToolResult runCommandLineTool(const std::vector<std::string>& argv, const std::string& standardInput = {});

// What the gzip tool makes of `data` (no name or time stored); a test failure when it fails.
std::string gzipWithTool(const std::string& data);

}  // namespace testsupport
