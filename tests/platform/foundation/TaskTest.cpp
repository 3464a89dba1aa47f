#include "platform/foundation/Task.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/TempDir.h"

namespace platform {
namespace {

// Waits for the child, bounded: a child that hangs is killed and fails the test.
int waitBounded(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "child timed out";
    return -1;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(TaskTest, ArgumentsArriveAsGivenWithoutAShell) {
    testsupport::TempDir dir;
    const std::string out = (dir / "args").string();
    const std::vector<std::string> tricky = {"with space", "\"quoted\"", "$(touch " + (dir / "pwned").string() + ")",
                                             "", "semi;colon"};
    std::vector<std::string> args = {"-c", "printf '%s\\n' \"$@\" > \"$0\"", out};
    args.insert(args.end(), tricky.begin(), tricky.end());
    Task::Launch launch = Task::launchDetached("/bin/sh", args);
    ASSERT_TRUE(launch.launched) << launch.error;
    EXPECT_EQ(waitBounded(launch.pid), 0);
    std::string expected;
    for (const auto& a : tricky) {
        expected += a + "\n";
    }
    EXPECT_EQ(readAll(out), expected);
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(TaskTest, ChildHoldsNoDescriptorOfTheApplication) {
    testsupport::TempDir dir;
    // No close-on-exec, at a number the child's shell does not use for itself.
    int opened = ::open((dir / "open-file").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(opened, 0);
    const int leaked = ::dup2(opened, 57);
    ::close(opened);
    ASSERT_EQ(leaked, 57);
    const std::string out = (dir / "fds").string();
    Task::Launch launch =
        Task::launchDetached("/bin/sh", {"-c", "for f in /proc/$$/fd/*; do echo ${f##*/}; done > \"$0\"", out});
    ASSERT_TRUE(launch.launched);
    EXPECT_EQ(waitBounded(launch.pid), 0);
    std::stringstream fds(readAll(out));
    std::string fd;
    while (fds >> fd) {
        EXPECT_NE(fd, std::to_string(leaked));
    }
    ::close(leaked);
}

TEST(TaskTest, StandardInputStaysOpenWhileTheApplicationRuns) {
    testsupport::TempDir dir;
    const std::string out = (dir / "status").string();
    // `timeout` ends cat after a second only when its input has not ended: 124 means still open.
    Task::Launch launch = Task::launchDetached("/bin/sh", {"-c", "timeout 1 cat >/dev/null; echo $? > \"$0\"", out});
    ASSERT_TRUE(launch.launched);
    EXPECT_EQ(waitBounded(launch.pid), 0);
    EXPECT_EQ(readAll(out), "124\n");
}

// The "SigBlk" or "SigIgn" line of the child's status, as hex.
std::string signalLine(const std::string& status, const std::string& name) {
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
        }
    }
    return "missing";
}

TEST(TaskTest, ChildStartsWithNoSignalBlockedOrIgnored) {
    enum class Change { Block, Ignore };
    struct Case {
        const char* name;
        Change change;
        std::vector<int> signals;
    };
    // The application blocks its terminal signals in the main thread; its starter may have left
    // some ignored (nohup, a background job).
    const Case cases[] = {
        {"terminal signals blocked", Change::Block, {SIGINT, SIGTERM, SIGHUP}},
        {"a signal ignored", Change::Ignore, {SIGUSR2}},
        {"a broken pipe ignored", Change::Ignore, {SIGPIPE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string out = (dir / "status").string();
        sigset_t set;
        sigemptyset(&set);
        for (int sig : c.signals) {
            sigaddset(&set, sig);
        }
        sigset_t oldMask;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        std::vector<struct sigaction> oldActions(c.signals.size());
        if (c.change == Change::Block) {
            ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, &oldMask), 0);
        } else {
            for (size_t i = 0; i < c.signals.size(); ++i) {
                ASSERT_EQ(::sigaction(c.signals[i], &ignore, &oldActions[i]), 0);
            }
        }
        // The shell keeps what it was given and hands it on to the command it becomes.
        Task::Launch launch = Task::launchDetached("/bin/sh", {"-c", "exec cat /proc/self/status > \"$0\"", out});
        if (c.change == Change::Block) {
            ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
        } else {
            for (size_t i = 0; i < c.signals.size(); ++i) {
                ::sigaction(c.signals[i], &oldActions[i], nullptr);
            }
        }
        ASSERT_TRUE(launch.launched) << launch.error;
        EXPECT_EQ(waitBounded(launch.pid), 0);
        const std::string status = readAll(out);
        EXPECT_EQ(signalLine(status, "SigBlk"), "0000000000000000") << status;
        // Signals the test did not touch may come ignored from whatever started it.
        const unsigned long long ignored = std::stoull(signalLine(status, "SigIgn"), nullptr, 16);
        for (int sig : c.signals) {
            EXPECT_EQ(ignored & (1ull << (sig - 1)), 0u) << "signal " << sig << "\n" << status;
        }
    }
}

TEST(TaskTest, MissingOrNonExecutableLaunchPathIsReportedNotThrown) {
    testsupport::TempDir dir;
    std::ofstream(dir / "plain.sh") << "#!/bin/sh\n";
    struct Case {
        const char* name;
        std::string path;
        int error;
    };
    const Case cases[] = {
        {"no such file", (dir / "missing.sh").string(), ENOENT},
        {"not executable", (dir / "plain.sh").string(), EACCES},
        {"empty path", "", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Task::Launch launch = Task::launchDetached(c.path, {"x"});
        EXPECT_FALSE(launch.launched);
        EXPECT_EQ(launch.error, c.error);
    }
}

}  // namespace
}  // namespace platform
