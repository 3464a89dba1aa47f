// The soak: many transfers of every kind on both network stacks against the scripted loopback
// server with random faults, paused, resumed and cancelled at random moments, every promise of
// the flat interface checked. scripts/soak runs it; the ctest pass runs a short one.
//
//   vesk_soak [--count N] [--seed S] [--first P] [--round N] [--in-flight N] [--engines N] [--chunk BYTES]
//             [--max-rss-mib N] [--folder DIR] [--log-file FILE] [--no-trace] [--no-locked-database]
//             [--no-changes-during-run]
//
// The seed is printed; the same seed replays the same choices (which transfers, their sizes,
// faults, engines, the moments of their pauses and cancels, and how each download's resource,
// file and resume database change between runs and during one: see scripts/soak); --first P
// --count 1 runs plan P of that seed alone. Exit status 0 when every invariant held, 1 otherwise,
// 2 for a bad argument, 3 for a hang.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "tests/soak/Soak.h"

namespace {

int usage(const char* why) {
    std::fprintf(stderr,
                 "vesk_soak: %s\nusage: vesk_soak [--count N] [--seed S] [--round N] [--in-flight N] [--engines N] "
                 "[--chunk BYTES] [--max-rss-mib N] [--folder DIR] [--log-file FILE] [--no-trace] "
                 "[--no-locked-database] [--no-changes-during-run]\n",
                 why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    soak::SoakOptions options;
    options.seed = std::random_device()();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        auto number = [&](uint64_t& out) {
            const char* v = value();
            if (!v) return false;
            char* end = nullptr;
            out = std::strtoull(v, &end, 10);
            return *end == '\0';
        };
        uint64_t n = 0;
        if (arg == "--count" && number(options.count)) continue;
        if (arg == "--seed" && number(options.seed)) continue;
        if (arg == "--first" && number(options.first)) continue;
        if (arg == "--round" && number(options.roundSize) && options.roundSize > 0) continue;
        if (arg == "--chunk" && number(options.chunkSize) && options.chunkSize > 0) continue;
        if (arg == "--max-rss-mib" && number(options.maxRssMiB)) continue;
        if (arg == "--in-flight" && number(n) && n > 0) {
            options.inFlight = static_cast<unsigned>(n);
            continue;
        }
        if (arg == "--engines" && number(n) && n >= 2 && n <= 8) {
            options.engines = static_cast<unsigned>(n);
            continue;
        }
        if (arg == "--stall-seconds" && number(n) && n > 0) {
            options.stallSeconds = static_cast<unsigned>(n);
            continue;
        }
        if (arg == "--folder") {
            const char* v = value();
            if (!v) return usage("--folder needs a folder");
            options.folder = v;
            continue;
        }
        if (arg == "--log-file") {
            const char* v = value();
            if (!v) return usage("--log-file needs a file");
            options.logFile = v;
            continue;
        }
        if (arg == "--no-changes-during-run") {
            options.changesDuringRun = false;
            continue;
        }
        if (arg == "--no-locked-database") {
            options.lockedDatabase = false;
            continue;
        }
        if (arg == "--no-trace") {
            options.trace = false;
            continue;
        }
        return usage(("bad argument " + arg).c_str());
    }
    soak::Soak soak(options);
    return soak.run() ? 0 : 1;
}
