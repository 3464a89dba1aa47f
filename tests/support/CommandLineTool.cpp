/*
 * Runs a program with its standard input read from one temporary file and its standard output
 * written to another. It waits for the program to end and returns its exit status and output.
 * gzipWithTool runs gzip through it and hands back the compressed bytes.
 */
#include "tests/support/CommandLineTool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/TempDir.h"

extern char** environ;

namespace testsupport {

CommandLineToolResult runCommandLineTool(const std::vector<std::string>& argv, const std::string& standardInput) {
    if (argv.empty()) {
        throw std::invalid_argument("runCommandLineTool needs a tool name");
    }
    // Files rather than pipes: nothing can block on a full pipe, whatever the sizes.
    TempDir dir;
    const std::string inPath = (dir / "stdin").string();
    const std::string outPath = (dir / "stdout").string();
    {
        std::ofstream in(inPath, std::ios::binary);
        in.write(standardInput.data(), static_cast<std::streamsize>(standardInput.size()));
        if (!in) {
            throw std::runtime_error("cannot write the standard input of " + argv[0]);
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard error is not redirected, so the tool writes it to the test's own.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<char*> args;
    for (const auto& a : argv) {
        // posix_spawn takes non-const char pointers; the strings stay alive in argv for the whole
        // call.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = 0;
    // The p variant looks argv[0] up in PATH, and it returns an error number rather than setting
    // errno.
    int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed for " + argv[0]);
        }
    }

    CommandLineToolResult result;
    // A tool ended by a signal reports -1.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream out(outPath, std::ios::binary);
    result.standardOutput.assign(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
    return result;
}

std::string gzipWithTool(const std::string& data) {
    // -c writes to standard output and -n leaves out the name and time stamp, so the same input
    // always gives the same bytes.
    auto result = runCommandLineTool({"gzip", "-c", "-n"}, data);
    if (result.exitStatus != 0) {
        // A non-zero exit is recorded as a non-fatal test failure, and whatever the tool wrote is
        // still returned.
        ADD_FAILURE() << "gzip failed with " << result.exitStatus;
    }
    return result.standardOutput;
}

}  // namespace testsupport
