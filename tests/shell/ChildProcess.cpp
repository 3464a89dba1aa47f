/*
 * Runs child processes for shell tests. startChild builds the environment and argument arrays,
 * then spawns the child with stdin from /dev/null, stdout discarded and stderr on a pipe.
 * waitChild drains that pipe while polling for the exit under a deadline. The pipe's read end
 * passes from startChild to waitChild inside StartedChild, and waitChild closes it, so each
 * StartedChild is given to waitChild once. runChild is the two calls in sequence.
 */
#include "tests/shell/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace shelltest {

StartedChild startChild(const std::string& path, const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& environment) {
    std::map<std::string, std::string> env = environment;
    // A variable is inherited only when it is set here and the caller did not give it, so the
    // caller's value wins.
    for (const char* name : {"PATH", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name); v != nullptr && env.count(name) == 0) {
            env[name] = v;
        }
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) {
        envStrings.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& s : envStrings) {
        // envp and argv point into envStrings and argStrings, which must stay alive until
        // posix_spawn below returns.
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{path};
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    int errPipe[2];
    // O_CLOEXEC keeps both ends out of other spawned programs, and the dup2 action below still
    // gives this child the write end as fd 2.
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // The child starts with default signal handling and nothing blocked, whatever this test has.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(errPipe[0]);
        throw std::runtime_error("cannot start " + path);
    }

    return StartedChild{pid, errPipe[0]};
}

ChildResult runChild(const std::string& path, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment, std::chrono::milliseconds timeout) {
    return waitChild(startChild(path, arguments, environment), timeout);
}

ChildResult waitChild(StartedChild child, std::chrono::milliseconds timeout) {
    const pid_t pid = child.pid;
    int errPipe[1] = {child.errorPipe};
    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool eof = false;
    int status = 0;
    bool reaped = false;
    while (!reaped) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Past the deadline the child is killed and reaped with a blocking waitpid, so the result
        // keeps exitStatus -1 and gets SIGKILL as its signal.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.timedOut = true;
            reaped = true;
            break;
        }
        if (!eof) {
            pollfd p{errPipe[0], POLLIN, 0};
            // Polls for at most 50 ms, or less when the deadline is nearer, so the WNOHANG check
            // below runs often.
            int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
            if (n > 0) {
                char buffer[4096];
                ssize_t got = ::read(errPipe[0], buffer, sizeof buffer);
                if (got > 0) {
                    result.standardError.append(buffer, static_cast<size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    eof = true;
                }
            }
        } else {
            // stderr is closed; the exit follows. Wait for it in short, bounded steps.
            pollfd p{-1, 0, 0};
            ::poll(&p, 0, 10);
        }
        // Checked on every turn whether or not stderr is still open, so a child that exits while
        // the pipe stays open is still reaped.
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            reaped = true;
        }
    }
    // Whatever is left in the pipe after the exit.
    while (true) {
        char buffer[4096];
        // Non-blocking here, so a pipe that is still held open returns no data instead of blocking
        // this loop.
        int flags = ::fcntl(errPipe[0], F_GETFL);
        ::fcntl(errPipe[0], F_SETFL, flags | O_NONBLOCK);
        ssize_t got = ::read(errPipe[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        result.standardError.append(buffer, static_cast<size_t>(got));
    }
    ::close(errPipe[0]);
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::string tessalineExecutable() {
    std::filesystem::path build;
    if (const char* b = std::getenv("PROJECT_BINARY_DIR"); b != nullptr && *b != '\0') {
        build = b;
    } else {
        // Test binaries live in <build>/tests/.
        build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
    }
    return (build / "Tessaline.app/Contents/MacOS/Tessaline").string();
}

}  // namespace shelltest
