// What the machine under the benches is like, for reading their ratios; not a bench (it compares
// the engine with no peer), so CI's bench smoke pass does not run it.
//
//   - The time a cache line takes between each pair of the processors this run may use
//     (bench/CacheLineRoundTrip.h), before and after the rest: on few processors of a virtual
//     machine the session stack's small requests follow it, and the host may move them meanwhile.
//   - Where the server runs: small GETs on the session stack (16 in flight, queued in the engine)
//     and libcurl's multi interface (16 in flight, keep-alive), each against an nginx on the
//     processors outside this run's (bench/ServerProcessors.h) and against one sharing the run's,
//     in turn. The benches run their servers on the run's processors, as a user's machine would;
//     this shows what that costs each side on the machine at hand. Run it on some of the
//     machine's processors (`taskset -c 0,1 build/bench/BenchDiagnostics`), or there is nothing
//     apart to compare with.
//   - System calls per small request of each side of StreamStackBench and of its hand-off floor
//     (strace -c -f of `StreamStackBench --side`, less a run of none), when strace is installed.
//
// Each measured side is StreamStackBench run again with --side, a fresh process on this run's
// processors. --quick makes small counts.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/CacheLineRoundTrip.h"
#include "bench/RunProgram.h"
#include "bench/ServerProcessors.h"
#include "tests/support/NginxPeer.h"
#include "tests/support/TempDir.h"

namespace {

struct Settings {
    int trips = 20000;
    int placementRounds = 3;
    long long placementRequests = 10000;
    long long straceRequests = 1000;
};
Settings gSettings;
std::string gSideProgram;

// Runs `args` with its standard output into `output`; false unless it exited with 0.
bool runProgram(std::vector<std::string> args, const std::string& output) {
    rusage usage{};
    return benchsupport::runProgram(std::move(args), output, usage);
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// --- the cache line ---

void printRoundTrips(const char* when, const benchsupport::RoundTrips& r) {
    if (r.pairs == 0) {
        std::printf("  %s: not measured (a single processor, or none could be placed)\n", when);
    } else if (r.pairs == 1) {
        std::printf("  %s: %.0f ns (processors %s)\n", when, r.fastestNs, r.fastestPair.c_str());
    } else {
        std::printf("  %s: fastest %.0f ns (%s), median %.0f ns, slowest %.0f ns (%s) over %d pairs\n", when,
                    r.fastestNs, r.fastestPair.c_str(), r.medianNs, r.slowestNs, r.slowestPair.c_str(), r.pairs);
    }
}

// --- where the server runs ---

// Requests per second of one side alone against `url`, 16 in flight and queued; 0 on a failure.
double sideRate(const std::string& side, const std::string& url) {
    testsupport::TempDir dir;
    const std::string out = dir.str() + "/side.txt";
    if (!runProgram({gSideProgram, "--side", side, url, std::to_string(gSettings.placementRequests)}, out)) return 0;
    const std::string text = readAll(out);
    const size_t colon = text.find(": ");
    return colon == std::string::npos ? 0 : std::strtod(text.c_str() + colon + 2, nullptr);
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void comparePlacement(const benchsupport::ServerProcessors& placement, const testsupport::NginxPeer& apart,
                      const testsupport::NginxPeer& shared) {
    std::printf("\nwhere the server runs: %lld small GETs a side, 16 in flight, medians of %d rounds in turn\n",
                gSettings.placementRequests, gSettings.placementRounds);
    if (!placement.apart()) {
        std::printf("  nothing to compare: nginx can only run on %s\n", placement.describe().c_str());
        return;
    }
    ::setenv("STREAM_STACK_BENCH_IN_FLIGHT", "16", 1);
    ::setenv("STREAM_STACK_BENCH_QUEUED", "1", 1);
    std::map<std::string, std::vector<double>> rates;
    const std::string apartUrl = apart.url("/small.txt");
    const std::string sharedUrl = shared.url("/small.txt");
    for (int round = 0; round < gSettings.placementRounds; ++round) {
        for (const char* side : {"engine-session", "curl-keepalive"}) {
            rates[std::string(side) + " apart"].push_back(sideRate(side, apartUrl));
            rates[std::string(side) + " shared"].push_back(sideRate(side, sharedUrl));
        }
    }
    ::unsetenv("STREAM_STACK_BENCH_IN_FLIGHT");
    ::unsetenv("STREAM_STACK_BENCH_QUEUED");
    std::printf("  nginx apart on %s\n", placement.describe().c_str());
    for (const char* where : {"apart", "shared"}) {
        const double engine = median(rates[std::string("engine-session ") + where]);
        const double peer = median(rates[std::string("curl-keepalive ") + where]);
        std::printf(
            "  nginx %-6s session stack queued %.0f requests/s, libcurl multi %.0f requests/s, "
            "engine/peer %.2fx\n",
            where, engine, peer, peer > 0 ? engine / peer : 0);
    }
}

// --- system calls ---

// strace -c -f of one side alone: the calls by name and their total, or nothing when strace cannot
// run.
std::optional<std::map<std::string, double>> straceCounts(const std::string& side, const std::string& url,
                                                          long long count) {
    testsupport::TempDir dir;
    const std::string out = dir.str() + "/strace.txt";
    if (!runProgram({"strace", "-f", "-c", "-o", out, gSideProgram, "--side", side, url, std::to_string(count)},
                    dir.str() + "/side.txt")) {
        return std::nullopt;
    }
    std::ifstream in(out);
    std::map<std::string, double> counts;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        // "% time  seconds  usecs/call  calls  [errors]  syscall"
        if (w.size() < 5 || w[0].find_first_not_of("0123456789.") != std::string::npos) continue;
        counts[w.back()] = std::stod(w[3]);
    }
    if (counts.count("total") == 0) return std::nullopt;
    return counts;
}

void printSyscalls(const std::string& url) {
    std::printf("\nsystem calls per small request (strace -c -f, %lld GETs at 4 in flight, less a run of none):\n",
                gSettings.straceRequests);
    for (const char* side :
         {"engine-close", "curl-close", "engine-keepalive", "engine-session", "curl-keepalive", "curl-handoff"}) {
        const auto some = straceCounts(side, url, gSettings.straceRequests);
        const auto none = straceCounts(side, url, 0);
        if (!some || !none) {
            std::printf("  %-17s not measured (strace is missing or the run failed)\n", side);
            continue;
        }
        std::vector<std::pair<double, std::string>> perRequest;
        for (const auto& [name, calls] : *some) {
            const double base = none->count(name) ? none->at(name) : 0;
            perRequest.emplace_back((calls - base) / static_cast<double>(gSettings.straceRequests), name);
        }
        std::sort(perRequest.rbegin(), perRequest.rend());
        std::printf("  %-17s", side);
        for (size_t i = 0; i < perRequest.size() && i < 8; ++i) {
            std::printf(" %s %.1f%s", perRequest[i].second.c_str(), perRequest[i].first, i == 0 ? ":" : "");
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            gSettings = Settings{2000, 1, 200, 100};
        }
    }
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    gSideProgram = ((error ? std::filesystem::path(argv[0]) : self).parent_path() / "StreamStackBench").string();
    if (::access(gSideProgram.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "BenchDiagnostics: %s is not built\n", gSideProgram.c_str());
        return 1;
    }
    testsupport::ScopedHome home;
    // Placed before anything else starts a thread: the servers' processes keep the placement.
    benchsupport::ServerProcessors placement;
    testsupport::NginxPeer apart = placement.startOn([] { return testsupport::NginxPeer(); });
    testsupport::NginxPeer shared;
    if (!apart.started() || !shared.started()) {
        std::fprintf(stderr, "BenchDiagnostics: no nginx peer: %s\n",
                     (apart.started() ? shared : apart).failure().c_str());
        return 1;
    }
    apart.serveFile("small.txt", std::string(100, 's'));
    shared.serveFile("small.txt", std::string(100, 's'));

    std::printf("cache-line round trip between the processors of this run:\n");
    const benchsupport::RoundTrips before = benchsupport::cacheLineRoundTrips(gSettings.trips);
    printRoundTrips("before", before);
    comparePlacement(placement, apart, shared);
    printSyscalls(shared.url("/small.txt"));
    std::printf("\ncache-line round trip again:\n");
    printRoundTrips("after", benchsupport::cacheLineRoundTrips(gSettings.trips));
    return 0;
}
