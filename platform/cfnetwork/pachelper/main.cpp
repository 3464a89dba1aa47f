// vesk-pac-helper: runs one PAC script's FindProxyForURL in libpacparser and exits.
//
// ProxyAutoConfiguration starts it for each evaluation (its header says why a program of its own),
// with one socket as its standard input and output and /dev/null as its standard error; it holds
// no other descriptor. The request (PacHelperRequest) comes on standard input, read to its end;
// the answer goes to standard output. Before it runs the script it bounds itself: its address
// space may grow by the request's memory limit beyond what it had when it started, and its
// processor time stops it shortly after the time limit even if its starter is late to kill it.

#include <fcntl.h>
#include <pacparser.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/cfnetwork/PacHelperRequest.h"

namespace {

using platform::cfnetwork::PacHelperRequest;

// What the library reported while it ran.
std::string gPacMessages;

// libpacparser's error printer: the format is the library's own.
__attribute__((format(printf, 1, 0))) int collectPacMessage(const char* format, va_list arguments) {
    char line[512];
    const int n = std::vsnprintf(line, sizeof line, format, arguments);
    if (n > 0 && gPacMessages.size() < 4096) gPacMessages += line;
    return n;
}

// The program's address space now, in bytes; 0 when it cannot be read.
rlim_t currentAddressSpace() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[64] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    return static_cast<rlim_t>(std::strtoull(text, nullptr, 10)) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

// Standard input to its end; nothing when it is longer than any request.
bool readRequest(std::string& text) {
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(block, static_cast<size_t>(n));
        if (text.size() > PacHelperRequest::kMaxEncodedSize) return false;
    }
}

void writeAll(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string run(const PacHelperRequest& request, rlim_t startingAddressSpace) {
    if (startingAddressSpace > 0) {
        const rlim_t bound = startingAddressSpace + static_cast<rlim_t>(request.memoryLimit);
        const rlimit memory{bound, bound};
        ::setrlimit(RLIMIT_AS, &memory);
    }
    const auto seconds = static_cast<rlim_t>(
        std::chrono::ceil<std::chrono::seconds>(std::chrono::milliseconds(request.timeLimitMillis)).count() + 1);
    const rlimit cpu{seconds, seconds + 1};
    ::setrlimit(RLIMIT_CPU, &cpu);
    // A script that overruns its memory may end the program with a signal: it leaves no core file.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);

    std::string reply;
    pacparser_set_error_printer(&collectPacMessage);
    pacparser_setmyip(request.myAddress.c_str());
    if (pacparser_init() == 0) {
        reply = std::string(1, PacHelperRequest::kFailed) + "PAC engine could not start";
    } else if (pacparser_parse_pac_string(request.script.c_str()) == 0) {
        reply = std::string(1, PacHelperRequest::kFailed) + "PAC file could not be parsed";
    } else if (const char* result = pacparser_find_proxy(request.url.c_str(), request.host.c_str())) {
        reply = std::string(1, PacHelperRequest::kAnswered) + result;
    } else {
        reply = std::string(1, PacHelperRequest::kFailed) + "PAC script failed";
    }
    if (reply[0] == PacHelperRequest::kFailed && !gPacMessages.empty()) {
        std::string detail = gPacMessages;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        reply += ": " + detail;
    }
    return reply;
}

}  // namespace

int main() {
    // Measured before anything is read, so that the script's budget is what it adds to the program.
    const rlim_t startingAddressSpace = currentAddressSpace();
    std::string text;
    std::optional<PacHelperRequest> request;
    if (readRequest(text)) request = PacHelperRequest::decoded(text);
    text.clear();
    text.shrink_to_fit();
    writeAll(request ? run(*request, startingAddressSpace)
                     : std::string(1, PacHelperRequest::kFailed) + "PAC helper got no whole request");
    // The script's engine is not taken down: the process ends here, and its starter reads the end
    // of the answer from the end of the output.
    std::_Exit(0);
}
