#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A port the kernel had free on 127.0.0.1 a moment ago (0 when none could be had). Another
// process may take it before the peer binds it; callers retry with a fresh port.
uint16_t freeLoopbackPort();

// The first executable file called `name` in the folders of PATH (empty entries skipped; without
// PATH, /usr/bin and /bin), or nothing when there is none.
std::optional<std::string> findOnPath(const std::string& name);

// Whether a GET of `path` on 127.0.0.1:port is answered with an HTTP status line within `wait`.
bool answersHttp(uint16_t port, const std::string& path = "/",
                 std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

// A peer server the test starts as its own child and stops by pid: started with an argument array
// (no shell), in a folder of the test's, with its standard output and error going to a log file.
//
// Lifetime: start, then waitUntilAnswers; the destructor stops the child (SIGTERM, then SIGKILL
// after five seconds) and reaps it. The kernel also sends the child SIGTERM when the thread that
// started it ends, so a test killed by its time-out or an abort leaves no peer behind: start peers
// on a thread that outlives them (the test's main thread).
class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // False when the program cannot be started. `environment` is added to the test's own.
    bool start(const std::vector<std::string>& argv, const std::filesystem::path& workingDirectory,
               const std::vector<std::pair<std::string, std::string>>& environment,
               const std::filesystem::path& logFile);
    // Waits, bounded, until the peer answers on `port` from a socket of its own (another process
    // may have taken the port first, and this child is then on its way to failing its bind: that
    // process is never asked); false when it exited or `limit` ran out.
    bool waitUntilAnswers(uint16_t port, const std::string& path, std::chrono::milliseconds limit);
    void stop();
    // Ends the child at once with SIGKILL (no chance to clean up) and reaps it.
    void killNow();
    // Whether the child has ended (reaping it when it has).
    bool exited();
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace testsupport
