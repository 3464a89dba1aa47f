#include "platform/foundation/Task.h"

#include <fcntl.h>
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
    Task::Launch launch = Task::launchDetached(
        "/bin/sh", {"-c", "for f in /proc/$$/fd/*; do echo ${f##*/}; done > \"$0\"", out});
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
