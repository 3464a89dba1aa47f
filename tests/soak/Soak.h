#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/soak/SoakPlan.h"
#include "tests/support/LoopbackHttpServer.h"
#include "vesk/xplat/api/vesk.h"

namespace soak {

struct SoakOptions {
    uint64_t count = 1000;  // transfers to run (and check) in all
    uint64_t seed = 1;
    uint64_t first = 0;         // the number of the first plan run (to replay one: --first P --count 1)
    uint64_t roundSize = 2000;  // transfers per set of engines; each round ends by destroying them
    unsigned inFlight = 48;     // transfers running at once
    unsigned engines = 3;       // stream stack, session stack, then a stack chosen per transfer
    uint64_t chunkSize = 65536;
    unsigned destroyBatch = 12;   // transfers still running when a round's engines are destroyed
    uint64_t maxRssMiB = 768;     // the run fails above this peak resident size
    unsigned stallSeconds = 120;  // no transfer ending for this long is a hang
    std::string folder;           // files, resume database and log; a temporary folder when empty
    std::string logFile;          // every log line is also written here
    bool trace = true;            // logs at TRACE (and checks every line for secrets)
    // Runs on a resume database another connection holds locked past the busy time-out (each
    // lock costs the run some 6 s); without, those runs find a database without records instead.
    bool lockedDatabase = true;
    // The resource and the file change during a run too, not only between runs.
    bool changesDuringRun = true;
};

// One soak run: engines on both network stacks against the scripted loopback server with random
// faults, started, paused, resumed and cancelled at random moments, with every client-visible
// promise of the flat interface checked (one final callback, no callback after veskDestroy, no
// transfer left, right bytes, bounded memory, no secret in a log line).
//
// Threads: run() on the caller's thread (the driver); the engine callbacks on engine threads; the
//   server's handlers on its connection threads.
// Locks: mutex_ guards live_, the per-transfer records and the counters below it; it is never
//   held while calling the engine (the engine may call back on the same thread) and callbacks
//   take it only briefly. Violations go through their own violationsMutex_.
// Lifetime: records live in live_ until their transfer is done and checked; a callback for a
//   number not in live_ is itself reported, never followed.
class Soak {
public:
    explicit Soak(SoakOptions options);
    ~Soak();
    Soak(const Soak&) = delete;
    Soak& operator=(const Soak&) = delete;

    // Runs everything; true when no invariant was broken. Prints the figures.
    bool run();

    struct Transfer;

private:
    struct Round;

    void runRound(uint64_t first, uint64_t count);
    // `urlId`: the id the URL carries, when it is that of an earlier transfer (a download started
    // again asks for the same URL); otherwise the transfer's own.
    // `engineIndex`: a side engine of the round instead of the plan's; `steps`: the earlier runs.
    std::shared_ptr<Transfer> start(Round& round, const SoakPlan& plan, const std::string& path,
                                    std::optional<uint64_t> urlId = std::nullopt,
                                    std::optional<unsigned> engineIndex = std::nullopt, std::string steps = {});
    // Changes a file download's file as another writer would (`length`: for a cut or a growth).
    void changeFile(Transfer& transfer, FileChange change, uint64_t length);
    // The side engine's database, locked by another connection for a while past the engine's
    // busy time-out; released once that while is over (or `now`).
    void holdDatabase(Round& round);
    void releaseDatabase(Round& round, bool now);
    // Starts the next run waiting for the locked database once no lock is held, and locks it.
    void startLocked(Round& round);
    void startAgainRun(Round& round, const SoakPlan& plan, const std::string& path, std::optional<uint64_t> urlId,
                       std::optional<unsigned> engine, const std::string& steps, int run);
    void steer(Round& round, Transfer& transfer);
    void finish(Round& round, const std::shared_ptr<Transfer>& transfer);
    void checkNoTransferLeft(Round& round);
    void destroyWhileRunning(Round& round, uint64_t firstNumber);

    // Server side.
    testsupport::ScriptedResponse answerDownload(const testsupport::RecordedRequest& request);
    testsupport::ScriptedResponse answerUpload(const testsupport::RecordedRequest& request);
    std::shared_ptr<Transfer> lookUp(const std::string& target);

public:
    // Engine callbacks (static: they get the transfer's number as context).
    std::shared_ptr<Transfer> forCallback(void* context, const char* what);
    // `category`: what kind of broken promise, for the figures (the text's start when empty).
    void violation(const std::string& text, const std::string& category = {});
    void noteLogLine(vesk_log_level level, const char* message, const char* function);
    void finalCallback(void* context, int which, vesk_error error, const char* message);
    bool askCoding(void* context);
    const std::string& marker() const { return marker_; }
    std::string describe(const Transfer& transfer) const;
    std::atomic<uint64_t>& callbackCount() { return callbacks_; }

private:
    SoakOptions options_;
    std::string marker_;  // in every secret value the soak hands out
    std::string folder_;
    std::unique_ptr<testsupport::LoopbackHttpServer> server_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_map<uint64_t, std::shared_ptr<Transfer>> live_;
    std::map<std::string, uint64_t> outcomes_;  // "<kind> <outcome>" -> count
    uint64_t finalsSeen_ = 0;
    uint64_t nextNumber_ = 0;

    std::mutex violationsMutex_;
    std::vector<std::string> violations_;
    uint64_t violationCount_ = 0;
    std::map<std::string, uint64_t> violationKinds_;

    std::mutex logMutex_;
    std::ofstream logFile_;
    uint64_t logLines_ = 0;
    uint64_t urlLines_ = 0;
    uint64_t leakedLines_ = 0;

    std::atomic<uint64_t> callbacks_{0};
    std::atomic<uint64_t> started_{0};
    std::atomic<uint64_t> checkedBytes_{0};
    std::atomic<uint64_t> startedAgain_{0};
    std::atomic<uint64_t> resumedDownloads_{0};
    std::atomic<uint64_t> destroyedRunning_{0};
};

}  // namespace soak
