#include "platform/foundation/Task.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/foundation/Journal.h"
#include "platform/foundation/Log.h"

extern char** environ;

namespace platform {

namespace {

// The write ends kept for the children's standard input; never closed, never destroyed.
std::mutex& keptMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<int>& keptWriteEnds() {
    static auto* ends = new std::vector<int>;
    return *ends;
}

}  // namespace

Task::Launch Task::launchDetached(const std::string& launchPath, const std::vector<std::string>& arguments) {
    Launch result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.error = errno;
        Log::log("Task launch failed for %@: %@", {launchPath, std::strerror(result.error)});
        Journal::record("task failed", {launchPath, std::strerror(result.error)});
        return result;
    }
    std::vector<std::string> argvText{launchPath};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvText) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The read end becomes the child's standard input (dup2 clears close-on-exec on the copy);
    // everything above standard error is closed, so the child holds none of the application's
    // files, sockets or locks.
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The application blocks its terminal signals in the main thread so that one thread takes
    // them; a child would keep that mask, and any signal its starter ignored, across exec and so
    // never end on SIGINT, SIGTERM or SIGHUP.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, launchPath.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        result.error = rc;
        Log::log("Task launch failed for %@: %@", {launchPath, std::strerror(rc)});
        Journal::record("task failed", {launchPath, std::strerror(rc)});
        return result;
    }
    {
        std::lock_guard<std::mutex> guard(keptMutex());
        keptWriteEnds().push_back(fds[1]);
    }
    result.launched = true;
    result.pid = pid;
    std::vector<std::string> fields{launchPath};
    fields.insert(fields.end(), arguments.begin(), arguments.end());
    Journal::recordFields("task", fields);
    return result;
}

}  // namespace platform
