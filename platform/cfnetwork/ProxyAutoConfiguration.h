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
// fetch that has not ended after the fetch time limit (30 s) fails. It runs in libpacparser, in a
// child process of its own (forked for each evaluation, so that scripts of several threads run
// side by side and none can disturb another), and sees only what it needs of the target: scheme,
// host and port of an https URL (its path and query may carry secrets), the URL without its query,
// fragment and user information for other schemes. The script's myIpAddress() is the machine's
// first non-loopback IPv4 address. The child is bounded: a script that has not answered after
// kScriptTimeLimit (10 s) is killed, and its address space may grow by kScriptMemoryLimit
// (256 MiB) at most; either failure is the script's failure, like a script that throws.
//
// Failures are errors of the CFNetwork domain: CurlErrorTranslation::kPACFileError (the script
// could not be fetched, was too large, did not parse, threw, overran its time or memory, or
// answered nothing usable) and kPACFileAuth (fetching it needed authentication).
//
// Threads: execute() on any thread; the returned source does its work, and calls back, on the
//   thread of the run loop it is added to, in the mode it runs in. evaluate() on any thread; it
//   blocks its thread until the child answers or is killed.
// Lifetime: the source owns the fetch; releasing it (or the loop dropping it) abandons the fetch
//   without a callback.
class ProxyAutoConfiguration {
public:
    // Exactly one of the two is set.
    using ResultCallback =
        std::function<void(const std::vector<ProxyDescription>* proxies, const std::optional<Error>& error)>;

    static constexpr size_t kMaxScriptSize = 1024 * 1024;
    static constexpr std::chrono::seconds kFetchTimeLimit{30};
    // What one evaluation may take: real time until its answer, and address space added to what
    // the process had when the evaluation began.
    static constexpr std::chrono::seconds kScriptTimeLimit{10};
    static constexpr size_t kScriptMemoryLimit = 256 * 1024 * 1024;

    // A run-loop source that, once added to a run loop that runs, fetches the script at `pacURL`
    // and runs it for `targetURL`, then calls `callback` once on that loop. nullptr when it cannot
    // start: the PAC URL is not http, https or file, or the target URL has no host.
    static std::shared_ptr<RunLoopSource> execute(const std::string& pacURL, const std::string& targetURL,
                                                  ResultCallback callback);

    // Runs `script` for `targetURL` in a child process, within the bounds above; raises
    // ErrorException (CurlErrorTranslation::kPACFileError) when it fails.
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
};

}  // namespace platform::cfnetwork
