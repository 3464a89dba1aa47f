// Starts the cloud store peers once for a whole ctest run and stops them at its end: ctest runs
// `start` as the setup of the fixture that the tests using the peers require, and `stop` as its
// cleanup (tests/CMakeLists.txt).
//
//   vesk_cloud_store_peers start STATE   starts the peers under a keeper process of their own,
//                                        writes STATE (see CloudStorePeers::writeState) and exits
//                                        0 once they answer, 1 when they could not be started
//   vesk_cloud_store_peers stop STATE    stops the keeper STATE names (by pid), which stops the
//                                        peers, and removes STATE
//
// The keeper outlives `start` (a setup test must end before the tests that need it begin), so it
// watches the process that ran `start` (ctest): when that goes, killed or not, the keeper stops
// the peers and ends too. The peers are the keeper's children and end with it even when it is
// killed outright. Its output goes to STATE.log, not to ctest's pipes, which ctest would otherwise
// wait on until the keeper ends.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/CloudStorePeers.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

// How long `start` waits for the keeper's word: the peers' own start is bounded below this.
constexpr int kStartWaitMs = 200000;
// How long `stop` gives the keeper to stop its peers before it kills it.
constexpr auto kStopLimit = 20s;

// The keeper's pid as STATE names it; 0 when STATE names none.
pid_t keeperIn(const std::string& state) {
    std::ifstream in(state);
    std::string name;
    long pid = 0;
    while (in >> name) {
        if (name == "keeper" && in >> pid) return static_cast<pid_t>(pid);
        std::string ignored;
        std::getline(in, ignored);
    }
    return 0;
}

// Whether `pid` is a keeper of STATE: a process of this program started with `start STATE`.
bool isKeeperOf(pid_t pid, const std::string& state) {
    const std::string line = testsupport::readWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::string arg;
    std::istringstream in(line);
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args.size() == 3 && std::filesystem::path(args[0]).filename() == "vesk_cloud_store_peers" &&
           args[1] == "start" && args[2] == state;
}

// Whether `pid` has ended (gone, or a zombie its new parent has not reaped yet).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

// The processor time the keeper and the peers it reaped used, as "<user> s user, <sys> s sys".
std::string usage() {
    rusage self{};
    rusage children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    const auto seconds = [](const timeval& a, const timeval& b) {
        return static_cast<double>(a.tv_sec + b.tv_sec) + static_cast<double>(a.tv_usec + b.tv_usec) / 1e6;
    };
    char text[96];
    std::snprintf(text, sizeof text, "%.2f s user, %.2f s sys", seconds(self.ru_utime, children.ru_utime),
                  seconds(self.ru_stime, children.ru_stime));
    return text;
}

// The signals that stop the keeper: blocked from its start and waited for.
sigset_t stoppingSignals() {
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGHUP);
    return stopping;
}

// Serves until a stopping signal arrives or `owner` ends.
void serve(pid_t owner) {
    const sigset_t stopping = stoppingSignals();
    // A descriptor of the owner that polls readable when it ends; -1 where the kernel has none (then
    // its pid is asked after instead).
    const int ownerFd = static_cast<int>(::syscall(SYS_pidfd_open, owner, 0));
    const timespec tick{0, 500 * 1000 * 1000};
    for (;;) {
        if (::sigtimedwait(&stopping, nullptr, &tick) > 0) break;
        if (ownerFd >= 0) {
            pollfd p{ownerFd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) break;
        } else if (::kill(owner, 0) != 0 && errno == ESRCH) {
            break;
        }
    }
    if (ownerFd >= 0) ::close(ownerFd);
}

// The keeper: starts the peers, reports through `report`, serves, and stops them; the last line of
// its log is the processor time it and the peers used, which no test's count includes.
int keep(const std::string& state, pid_t owner, int report) {
    // Blocked before the peers start, so that a stop request that comes early waits for serve().
    const sigset_t stopping = stoppingSignals();
    sigprocmask(SIG_BLOCK, &stopping, nullptr);
    {
        testsupport::CloudStorePeers peers{testsupport::CloudStorePeers::OwnPeers{}};
        std::string word = "ok";
        if (!peers.started()) {
            word = "the cloud store peers did not start: " + peers.failure();
        } else if (!peers.writeState(state, ::getpid())) {
            word = "the state file " + state + " could not be written";
        }
        [[maybe_unused]] const ssize_t written = ::write(report, word.data(), word.size());
        ::close(report);
        if (word != "ok") return 1;
        std::fprintf(stderr, "cloud store peers: serving for pid %d\n", static_cast<int>(owner));
        serve(owner);
        std::fprintf(stderr, "cloud store peers: stopping\n");
        // Removed before the peers stop, so that no test takes them for running; only while it is ours.
        if (keeperIn(state) == ::getpid()) std::filesystem::remove(state);
    }
    std::fprintf(stderr, "cloud store peers: %s\n", usage().c_str());
    return 0;
}

int start(const std::string& state) {
    std::filesystem::create_directories(std::filesystem::path(state).parent_path());
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return 1;
    const pid_t owner = ::getppid();
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        ::close(report[0]);
        const int input = ::open("/dev/null", O_RDONLY);
        const int output = ::open((state + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (input < 0 || output < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
            ::dup2(output, STDERR_FILENO) < 0) {
            ::_exit(1);
        }
        ::close(input);
        ::close(output);
        ::_exit(keep(state, owner, report[1]));
    }
    ::close(report[1]);
    std::string word;
    char buffer[4096];
    pollfd p{report[0], POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, kStartWaitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t got = ::read(report[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        word.append(buffer, static_cast<size_t>(got));
    }
    ::close(report[0]);
    if (word == "ok") {
        std::printf("cloud store peers: started, keeper pid %d, state %s\n", static_cast<int>(pid), state.c_str());
        return 0;
    }
    ::kill(pid, SIGKILL);
    std::fprintf(stderr, "%s\n", word.empty() ? "cloud store peers: the keeper said nothing" : word.c_str());
    return 1;
}

int stop(const std::string& state) {
    const pid_t pid = keeperIn(state);
    if (pid <= 0 || !isKeeperOf(pid, state)) {
        std::printf("cloud store peers: no keeper runs for %s\n", state.c_str());
        std::filesystem::remove(state);
        return 0;
    }
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    while (!ended(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!ended(pid)) {
        // Its peers end with it (their parent-death signal).
        std::fprintf(stderr, "cloud store peers: the keeper did not stop in time: killed\n");
        ::kill(pid, SIGKILL);
    }
    std::filesystem::remove(state);
    // The keeper's last word: the processor time it and its peers used.
    std::ifstream log(state + ".log");
    std::string line;
    std::string last;
    while (std::getline(log, line)) last = line;
    std::printf("%s\n", last.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "start") != 0 && std::strcmp(argv[1], "stop") != 0)) {
        std::fprintf(stderr, "usage: vesk_cloud_store_peers start|stop STATE\n");
        return 2;
    }
    return std::strcmp(argv[1], "start") == 0 ? start(argv[2]) : stop(argv[2]);
}
