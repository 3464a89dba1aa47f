/*
 * Turns a proxy auto-configuration URL and a target URL into a list of proxies. execute() checks
 * both URLs and returns a signalled run-loop source whose closure owns a PacRun. When the source
 * performs, the run either reads a file URL's script at once or fetches it over an HttpReadStream,
 * with a one-shot timer bounding the fetch. The script then goes to evaluate(), which sends it
 * with the target to a separate helper program over a socket pair, bounded by a deadline and a
 * reply size, and parses the kAnswered reply with parseProxyList. Test hooks set the fetch and
 * script time limits through atomics and the helper's path through a mutex-guarded override.
 */
#include "platform/cfnetwork/ProxyAutoConfiguration.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/cfnetwork/AsciiText.h"
#include "platform/cfnetwork/CurlErrorTranslation.h"
#include "platform/cfnetwork/HttpMessage.h"
#include "platform/cfnetwork/HttpReadStream.h"
#include "platform/cfnetwork/PacHelperRequest.h"
#include "platform/cfnetwork/StreamEvent.h"
#include "platform/foundation/ErrorException.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/RunLoopSource.h"
#include "platform/foundation/RunLoopTimer.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/URLRedaction.h"

namespace platform::cfnetwork {

namespace {

// Fetch time limit in milliseconds set by tests; zero or less means the class default applies.
std::atomic<long long> gFetchLimitMillis{0};

// Reads the override on every call, so a change affects fetches started afterwards: a stored 500
// gives 500 ms, and a stored 0 falls back to kFetchTimeLimit cast to milliseconds.
std::chrono::milliseconds fetchTimeLimit() {
    const long long millis = gFetchLimitMillis.load();
    return millis > 0 ? std::chrono::milliseconds(millis)
                      : std::chrono::duration_cast<std::chrono::milliseconds>(ProxyAutoConfiguration::kFetchTimeLimit);
}

// Builds a CFNetwork-domain error with the reason under the localized-failure key. The failing URL
// is added only when non-empty and only without its query, so the errors evaluate() builds, which
// pass an empty URL, carry no URL from here.
Error pacError(long code, const std::string& reason, const std::string& url) {
    std::map<std::string, std::string> info;
    info[kLocalizedFailureReasonKey] = reason;
    if (!url.empty()) info[kURLErrorFailingURLStringErrorKey] = URLRedaction::urlWithoutQuery(url);
    return Error(kCFNetworkErrorDomain, code, std::move(info));
}

// --- the script's program: a script runs in libpacparser in vesk-pac-helper, a program of its own
// started for each evaluation, where it is bounded in time and memory, and killed when it overruns,
// which the library itself cannot do to a running script. A program started with exec holds none
// of this process's locks, as a forked copy of a threaded process would ---

std::atomic<long long> gScriptLimitMillis{0};

// Same rule as fetchTimeLimit: a positive override wins, otherwise kScriptTimeLimit. The result is
// both sent to the helper in its request and used as this process's own deadline for the reply.
std::chrono::milliseconds scriptTimeLimit() {
    const long long millis = gScriptLimitMillis.load();
    return millis > 0 ? std::chrono::milliseconds(millis)
                      : std::chrono::duration_cast<std::chrono::milliseconds>(ProxyAutoConfiguration::kScriptTimeLimit);
}

// Guards the test override, which setHelperProgramForTest may change while another thread asks for
// the helper's path.
std::mutex gHelperProgramMutex;
std::optional<std::string> gHelperProgramForTest;  // guarded by gHelperProgramMutex

// Where the program is (ProxyAutoConfiguration.h): found once, since neither the environment's
// choice nor the executable's folder changes while the process runs.
std::string helperProgram() {
    {
        // The override is checked on every call, before the cached lookup, so a test can set or
        // clear it at any time, even after the cache has been filled.
        std::lock_guard lock(gHelperProgramMutex);
        if (gHelperProgramForTest) return *gHelperProgramForTest;
    }
    // The lambda runs once per process and thread-safely. An empty result means neither the
    // variable nor the executable's link gave a path, which refusalOfProgram later reports as not
    // named.
    static const std::string found = [] {
        // Not taken from the environment of a program running with others' rights.
        if (const char* named = ::secure_getenv(ProxyAutoConfiguration::kHelperProgramVariable);
            named != nullptr && named[0] != '\0') {
            // secure_getenv returns null in a process running with raised rights, such as
            // set-user-ID, so such a process falls through to the folder beside its executable.
            return std::string(named);
        }
        std::error_code failure;
        // /proc/self/exe links to the running executable on Linux; the helper is looked for in
        // that executable's folder.
        const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", failure);
        return failure ? std::string()
                       : (executable.parent_path() / ProxyAutoConfiguration::kHelperProgramName).string();
    }();
    return found;
}

// The address the script's myIpAddress() answers, chosen without asking a name server.
std::string localAddress() {
    // Loopback is the answer when the interface list cannot be read or holds no suitable IPv4
    // interface.
    std::string address = "127.0.0.1";
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return address;
    // Takes the first IPv4 interface that is up and not loopback, in the order getifaddrs lists
    // them; IPv6 entries and entries without an address are skipped.
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
            address = text;
            break;
        }
    }
    freeifaddrs(list);
    return address;
}

const std::string& chosenLocalAddress() {
    // Computed once per process, so interfaces that change later are not reflected in what
    // myIpAddress() answers.
    static const std::string address = localAddress();
    return address;
}

// One descriptor, closed with the object.
class PacOwnedDescriptor {
public:
    // -1 means nothing is owned; reset() closes only a non-negative descriptor.
    explicit PacOwnedDescriptor(int fd = -1) : fd_(fd) {}
    ~PacOwnedDescriptor() { reset(); }
    // The source is left at -1, so exactly one object closes the descriptor.
    PacOwnedDescriptor(PacOwnedDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    PacOwnedDescriptor& operator=(PacOwnedDescriptor&& other) noexcept {
        if (this != &other) {
            // Closes the descriptor held now before taking the other's; the self-check keeps
            // self-assignment from closing the only copy.
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// posix_spawn's two records, destroyed with the object.
struct PacSpawnSetup {
    // Both records are set up here and destroyed in the destructor; copying is deleted so each is
    // destroyed exactly once.
    PacSpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~PacSpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    PacSpawnSetup(const PacSpawnSetup&) = delete;
    PacSpawnSetup& operator=(const PacSpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Why the program at `program` may not be run, with the error number that says so; nothing when it
// may, with `resolved` set to the file it names, every link followed. The program runs with this
// process's rights, so no other user may be able to change it or put another in its place: the file
// and every folder above it belong to this process's user or to root, and none may be written by
// its group or others, except a folder whose sticky bit keeps them from moving what is not theirs
// (as /tmp). A program beside an executable that runs from a folder anyone may write to is not run.
struct PacProgramRefusal {
    // The error number that later becomes startFailure and, in evaluate, a POSIX-domain error.
    int error;
    std::string why;
};

// Walks from the resolved file up to the root with stat, refusing at the first path that breaks
// the ownership or write rules.
std::optional<PacProgramRefusal> refusalOfProgram(const std::string& program, std::string& resolved) {
    if (program.empty()) return PacProgramRefusal{ENOENT, "is not named"};
    // A relative path would be taken from whatever folder the process happens to be working in.
    if (program[0] != '/') return PacProgramRefusal{EINVAL, "is not an absolute path"};
    // realpath resolves every link and "..", so the checks below see the real file and real
    // folders rather than a link that could be pointed elsewhere; a missing part fails here with
    // its errno.
    char* real = ::realpath(program.c_str(), nullptr);
    if (real == nullptr) {
        const int error = errno;
        return PacProgramRefusal{error, std::strerror(error)};
    }
    resolved = real;
    std::free(real);
    // The effective user, whose rights the started program runs with.
    const uid_t user = ::geteuid();
    constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
    std::filesystem::path at(resolved);
    // The first pass checks the file itself; each later pass checks the next folder above it.
    for (bool file = true;; file = false) {
        struct stat info {};
        if (::stat(at.c_str(), &info) != 0) {
            const int error = errno;
            return PacProgramRefusal{error, at.string() + ": " + std::strerror(error)};
        }
        // Only the file itself must be a regular file; folders are checked for owner and write
        // bits alone.
        if (file && !S_ISREG(info.st_mode)) return PacProgramRefusal{EACCES, "is not a regular file"};
        if (info.st_uid != user && info.st_uid != 0) {
            return PacProgramRefusal{EPERM, "is not used: " + at.string() + " belongs to another user"};
        }
        // Group- or other-writable is refused outright for the file, and for a folder unless its
        // sticky bit is set: /tmp with mode 1777 passes, a folder with mode 0777 is refused.
        if ((info.st_mode & kWritableByOthers) != 0 && (file || (info.st_mode & S_ISVTX) == 0)) {
            return PacProgramRefusal{EPERM, "is not used: " + at.string() + " may be written by others"};
        }
        // The root "/" has no relative part, so the walk ends after checking it; its parent would
        // be "/" again.
        if (!at.has_relative_path()) return std::nullopt;
        at = at.parent_path();
    }
}

// A started program and this process's end of its socket.
struct PacRunner {
    // -1 until posix_spawn has started the program.
    pid_t pid = -1;
    PacOwnedDescriptor channel;
};

// Starts the program with one end of a socket pair as its standard input and output, /dev/null as
// its standard error and no other descriptor (also none this process opened without
// close-on-exec), every signal at its default action and none blocked. 0, or the error number of
// what failed.
int startRunner(const std::string& program, PacRunner& runner) {
    // Both ends are close-on-exec so neither leaks into programs started elsewhere; the child
    // receives its end only through the dup2 actions below.
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return errno;
    PacOwnedDescriptor ours(ends[0]);
    PacOwnedDescriptor theirs(ends[1]);
    // Above the standard descriptors, so that putting it on 0 and 1 never replaces it first.
    if (theirs.get() <= STDERR_FILENO) {
        // F_DUPFD_CLOEXEC takes the lowest free number from 3 up; the assignment below closes the
        // low original.
        const int moved = ::fcntl(theirs.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) return errno;
        theirs = PacOwnedDescriptor(moved);
    }
    // Destroys the spawn records on every return below.
    PacSpawnSetup setup;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // The child applies these in order: its socket end onto input and output, /dev/null onto
    // standard error, then every descriptor from 3 up closed, including the original socket end
    // and anything inherited without close-on-exec.
    int failure = ::posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), STDIN_FILENO);
    if (failure == 0) failure = ::posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), STDOUT_FILENO);
    if (failure == 0)
        failure = ::posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (failure == 0) failure = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    // An empty mask and default handling for every signal, so a signal this process blocks or
    // ignores is not blocked or ignored in the helper; the flags make posix_spawn apply both.
    if (failure == 0) failure = ::posix_spawnattr_setsigmask(&setup.attributes, &none);
    if (failure == 0) failure = ::posix_spawnattr_setsigdefault(&setup.attributes, &all);
    if (failure == 0) {
        failure = ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    // The posix_spawn family returns its error number directly rather than through errno, so it is
    // passed back as is.
    if (failure != 0) return failure;
    // argv[0] is the fixed helper name whatever path is run; the environment passes unchanged.
    char* arguments[] = {const_cast<char*>(ProxyAutoConfiguration::kHelperProgramName), nullptr};
    // On success runner.pid is set. Our copy of the child's end closes when this function returns,
    // so once the child exits, reads on our end see the end.
    failure = ::posix_spawn(&runner.pid, program.c_str(), &setup.actions, &setup.attributes, arguments, environ);
    if (failure != 0) return failure;
    // Non-blocking, so send and read in the poll loop never wait past the deadline; if F_GETFL
    // fails, the descriptor stays blocking.
    const int flags = ::fcntl(ours.get(), F_GETFL);
    if (flags >= 0) ::fcntl(ours.get(), F_SETFL, flags | O_NONBLOCK);
    runner.channel = std::move(ours);
    return 0;
}

// The script's answer to FindProxyForURL(url, host), or why there is none; startFailure is the
// error number when the program could not be started at all.
struct ScriptOutcome {
    // Set only when the reply began with kAnswered.
    std::optional<std::string> answer;
    // Why there is no answer, for the caller's error text.
    std::string failure;
    // Non-zero only when the program was refused or could not be started.
    int startFailure = 0;
};

// Encodes the request, refuses an unsafe program, starts it, then in one poll loop writes the
// request and gathers the reply until the deadline, the program's end or an oversized reply. After
// a successful start it always kills and reaps the child.
ScriptOutcome runScriptBounded(const std::string& script, const std::string& url, const std::string& host) {
    const std::chrono::milliseconds timeLimit = scriptTimeLimit();
    PacHelperRequest request;
    request.timeLimitMillis = static_cast<uint64_t>(timeLimit.count());
    request.memoryLimit = ProxyAutoConfiguration::kScriptMemoryLimit;
    request.myAddress = chosenLocalAddress();
    request.url = url;
    request.host = host;
    request.script = script;
    const std::string sending = request.encoded();
    // The deadline is taken before the program is checked and started, so that work counts against
    // the script's time.
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;

    const std::string named = helperProgram();
    // Used in messages only: the fixed name when no path was found.
    const std::string shownName = named.empty() ? std::string(ProxyAutoConfiguration::kHelperProgramName) : named;
    std::string program;
    // The refusal's error number travels as startFailure, so evaluate reports it in the POSIX
    // domain instead of as a script failure.
    if (const std::optional<PacProgramRefusal> refusal = refusalOfProgram(named, program)) {
        return {std::nullopt, "PAC helper " + shownName + " could not start: " + refusal->why, refusal->error};
    }
    PacRunner runner;
    if (const int failure = startRunner(program, runner); failure != 0) {
        return {std::nullopt, "PAC helper " + shownName + " could not start: " + std::strerror(failure), failure};
    }
    const int channel = runner.channel.get();
    size_t sent = 0;
    std::string reply;
    bool overran = false;
    for (;;) {
        // Rounded up, so 0.4 ms left counts as 1 ms rather than ending the loop early; nothing
        // left marks the run as overrun.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            overran = true;
            break;
        }
        const bool requestLeft = sent < sending.size();
        // Write readiness is asked for only while request bytes remain; after that, only the reply
        // is awaited.
        pollfd watched{channel, static_cast<short>(POLLIN | (requestLeft ? POLLOUT : 0)), 0};
        // Waits at most the time left, capped at 60000 ms to fit poll's int; a timeout or an
        // interrupted poll loops back to recheck the deadline.
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (ready <= 0) continue;
        if (requestLeft && (watched.revents & POLLOUT) != 0) {
            // MSG_NOSIGNAL makes writing to a closed peer fail with EPIPE instead of raising
            // SIGPIPE in this process.
            const ssize_t n = ::send(channel, sending.data() + sent, sending.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                sent = sending.size();  // the program no longer reads: its answer, or its end, follows
            }
            // The end of the request is the end of the program's input.
            if (sent == sending.size()) ::shutdown(channel, SHUT_WR);
        }
        // Hang-up and error also lead to a read, which then returns 0 or -1 and ends the loop.
        if ((watched.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char block[4096];
        // Each read appends up to 4096 bytes of the reply.
        const ssize_t n = ::read(channel, block, sizeof block);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        // 0 is the program's end of output; any other read error also ends the loop.
        if (n <= 0) break;
        reply.append(block, static_cast<size_t>(n));
        // A reply past kMaxScriptSize stops reading; below it is reported as having no answer, not
        // as a time overrun.
        if (reply.size() > ProxyAutoConfiguration::kMaxScriptSize) {
            overran = true;
            break;
        }
    }
    // SIGKILL is sent even if the program already exited: an exited child's pid stays reserved
    // until waitpid, so the signal cannot reach another process.
    runner.channel.reset();
    ::kill(runner.pid, SIGKILL);
    int status = 0;
    // Retried on EINTR so the child is always reaped and leaves no zombie.
    while (::waitpid(runner.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Overrun with a reply within bounds means the deadline passed before the program finished.
    if (overran && reply.size() <= ProxyAutoConfiguration::kMaxScriptSize) {
        return {std::nullopt, "PAC script did not end within its time limit"};
    }
    // An empty reply means the program ended, or was stopped by its own limits, before writing
    // anything.
    if (reply.empty() || reply.size() > ProxyAutoConfiguration::kMaxScriptSize) {
        return {std::nullopt, "PAC script ended without an answer (it may have run out of memory or time)"};
    }
    // A first byte of kAnswered makes the rest the answer; any other first byte, kFailed included,
    // makes the rest the reason.
    if (reply[0] == PacHelperRequest::kAnswered) return {reply.substr(1), {}};
    return {std::nullopt, reply.substr(1)};
}

// Stops once the text passes kMaxScriptSize, so at most one 64 KiB block beyond the bound is held
// before the too-large error.
std::string readScriptFile(const std::string& path, const std::string& url) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Thrown as ErrorException, which PacRun::start catches and delivers.
    if (fd < 0) throw ErrorException(pacError(CurlErrorTranslation::kPACFileError, "PAC file cannot be opened", url));
    std::string script;
    char block[65536];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        script.append(block, static_cast<size_t>(got));
        if (script.size() > ProxyAutoConfiguration::kMaxScriptSize) break;
    }
    ::close(fd);
    if (script.size() > ProxyAutoConfiguration::kMaxScriptSize) {
        throw ErrorException(pacError(CurlErrorTranslation::kPACFileError, "PAC file too large", url));
    }
    return script;
}

// The value of one hexadecimal digit in either case, or -1 for any other character.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of a file URL ("file:///path" or "file://localhost/path"), percent-decoded.
std::optional<std::string> pathOfFileURL(const std::string& url) {
    std::string rest = url.substr(url.find(':') + 1);
    if (rest.rfind("//", 0) != 0) return std::nullopt;
    rest.erase(0, 2);
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string host = rest.substr(0, slash);
    // Only an empty host or "localhost" in any case is accepted; any other host gives nothing.
    if (!host.empty() && AsciiText::lowered(host) != "localhost") return std::nullopt;
    // Query and fragment are cut off, keeping the path from its slash: "localhost/a%20b.pac?x"
    // gives "/a%20b.pac".
    rest = rest.substr(slash, rest.find_first_of("?#", slash) - slash);
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        // Decodes only when two hexadecimal digits follow: "%20" becomes a space, while "%zz" or a
        // "%2" at the end stays as written.
        if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
            path += static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
            i += 2;
        } else {
            path += rest[i];
        }
    }
    // A decoded NUL would cut the path short when passed to open(), so such a URL is refused.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

// One PAC run: fetch, evaluate, answer. Lives in the closure of the run-loop source that
// execute() hands out; the stream's client and the timer refer to it weakly.
//
// Threads: the thread of the loop the source was added to, only.
class PacRun : public std::enable_shared_from_this<PacRun> {
public:
    PacRun(std::string pacURL, std::string scheme, std::string targetURL,
           ProxyAutoConfiguration::ResultCallback callback)
        : pacURL_(std::move(pacURL)),
          scheme_(std::move(scheme)),
          targetURL_(std::move(targetURL)),
          callback_(std::move(callback)) {}
    ~PacRun() { stopFetch(); }
    PacRun(const PacRun&) = delete;
    PacRun& operator=(const PacRun&) = delete;

    // Acts only the first time the source performs. A file URL is read and evaluated here, on this
    // thread, including the wait for the helper program.
    void start() {
        if (started_) return;
        started_ = true;
        if (scheme_ == "file") {
            try {
                const auto path = pathOfFileURL(pacURL_);
                if (!path) {
                    throw ErrorException(pacError(CurlErrorTranslation::kPACFileError, "Not a local file URL",
                                                  pacURL_));
                }
                // finishWithScript catches evaluate's errors itself; the catch below takes those
                // of pathOfFileURL and readScriptFile.
                finishWithScript(readScriptFile(*path, pacURL_));
            } catch (const ErrorException& exception) {
                deliver(nullptr, exception.error());
            }
            return;
        }
        startFetch();
    }

private:
    void startFetch() {
        // The fetch uses the loop and mode current when the source performs; the loop is held
        // weakly, so the run does not keep it alive.
        RunLoop& loop = RunLoop::current();
        loop_ = loop.ref();
        mode_ = loop.currentMode();
        if (mode_.empty()) mode_ = RunLoop::kDefaultMode;
        stream_ = HttpReadStream::createForHTTPRequest(HttpMessage::createRequest("GET", pacURL_));
        // Redirects are followed, and onEnd judges only the final response's status.
        stream_->setShouldAutoredirect(true);
        // Weak captures keep the stream and timer, which this object owns, from holding it in a
        // cycle; events after its end are dropped.
        std::weak_ptr<PacRun> weak = weak_from_this();
        const unsigned events = kStreamEventHasBytesAvailable | kStreamEventErrorOccurred | kStreamEventEndEncountered;
        stream_->setClient(events, [weak](ReadStream&, StreamEvent event) {
            if (auto self = weak.lock()) self->onStreamEvent(event);
        });
        stream_->scheduleWithRunLoop(loop, mode_);
        // A one-shot timer with zero interval bounding the whole fetch from here on; firing
        // delivers a timeout, and deliver stops the stream.
        timer_ = RunLoopTimer::create(fetchTimeLimit(), RunLoopTimer::Duration::zero(), [weak](RunLoopTimer&) {
            if (auto self = weak.lock()) {
                self->deliver(nullptr,
                              pacError(CurlErrorTranslation::kPACFileError, "PAC file fetch timed out", self->pacURL_));
            }
        });
        loop.addTimer(timer_, mode_);
        // A failed open is delivered at once; deliver also stops the timer and stream.
        if (!stream_->open()) {
            deliver(nullptr, pacError(CurlErrorTranslation::kPACFileError, "PAC file fetch could not start", pacURL_));
        }
    }

    void onStreamEvent(StreamEvent event) {
        // Events that arrive after delivery are ignored.
        if (delivered_) return;
        switch (event) {
            case kStreamEventHasBytesAvailable: {
                // One block per event; the stream offers further events while bytes remain.
                uint8_t block[32768];
                const long got = stream_->read(block, sizeof block);
                if (got > 0) {
                    script_.append(reinterpret_cast<const char*>(block), static_cast<size_t>(got));
                    // The size is checked after each block, so at most one block past the bound is
                    // held before the error.
                    if (script_.size() > ProxyAutoConfiguration::kMaxScriptSize) {
                        deliver(nullptr, pacError(CurlErrorTranslation::kPACFileError, "PAC file too large", pacURL_));
                    }
                } else if (got == 0) {
                    onEnd();
                } else {
                    onFailure();
                }
                break;
            }
            case kStreamEventEndEncountered:
                onEnd();
                break;
            case kStreamEventErrorOccurred:
                onFailure();
                break;
            default:
                break;
        }
    }

    void onFailure() {
        const std::optional<Error> error = stream_->copyError();
        // Only the stream's reason text is kept; the error itself becomes a PAC file error.
        const std::string reason = error ? error->userInfoValue(kLocalizedFailureReasonKey) : std::string();
        deliver(nullptr, pacError(CurlErrorTranslation::kPACFileError,
                                  "PAC file fetch failed" + (reason.empty() ? std::string() : ": " + reason), pacURL_));
    }

    // Status is 0 when no response head arrived. 401 and 407 give kPACFileAuth; any other status
    // outside 200–299, 0 and 404 included, gives kPACFileError with the number.
    void onEnd() {
        const auto response = stream_->copyResponseHeader();
        const int status = response ? response->responseStatusCode() : 0;
        if (status == 401 || status == 407) {
            deliver(nullptr, pacError(CurlErrorTranslation::kPACFileAuth, "PAC file needs authentication", pacURL_));
        } else if (status < 200 || status >= 300) {
            deliver(nullptr, pacError(CurlErrorTranslation::kPACFileError,
                                      "PAC file fetch answered with status " + std::to_string(status), pacURL_));
        } else {
            finishWithScript(script_);
        }
    }

    // Scripts from files and from fetches both end here; evaluate's errors are caught and
    // delivered.
    void finishWithScript(const std::string& script) {
        try {
            const std::vector<ProxyDescription> proxies = ProxyAutoConfiguration::evaluate(script, targetURL_);
            deliver(&proxies, std::nullopt);
        } catch (const ErrorException& exception) {
            // The error keeps its domain: a program that could not start is not the script's failure.
            const Error& error = exception.error();
            // Keeps the domain and code, and adds the PAC URL without its query as the failing
            // URL.
            std::map<std::string, std::string> info = error.userInfo();
            info[kURLErrorFailingURLStringErrorKey] = URLRedaction::urlWithoutQuery(pacURL_);
            deliver(nullptr, Error(error.domain(), error.code(), std::move(info)));
        }
    }

    void deliver(const std::vector<ProxyDescription>* proxies, const std::optional<Error>& error) {
        if (delivered_) return;
        // Set before anything else, so a call made again during the callback returns at once and
        // only the first outcome counts.
        delivered_ = true;
        // Stopped before the callback, so no stream event or timer firing can reach this object
        // during or after it.
        stopFetch();
        // The callback may end the run that serves this source, and with it this object's owner.
        auto callback = std::move(callback_);
        auto keepAlive = shared_from_this();
        if (callback) callback(proxies, error);
    }

    // Called from deliver and the destructor; a second call finds both members reset and does
    // nothing. The client is cleared before close, and the stream is unscheduled only while its
    // loop still exists.
    void stopFetch() {
        if (timer_) timer_->invalidate();
        timer_.reset();
        if (stream_) {
            stream_->setClient(0, {});
            if (auto loop = loop_.lock()) stream_->unscheduleFromRunLoop(*loop, mode_);
            stream_->close();
            stream_.reset();
        }
    }

    const std::string pacURL_;
    const std::string scheme_;
    const std::string targetURL_;
    // Moved out on delivery, so it runs at most once.
    ProxyAutoConfiguration::ResultCallback callback_;
    bool started_ = false;
    bool delivered_ = false;
    std::weak_ptr<RunLoop> loop_;
    std::string mode_;
    std::shared_ptr<HttpReadStream> stream_;
    std::shared_ptr<RunLoopTimer> timer_;
    // The fetched bytes, checked against kMaxScriptSize after each read.
    std::string script_;
};

}  // namespace

// Stores the raw count; 0 restores the default limit.
void ProxyAutoConfiguration::setScriptTimeLimitForTest(std::chrono::milliseconds limit) {
    gScriptLimitMillis.store(limit.count());
}

void ProxyAutoConfiguration::setHelperProgramForTest(const std::string& path) {
    std::lock_guard lock(gHelperProgramMutex);
    // An empty path clears the override, restoring the cached lookup.
    gHelperProgramForTest = path.empty() ? std::nullopt : std::optional<std::string>(path);
}

void ProxyAutoConfiguration::setFetchTimeLimitForTest(std::chrono::milliseconds limit) {
    gFetchLimitMillis.store(limit.count());
}

// Returns nullptr when the PAC URL has no colon, its scheme is not http, https or file in any
// case, a network URL has no host, or the target has no host. Otherwise the run lives in a
// signalled source and starts the first time that source performs on a loop.
std::shared_ptr<RunLoopSource> ProxyAutoConfiguration::execute(const std::string& pacURL, const std::string& targetURL,
                                                               ResultCallback callback) {
    const size_t colon = pacURL.find(':');
    if (colon == std::string::npos) return nullptr;
    const std::string scheme = AsciiText::lowered(std::string_view(pacURL).substr(0, colon));
    if (scheme != "http" && scheme != "https" && scheme != "file") return nullptr;
    if (scheme != "file") {
        const auto parsed = platform::URL::URLWithString(pacURL);
        if (!parsed || parsed->host().empty()) return nullptr;
    }
    if (!scriptURLFor(targetURL)) return nullptr;
    auto run = std::make_shared<PacRun>(pacURL, scheme, targetURL, std::move(callback));
    auto source = RunLoopSource::create([run] { run->start(); });
    source->signal();
    return source;
}

std::optional<std::string> ProxyAutoConfiguration::scriptURLFor(const std::string& targetURL) {
    const auto parsed = platform::URL::URLWithString(targetURL);
    if (!parsed || parsed->host().empty()) return std::nullopt;
    if (parsed->scheme() != "https") return URLRedaction::urlWithoutQuery(targetURL);
    const bool ipv6 = parsed->host().find(':') != std::string::npos;
    std::string url = "https://" + (ipv6 ? "[" + parsed->host() + "]" : parsed->host());
    if (parsed->port()) url += ":" + std::to_string(*parsed->port());
    return url + "/";
}

std::string ProxyAutoConfiguration::fileURLWithPath(const std::string& path) {
    std::error_code failure;
    const std::filesystem::path absolute = std::filesystem::absolute(path, failure);
    if (failure || path.empty() || path.find('\0') != std::string::npos) {
        throw ErrorException(Error(kPOSIXErrorDomain,
                                   CurlErrorTranslation::platformErrno(failure ? failure.value() : ENOENT),
                                   {{kLocalizedFailureReasonKey, "The path cannot be made absolute"}}));
    }
    static const char* const kHex = "0123456789ABCDEF";
    std::string url = "file://";
    for (const unsigned char c : absolute.string()) {
        if (std::isalnum(c) ||
            std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            // High nibble, then low: a space, 0x20, becomes "%20".
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

// Runs synchronously on the calling thread for as long as the helper takes; the script sees the
// shortened URL from scriptURLFor and the target's host.
std::vector<ProxyDescription> ProxyAutoConfiguration::evaluate(const std::string& script,
                                                               const std::string& targetURL) {
    const auto shown = scriptURLFor(targetURL);
    const auto parsed = platform::URL::URLWithString(targetURL);
    if (!shown || !parsed) {
        throw ErrorException(pacError(CurlErrorTranslation::kPACFileError, "Target URL has no host", std::string()));
    }
    // A script holding a NUL is refused before any program is started.
    if (script.find('\0') != std::string::npos) {
        throw ErrorException(pacError(CurlErrorTranslation::kPACFileError, "PAC file is not text", std::string()));
    }
    const ScriptOutcome outcome = runScriptBounded(script, *shown, parsed->host());
    // A start failure is raised in the POSIX domain with the platform's errno, so callers can tell
    // it apart from a script that failed.
    if (outcome.startFailure != 0) {
        throw ErrorException(Error(kPOSIXErrorDomain, CurlErrorTranslation::platformErrno(outcome.startFailure),
                                   {{kLocalizedFailureReasonKey, outcome.failure}}));
    }
    if (!outcome.answer) {
        throw ErrorException(pacError(CurlErrorTranslation::kPACFileError, outcome.failure, std::string()));
    }
    const std::string& answer = *outcome.answer;
    // Unknown kinds still add an entry, so the list is empty only when the answer holds nothing
    // but blank entries.
    std::vector<ProxyDescription> proxies = parseProxyList(answer);
    if (proxies.empty()) {
        throw ErrorException(pacError(CurlErrorTranslation::kPACFileError, "PAC script named no usable proxy",
                                      std::string()));
    }
    return proxies;
}

// Splits on ';' and trims each entry: "PROXY a:8080; DIRECT" gives an HTTP entry for a:8080, then
// one of type None.
std::vector<ProxyDescription> ProxyAutoConfiguration::parseProxyList(std::string_view answer) {
    using Type = ProxyDescription::Type;
    std::vector<ProxyDescription> proxies;
    while (!answer.empty()) {
        const size_t semicolon = answer.find(';');
        const std::string_view entry = AsciiText::trimmed(answer.substr(0, semicolon));
        // Without a semicolon this is the last entry; an empty remainder ends the loop.
        answer = semicolon == std::string_view::npos ? std::string_view() : answer.substr(semicolon + 1);
        if (entry.empty()) continue;
        const size_t blank = entry.find_first_of(" \t");
        // The kind is the text before the first blank, lowered; the trimmed rest is the place.
        const std::string kind = AsciiText::lowered(entry.substr(0, blank));
        const std::string_view where =
            blank == std::string_view::npos ? std::string_view() : AsciiText::trimmed(entry.substr(blank));
        ProxyDescription description;
        if (kind == "direct") {
            description.type = Type::None;
            proxies.push_back(description);
            continue;
        }
        if (kind == "proxy" || kind == "http") {
            description.type = Type::HTTP;
        } else if (kind == "https") {
            description.type = Type::HTTPS;
        } else if (kind == "socks" || kind == "socks4" || kind == "socks5") {
            description.type = Type::SOCKS;
        } else {
            // A kind this stack does not know: an entry without a type.
            proxies.push_back(description);
            continue;
        }
        // When host and port do not parse, the entry is still added with its type and default host
        // and port.
        if (auto place = SystemProxySettings::parseHostAndPort(where)) {
            description.host = place->host;
            description.port = place->port;
        }
        proxies.push_back(description);
    }
    return proxies;
}

}  // namespace platform::cfnetwork
