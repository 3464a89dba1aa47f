// Whole-body uploads: the engine's veskUpload of a 1 GiB file (16 MiB in a smoke run) with PUT to an
// nginx location that discards the body, against `curl -T` of the same file to the same server, in
// one run, so only the ratio printed at the end means anything. Counter: bytes/s.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "tests/support/NginxPeer.h"
#include "tests/support/TempDir.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/core/VESKUtils.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool gSmoke = false;
testsupport::NginxPeer* gNginx = nullptr;
std::string gSource;
std::map<std::string, double> gRates;

size_t sourceSize() { return gSmoke ? size_t{16} << 20 : size_t{1} << 30; }

struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    bool ok = false;
    void end(bool success) {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        ok = success;
        changed.notify_all();
    }
};
Outcome& outcome(void* context) { return *static_cast<Outcome*>(context); }

void finish(benchmark::State& state, const std::string& key, Clock::duration elapsed) {
    const double rate = static_cast<double>(sourceSize()) / std::chrono::duration<double>(elapsed).count();
    gRates[key] = rate;
    state.counters["bytes/s"] = rate;
}

void engineWholeBodyPut(benchmark::State& state) {
    vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
    vesk_engine_handle engine = veskCreate(&configuration);
    veskRegisterStatusLineCallback(engine, [](vesk_engine_handle, const char*, vesk_http_status, const char*, void*) {});
    veskRegisterCompletionCallback(engine, [](vesk_engine_handle, void* c) { outcome(c).end(true); });
    veskRegisterErrorCallback(engine, [](vesk_engine_handle, vesk_error, const char*, void* c) { outcome(c).end(false); });
    veskRegisterCancellationCallback(engine, [](vesk_engine_handle, void* c) { outcome(c).end(false); });
    const std::string url = gNginx->url("/discard");
    Clock::duration elapsed{};
    for (auto _ : state) {
        Outcome done;
        unsigned long token = 0;
        const auto start = Clock::now();
        if (veskUpload(engine, VESK_HTTP_VERB_PUT, url.c_str(), gSource.c_str(), VESK_TRANSFER_TYPE_SERIAL, 0, &done,
                       &token) != VESK_ERROR_NONE) {
            state.SkipWithError("veskUpload refused the upload");
            break;
        }
        std::unique_lock<std::mutex> lock(done.mutex);
        if (!done.changed.wait_for(lock, 600s, [&] { return done.ended; }) || !done.ok) {
            state.SkipWithError("the upload failed");
            break;
        }
        elapsed += Clock::now() - start;
    }
    veskDestroy(&engine);
    finish(state, "engine", elapsed);
}

void curlWholeBodyPut(benchmark::State& state) {
    const std::string url = gNginx->url("/discard");
    Clock::duration elapsed{};
    for (auto _ : state) {
        std::string curl = "curl", silent = "-sSf", put = "-T", source = gSource, out = "-o", devNull = "/dev/null",
                    target = url;
        char* argv[] = {curl.data(), silent.data(), put.data(), source.data(), out.data(), devNull.data(),
                        target.data(), nullptr};
        pid_t child = -1;
        const auto start = Clock::now();
        int status = -1;
        if (posix_spawnp(&child, "curl", nullptr, nullptr, argv, environ) != 0 || waitpid(child, &status, 0) != child ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl -T failed");
            break;
        }
        elapsed += Clock::now() - start;
    }
    finish(state, "curl", elapsed);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) gSmoke = gSmoke || std::strncmp(argv[i], "--benchmark_min_time", 20) == 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    testsupport::ScopedHome home;
    testsupport::TempDir files;
    testsupport::NginxPeer nginx;
    if (!nginx.started()) {
        std::fprintf(stderr, "UploadBench: no nginx peer: %s\n", nginx.failure().c_str());
        return 0;
    }
    gNginx = &nginx;
    gSource = (files.path() / "source.bin").string();
    {
        std::ofstream source(gSource, std::ios::binary);
        std::string block(1 << 16, '\0');
        for (size_t offset = 0; offset < sourceSize(); offset += block.size()) {
            block[0] = static_cast<char>(offset >> 16);
            source.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    for (auto* b : {benchmark::RegisterBenchmark("Engine/WholeBodyPut", engineWholeBodyPut),
                    benchmark::RegisterBenchmark("CurlT/WholeBodyPut", curlWholeBodyPut)}) {
        b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gRates.count("engine") != 0 && gRates.count("curl") != 0 && gRates["curl"] > 0) {
        std::printf("whole-body PUT of %zu MiB: engine / curl -T = %.2fx\n", sourceSize() >> 20,
                    gRates["engine"] / gRates["curl"]);
    }
    gNginx = nullptr;
    return 0;
}
