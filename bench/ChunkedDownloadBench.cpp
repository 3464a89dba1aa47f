// Chunked downloads of one large file from one nginx on 127.0.0.1, in one run, against the usual
// command-line tools and libcurl, so that only the ratios printed at the end mean anything. nginx
// shares the run's processors, as a server on the user's own machine would.
//
// To a file (all in the same folder of one file system), each side with the same durability: the
// engine synchronises its file with the disk before it reports the end, so a tool's time runs until
// its file is synchronised too (fdatasync of the written file after the tool exits, as the engine
// synchronises its own; the sync's CPU is this process's and not counted as the tool's). Sides: the
// engine with the default configuration, the engine with 8 MiB chunks and 8 workers, the engine
// without resume records, `curl -o`, and `aria2c -x4 -s4` when it is installed. To memory: the
// engine's veskDownloadToMemory with a body callback that drops the bytes, against libcurl's easy
// interface with a write callback that drops them.
//
// The first download of a process is what a user meets first: the engine's first pays for memory
// nothing in the process has touched yet (its workers' blocks, buffers and heaps). It is compared
// as each side's first transfer in a fresh process, this program run again with --first-download
// against `curl -o` (itself always a fresh process), both timed from the start of the process to
// the end of its file's synchronisation. The later downloads of a process are compared after one
// engine download in this process (whose figures are printed too), so that neither engine side
// pays alone for the memory a first one touches.
//
// Each side prints its throughput, its CPU seconds (user + system) and its peak resident size: a
// child's own from wait4, the engine's in this process as the process's high-water mark (the
// first download in this process comes first: nothing before it holds large buffers). The
// compared pairs run in turn three times (the memory pair five times); their figures are those of
// each side's median round and their ratios the medians of the rounds' own ratios.
//
// 1 GiB in a full run; 64 MiB with --benchmark_min_time (CI's smoke pass). Not a test: nothing is
// asserted but that each side produced the whole file.
//
// --only=NAME runs only the sides whose name contains NAME, to profile one side alone.
//
// Where the time of a file download goes: no record may name bytes a power cut could take back,
// so the engine synchronises its file before it records finished chunks, in groups on a thread
// of the download's own, and the end waits for the last group only. The kernel's copy of every
// byte into the page cache dominates the profile of every side, and its cost per byte swings with
// how busy the machine is (compare the CPU seconds of the same side across runs). The engine's
// own code is a few per cent of its CPU time: the body is copied once more in user space than
// curl copies it (the read stream receives it straight into the request's block; only what
// arrives while that block is full waits in the stream's own buffer and is copied twice).

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/CpuTime.h"
#include "bench/RunProgram.h"
#include "platform/system/MemoryPolicy.h"
#include "tests/support/NginxPeer.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ScriptedResource.h"
#include "tests/support/TempDir.h"
#include "vesk/xplat/api/vesk.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchsupport::cpuOf;
using benchsupport::selfCpu;

// Set by --only=NAME: only the sides whose name contains it run (to profile one side alone).
std::string gOnly;

bool skipped(const std::string& name) { return !gOnly.empty() && name.find(gOnly) == std::string::npos; }

struct Result {
    std::string name;
    bool ok = false;
    bool ran = true;
    double seconds = 0;
    double cpuSeconds = 0;
    double peakMiB = 0;
    uint64_t bytes = 0;
    double rate() const { return seconds > 0 ? static_cast<double>(bytes) / seconds / (1024.0 * 1024.0) : 0; }
};

double selfPeakMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

uint64_t fileSize(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}

// What a tool's time includes once it has exited.
enum class Durability {
    kAsLeft,        // the process synchronises its file itself (the engine does)
    kSynchronised,  // the file it wrote is synchronised with the disk, as the engine does its own
};

// Runs a tool with an argument array and measures it through wait4. Its peak resident size comes
// from GNU time when it is installed: a process spawned from this one starts out counting this
// process's pages, which time's own small process does not.
Result runTool(const std::string& name, std::vector<std::string> argv, const std::string& output, uint64_t expected,
               const std::string& scratch, Durability durability) {
    Result result;
    result.name = name;
    result.ran = !skipped(name);
    if (!result.ran) return result;
    const std::optional<std::string> time =
        ::access("/usr/bin/time", X_OK) == 0 ? std::optional<std::string>("/usr/bin/time") : std::nullopt;
    const std::string peakFile = scratch + "/peak-" + std::to_string(::getpid());
    if (time) {
        argv.insert(argv.begin(), {*time, "-f", "%M", "-o", peakFile});
    }
    const auto start = Clock::now();
    rusage usage{};
    const bool exited = benchsupport::runProgram(std::move(argv), "/dev/null", usage, "/dev/null");
    bool synchronised = true;
    if (durability == Durability::kSynchronised) {
        const int written = ::open(output.c_str(), O_RDONLY | O_CLOEXEC);
        synchronised = written >= 0 && ::fdatasync(written) == 0;
        if (written >= 0) ::close(written);
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpuSeconds = cpuOf(usage);
    result.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    if (time) {
        std::ifstream peak(peakFile);
        double kib = 0;
        if (peak >> kib) {
            result.peakMiB = kib / 1024.0;
        }
        std::filesystem::remove(peakFile);
    }
    result.bytes = fileSize(output);
    result.ok = exited && synchronised && result.bytes == expected;
    return result;
}

struct Waiter {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    bool ok = false;
    uint64_t bytes = 0;

    void end(bool success) {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        ok = success;
        changed.notify_all();
    }
};

Waiter& of(void* context) { return *static_cast<Waiter*>(context); }

// An engine download, to `file` or (empty) to memory through a body callback that drops the bytes.
Result runEngine(const std::string& name, const std::string& url, const std::string& file, uint64_t expected,
                 const std::string& base, uint64_t chunkSize, uint32_t workers, bool resumable = true) {
    Result result;
    result.name = name;
    result.ran = !skipped(name);
    if (!result.ran) return result;
    vesk_configuration configuration{};
    configuration.activeTransferLimit = 4;
    configuration.minimumThreadCount = 2;
    configuration.maximumThreadCount = workers;
    configuration.chunkSize = chunkSize;
    configuration.monitorInterval = 2000;
    configuration.chunkedDownload = 1;
    configuration.adaptiveStrategy = workers == 16 ? 1 : 0;
    configuration.initialThreadCount = workers < 8 ? workers : 8;
    configuration.defaultTimeout = 30;
    configuration.baseDirectory = base.c_str();
    configuration.resumableTransfers = resumable ? 1 : 0;
    configuration.defaultTimeoutResource = 86400;
    vesk_engine_handle engine = veskCreate(&configuration);
    veskRegisterCompletionCallback(engine, [](vesk_engine_handle, void* context) { of(context).end(true); });
    veskRegisterErrorCallback(engine, [](vesk_engine_handle, vesk_error, const char* text, void* context) {
        std::fprintf(stderr, "engine error: %s\n", text != nullptr ? text : "");
        of(context).end(false);
    });
    veskRegisterCancellationCallback(engine, [](vesk_engine_handle, void* context) { of(context).end(false); });
    veskRegisterStatusLineCallback(engine,
                                   [](vesk_engine_handle, const char*, vesk_http_status, const char*, void*) {});
    veskRegisterResponseBodyCallback(engine,
                                     [](vesk_engine_handle, uint64_t, const void*, uint64_t length, void* context) {
                                         Waiter& waiter = of(context);
                                         std::lock_guard<std::mutex> lock(waiter.mutex);
                                         waiter.bytes += length;
                                     });
    Waiter waiter;
    const double cpuBefore = selfCpu();
    const auto start = Clock::now();
    unsigned long token = 0;
    const vesk_error started =
        file.empty() ? veskDownloadToMemory(engine, url.c_str(), VESK_TRANSFER_TYPE_DEFAULT, 0, &waiter, &token)
                     : veskDownload(engine, url.c_str(), file.c_str(), VESK_TRANSFER_TYPE_DEFAULT, 0, &waiter, &token);
    if (started == VESK_ERROR_NONE) {
        std::unique_lock<std::mutex> lock(waiter.mutex);
        waiter.changed.wait_for(lock, std::chrono::minutes(10), [&] { return waiter.ended; });
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    veskDestroy(&engine);
    result.cpuSeconds = selfCpu() - cpuBefore;
    result.peakMiB = selfPeakMiB();
    result.bytes = file.empty() ? waiter.bytes : fileSize(file);
    result.ok = waiter.ok && result.bytes == expected;
    return result;
}

Result runLibcurlToMemory(const std::string& url, uint64_t expected) {
    Result result;
    result.name = "libcurl easy, to memory";
    result.ran = !skipped(result.name);
    if (!result.ran) return result;
    CURL* easy = curl_easy_init();
    uint64_t bytes = 0;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void* context) -> size_t {
            *static_cast<uint64_t*>(context) += size * count;
            return size * count;
        });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
    const double cpuBefore = selfCpu();
    const auto start = Clock::now();
    const CURLcode code = curl_easy_perform(easy);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpuSeconds = selfCpu() - cpuBefore;
    result.peakMiB = selfPeakMiB();
    curl_easy_cleanup(easy);
    result.bytes = bytes;
    result.ok = code == CURLE_OK && bytes == expected;
    return result;
}

void print(const Result& r) {
    if (!r.ran) return;
    std::printf("%-50s %s %8.1f MiB/s %7.2f s %7.2f CPU s %8.1f MiB peak RSS\n", r.name.c_str(), r.ok ? "ok  " : "FAIL",
                r.rate(), r.seconds, r.cpuSeconds, r.peakMiB);
}

void ratio(const char* what, const Result& engine, const Result& peer) {
    if (engine.ok && peer.ok && peer.rate() > 0) {
        std::printf("%-70s %.2fx\n", what, engine.rate() / peer.rate());
    }
}

// Two sides run in turn, A B A B ..., so that a machine whose speed drifts during the run weighs
// on both alike. `a` and `b` are the rounds with each side's median rate; `ratios` are the rounds'
// own ratios, up to the first round that failed (`complete` when none did).
struct Alternated {
    Result a;
    Result b;
    std::vector<double> ratios;
    bool complete = true;
};

template <typename T, typename Less>
T medianOf(std::vector<T> values, Less less) {
    std::sort(values.begin(), values.end(), less);
    return values[values.size() / 2];
}

Alternated alternate(int rounds, const std::function<Result()>& runA, const std::function<Result()>& runB) {
    std::vector<Result> as;
    std::vector<Result> bs;
    Alternated out;
    for (int round = 0; round < rounds; ++round) {
        as.push_back(runA());
        bs.push_back(runB());
        const Result& a = as.back();
        const Result& b = bs.back();
        out.complete = out.complete && a.ran && b.ran && a.ok && b.ok && b.rate() > 0;
        if (out.complete) out.ratios.push_back(a.rate() / b.rate());
    }
    auto byRate = [](const Result& x, const Result& y) { return x.rate() < y.rate(); };
    out.a = medianOf(as, byRate);
    out.b = medianOf(bs, byRate);
    for (const Result& r : as) out.a.ok = out.a.ok && r.ok;
    for (const Result& r : bs) out.b.ok = out.b.ok && r.ok;
    return out;
}

void printAlternated(const char* what, const Alternated& pair) {
    if (!pair.complete) return;
    const double median = medianOf(pair.ratios, std::less<double>());
    std::printf("%-70s %.2fx (median of %zu alternating rounds:", what, median, pair.ratios.size());
    for (double r : pair.ratios) std::printf(" %.2f", r);
    std::printf(")\n");
}

// The engine's default file download, as a client would configure it.
Result runEngineDefault(const std::string& name, const std::string& url, const std::string& file, uint64_t expected,
                        const std::string& base) {
    return runEngine(name, url, file, expected, base, 2 * 1024 * 1024, 16);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any other thread runs: a process that runs many transfers at once keeps freed memory
    // for reuse (the allocator's settings are the whole process's, so the bench sets them itself).
    platform::MemoryPolicy::keepFreedMemoryForReuse();
    // This program run again for the engine's first download of a fresh process: its exit status
    // says whether the whole file arrived.
    if (argc == 6 && std::strcmp(argv[1], "--first-download") == 0) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        const Result r = runEngineDefault("first download", argv[2], argv[3], std::stoull(argv[5]), argv[4]);
        curl_global_cleanup();
        return r.ok ? 0 : 1;
    }
    bool smoke = false;
    // --only=NAME runs only the sides whose name contains NAME (to profile one of them alone).
    for (int i = 1; i < argc; ++i) {
        smoke = smoke || std::strncmp(argv[i], "--benchmark_min_time", 20) == 0;
        if (std::strncmp(argv[i], "--only=", 7) == 0) gOnly = argv[i] + 7;
    }
    const uint64_t size = smoke ? uint64_t{64} << 20 : uint64_t{1} << 30;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    testsupport::ScopedHome home;
    testsupport::TempDir dir;
    testsupport::NginxPeer nginx;
    if (!nginx.started()) {
        std::fprintf(stderr, "ChunkedDownloadBench: no nginx peer: %s\n", nginx.failure().c_str());
        return 0;
    }
    testsupport::ScriptedResource::writeFile(nginx.servedFilePath("large.bin"), 3, size);
    // The served file reaches the disk before anything is timed: its write-back would otherwise
    // share the disk with whichever side runs first.
    if (const int served = ::open(nginx.servedFilePath("large.bin").c_str(), O_RDONLY | O_CLOEXEC); served >= 0) {
        ::fdatasync(served);
        ::close(served);
    }
    const std::string url = nginx.url("/large.bin");
    auto output = [&](const char* name) {
        const std::string path = (dir / name).string();
        std::filesystem::remove(path);
        return path;
    };
    std::printf("one %llu MiB file from nginx on 127.0.0.1, output in %s\n",
                static_cast<unsigned long long>(size >> 20), dir.str().c_str());
    // The ratios hold only for a machine that stays about as busy during the whole run.
    if (std::ifstream load("/proc/loadavg"); load) {
        std::string one;
        load >> one;
        std::printf("load average at the start: %s on %ld processors\n", one.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
    }

    // Each side's figures are those of its median round; the ratios are the medians of the rounds'
    // own ratios. A single pair of 1 GiB runs on two busy processors moved by a third either way.
    const int rounds = smoke ? 1 : 3;
    const int memoryRounds = smoke ? 1 : 5;
    const std::optional<std::string> curlProgram = testsupport::findOnPath("curl");
    std::error_code noSelf;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", noSelf);
    auto curlToFile = [&](const std::string& name) {
        Result r;
        r.name = name;
        if (!curlProgram) {
            r.ran = false;
            return r;
        }
        const std::string out = output("curl");
        r = runTool(r.name, {*curlProgram, "-s", "-o", out, url}, out, size, dir.str(), Durability::kSynchronised);
        std::filesystem::remove(out);
        return r;
    };

    // Each side's first transfer, a fresh process each, from its start to its file on the disk.
    const Alternated firstVsCurl = alternate(
        rounds,
        [&] {
            Result r;
            r.name = "engine, first download of a fresh process";
            if (noSelf) {
                r.ran = false;
                return r;
            }
            const std::string out = output("engine-first");
            const std::string base = dir.str() + "/base-first";
            r = runTool(r.name, {self.string(), "--first-download", url, out, base, std::to_string(size)}, out, size,
                        dir.str(), Durability::kAsLeft);
            std::filesystem::remove(out);
            std::filesystem::remove_all(base);
            return r;
        },
        [&] { return curlToFile("curl -o + fdatasync, beside the first"); });

    // The first download of this process, which the later ones are not compared with.
    const Result firstHere = runEngineDefault("engine, first download of this process", url, output("engine-here"),
                                              size, dir.str() + "/base-here");
    std::filesystem::remove(dir / "engine-here");
    std::filesystem::remove_all(dir / "base-here");

    const Alternated fileVsCurl = alternate(
        rounds,
        [&] {
            Result r = runEngineDefault("engine, default, a later download, to a file", url, output("engine-default"),
                                        size, dir.str() + "/base-default");
            std::filesystem::remove(dir / "engine-default");
            std::filesystem::remove_all(dir / "base-default");
            return r;
        },
        [&] { return curlToFile("curl -o + fdatasync, to a file"); });
    const Result& engineDefault = fileVsCurl.a;
    const Result engineWide = runEngine("engine, 8 MiB chunks, 8 workers, to a file", url, output("engine-wide"), size,
                                        dir.str() + "/base-wide", 8 * 1024 * 1024, 8);
    std::filesystem::remove(dir / "engine-wide");
    // The same without resume records: what the per-chunk record costs.
    const Result engineNoRecords =
        runEngine("engine, default, resume records off, to a file", url, output("engine-norecords"), size,
                  dir.str() + "/base-norecords", 2 * 1024 * 1024, 16, false);
    std::filesystem::remove(dir / "engine-norecords");
    std::optional<Result> curlFile;
    if (curlProgram) curlFile = fileVsCurl.b;
    std::optional<Result> aria;
    if (auto aria2c = testsupport::findOnPath("aria2c")) {
        const std::string out = output("aria2c");
        aria = runTool("aria2c -x4 -s4 + fdatasync, to a file",
                       {*aria2c, "-q", "-x4", "-s4", "--file-allocation=none", "-d", dir.str(), "-o", "aria2c", url},
                       out, size, dir.str(), Durability::kSynchronised);
        std::filesystem::remove(out);
    }
    const Alternated memory = alternate(
        memoryRounds,
        [&] {
            Result r = runEngine("engine, default configuration, to memory", url, "", size, dir.str() + "/base-memory",
                                 2 * 1024 * 1024, 16);
            std::filesystem::remove_all(dir / "base-memory");
            return r;
        },
        [&] { return runLibcurlToMemory(url, size); });
    const Result& engineMemory = memory.a;
    const Result& curlMemory = memory.b;

    print(firstVsCurl.a);
    print(firstVsCurl.b);
    for (const Result* r : {&firstHere, &engineDefault, &engineWide, &engineNoRecords}) print(*r);
    if (curlFile) print(*curlFile);
    if (aria) {
        print(*aria);
    } else {
        std::printf("%-50s not installed\n", "aria2c -x4 -s4, to a file");
    }
    print(engineMemory);
    print(curlMemory);

    printAlternated("engine first download / curl -o + fdatasync (fresh processes)", firstVsCurl);
    if (curlFile) ratio("engine first of this process / curl -o + fdatasync (median round)", firstHere, *curlFile);
    const bool ariaIsBetter = aria && aria->ok && (!curlFile || !curlFile->ok || aria->rate() > curlFile->rate());
    const std::optional<Result> best = ariaIsBetter ? aria : curlFile;
    if (best) {
        if (ariaIsBetter) {
            ratio(("engine default, later / " + best->name).c_str(), engineDefault, *best);
        } else {
            printAlternated(("engine default, later / " + best->name).c_str(), fileVsCurl);
        }
        ratio(("engine 8 MiB x 8 / " + best->name).c_str(), engineWide, *best);
        ratio(("engine without records / " + best->name).c_str(), engineNoRecords, *best);
    }
    printAlternated("engine to memory / libcurl easy to memory", memory);
    curl_global_cleanup();
    return 0;
}
