/*
 * Forks a child that prepares itself, runs the body and writes the body's text to a pipe before
 * ending with _exit(0). The parent reads that pipe until end of file or the deadline, kills a
 * child that outlives its limit, reaps it and turns a bad exit into a failure text. A body that
 * throws still exits 0, with its exception reported as text.
 */
#include "tests/support/ChildProcess.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace testsupport {

namespace {

// Loops over partial writes and retries interrupted ones; any other error or a zero-byte write
// drops the rest of the text.
void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// What the child does before the body; empty when it is ready, else the text to hand back.
std::string prepareChild(const ChildSetup& setup) {
    if (!setup.tmpfsAt.empty()) {
        const std::string options = "size=" + std::to_string(setup.tmpfsBytes);
        // The mount tree is made recursively private after the unshare so that the tmpfs mount
        // does not propagate back into the parent's namespace; errno names whichever step failed.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", setup.tmpfsAt.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            return std::string("SKIP: a private tmpfs cannot be mounted here: ") + std::strerror(errno);
        }
    }
    // The group is set before the user, since setgid would be refused once the user is no longer
    // root.
    if (setup.dropRoot && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        return std::string("CHILD FAILED: cannot give up root: ") + std::strerror(errno);
    }
    return {};
}

}  // namespace

std::string runInChild(const ChildSetup& setup, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return "CHILD FAILED: no pipe";
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "CHILD FAILED: no fork";
    }
    if (child == 0) {
        ::close(fds[0]);
        std::string result = prepareChild(setup);
        if (result.empty()) {
            try {
                result = body();
            } catch (const std::exception& e) {
                result = std::string("CHILD FAILED: exception: ") + e.what();
            } catch (...) {
                result = "CHILD FAILED: unknown exception";
            }
        }
        writeAll(fds[1], result);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(setup.limitSeconds);
    bool timedOut = false;
    // read returns 0 only once every write end is closed, which is why the parent closed its own
    // copy; the child's end closes when it exits. A poll that times out loops back and ends as
    // timedOut at the next check.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd readable{fds[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (timedOut) {
        ::kill(child, SIGKILL);
    }
    // After a timeout the child has already been killed, so this wait cannot block.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        return "CHILD FAILED: still running after " + std::to_string(setup.limitSeconds) + " s";
    }
    // A child killed by a signal fails here, with the text it wrote so far included.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "CHILD FAILED: status " + std::to_string(status) + " after \"" + result + "\"";
    }
    return result;
}

}  // namespace testsupport
