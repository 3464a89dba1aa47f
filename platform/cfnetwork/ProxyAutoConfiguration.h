#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cfnetwork/SystemProxySettings.h"
#include "platform/foundation/Error.h"

namespace platform {
class RunLoopSource;
}

namespace platform::cfnetwork {

// Proxy auto-configuration: fetches a PAC script and runs its FindProxyForURL for a target URL,
// giving the proxies it names.
//
// The script is fetched from an http or https URL (directly, never through a proxy, following
// redirects) or read from a file URL, and is bounded: at most kMaxScriptSize bytes, and an http
// fetch that has not ended after the fetch time limit (30 s) fails. It runs in libpacparser inside
// kHelperProgramName, a program of the project's own started (posix_spawn, so with exec) for each
// evaluation: scripts of several threads run side by side and none can disturb another, and the
// program holds none of this threaded process's locks (a forked copy could wait for ever on a lock
// another thread held at the fork) and none of its descriptors but its own socket. The program is
// the file kHelperProgramVariable names (an absolute path), else the file of that name in the
// folder of the running executable; the build puts it beside the project's test binaries and
// benches, and a client of the engine ships it beside its own program or names it. It is run only
// when no other user could change it or put another in its place: the file (every link followed)
// and every folder above it belong to this process's user or root, and none may be written by its
// group or others, save a folder with the sticky bit. The script sees
// only what it needs of the target: scheme, host and port of an https URL (its path and query may
// carry secrets), the URL without its query, fragment and user information for other schemes. The
// script's myIpAddress() is the machine's first non-loopback IPv4 address. The program is bounded:
// a script that has not answered kScriptTimeLimit (10 s) after the program was started is killed,
// and its address space may grow by kScriptMemoryLimit (256 MiB) at most beyond what the program
// had when it started; either failure is the script's failure, like a script that throws.
//
// Failures are errors of the CFNetwork domain: CurlErrorTranslation::kPACFileError (the script
// could not be fetched, was too large, did not parse, threw, overran its time or memory, or
// answered nothing usable) and kPACFileAuth (fetching it needed authentication). A program that
// could not be started (not found, not executable, no process or descriptor to be had) is not the
// script's failure: that is an error of the POSIX domain with the platform's error number (EPERM's
// for a program not trusted as above), and the next evaluation tries to start it again.
//
// Threads: execute() on any thread; the returned source does its work, and calls back, on the
//   thread of the run loop it is added to, in the mode it runs in. evaluate() on any thread; it
//   blocks its thread until the program answers or is killed.
// Lifetime: the source owns the fetch; releasing it (or the loop dropping it) abandons the fetch
//   without a callback.
class ProxyAutoConfiguration {
public:
    // Exactly one of the two is set.
    using ResultCallback =
        std::function<void(const std::vector<ProxyDescription>* proxies, const std::optional<Error>& error)>;

    static constexpr size_t kMaxScriptSize = 1024 * 1024;
    static constexpr std::chrono::seconds kFetchTimeLimit{30};
    // What one evaluation may take: real time from the program's start until its answer, and
    // address space added to what the program had when it started.
    static constexpr std::chrono::seconds kScriptTimeLimit{10};
    static constexpr size_t kScriptMemoryLimit = 256 * 1024 * 1024;
    // The program a script runs in, and the environment variable that names another path for it.
    static constexpr const char* kHelperProgramName = "vesk-pac-helper";
    static constexpr const char* kHelperProgramVariable = "VESK_PAC_HELPER";

    // A run-loop source that, once added to a run loop that runs, fetches the script at `pacURL`
    // and runs it for `targetURL`, then calls `callback` once on that loop. nullptr when it cannot
    // start: the PAC URL is not http, https or file, or the target URL has no host.
    static std::shared_ptr<RunLoopSource> execute(const std::string& pacURL, const std::string& targetURL,
                                                  ResultCallback callback);

    // Runs `script` for `targetURL` in the program, within the bounds above; raises ErrorException
    // (CurlErrorTranslation::kPACFileError) when it fails, and one of the POSIX domain when the
    // program cannot be started.
    static std::vector<ProxyDescription> evaluate(const std::string& script, const std::string& targetURL);
    // The proxies a FindProxyForURL answer names ("PROXY h:p; SOCKS h:p; DIRECT"), in its order;
    // an entry of a kind this stack does not know has no type (Type::Missing).
    static std::vector<ProxyDescription> parseProxyList(std::string_view answer);
    // What the script is shown of `targetURL`; nothing when it has no scheme or host.
    static std::optional<std::string> scriptURLFor(const std::string& targetURL);
    // The file URL of a local path (relative paths are taken from the working folder); raises
    // ErrorException when the path cannot be made absolute.
    static std::string fileURLWithPath(const std::string& path);

    // Shortens the fetch time limit for tests; zero restores kFetchTimeLimit.
    static void setFetchTimeLimitForTest(std::chrono::milliseconds limit);
    // Shortens the script's time limit for tests; zero restores kScriptTimeLimit.
    static void setScriptTimeLimitForTest(std::chrono::milliseconds limit);
    // Runs scripts in the program at `path` instead; empty restores the program found as above.
    static void setHelperProgramForTest(const std::string& path);
};

}  // namespace platform::cfnetwork
