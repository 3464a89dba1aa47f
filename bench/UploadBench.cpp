// Uploads of one file, each against a peer in the same run, so only the ratios printed at the end
// mean anything:
//   - whole body: the engine's veskUpload with PUT to an nginx location that discards the body,
//     against `curl -T` of the same file to the same server;
//   - multipart: the engine's chunked veskUpload through the stand-in storage service into s3rver
//     (behind its signature check), 8 MiB parts and 8 workers, against the AWS SDK's own multipart
//     upload (lib-storage's Upload, tests/peers/sdk-multipart-upload.js) of the same file to the
//     same s3rver through the same check, 8 MiB parts and 8 in flight.
// Each side prints its throughput and its CPU seconds per MiB (user + system): the engine's as this
// process's own, curl's from wait4, the SDK's as its script measures it (from the start of the
// upload, the SDK already loaded; the engine's service round trips and its whole-file MD5, which
// the service asks for, are in its figures). The machine's load average is printed before and
// after: the peers (nginx, node) run on the same cores as both sides.
//
// 1 GiB in a full run; 16 MiB with --benchmark_min_time (CI's smoke pass). The multipart pair
// needs the npm peers (scripts/setup) and is left out, with a line saying so, without them.
//
// Where the time goes (perf, strace -c): on the whole-body path nginx reads the body it discards
// in 4 KiB pieces, the same for both sides, and that reader is the ceiling; the client's share is
// reading the file and sending it, which the engine does in 1 MiB blocks (one hand-over through its
// run loop and one pause of libcurl per block, 1 MiB sends) and curl in 64 KiB ones. On the
// multipart path
// the stores' side (the signature check and s3rver writing each part, then s3rver joining them in
// its answer to the finalise request) dominates for both; the engine adds one MD5 pass over the
// file before its initialise request, which the service asks for.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/CpuTime.h"
#include "bench/RunProgram.h"
#include "platform/system/MemoryPolicy.h"
#include "tests/support/CloudStorePeers.h"
#include "tests/support/NginxPeer.h"
#include "tests/support/ProjectPaths.h"
#include "tests/support/TempDir.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchsupport::cpuOf;
using benchsupport::runProgram;
using benchsupport::selfCpu;
using namespace std::chrono_literals;

bool gSmoke = false;
testsupport::NginxPeer* gNginx = nullptr;
testsupport::CloudStorePeers* gStores = nullptr;
testsupport::TempDir* gFiles = nullptr;
std::string gSource;
int gRun = 0;

// One side's figures, summed over its iterations.
struct Figures {
    double seconds = 0;
    double cpuSeconds = 0;
    uint64_t bytes = 0;
    double rate() const { return seconds > 0 ? static_cast<double>(bytes) / seconds : 0; }
    double cpuPerMiB() const { return bytes > 0 ? cpuSeconds / (static_cast<double>(bytes) / 1048576.0) : 0; }
};
std::map<std::string, Figures> gFigures;

size_t sourceSize() { return gSmoke ? size_t{16} << 20 : size_t{1} << 30; }

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    bool ok = false;
    vesk_server_type serverType = VESK_SERVER_TYPE_DEFAULT;
    std::string error;
    void end(bool success, const std::string& why = std::string()) {
        std::lock_guard<std::mutex> lock(mutex);
        error = why;
        ended = true;
        ok = success;
        changed.notify_all();
    }
};
Outcome& outcome(void* context) { return *static_cast<Outcome*>(context); }

vesk_engine_handle makeEngine(uint64_t chunkSize, uint32_t workers) {
    vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
    if (chunkSize != 0) {
        configuration.chunkSize = chunkSize;
        configuration.minimumThreadCount = 2;
        configuration.maximumThreadCount = workers;
        configuration.initialThreadCount = workers;
        configuration.adaptiveStrategy = 0;
        // s3rver joins the parts of a 1 GiB upload in its answer to the finalise request, silent
        // for longer than the default 30 seconds on a loaded machine; the SDK waits without limit.
        configuration.defaultTimeout = 600;
    }
    vesk_engine_handle engine = veskCreate(&configuration);
    veskRegisterStatusLineCallback(engine,
                                   [](vesk_engine_handle, const char*, vesk_http_status, const char*, void*) {});
    veskRegisterCompletionCallback(engine, [](vesk_engine_handle, void* c) { outcome(c).end(true); });
    veskRegisterErrorCallback(engine, [](vesk_engine_handle, vesk_error code, const char* text, void* c) {
        outcome(c).end(false, std::to_string(code) + " " + (text != nullptr ? text : ""));
    });
    veskRegisterCancellationCallback(engine, [](vesk_engine_handle, void* c) { outcome(c).end(false); });
    veskRegisterSetServerTypeCallback(engine, [](vesk_engine_handle, vesk_server_type* type, void* c) {
        *type = outcome(c).serverType;
    });
    return engine;
}

// One engine upload of the source to `url`; false when it failed.
bool engineUpload(benchmark::State& state, vesk_engine_handle engine, const std::string& url, vesk_server_type type,
                  vesk_transfer_type transferType, Figures& figures) {
    Outcome done;
    done.serverType = type;
    unsigned long token = 0;
    const double cpu = selfCpu();
    const auto start = Clock::now();
    if (veskUpload(engine, VESK_HTTP_VERB_PUT, url.c_str(), gSource.c_str(), transferType, 0, &done, &token) !=
        VESK_ERROR_NONE) {
        state.SkipWithError("veskUpload refused the upload");
        return false;
    }
    std::unique_lock<std::mutex> lock(done.mutex);
    if (!done.changed.wait_for(lock, 600s, [&] { return done.ended; }) || !done.ok) {
        std::fprintf(stderr, "UploadBench: the engine's upload to %s failed: %s\n", url.c_str(), done.error.c_str());
        state.SkipWithError("the upload failed");
        return false;
    }
    figures.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    figures.cpuSeconds += selfCpu() - cpu;
    figures.bytes += sourceSize();
    return true;
}

void record(benchmark::State& state, const std::string& key, const Figures& figures) {
    gFigures[key] = figures;
    state.counters["bytes/s"] = figures.rate();
    state.counters["cpu_s/MiB"] = figures.cpuPerMiB();
}

void engineWholeBodyPut(benchmark::State& state) {
    vesk_engine_handle engine = makeEngine(0, 0);
    const std::string url = gNginx->url("/discard");
    Figures figures;
    for (auto _ : state) {
        if (!engineUpload(state, engine, url, VESK_SERVER_TYPE_DEFAULT, VESK_TRANSFER_TYPE_SERIAL, figures)) break;
    }
    veskDestroy(&engine);
    record(state, "engine", figures);
}

void curlWholeBodyPut(benchmark::State& state) {
    const std::string output = (gFiles->path() / "curl.out").string();
    Figures figures;
    for (auto _ : state) {
        rusage usage{};
        const auto start = Clock::now();
        if (!runProgram({"curl", "-sSf", "-T", gSource, "-o", "/dev/null", gNginx->url("/discard")}, output, usage)) {
            state.SkipWithError("curl -T failed");
            break;
        }
        figures.seconds += std::chrono::duration<double>(Clock::now() - start).count();
        figures.cpuSeconds += cpuOf(usage);
        figures.bytes += sourceSize();
    }
    record(state, "curl", figures);
}

void engineMultipart(benchmark::State& state) {
    vesk_engine_handle engine = makeEngine(8 << 20, 8);
    Figures figures;
    for (auto _ : state) {
        // The stand-in service checks the stored object's length only: reading back 1 GiB to check
        // its MD5, which the SDK's side does not do, would be most of the engine's time.
        const std::string url =
            gStores->serviceUrl("/storage/s3/bench/engine-" + std::to_string(++gRun) + "?check=length");
        if (!engineUpload(state, engine, url, VESK_SERVER_TYPE_STORAGE_SERVICE, VESK_TRANSFER_TYPE_CHUNKED, figures)) {
            break;
        }
    }
    veskDestroy(&engine);
    record(state, "engine-multipart", figures);
}

// A number of the script's one line of JSON, {"seconds": 1.5, ...}; -1 when it is not there.
double jsonNumber(const std::string& json, const std::string& name) {
    const size_t at = json.find("\"" + name + "\":");
    return at == std::string::npos ? -1 : std::strtod(json.c_str() + at + name.size() + 3, nullptr);
}

void sdkMultipart(benchmark::State& state) {
    const std::string script =
        (testsupport::projectSourceDir() / "tests" / "peers" / "sdk-multipart-upload.js").string();
    const std::string output = (gFiles->path() / "sdk.out").string();
    Figures figures;
    for (auto _ : state) {
        rusage usage{};
        const bool ok = runProgram({"node",
                                    "--no-warnings",
                                    script,
                                    "--endpoint",
                                    gStores->s3Url(""),
                                    "--bucket",
                                    gStores->bucket(),
                                    "--key",
                                    "bench/sdk-" + std::to_string(++gRun),
                                    "--file",
                                    gSource,
                                    "--access-key",
                                    gStores->s3AccessKey(),
                                    "--secret-key",
                                    gStores->s3SecretKey(),
                                    "--session-token",
                                    gStores->s3SessionToken(),
                                    "--part-size",
                                    std::to_string(8 << 20),
                                    "--queue-size",
                                    "8"},
                                   output, usage);
        const std::string json = testsupport::readWholeFile(output);
        const double seconds = jsonNumber(json, "seconds");
        const double cpu = jsonNumber(json, "cpuSeconds");
        if (!ok || seconds <= 0 || cpu < 0 || jsonNumber(json, "bytes") != static_cast<double>(sourceSize())) {
            state.SkipWithError("the SDK's upload failed");
            break;
        }
        figures.seconds += seconds;
        figures.cpuSeconds += cpu;
        figures.bytes += sourceSize();
    }
    record(state, "sdk-multipart", figures);
}

void printPair(const char* what, const char* engineKey, const char* peerKey, const char* peerName) {
    if (gFigures.count(engineKey) == 0 || gFigures.count(peerKey) == 0 || gFigures[peerKey].rate() <= 0) return;
    const Figures& engine = gFigures[engineKey];
    const Figures& peer = gFigures[peerKey];
    std::printf(
        "%s of %zu MiB: engine %.0f MiB/s, %.2f ms CPU/MiB; %s %.0f MiB/s, %.2f ms CPU/MiB; "
        "engine / %s = %.2fx\n",
        what, sourceSize() >> 20, engine.rate() / 1048576.0, engine.cpuPerMiB() * 1000, peerName,
        peer.rate() / 1048576.0, peer.cpuPerMiB() * 1000, peerName, engine.rate() / peer.rate());
}

}  // namespace

int main(int argc, char** argv) {
    // Before any other thread runs: a process that runs many transfers at once keeps freed memory
    // for reuse (the allocator's settings are the whole process's, so the bench sets them itself).
    platform::MemoryPolicy::keepFreedMemoryForReuse();
    for (int i = 1; i < argc; ++i) gSmoke = gSmoke || std::strncmp(argv[i], "--benchmark_min_time", 20) == 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    testsupport::ScopedHome home;
    testsupport::TempDir files;
    gFiles = &files;
    testsupport::NginxPeer nginx;
    if (!nginx.started()) {
        std::fprintf(stderr, "UploadBench: no nginx peer: %s\n", nginx.failure().c_str());
        return 0;
    }
    gNginx = &nginx;
    testsupport::CloudStorePeers stores;
    if (stores.started()) {
        gStores = &stores;
    } else {
        std::printf("UploadBench: no multipart pair, the stores did not start: %s\n",
                    stores.failure().substr(0, 200).c_str());
    }
    gSource = (files.path() / "source.bin").string();
    {
        std::ofstream source(gSource, std::ios::binary);
        std::string block(1 << 16, '\0');
        for (size_t offset = 0; offset < sourceSize(); offset += block.size()) {
            block[0] = static_cast<char>(offset >> 16);
            source.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    std::vector<benchmark::internal::Benchmark*> benches = {
        benchmark::RegisterBenchmark("Engine/WholeBodyPut", engineWholeBodyPut),
        benchmark::RegisterBenchmark("CurlT/WholeBodyPut", curlWholeBodyPut)};
    if (gStores != nullptr) {
        benches.push_back(benchmark::RegisterBenchmark("Engine/Multipart8MiBx8", engineMultipart));
        benches.push_back(benchmark::RegisterBenchmark("SdkLibStorage/Multipart8MiBx8", sdkMultipart));
    }
    for (auto* b : benches) b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    const std::string loadBefore = loadAverage();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("load average before %s, after %s\n", loadBefore.c_str(), loadAverage().c_str());
    printPair("whole-body PUT", "engine", "curl", "curl -T");
    printPair("multipart upload, 8 MiB parts x 8", "engine-multipart", "sdk-multipart", "SDK");
    gNginx = nullptr;
    gStores = nullptr;
    gFiles = nullptr;
    return 0;
}
