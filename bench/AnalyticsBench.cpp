// The analytics client's throughput, all in one run so that only the ratios printed at the end
// mean anything.
//
// Accept/<threads>: events handed to one initialised instance per second by 1, 4 and 8 threads.
// The instance's client posts into an HTTP client that only counts, so the rate is the client's
// own work: default parameters, checks and escaping, the envelope and its identifiers.
// Delivered/Direct: events per second that reach a recording HTTP server on 127.0.0.1 through the
// real engine while the network is available (one request per event, two at a time).
// Delivered/Drain: the same events kept while the network is unavailable and then sent from the
// cache (ten per request).
// Naive/CurlEasy: the baseline, each event's body posted on its own with a fresh libcurl easy
// handle, one after the other, to the same server.
// A run given --benchmark_min_time (CI's smoke pass) uses a tenth of the events.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics/IAnalyticsInstance.h"
#include "analytics/IHTTPClient.h"
#include "analytics/IngestClient.h"
#include "analytics/VeskInstanceManager.h"
#include "platform/system/MemoryPolicy.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using analytics::EventMap;
using analytics::IAnalyticsInstance;

bool gSmoke = false;
testsupport::LoopbackHttpServer* gServer = nullptr;
std::map<std::string, double> gRates;  // events/s of the last run of each benchmark

int64_t acceptEvents() { return gSmoke ? 4000 : 40000; }
int64_t deliveredEvents() { return gSmoke ? 40 : 400; }

// Ten fields of 32 bytes, as a typical usage event.
EventMap sampleEvent(int64_t n) {
    EventMap event;
    for (int i = 0; i < 9; ++i) event["content.f" + std::to_string(i)] = std::string(32, static_cast<char>('a' + i));
    event["content.name"] = "event-" + std::to_string(n);
    return event;
}

class CountingHTTPClient : public analytics::IHTTPClient {
public:
    bool sendHTTPRequest(std::string, std::string, std::string, std::string body) override {
        bytes_.fetch_add(body.size());
        return true;
    }
    void clearContext(unsigned long) override {}

private:
    std::atomic<uint64_t> bytes_{0};
};

analytics::AnalyticsInstancePtr makeInstance(const std::string& url) {
    analytics::AnalyticsInstancePtr instance = IAnalyticsInstance::createInstance();
    auto guids = std::make_shared<std::atomic<uint64_t>>(0);
    instance->setGuidProvider([guids] { return "guid-" + std::to_string(++*guids); });
    analytics::InitParams params;
    params.userId = "bench-user";
    params.appName = "AnalyticsBench";
    params.apiKey = "bench-key";
    params.project = "bench";
    params.environment = 1;
    params.ingestUrl = url;
    instance->init(params);
    return instance;
}

void finish(benchmark::State& state, const std::string& key, int64_t events, Clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = seconds > 0 ? static_cast<double>(events) / seconds : 0;
    state.counters["events/s"] = rate;
    state.SetIterationTime(seconds);
    gRates[key] = rate;
}

void accept(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    analytics::VeskInstanceManager::setMockable(true, [] { return std::make_shared<CountingHTTPClient>(); });
    auto instance = makeInstance("http://127.0.0.1:9/ingest");
    const int64_t perThread = acceptEvents() / threads;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::vector<std::thread> senders;
        for (int t = 0; t < threads; ++t) {
            senders.emplace_back([&, t] {
                for (int64_t i = 0; i < perThread; ++i)
                    instance->sendEvents("Usage", "click", sampleEvent(t * perThread + i));
            });
        }
        for (auto& sender : senders) sender.join();
        finish(state, "accept " + std::to_string(threads), perThread * threads, Clock::now() - start);
    }
    instance.reset();
    analytics::VeskInstanceManager::setMockable(false, nullptr);
}

// Waits until the server holds `envelopes` complete events more than `before`; bounded.
bool waitForEnvelopes(size_t requestsBefore, size_t requests) {
    if (!gServer->waitForRequests(requestsBefore + requests, 120s)) return false;
    const auto deadline = Clock::now() + 60s;
    for (;;) {
        auto recorded = gServer->requests();
        bool complete = true;
        for (size_t i = requestsBefore; i < recorded.size(); ++i) complete = complete && recorded[i].bodyComplete;
        if (complete) return true;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
}

void delivered(benchmark::State& state) {
    const bool drain = state.range(0) != 0;
    const int64_t events = deliveredEvents();
    for (auto _ : state) {
        auto instance = makeInstance(gServer->url("/ingest"));
        instance->setMaxCacheSize(static_cast<uint64_t>(events));
        const size_t before = gServer->requestCount();
        if (drain) instance->updateNetworkAvailability(false);
        const auto start = Clock::now();
        for (int64_t i = 0; i < events; ++i) instance->sendEvents("Usage", "click", sampleEvent(i));
        if (drain) instance->updateNetworkAvailability(true);
        const size_t requests = drain ? static_cast<size_t>((events + 9) / 10) : static_cast<size_t>(events);
        if (!waitForEnvelopes(before, requests)) {
            state.SkipWithError("the server did not receive every event");
            return;
        }
        finish(state, drain ? "drain" : "direct", events, Clock::now() - start);
    }
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void naiveCurl(benchmark::State& state) {
    const int64_t events = deliveredEvents();
    // The same body a single event gets from the client.
    analytics::InitParams params;
    params.project = "bench";
    params.environment = 1;
    analytics::IngestClient writer(nullptr, params);
    const std::string url = gServer->url("/ingest");
    for (auto _ : state) {
        const size_t before = gServer->requestCount();
        const auto start = Clock::now();
        for (int64_t i = 0; i < events; ++i) {
            std::string requestId;
            const std::string body =
                "{\"events\": [" + writer.getEventJsonString("Usage", "click", requestId, sampleEvent(i)) + "]}";
            CURL* easy = curl_easy_init();
            curl_slist* headers = nullptr;
            headers = curl_slist_append(headers, "Content-Type: application/json");
            headers = curl_slist_append(headers, "x-api-key: bench-key");
            headers = curl_slist_append(headers, ("X-Request-Id: " + requestId).c_str());
            headers = curl_slist_append(headers, "Expect:");
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
            curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
            const CURLcode result = curl_easy_perform(easy);
            curl_slist_free_all(headers);
            curl_easy_cleanup(easy);
            if (result != CURLE_OK) {
                state.SkipWithError(curl_easy_strerror(result));
                return;
            }
        }
        if (!waitForEnvelopes(before, static_cast<size_t>(events))) {
            state.SkipWithError("the server did not receive every event");
            return;
        }
        finish(state, "naive", events, Clock::now() - start);
    }
}

void printRatio(const char* what, const std::string& key, const std::string& against) {
    if (gRates.count(key) == 0 || gRates.count(against) == 0 || gRates[against] <= 0) return;
    std::printf("%s: %.0f events/s, %s %.0f events/s, ratio %.3f\n", what, gRates[key], against.c_str(),
                gRates[against], gRates[key] / gRates[against]);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any other thread runs: a process that runs many transfers at once keeps freed memory
    // for reuse (the allocator's settings are the whole process's, so the bench sets them itself).
    platform::MemoryPolicy::keepFreedMemoryForReuse();
    for (int i = 1; i < argc; ++i) gSmoke = gSmoke || std::strncmp(argv[i], "--benchmark_min_time", 20) == 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    {
        testsupport::ScopedHome home;
        testsupport::LoopbackHttpServer server;
        server.on("/ingest", testsupport::ScriptedResponse::ok("{}"));
        gServer = &server;

        std::vector<benchmark::internal::Benchmark*> all;
        for (int threads : {1, 4, 8}) all.push_back(benchmark::RegisterBenchmark("Accept", accept)->Arg(threads));
        all.push_back(benchmark::RegisterBenchmark("Delivered/Direct", delivered)->Arg(0));
        all.push_back(benchmark::RegisterBenchmark("Delivered/Drain", delivered)->Arg(1));
        all.push_back(benchmark::RegisterBenchmark("Naive/CurlEasy", naiveCurl));
        // One timed pass each: a pass already sends thousands of events.
        for (auto* b : all) b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        gServer = nullptr;
    }
    printRatio("accept, 4 threads against 1", "accept 4", "accept 1");
    printRatio("accept, 8 threads against 1", "accept 8", "accept 1");
    printRatio("delivered, direct against one libcurl request per event", "direct", "naive");
    printRatio("delivered, from the cache against one libcurl request per event", "drain", "naive");
    curl_global_cleanup();
    return 0;
}
