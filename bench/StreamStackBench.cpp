// The stream stack against libcurl, both on one nginx on 127.0.0.1 started for the run
// (tests/support/NginxPeer), so only the ratios printed at the end mean anything. nginx shares
// the run's processors, as a server on the user's own machine would. Each case runs
// the engine and its peer in turn (engine, peer, engine, peer, ...) and takes the median of each
// side, so that a machine whose speed drifts during the run treats both alike. CPU is the
// process's user and system time over a side's run (nginx runs in its own process and counts for
// neither), divided by its requests.
//
// Cases:
//   SmallRequests/close/<n>: GETs of a 100-byte file, n in flight; the engine with its default
//     configuration but n transfers at once, against libcurl's multi interface that also opens a
//     connection per request (CURLOPT_FORBID_REUSE).
//   SmallRequests/keepalive/<n>: the same with the engine asking for persistent connections, against
//     libcurl's multi interface keeping its connections.
//   SmallRequests/session/<n>: the same with the engine on the session stack (which keeps its
//     connections), against libcurl's multi interface keeping its connections.
//   SmallRequests/<kind>/queued/<n>: each of the above with the client keeping 4n requests
//     submitted, so that the engine's limit of n transfers at once, not the client, keeps n in
//     flight, as libcurl's multi loop keeps n easy handles busy.
//   The session cases run a third side in the same turns, the hand-off floor: libcurl's multi
//     interface driven by one thread of its own for n threads that each submit a GET and sleep
//     until it has ended, and nothing else. That is the least any engine pays whose workers wait on
//     their requests while a network thread carries them (as the session stack's do), so
//     engine/floor tells what the engine's own work costs and floor/peer what the hand-off does.
//   LargeDownload: one GET of a 1 GiB file (16 MiB in a smoke run) into a body callback that
//     discards it, against libcurl's easy interface with a discarding write callback.
//   Throttle/<MiB/s>: one GET under veskSetTargetDataRates for 10 s (1 s in a smoke run), the bytes
//     of each second and the mean against the target, beside what the throttling arithmetic alone
//     gives on a link as fast as the engine's unthrottled large download (so that an overshoot can
//     be told apart: the arithmetic's own, or the road's).
//
// `StreamStackBench --side SIDE URL COUNT` runs one side alone for COUNT small GETs of URL and
// prints its rate, for a profiler or for BenchDiagnostics (which counts its system calls and
// compares where the server runs).
//
// A run given --benchmark_min_time (CI's smoke pass) makes one round of small counts.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Semaphore.h"
#include "platform/system/MemoryPolicy.h"
#include "tests/support/NginxPeer.h"
#include "tests/support/TempDir.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/scheduling/StatsSample.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kLargeSize = size_t{1} << 30;
constexpr size_t kSmokeLargeSize = size_t{16} << 20;
// Progress callbacks this often (milliseconds): the throttling measurement reads them.
constexpr uint32_t kProgressInterval = 100;

struct Settings {
    bool smoke = false;
    int rounds = 5;
    int64_t smallRequests = 10000;
    int64_t warmUpRequests = 200;
    size_t largeSize = kLargeSize;
    std::chrono::seconds throttleFor{10};
};
Settings gSettings;
testsupport::NginxPeer* gNginx = nullptr;

// What every thread of the process used so far: CPU seconds (user and system) and context
// switches (given up and forced). A thread hand-off costs a switch, and on a virtual machine a
// switch costs several microseconds: the count tells where CPU per unit goes beyond instructions.
struct ProcessUsage {
    double cpuSeconds = 0;
    double switches = 0;
};

ProcessUsage processUsage() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

// One side's run: units per second, CPU microseconds and context switches per unit.
struct Measure {
    double rate = 0;
    double cpuPerUnit = 0;
    double switchesPerUnit = 0;
    bool ok = false;
};

// Measures `units` of work done by `run` (which answers false on a failure).
template <typename Run>
Measure measure(int64_t units, Run run) {
    const ProcessUsage before = processUsage();
    const auto start = Clock::now();
    Measure m;
    m.ok = run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const ProcessUsage after = processUsage();
    if (m.ok && seconds > 0 && units > 0) {
        m.rate = static_cast<double>(units) / seconds;
        m.cpuPerUnit = (after.cpuSeconds - before.cpuSeconds) * 1e6 / static_cast<double>(units);
        m.switchesPerUnit = (after.switches - before.switches) / static_cast<double>(units);
    }
    return m;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// --- the engine's side ---

// The requests of one engine: how many are out and ended, and what their bodies and progress
// amounted to.
struct Batch {
    std::mutex mutex;
    std::condition_variable changed;
    int inFlight = 0;
    // The client waits until no more than this many are submitted and not ended: an end that
    // leaves more than that wakes nobody.
    int wakeAt = 0;
    int64_t ended = 0;
    int64_t failed = 0;
    std::atomic<uint64_t> bodyBytes{0};
    // Throttle measurement: progress samples (seconds since start, bytes so far).
    bool recordProgress = false;
    Clock::time_point progressStart;
    std::vector<std::pair<double, uint64_t>> progress;

    void end(bool ok) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            --inFlight;
            ++ended;
            failed += ok ? 0 : 1;
            wake = inFlight <= wakeAt;
        }
        // Woken after the lock is free, so the client does not wake only to wait for it.
        if (wake) changed.notify_one();
    }
};

Batch& batch(void* context) { return *static_cast<Batch*>(context); }

void onStatus(vesk_engine_handle, const char*, vesk_http_status, const char*, void*) {}
void onBody(vesk_engine_handle, uint64_t, const void*, uint64_t length, void* context) {
    // Discarded, only counted.
    batch(context).bodyBytes.fetch_add(length, std::memory_order_relaxed);
}
void onProgress(vesk_engine_handle, uint64_t bytesSoFar, uint64_t, void* context) {
    Batch& b = batch(context);
    if (!b.recordProgress) return;
    std::lock_guard<std::mutex> lock(b.mutex);
    b.progress.emplace_back(std::chrono::duration<double>(Clock::now() - b.progressStart).count(), bytesSoFar);
}
void onCompletion(vesk_engine_handle, void* context) { batch(context).end(true); }
void onError(vesk_engine_handle, vesk_error, const char*, void* context) { batch(context).end(false); }
void onCancellation(vesk_engine_handle, void* context) { batch(context).end(true); }

struct Engine {
    Engine(uint32_t transfersAtOnce, bool persistent, bool sessionStack = false) {
        vesk_configuration c = vesk::VESKUtils::configInit(nullptr);
        c.useNSURLSession = sessionStack ? 1 : 0;
        c.activeTransferLimit = transfersAtOnce;
        c.initialThreadCount = transfersAtOnce;
        c.usePersistentConnections = persistent ? 1 : 0;
        c.monitorInterval = kProgressInterval;
        handle = veskCreate(&c);
        veskRegisterStatusLineCallback(handle, onStatus);
        veskRegisterResponseBodyCallback(handle, onBody);
        veskRegisterProgressCallback(handle, onProgress);
        veskRegisterCompletionCallback(handle, onCompletion);
        veskRegisterErrorCallback(handle, onError);
        veskRegisterCancellationCallback(handle, onCancellation);
    }
    ~Engine() { veskDestroy(&handle); }
    vesk_engine_handle handle;
};

// How a client keeps the engine fed. `queued`: it keeps four times as many submitted as run at once
// and leaves the limit to the engine's scheduler, so a worker that ends a request starts the next
// queued one itself; it tops the queue up once half of it has ended, as a client feeding many
// requests would, so that it is not woken for every end. Otherwise it submits a request only when
// one has ended.
struct Feed {
    Feed(int inFlight, bool queued)
        : outstanding(queued ? inFlight * 4 : inFlight), refillAt(queued ? inFlight * 2 : inFlight - 1) {}
    int outstanding;  // submitted and not yet ended, at most
    int refillAt;     // the client submits again once no more than this many are left
};

// Runs `count` GETs of `url` as `feed` says (the engine itself runs at most its
// activeTransferLimit of them at once); false when one failed or the batch stalled for 30 seconds.
bool engineBatch(Engine& engine, Batch& b, const std::string& url, int64_t count, Feed feed) {
    std::unique_lock<std::mutex> lock(b.mutex);
    const int64_t endedBefore = b.ended;
    for (int64_t started = 0; started < count; ++started) {
        if (b.inFlight >= feed.outstanding) {
            b.wakeAt = feed.refillAt;
            if (!b.changed.wait_for(lock, 30s, [&] { return b.inFlight <= feed.refillAt; })) return false;
        }
        ++b.inFlight;
        lock.unlock();
        unsigned long token = 0;
        const vesk_error error = veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, url.c_str(), 2, 0, &b, &token);
        lock.lock();
        if (error != VESK_ERROR_NONE) return false;
    }
    b.wakeAt = 0;
    return b.changed.wait_for(lock, 30s, [&] { return b.ended - endedBefore == count; }) && b.failed == 0;
}

Measure engineSmall(int inFlight, bool persistent, bool sessionStack, bool queued, int64_t requests) {
    Engine engine(static_cast<uint32_t>(inFlight), persistent, sessionStack);
    Batch b;
    const std::string url = gNginx->url("/small.txt");
    const Feed feed(inFlight, queued);
    if (!engineBatch(engine, b, url, gSettings.warmUpRequests, feed)) return {};
    return measure(requests, [&] { return engineBatch(engine, b, url, requests, feed); });
}

// The large file, written when a case first needs it.
void serveLargeFile() {
    static bool written = false;
    if (written) return;
    written = true;
    std::ofstream large(gNginx->servedFilePath("large.bin"), std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t offset = 0; offset < gSettings.largeSize; offset += block.size()) {
        block[0] = static_cast<char>(offset / block.size());
        large.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

Measure engineLarge(bool sessionStack = false) {
    Engine engine(1, sessionStack, sessionStack);
    Batch b;
    const std::string url = gNginx->url("/large.bin");
    return measure(static_cast<int64_t>(gSettings.largeSize), [&] {
        return engineBatch(engine, b, url, 1, Feed(1, false)) && b.bodyBytes == gSettings.largeSize;
    });
}

// --- libcurl's side ---

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// An easy handle for the small GETs libcurl's sides make: HTTP/1.1, no proxy, the body dropped.
CURL* smallGet(const std::string& url) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    return easy;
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
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;

    // Runs `count` GETs of `url` with `inFlight` easy handles; false on a failed transfer or 30
    // seconds without progress.
    bool run(const std::string& url, int64_t count, int inFlight, bool reuse) {
        while (easies.size() < static_cast<size_t>(inFlight)) {
            CURL* easy = smallGet(url);
            curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, reuse ? 0L : 1L);
            easies.push_back(easy);
        }
        int64_t started = 0;
        for (; started < inFlight && started < count; ++started) {
            curl_multi_add_handle(multi, easies[static_cast<size_t>(started)]);
        }
        int running = 1;
        int64_t done = 0;
        auto lastProgress = Clock::now();
        while (done < count) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) return false;
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                if (message->data.result != CURLE_OK) return false;
                ++done;
                lastProgress = Clock::now();
                CURL* easy = message->easy_handle;
                curl_multi_remove_handle(multi, easy);
                if (started < count) {
                    ++started;
                    curl_multi_add_handle(multi, easy);
                }
            }
            if (Clock::now() - lastProgress > 30s) return false;
            if (done < count) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        return true;
    }

    CURLM* multi;
    std::vector<CURL*> easies;
};

Measure curlSmall(int inFlight, bool reuse, int64_t requests) {
    Multi multi;
    const std::string url = gNginx->url("/small.txt");
    if (!multi.run(url, gSettings.warmUpRequests, inFlight, reuse)) return {};
    return measure(requests, [&] { return multi.run(url, requests, inFlight, reuse); });
}

// libcurl's multi interface behind a hand-off: one thread drives the multi loop, and each of
// `inFlight` client threads submits one GET at a time and sleeps (the engine's own semaphore, a
// futex) until the loop has seen it end. The loop is woken only when it sleeps in its poll.
class HandOff {
public:
    HandOff() : multi_(curl_multi_init()) {}
    ~HandOff() {
        for (auto& slot : slots_) {
            curl_multi_remove_handle(multi_, slot->easy);
            curl_easy_cleanup(slot->easy);
        }
        curl_multi_cleanup(multi_);
    }
    HandOff(const HandOff&) = delete;
    HandOff& operator=(const HandOff&) = delete;

    // Runs `count` GETs of `url` with `inFlight` client threads; false on a failed transfer or a
    // GET that has not ended after 30 seconds.
    bool run(const std::string& url, int64_t count, int inFlight) {
        while (slots_.size() < static_cast<size_t>(inFlight)) {
            auto slot = std::make_unique<Slot>();
            slot->easy = smallGet(url);
            curl_easy_setopt(slot->easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(slot->easy, CURLOPT_PRIVATE, slot.get());
            slots_.push_back(std::move(slot));
        }
        std::atomic<int64_t> left{count};
        std::atomic<bool> failed{false};
        stop_ = false;
        std::thread loop([this] { drive(); });
        std::vector<std::thread> clients;
        for (int i = 0; i < inFlight; ++i) {
            clients.emplace_back([&, slot = slots_[static_cast<size_t>(i)].get()] {
                while (!failed && left.fetch_sub(1) > 0) {
                    submit(slot);
                    if (!slot->ended.waitFor(30s) || slot->result != CURLE_OK) failed = true;
                }
            });
        }
        for (auto& client : clients) client.join();
        stop_ = true;
        curl_multi_wakeup(multi_);
        loop.join();
        return !failed;
    }

private:
    struct Slot {
        CURL* easy = nullptr;
        platform::dispatch::Semaphore ended{0};
        CURLcode result = CURLE_OK;
    };

    void submit(Slot* slot) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            submitted_.push_back(slot);
        }
        // The loop either sees this slot before it sleeps or is seen sleeping here.
        if (polling_.exchange(false)) curl_multi_wakeup(multi_);
    }

    void drive() {
        std::vector<Slot*> taken;
        while (!stop_) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                taken.swap(submitted_);
            }
            for (Slot* slot : taken) curl_multi_add_handle(multi_, slot->easy);
            taken.clear();
            int running = 0;
            curl_multi_perform(multi_, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                Slot* slot = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
                slot->result = message->data.result;
                curl_multi_remove_handle(multi_, message->easy_handle);
                slot->ended.signal();
            }
            polling_ = true;
            bool pending = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                pending = !submitted_.empty();
            }
            if (!pending && !stop_) curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
            polling_ = false;
        }
    }

    CURLM* multi_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::mutex mutex_;
    std::vector<Slot*> submitted_;  // guarded by mutex_
    std::atomic<bool> polling_{false};
    std::atomic<bool> stop_{false};
};

Measure handOffSmall(int inFlight, int64_t requests) {
    HandOff handOff;
    const std::string url = gNginx->url("/small.txt");
    if (!handOff.run(url, gSettings.warmUpRequests, inFlight)) return {};
    return measure(requests, [&] { return handOff.run(url, requests, inFlight); });
}

struct Counted {
    uint64_t bytes = 0;
};
size_t countBytes(char*, size_t size, size_t count, void* context) {
    static_cast<Counted*>(context)->bytes += size * count;
    return size * count;
}

Measure curlLarge() {
    CURL* easy = curl_easy_init();
    Counted counted;
    curl_easy_setopt(easy, CURLOPT_URL, gNginx->url("/large.bin").c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, countBytes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &counted);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    Measure m = measure(static_cast<int64_t>(gSettings.largeSize),
                        [&] { return curl_easy_perform(easy) == CURLE_OK && counted.bytes == gSettings.largeSize; });
    curl_easy_cleanup(easy);
    return m;
}

// --- cases: the engine and its peer in turn ---

struct CaseResult {
    std::string name;
    const char* unit;
    const char* peer;
    double engineRate = 0;
    double peerRate = 0;
    double engineCpu = 0;  // microseconds per unit
    double peerCpu = 0;
    double engineSwitches = 0;  // context switches per unit
    double peerSwitches = 0;
    // The hand-off floor's, in the cases that run it.
    const char* floor = nullptr;
    double floorRate = 0;
    double floorCpu = 0;
    double floorSwitches = 0;
};
std::vector<CaseResult> gResults;
// The engine's unthrottled rate in the large download, the link the throttling case runs on.
double gLinkBytesPerSecond = 0;

// Runs the engine's side, the peer's and (when given) the floor's in turn, each round.
template <typename EngineSide, typename PeerSide>
void alternate(benchmark::State& state, CaseResult result, EngineSide engineSide, PeerSide peerSide,
               const std::function<Measure()>& floorSide = {}) {
    std::vector<double> engineRates, peerRates, engineCpu, peerCpu, engineSwitches, peerSwitches;
    std::vector<double> floorRates, floorCpu, floorSwitches;
    for (auto _ : state) {
        for (int round = 0; round < gSettings.rounds; ++round) {
            const Measure e = engineSide();
            const Measure p = peerSide();
            if (!e.ok || !p.ok) {
                state.SkipWithError(!e.ok ? "an engine request failed or stalled"
                                          : "a libcurl request failed or stalled");
                return;
            }
            if (floorSide) {
                const Measure f = floorSide();
                if (!f.ok) {
                    state.SkipWithError("a hand-off floor request failed or stalled");
                    return;
                }
                floorRates.push_back(f.rate);
                floorCpu.push_back(f.cpuPerUnit);
                floorSwitches.push_back(f.switchesPerUnit);
            }
            engineRates.push_back(e.rate);
            peerRates.push_back(p.rate);
            engineCpu.push_back(e.cpuPerUnit);
            peerCpu.push_back(p.cpuPerUnit);
            engineSwitches.push_back(e.switchesPerUnit);
            peerSwitches.push_back(p.switchesPerUnit);
        }
    }
    result.engineRate = median(engineRates);
    result.peerRate = median(peerRates);
    result.engineCpu = median(engineCpu);
    result.peerCpu = median(peerCpu);
    result.engineSwitches = median(engineSwitches);
    result.peerSwitches = median(peerSwitches);
    result.floorRate = median(floorRates);
    result.floorCpu = median(floorCpu);
    result.floorSwitches = median(floorSwitches);
    state.counters["engine_per_s"] = result.engineRate;
    state.counters["peer_per_s"] = result.peerRate;
    state.counters["ratio"] = result.peerRate > 0 ? result.engineRate / result.peerRate : 0;
    state.counters["cpu_ratio"] = result.peerCpu > 0 ? result.engineCpu / result.peerCpu : 0;
    gResults.push_back(result);
}

void smallRequests(benchmark::State& state) {
    const int inFlight = static_cast<int>(state.range(0));
    // 0: a connection per request, 1: persistent connections, 2: the session stack.
    const bool keepAlive = state.range(1) != 0;
    const bool sessionStack = state.range(1) == 2;
    const bool queued = state.range(2) != 0;
    CaseResult result;
    result.name = std::string("small GETs, ") + std::to_string(inFlight) + " in flight, " +
                  (sessionStack ? "session stack"
                   : keepAlive  ? "persistent connections"
                                : "a connection per request") +
                  (queued ? ", queued in the engine" : "");
    result.unit = "requests/s";
    result.peer = keepAlive ? "libcurl multi, keep-alive" : "libcurl multi, FORBID_REUSE";
    const int64_t requests = gSettings.smallRequests;
    std::function<Measure()> floorSide;
    if (sessionStack) {
        result.floor = "hand-off floor (libcurl multi on a thread of its own for waiting threads)";
        floorSide = [&] { return handOffSmall(inFlight, requests); };
    }
    alternate(
        state, result, [&] { return engineSmall(inFlight, keepAlive, sessionStack, queued, requests); },
        [&] { return curlSmall(inFlight, keepAlive, requests); }, floorSide);
}

void largeDownload(benchmark::State& state) {
    CaseResult result;
    result.name = std::to_string(gSettings.largeSize >> 20) + " MiB into a discarding body callback";
    result.unit = "bytes/s";
    result.peer = "libcurl easy, discarding write callback";
    serveLargeFile();
    alternate(
        state, result, [] { return engineLarge(); }, curlLarge);
    if (!gResults.empty()) gLinkBytesPerSecond = gResults.back().engineRate;
}

// --- throttling ---

struct ThrottleResult {
    double targetMiB = 0;
    std::vector<double> perSecondMiB;
    double meanMiB = 0;
    double firstThreeMiB = 0;
    // What the throttling arithmetic alone makes of the same link.
    std::vector<double> predictedPerSecondMiB;
    double predictedMeanMiB = 0;
    double linkMiB = 0;
};
std::vector<ThrottleResult> gThrottle;

// The per-second figures the throttling arithmetic gives on its own, in virtual time: a reader
// that takes `block` bytes as fast as a link of `linkBytesPerSecond` gives them and then sleeps as
// long as the aggregator's sample says, for `seconds`.
std::vector<double> arithmeticPrediction(double targetMiB, double linkBytesPerSecond, size_t seconds) {
    constexpr double kBlock = 32768;  // the read slice at these rates
    double now = 0;                   // seconds
    vesk::StatsSample sample([&now] { return static_cast<int64_t>(now * 1000); });
    sample.setTargetSpeed(static_cast<uint64_t>(targetMiB * 1024));
    std::vector<double> perSecond(seconds, 0);
    while (true) {
        now += kBlock / linkBytesPerSecond;
        if (now >= static_cast<double>(seconds)) break;
        perSecond[static_cast<size_t>(now)] += kBlock / 1048576.0;
        const int64_t sleep = sample.recordChunk(static_cast<uint64_t>(kBlock));
        if (sleep >= 1) now += static_cast<double>(sleep) / 1000.0;
    }
    return perSecond;
}

void throttle(benchmark::State& state) {
    const double targetMiB = static_cast<double>(state.range(0));
    const auto duration = gSettings.throttleFor;
    ThrottleResult result;
    result.targetMiB = targetMiB;
    serveLargeFile();
    for (auto _ : state) {
        Engine engine(1, false);
        veskSetTargetDataRates(engine.handle, 0, static_cast<uint64_t>(targetMiB * 1048576));
        Batch b;
        b.recordProgress = true;
        b.progressStart = Clock::now();
        unsigned long token = 0;
        {
            std::lock_guard<std::mutex> lock(b.mutex);
            b.inFlight = 1;
        }
        if (veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, gNginx->url("/large.bin").c_str(), 2, 0, &b, &token) !=
            VESK_ERROR_NONE) {
            state.SkipWithError("the throttled request could not start");
            return;
        }
        {
            std::unique_lock<std::mutex> lock(b.mutex);
            b.changed.wait_for(lock, duration, [&] { return b.ended > 0; });
        }
        veskCancel(engine.handle, token);
        {
            std::unique_lock<std::mutex> lock(b.mutex);
            b.changed.wait_for(lock, 30s, [&] { return b.ended > 0; });
        }
        const size_t seconds = static_cast<size_t>(duration.count());
        std::vector<uint64_t> atSecond(seconds + 1, 0);
        std::lock_guard<std::mutex> lock(b.mutex);
        for (const auto& [at, bytes] : b.progress) {
            for (size_t s = 1; s <= seconds; ++s) {
                if (at <= static_cast<double>(s)) atSecond[s] = std::max(atSecond[s], bytes);
            }
        }
        for (size_t s = 1; s <= seconds; ++s) {
            atSecond[s] = std::max(atSecond[s], atSecond[s - 1]);
            result.perSecondMiB.push_back(static_cast<double>(atSecond[s] - atSecond[s - 1]) / 1048576.0);
        }
        result.meanMiB = static_cast<double>(atSecond[seconds]) / 1048576.0 / static_cast<double>(seconds);
        const size_t three = std::min<size_t>(3, seconds);
        result.firstThreeMiB = static_cast<double>(atSecond[three]) / 1048576.0 / static_cast<double>(three);
    }
    if (gLinkBytesPerSecond > 0) {
        result.linkMiB = gLinkBytesPerSecond / 1048576.0;
        result.predictedPerSecondMiB =
            arithmeticPrediction(targetMiB, gLinkBytesPerSecond, static_cast<size_t>(duration.count()));
        for (double mib : result.predictedPerSecondMiB) result.predictedMeanMiB += mib;
        result.predictedMeanMiB /= static_cast<double>(result.predictedPerSecondMiB.size());
    }
    state.counters["mean_MiB_per_s"] = result.meanMiB;
    state.counters["ratio_to_target"] = result.meanMiB / targetMiB;
    gThrottle.push_back(result);
}

// --- one side alone ---

// `count` small GETs by one side alone (engine-close, engine-keepalive, engine-session, curl-close,
// curl-keepalive or curl-handoff), its rate printed, then exit.
// A url of "own" starts an nginx of its own (for a profiler that follows one side alone); with it,
// the sides "engine-large", "engine-session-large" and "curl-large" download a file of `count` MiB
// instead.
int oneSide(const std::string& side, std::string url, int64_t count) {
    testsupport::ScopedHome home;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::unique_ptr<testsupport::NginxPeer> own;
    const bool large = side == "engine-large" || side == "engine-session-large" || side == "curl-large";
    if (url == "own") {
        own = std::make_unique<testsupport::NginxPeer>();
        if (!own->started()) return 1;
        own->serveFile("small.txt", std::string(100, 's'));
        url = own->url("/small.txt");
        if (large) {
            // `count` is the size in MiB.
            gNginx = own.get();
            gSettings.largeSize = static_cast<size_t>(count) << 20;
            serveLargeFile();
        }
    }
    // STREAM_STACK_BENCH_IN_FLIGHT lets a profiler follow another load than the default four in flight.
    const char* inFlightSetting = std::getenv("STREAM_STACK_BENCH_IN_FLIGHT");
    const int inFlight = inFlightSetting != nullptr ? std::max(1, std::atoi(inFlightSetting)) : 4;
    // STREAM_STACK_BENCH_QUEUED=1 feeds the engine as the queued cases do.
    const char* queuedSetting = std::getenv("STREAM_STACK_BENCH_QUEUED");
    const Feed feed(inFlight, queuedSetting != nullptr && std::atoi(queuedSetting) != 0);
    bool ok = true;
    if (large) {
        const Measure m = side == "curl-large" ? curlLarge() : engineLarge(side == "engine-session-large");
        std::printf("%s: %.0f MiB/s, %.1f us/MiB CPU\n", side.c_str(), m.rate / 1048576.0, m.cpuPerUnit * 1048576.0);
        ok = m.ok;
    } else {
        // A run of none makes only the side's set-up and end, which a count of system calls subtracts.
        const Measure m = measure(count, [&] {
            if (side == "engine-close" || side == "engine-keepalive" || side == "engine-session") {
                Engine engine(inFlight, side != "engine-close", side == "engine-session");
                Batch b;
                return count == 0 || engineBatch(engine, b, url, count, feed);
            }
            if (side == "curl-handoff") {
                HandOff handOff;
                return count == 0 || handOff.run(url, count, inFlight);
            }
            Multi multi;
            return count == 0 || multi.run(url, count, inFlight, side == "curl-keepalive");
        });
        ok = m.ok;
        if (count > 0) {
            std::printf("%s: %.0f requests/s, %.1f us/request CPU\n", side.c_str(), m.rate, m.cpuPerUnit);
        }
    }
    curl_global_cleanup();
    return ok ? 0 : 1;
}

void printResults() {
    std::printf("\nengine against its peer (medians of %d alternating rounds):\n", gSettings.rounds);
    for (const auto& r : gResults) {
        const bool bytes = std::string(r.unit) == "bytes/s";
        const double scale = bytes ? 1048576.0 : 1.0;
        const char* unit = bytes ? "MiB/s" : r.unit;
        const char* cpuUnit = bytes ? "us/MiB" : "us/request";
        const double cpuScale = bytes ? 1048576.0 : 1.0;
        std::printf("  %s\n    engine %.0f %s, %.1f %s CPU; %s %.0f %s, %.1f %s CPU\n", r.name.c_str(),
                    r.engineRate / scale, unit, r.engineCpu * cpuScale, cpuUnit, r.peer, r.peerRate / scale, unit,
                    r.peerCpu * cpuScale, cpuUnit);
        std::printf("    ratio engine/peer %.2fx, CPU per %s engine/peer %.2fx\n",
                    r.peerRate > 0 ? r.engineRate / r.peerRate : 0, bytes ? "byte" : "request",
                    r.peerCpu > 0 ? r.engineCpu / r.peerCpu : 0);
        std::printf("    context switches per %s (every thread of the process) engine %.2f, peer %.2f\n",
                    bytes ? "MiB" : "request", r.engineSwitches * cpuScale, r.peerSwitches * cpuScale);
        if (r.floor == nullptr) continue;
        std::printf("    %s: %.0f %s, %.1f %s CPU, %.2f context switches per request\n", r.floor, r.floorRate, unit,
                    r.floorCpu, cpuUnit, r.floorSwitches);
        std::printf("    ratio engine/floor %.2fx, floor/peer %.2fx\n",
                    r.floorRate > 0 ? r.engineRate / r.floorRate : 0, r.peerRate > 0 ? r.floorRate / r.peerRate : 0);
    }
    for (const auto& t : gThrottle) {
        std::printf("  throttled download, target %.0f MiB/s over %zu s:\n", t.targetMiB, t.perSecondMiB.size());
        std::printf("    measured: mean %.2f MiB/s (%.2fx the target), first 3 s %.2f MiB/s (%.2fx); by second:",
                    t.meanMiB, t.meanMiB / t.targetMiB, t.firstThreeMiB, t.firstThreeMiB / t.targetMiB);
        for (double s : t.perSecondMiB) std::printf(" %.2f", s);
        std::printf("\n");
        if (t.predictedPerSecondMiB.empty()) continue;
        std::printf("    the throttling arithmetic alone on a %.0f MiB/s link: mean %.2f MiB/s (%.2fx); by second:",
                    t.linkMiB, t.predictedMeanMiB, t.predictedMeanMiB / t.targetMiB);
        for (double s : t.predictedPerSecondMiB) std::printf(" %.2f", s);
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any other thread runs: a process that runs many transfers at once keeps freed memory
    // for reuse (the allocator's settings are the whole process's, so the bench sets them itself).
    platform::MemoryPolicy::keepFreedMemoryForReuse();
    if (argc == 5 && std::strcmp(argv[1], "--side") == 0) {
        return oneSide(argv[2], argv[3], std::stoll(argv[4]));
    }
    for (int i = 1; i < argc; ++i) {
        gSettings.smoke = gSettings.smoke || std::strncmp(argv[i], "--benchmark_min_time", 20) == 0;
    }
    if (gSettings.smoke) {
        gSettings.rounds = 1;
        gSettings.smallRequests = 200;
        gSettings.warmUpRequests = 20;
        gSettings.largeSize = kSmokeLargeSize;
        gSettings.throttleFor = std::chrono::seconds(1);
    }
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

    for (int queued : {0, 1}) {
        for (int connections : {0, 1, 2}) {
            for (int inFlight : {4, 16}) {
                const std::string name = std::string(connections == 2   ? "SmallRequests/session"
                                                     : connections == 1 ? "SmallRequests/keepalive"
                                                                        : "SmallRequests/close") +
                                         (queued ? "/queued" : "");
                benchmark::RegisterBenchmark(name.c_str(), smallRequests)
                    ->Args({inFlight, connections, queued})
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }
    benchmark::RegisterBenchmark("LargeDownload", largeDownload)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (int mib : {1, 10}) {
        benchmark::RegisterBenchmark("Throttle", throttle)
            ->Arg(mib)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    printResults();
    gNginx = nullptr;
    curl_global_cleanup();
    return 0;
}
