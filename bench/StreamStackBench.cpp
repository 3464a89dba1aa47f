// Requests over the stream stack against libcurl's multi interface, both on the same nginx on
// 127.0.0.1 started for the run (tests/support/NginxPeer), so only the ratios printed at the end
// mean anything.
//
// SmallRequests/<in flight>: GETs of a 100-byte file with 4 and 16 requests in flight, 100 per
// iteration; the full run makes 100 iterations (10000 requests) per case, a run given
// --benchmark_min_time lets the library pick the count (CI's smoke pass). Counter: requests/s.
// Engine uses the default configuration (4 transfers at once); EngineReused asks for persistent
// connections and serves 16 at once. The stream stack opens a connection per request either way,
// as the platform's streams do when no persistent connection is asked of them; libcurl's side
// keeps its connections open.
// LargeDownload: one GET of a 1 GiB file into a buffer in memory (16 MiB in a smoke run). Counters:
// bytes/s and the process's peak resident size afterwards (a high-water mark of the whole run, in
// MiB: one side's buffer is freed before the other's is made, so a peak far above 1 GiB means a
// side held the body twice).
// The engine has no download-to-memory transfer yet, so its side is a send request whose body
// callback copies into the buffer.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/NginxPeer.h"
#include "tests/support/TempDir.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/api/vesk.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int64_t kRequestsPerIteration = 100;
constexpr int64_t kFullRunRequests = 10000;
constexpr size_t kLargeSize = size_t{1} << 30;
constexpr size_t kSmokeLargeSize = size_t{16} << 20;

bool gSmoke = false;
testsupport::NginxPeer* gNginx = nullptr;
// The rate of the last run of each benchmark, by name, for the ratios.
std::map<std::string, double> gRates;

size_t largeSize() { return gSmoke ? kSmokeLargeSize : kLargeSize; }

double peakResidentMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One batch of engine requests: how many are out, how many ended, and where bodies go.
struct Batch {
    std::mutex mutex;
    std::condition_variable changed;
    int inFlight = 0;
    int64_t ended = 0;
    int64_t failed = 0;
    char* buffer = nullptr;  // large download: the body's destination
    size_t received = 0;

    void end(bool ok) {
        std::lock_guard<std::mutex> lock(mutex);
        --inFlight;
        ++ended;
        failed += ok ? 0 : 1;
        changed.notify_all();
    }
};

Batch& batch(void* context) { return *static_cast<Batch*>(context); }

void onStatus(vesk_engine_handle, const char*, vesk_http_status, const char*, void*) {}
void onBody(vesk_engine_handle, uint64_t offset, const void* data, uint64_t length, void* context) {
    Batch& b = batch(context);
    if (b.buffer != nullptr && offset + length <= largeSize()) {
        std::memcpy(b.buffer + offset, data, length);
        b.received += length;
    }
}
void onCompletion(vesk_engine_handle, void* context) { batch(context).end(true); }
void onError(vesk_engine_handle, vesk_error, const char*, void* context) { batch(context).end(false); }
void onCancellation(vesk_engine_handle, void* context) { batch(context).end(false); }

// The default configuration serves 4 transfers at once; the "Reused" variant asks for persistent
// connections (which the stream stack does not consult) and serves 16.
vesk_configuration configuration(bool reused) {
    vesk_configuration c = vesk::VESKUtils::configInit(nullptr);
    if (reused) {
        c.usePersistentConnections = 1;
        c.activeTransferLimit = 16;
    }
    return c;
}

struct Engine {
    explicit Engine(bool reused) : Engine(configuration(reused)) {}
    explicit Engine(vesk_configuration c) : handle(veskCreate(&c)) {
        veskRegisterStatusLineCallback(handle, onStatus);
        veskRegisterResponseBodyCallback(handle, onBody);
        veskRegisterCompletionCallback(handle, onCompletion);
        veskRegisterErrorCallback(handle, onError);
        veskRegisterCancellationCallback(handle, onCancellation);
    }
    ~Engine() { veskDestroy(&handle); }
    vesk_engine_handle handle;
};

// Runs `count` GETs of `url` through the engine with at most `inFlight` outstanding; false when
// one failed or the batch stalled for 30 seconds.
bool engineBatch(Engine& engine, Batch& b, const std::string& url, int64_t count, int inFlight) {
    std::unique_lock<std::mutex> lock(b.mutex);
    const int64_t endedBefore = b.ended;
    for (int64_t started = 0; started < count; ++started) {
        if (!b.changed.wait_for(lock, 30s, [&] { return b.inFlight < inFlight; })) return false;
        ++b.inFlight;
        lock.unlock();
        unsigned long token = 0;
        const vesk_error error = veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, url.c_str(), 2, 0, &b, &token);
        lock.lock();
        if (error != VESK_ERROR_NONE) return false;
    }
    return b.changed.wait_for(lock, 30s, [&] { return b.ended - endedBefore == count; }) && b.failed == 0;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

struct Buffer {
    char* data;
    size_t size;
};
size_t intoBuffer(char* data, size_t size, size_t count, void* context) {
    Buffer& b = *static_cast<Buffer*>(context);
    const size_t n = size * count;
    if (n > largeSize() - b.size) return 0;
    std::memcpy(b.data + b.size, data, n);
    b.size += n;
    return n;
}

struct Multi {
    Multi() : multi(curl_multi_init()) {}
    ~Multi() {
        for (CURL* easy : easies) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
        }
        curl_multi_cleanup(multi);
    }
    CURL* add(const std::string& url, curl_write_callback write, void* context) {
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, context);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        easies.push_back(easy);
        curl_multi_add_handle(multi, easy);
        return easy;
    }
    // Drives the transfers; every ended one that `again` answers true for is started again.
    // False on a failed transfer or 30 seconds without progress.
    template <typename Again>
    bool run(Again again) {
        int running = 1;
        auto lastProgress = Clock::now();
        while (running > 0) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) return false;
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                if (message->data.result != CURLE_OK) return false;
                lastProgress = Clock::now();
                CURL* easy = message->easy_handle;
                curl_multi_remove_handle(multi, easy);
                if (again()) {
                    curl_multi_add_handle(multi, easy);
                    running = 1;
                }
            }
            if (Clock::now() - lastProgress > 30s) return false;
            if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        return true;
    }
    CURLM* multi;
    std::vector<CURL*> easies;
};

void finish(benchmark::State& state, const std::string& key, int64_t units, Clock::duration elapsed,
            const char* counter) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = seconds > 0 ? static_cast<double>(units) / seconds : 0;
    state.counters[counter] = rate;
    gRates[key] = rate;
}

void engineSmallRequests(benchmark::State& state) {
    const int inFlight = static_cast<int>(state.range(0));
    const bool reused = state.range(1) != 0;
    Engine engine(reused);
    Batch b;
    const std::string url = gNginx->url("/small.txt");
    int64_t requests = 0;
    Clock::duration elapsed{};
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!engineBatch(engine, b, url, kRequestsPerIteration, inFlight)) {
            state.SkipWithError("an engine request failed or stalled");
            break;
        }
        elapsed += Clock::now() - start;
        requests += kRequestsPerIteration;
    }
    finish(state, std::string(reused ? "engine (reused) small " : "engine small ") + std::to_string(inFlight), requests, elapsed, "requests_per_second");
}

void curlSmallRequests(benchmark::State& state) {
    const int inFlight = static_cast<int>(state.range(0));
    const std::string url = gNginx->url("/small.txt");
    Multi multi;
    int64_t requests = 0;
    Clock::duration elapsed{};
    for (auto _ : state) {
        const auto start = Clock::now();
        int64_t started = 0;
        for (; started < inFlight && started < kRequestsPerIteration; ++started) {
            if (multi.easies.size() < static_cast<size_t>(inFlight)) {
                multi.add(url, discard, nullptr);
            } else {
                curl_multi_add_handle(multi.multi, multi.easies[static_cast<size_t>(started)]);
            }
        }
        const bool ok = multi.run([&] {
            if (started == kRequestsPerIteration) return false;
            ++started;
            return true;
        });
        if (!ok) {
            state.SkipWithError("a libcurl request failed or stalled");
            break;
        }
        elapsed += Clock::now() - start;
        requests += kRequestsPerIteration;
    }
    finish(state, "libcurl small " + std::to_string(inFlight), requests, elapsed, "requests_per_second");
}

void engineLargeDownload(benchmark::State& state) {
    Engine engine(false);
    std::unique_ptr<char[]> buffer(new char[largeSize()]);
    Batch b;
    b.buffer = buffer.get();
    const std::string url = gNginx->url("/large.bin");
    int64_t bytes = 0;
    Clock::duration elapsed{};
    for (auto _ : state) {
        b.received = 0;
        const auto start = Clock::now();
        if (!engineBatch(engine, b, url, 1, 1) || b.received != largeSize()) {
            state.SkipWithError("the engine's download failed or came short");
            break;
        }
        elapsed += Clock::now() - start;
        bytes += static_cast<int64_t>(largeSize());
    }
    finish(state, "engine large", bytes, elapsed, "bytes_per_second");
    state.counters["peak_resident_MiB"] = peakResidentMiB();
}

void curlLargeDownload(benchmark::State& state) {
    std::unique_ptr<char[]> data(new char[largeSize()]);
    Buffer buffer{data.get(), 0};
    const std::string url = gNginx->url("/large.bin");
    Multi multi;
    int64_t bytes = 0;
    Clock::duration elapsed{};
    for (auto _ : state) {
        buffer.size = 0;
        const auto start = Clock::now();
        if (multi.easies.empty()) {
            multi.add(url, intoBuffer, &buffer);
        } else {
            curl_multi_add_handle(multi.multi, multi.easies[0]);
        }
        if (!multi.run([] { return false; }) || buffer.size != largeSize()) {
            state.SkipWithError("libcurl's download failed or came short");
            break;
        }
        elapsed += Clock::now() - start;
        bytes += static_cast<int64_t>(largeSize());
    }
    finish(state, "libcurl large", bytes, elapsed, "bytes_per_second");
    state.counters["peak_resident_MiB"] = peakResidentMiB();
}

void printRatio(const std::string& what, const char* unit, const std::string& engine = "engine ") {
    const auto e = gRates.find(engine + what);
    const auto c = gRates.find("libcurl " + what);
    if (e == gRates.end() || c == gRates.end() || c->second <= 0) return;
    std::printf("%s%s: %.0f %s, libcurl multi %.0f %s, ratio engine/libcurl %.3f\n", engine.c_str(), what.c_str(),
                e->second, unit, c->second, unit, e->second / c->second);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) gSmoke = gSmoke || std::strncmp(argv[i], "--benchmark_min_time", 20) == 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    testsupport::ScopedHome home;
    testsupport::NginxPeer nginx;
    if (!nginx.started()) {
        std::fprintf(stderr, "StreamStackBench: no nginx peer: %s\n", nginx.failure().c_str());
        return 0;
    }
    gNginx = &nginx;
    nginx.serveFile("small.txt", std::string(100, 's'));
    {
        // Written a block at a time, so that the file leaves no mark on the peak resident size.
        std::ofstream large(nginx.servedFilePath("large.bin"), std::ios::binary);
        std::string block(4096, '\0');
        for (size_t offset = 0; offset < largeSize(); offset += block.size()) {
            block[0] = static_cast<char>(offset / block.size());
            large.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    for (int inFlight : {4, 16}) {
        auto* e = benchmark::RegisterBenchmark("Engine/SmallRequests", engineSmallRequests)->Args({inFlight, 0});
        auto* r =
            benchmark::RegisterBenchmark("EngineReused/SmallRequests", engineSmallRequests)->Args({inFlight, 1});
        auto* c = benchmark::RegisterBenchmark("LibcurlMulti/SmallRequests", curlSmallRequests)->Arg(inFlight);
        for (auto* b : {e, r, c}) {
            b->Unit(benchmark::kMillisecond)->UseRealTime();
            if (!gSmoke) b->Iterations(kFullRunRequests / kRequestsPerIteration);
        }
    }
    for (auto* b : {benchmark::RegisterBenchmark("Engine/LargeDownload", engineLargeDownload),
                    benchmark::RegisterBenchmark("LibcurlMulti/LargeDownload", curlLargeDownload)}) {
        b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    for (const char* engine : {"engine ", "engine (reused) "}) {
        printRatio("small 4", "requests/s (4 in flight)", engine);
        printRatio("small 16", "requests/s (16 in flight)", engine);
    }
    std::printf("large download of %zu MiB to memory:\n", largeSize() >> 20);
    printRatio("large", "bytes/s");
    gNginx = nullptr;
    curl_global_cleanup();
    return 0;
}
