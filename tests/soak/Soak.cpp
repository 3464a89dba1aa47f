/*
 * Runs a seeded soak of the vesk transfer engine against a loopback HTTP server and checks every
 * callback, answer and end against the plan each transfer was made from. run() starts the server,
 * whose routes find their transfer by the "?id=" number in the URL, then calls runRound() once per
 * slice of plan numbers. Each round creates the plan's engines plus two side engines, keeps
 * transfers in flight, steers their pauses and cancels, and finishes each one after its final
 * callback. Engine callbacks reach the soak through gSoak and their transfer through live_ under
 * mutex_; violations and outcome counts are gathered and printed at the end.
 */
#include "tests/soak/Soak.h"

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "tests/soak/ChangingResource.h"
#include "tests/support/ScriptedResource.h"
#include "tests/support/TempDir.h"

namespace soak {

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::RecordedRequest;
using testsupport::ScriptedResource;
using testsupport::ScriptedResponse;

// The soak whose engines call back. Callbacks get only the transfer's number as their context, so
// they find the soak here; one soak runs per process.
std::atomic<Soak*> gSoak{nullptr};

// Progress of a planned pause or cancel, moved forward by compare-exchange so that only one of the
// driver (steer) and a callback (actInCallback) takes the action. A pause goes kWaiting,
// kPauseAsked, kPaused, kActed; a refused pause goes from kPauseAsked straight to kActed.
enum Stage : int {
    kWaiting = 0,     // the action's moment has not come
    kPauseAsked = 1,  // veskPause answered, or is about to answer, 0
    kPaused = 2,      // the paused callback came
    kActed = 3,       // nothing more to do but wait for the end
};

// Stored in Transfer::finalKind. It stays kNoFinal until the first final callback, which
// finalCallback sets by compare-exchange, so that a second final callback can be reported as such.
enum Final : int { kNoFinal = 0, kCompletion = 1, kError = 2, kCancellation = 3 };

// A cancel made inside a callback is answered on that worker, and its cancellation callback may
// come first on another: the transfer is judged only once the answer is known.
constexpr int kAnswerPending = -2;
// Used in outcome keys and in messages; any other value, kNoFinal included, reads "none".
const char* finalName(int f) {
    switch (f) {
        case kCompletion:
            return "completion";
        case kError:
            return "error";
        case kCancellation:
            return "cancellation";
        default:
            return "none";
    }
}

// The process's high-water mark, which getrusage reports in kibibytes on Linux; it never goes down
// from one round to the next.
uint64_t peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_maxrss);
}

// Linux only. Reads the VmRSS line; strtoull skips the spaces after the six-character prefix and
// stops at " kB". Returns 0 when the file or the line is missing.
uint64_t currentRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

bool is2xx(int status) { return status >= 200 && status < 300; }

}  // namespace

// One transfer of the run. Plain fields are written before the transfer starts and only read
// afterwards; what callbacks change is atomic or under bodyMutex.
struct Soak::Transfer {
    // Also the number in the URL's "?id=" query that lookUp routes server requests by; a run
    // started again may take over its predecessor's id.
    uint64_t id = 0;  // the context handed to the engine
    SoakPlan plan;
    bool destroyBatch = false;  // still running when its engine is destroyed: no final is owed
    bool again = false;         // a cancelled file download started again on the same path
    vesk_engine_handle engine;
    // Points into Round::destroyed for this transfer's engine; forCallback reports any callback
    // that comes once it is true, so the Round must outlive the transfer's callbacks.
    const std::atomic<bool>* engineDestroyed = nullptr;
    std::string path;
    // Shared with the server's request handlers; it picks the version that answers each request
    // and records which versions answered with their bytes.
    std::shared_ptr<ChangingResource> resource;
    unsigned engineIndex = 0;              // the plan's engine, or a side engine for a run of another database
    int run = 1;                           // a download started again is its second run (a third after a side engine's)
    std::string movedUrl;                  // where the resource's redirect points
    std::atomic<bool> fileChanged{false};  // the plan's file change was made (before answering a request)
    // Set by answerDownload for every request that arrives after the file change was made.
    std::atomic<bool> answeredAfterFileChange{false};
    // Kept so that finish can tell a file written by changeFile apart from one the engine left
    // behind.
    std::string foreign;  // under bodyMutex: the bytes another writer put at the path
    std::string steps;    // what came before this run: the earlier runs, their ends, the changes between
    Clock::time_point startedAt;

    // Zero until start() stores the engine's token. A callback can run before veskDownload and its
    // kin return, so actInCallback and steer do nothing while it is zero.
    std::atomic<unsigned long> token{0};
    std::atomic<int> finals{0};
    std::atomic<int> finalKind{kNoFinal};
    std::atomic<vesk_error> error{VESK_ERROR_NONE};
    std::atomic<int> status{0};
    std::atomic<int> stage{kWaiting};
    std::atomic<int> pausedCallbacks{0};
    // -1 while no cancel was asked, kAnswerPending while a veskCancel made inside a callback has
    // not yet returned, otherwise its answer; runRound holds back finish while it is pending.
    std::atomic<int> cancelAnswer{-1};
    std::atomic<int> pauseAnswer{-1};
    std::atomic<int> resumeAnswer{-1};
    // Counted down by onChunkRetry even past zero; only a value above zero before the decrement
    // grants a retry.
    std::atomic<int> retriesLeft{0};
    std::atomic<int> retriesGranted{0};
    // The highest byte count seen through the body, progress or request-body callbacks. Only
    // seen() writes it, so it never goes down; it is compared with plan.triggerBytes.
    std::atomic<uint64_t> seenBytes{0};
    std::atomic<int> uploadVerdict{0};  // 0 no whole body arrived, 1 right bytes, 2 wrong bytes
    std::atomic<bool> sawProbe{false};
    std::atomic<int> requests{0};
    std::atomic<int> errorBodies{0};  // file downloads: error bodies handed to the body callback
    // The default time_point means that steer has not yet noted the pause.
    Clock::time_point pausedAt;       // driver only
    std::string errorText;            // under bodyMutex

    std::mutex bodyMutex;
    // Sized to bodyCapacity() by start(), so blocks are copied in place by offset with no
    // resizing; covered marks each byte once, and coveredCount counts distinct bytes, so a block
    // delivered twice is not counted twice.
    std::string body;  // memory downloads and send requests: placed by offset
    std::vector<bool> covered;
    uint64_t coveredCount = 0;
    bool outside = false;  // a block outside the expected range

    // A range download indexes body from rangeStart: with rangeStart 1000, a block at offset 1500
    // lands at body[500].
    uint64_t expectedFirst() const { return plan.kind == Kind::RangeDownload ? plan.rangeStart : 0; }
    uint64_t expectedLength() const { return plan.kind == Kind::RangeDownload ? plan.rangeLength : plan.size; }
    // Room for the longest version the server may serve.
    uint64_t bodyCapacity() const {
        // A memory download may be answered by any version the plan serves, so the buffer fits the
        // longest of them; range downloads and send requests keep expectedLength().
        uint64_t longest = expectedLength();
        if (plan.kind == Kind::MemoryDownload) {
            for (const ResourceVersion& v : plan.servedVersions()) longest = std::max(longest, v.size);
        }
        return longest;
    }
    bool upload() const { return plan.kind == Kind::FileUpload || plan.kind == Kind::MemoryUpload; }
    bool collectsBody() const {
        return plan.kind == Kind::MemoryDownload || plan.kind == Kind::RangeDownload || plan.kind == Kind::SendRequest;
    }
};

// The state of one round, on runRound's stack and passed to every method that starts, steers or
// finishes its transfers.
struct Soak::Round {
    // The plan's engines, then two of their own base folders: one whose database holds no record
    // of any earlier run, one whose database another connection holds locked while runs use it.
    std::vector<vesk_engine_handle> engines;
    // The side engine's resume database, which holdDatabase locks through its own connection.
    std::string lockedDatabase;
    sqlite3* lockHolder = nullptr;  // driver only
    // releaseDatabase(round, false) keeps the lock until this moment; holdDatabase pushes it
    // forward on each call.
    Clock::time_point lockUntil;
    // Runs for the locked database that wait for the lock of the one before to end: a start on
    // that engine while it is locked would hold the driver for the busy time-out.
    struct Pending {
        // Everything startAgainRun needs to start the run once the lock is free.
        SoakPlan plan;
        std::string path;
        std::optional<uint64_t> urlId;
        std::string steps;
    };
    std::vector<Pending> pendingLocked;
    // One flag per engine, set once veskDestroy has returned; with ten entries, options_.engines
    // plus the two side engines must stay within ten.
    std::array<std::atomic<bool>, 10> destroyed{};
    // checkNoTransferLeft cancels each of these at the end of the round; finish replaces its short
    // entry in started with the full description.
    std::vector<std::pair<unsigned, unsigned long>> tokens;             // every token started, by engine
    std::map<std::pair<unsigned, unsigned long>, std::string> started;  // their descriptions at the end
};

// --- Callbacks -------------------------------------------------------------------------------

namespace {

// Returns null both when no soak is set and when the transfer is not live; in the latter case
// forCallback has already reported it.
std::shared_ptr<Soak::Transfer> find(void* context, const char* what) {
    Soak* soak = gSoak.load();
    return soak ? soak->forCallback(context, what) : nullptr;
}

// Takes an action that the plan puts inside a callback, once its moment has come.
void actInCallback(const vesk_engine_handle& engine, Soak::Transfer& t) {
    // Only the actions placed inside callbacks are taken here; steer takes every other action from
    // the driver.
    if (t.plan.action != Action::CancelInCallback && t.plan.action != Action::PauseInCallback) return;
    const unsigned long token = t.token.load();
    // The callback may come before start() stored the token, or before the trigger's byte count
    // was reached.
    if (token == 0 || t.seenBytes.load() < t.plan.triggerBytes) return;
    int expected = kWaiting;
    if (t.plan.action == Action::CancelInCallback) {
        // Several workers may call back at once; the compare-exchange from kWaiting lets exactly
        // one of them cancel.
        if (!t.stage.compare_exchange_strong(expected, kActed)) return;
        // Marked before the call because the cancellation callback may reach another worker before
        // veskCancel returns here; runRound does not judge the transfer until the real answer
        // replaces the mark.
        t.cancelAnswer = kAnswerPending;
        t.cancelAnswer = veskCancel(engine, token);
        return;
    }
    // The stage moves to kPauseAsked before the call so that a paused callback that arrives while
    // veskPause is still running finds kPauseAsked and moves it to kPaused.
    if (!t.stage.compare_exchange_strong(expected, kPauseAsked)) return;
    const vesk_error answer = veskPause(engine, token);
    t.pauseAnswer = answer;
    // A refused pause ends the action, but only from kPauseAsked, so a stage some other call has
    // already moved on is kept.
    if (answer != VESK_ERROR_NONE) {
        expected = kPauseAsked;
        t.stage.compare_exchange_strong(expected, kActed);
    }
}

// A lock-free maximum: on failure compare_exchange_weak reloads before, and the loop stops once
// the value is stored or a larger one is already there. With 500 stored, a call with 300 returns
// at once and one with 800 stores 800.
void seen(Soak::Transfer& t, uint64_t bytes) {
    uint64_t before = t.seenBytes.load();
    while (bytes > before && !t.seenBytes.compare_exchange_weak(before, bytes)) {
    }
}

void onBody(vesk_engine_handle engine, uint64_t offset, const void* data, uint64_t length, void* context) {
    auto t = find(context, "response-body");
    if (!t) return;
    // A file download writes the resource to disk, so the body callback should see nothing but the
    // body of a scripted failure answer.
    if (t->plan.kind == Kind::FileDownload) {
        // Only an error response's body may come here (checked against the final callback).
        t->errorBodies += 1;
        // Any other text, or that text at an offset other than 0, counts as resource bytes
        // delivered through the callback.
        if (offset != 0 || std::string_view(static_cast<const char*>(data), length) != "scripted failure") {
            gSoak.load()->violation("transfer " + gSoak.load()->describe(*t) +
                                    ": a file download delivered resource bytes through the response-body callback "
                                    "(offset " +
                                    std::to_string(offset) + ", " + std::to_string(length) + " bytes)");
        }
        return;
    }
    const int status = t->status.load();
    const bool errorBody =
        offset == 0 && std::string_view(static_cast<const char*>(data), length) == "scripted failure";
    // Status 0 means no status line has come yet; the body is then judged by its text alone.
    if (t->collectsBody() && ((status != 0 && !is2xx(status)) || errorBody)) {
        // An error response's body: the client's to read, not the resource. It comes after its
        // status line in one request, but a chunked transfer holds its status line back to its end,
        // and one paused while the error arrives plays the request again (a pause sends every
        // answer that is not 2xx again), so its status line never comes.
    } else if (t->collectsBody()) {
        // Callbacks for one transfer may run on several workers at once, and finish reads the
        // buffer from the driver.
        std::lock_guard lock(t->bodyMutex);
        const uint64_t first = t->expectedFirst();
        const uint64_t total = t->bodyCapacity();
        // Written so that nothing can overflow: offset - first is taken only once offset >= first,
        // and length is compared with the room left instead of adding. With first 0 and capacity
        // 100, offset 90 and length 20 give 20 > 10, so the block is outside.
        if (offset < first || offset - first > total || length > total - (offset - first)) {
            t->outside = true;
        } else {
            const uint64_t at = offset - first;
            std::memcpy(t->body.data() + at, data, length);
            // Only bytes not covered before are counted, so a chunk that is sent again after a
            // retry or a pause leaves coveredCount unchanged.
            for (uint64_t i = at; i < at + length; ++i) {
                if (!t->covered[i]) {
                    t->covered[i] = true;
                    ++t->coveredCount;
                }
            }
        }
        // Relative to the range start, so a range download's trigger is measured in the bytes of
        // its range.
        seen(*t, offset + length - first);
    }
    // Called after the block is recorded, so a trigger is judged on a count that includes this
    // block.
    actInCallback(engine, *t);
}

// The total, the second count, is ignored; only the bytes so far feed the trigger.
void onProgress(vesk_engine_handle engine, uint64_t bytesSoFar, uint64_t, void* context) {
    auto t = find(context, "progress");
    if (!t) return;
    seen(*t, bytesSoFar);
    actInCallback(engine, *t);
}

void onRequestBody(vesk_engine_handle engine, uint64_t offset, void* buffer, uint64_t* length, uint64_t maximum,
                   void* context) {
    *length = 0;
    // *length is already 0 at this point, so each early return hands the engine an empty block.
    auto t = find(context, "request-body");
    if (!t) return;
    // An offset equal to the size is allowed and yields an empty block, the body's end; only a
    // larger offset is reported.
    if (offset > t->plan.size) {
        gSoak.load()->violation("transfer #" + std::to_string(t->id) + ": request body asked from offset " +
                                std::to_string(offset) + " beyond its length " + std::to_string(t->plan.size));
        return;
    }
    // The smaller of the buffer's room and the bytes left: with size 1000, offset 900 and maximum
    // 512, 100 bytes are handed over.
    const uint64_t n = std::min(maximum, t->plan.size - offset);
    // The bytes are made again from the seed at that offset, so a block asked for twice is the
    // same both times and matches what answerUpload checks against.
    const std::string bytes = ScriptedResource::bytes(t->plan.resourceSeed, offset, n);
    std::memcpy(buffer, bytes.data(), n);
    *length = n;
    seen(*t, offset + n);
    actInCallback(engine, *t);
}

// The plan's size is the body's length; 0 when the transfer is not live.
void onContentLength(vesk_engine_handle, uint64_t* length, void* context) {
    auto t = find(context, "content-length");
    *length = t ? t->plan.size : 0;
}

void onStatusLine(vesk_engine_handle, const char*, vesk_http_status status, const char*, void* context) {
    // The latest status line wins; onBody and finish read it.
    if (auto t = find(context, "status-line")) t->status = status;
}

// The headers are not read; the lookup only lets forCallback count the callback and report one
// that should not have come.
void onHeaders(vesk_engine_handle, vesk_const_char_pair*, uint32_t, void* context) { find(context, "response-header"); }

void onPaused(vesk_engine_handle, void* context) {
    // Every paused callback is counted, and finish uses the count to excuse error bodies that a
    // pause sends again.
    auto t = find(context, "paused");
    if (!t) return;
    ++t->pausedCallbacks;
    int expected = kPauseAsked;
    // A paused callback that does not follow kPauseAsked is reported, unless a chunk retry was
    // granted for the transfer.
    if (!t->stage.compare_exchange_strong(expected, kPaused) && t->retriesGranted.load() == 0) {
        gSoak.load()->violation("transfer #" + std::to_string(t->id) + ": a paused callback without a pause (stage " +
                                std::to_string(expected) + ")");
    }
}

// Every final callback goes through finalCallback with its kind; the completion and cancellation
// carry no code and no message.
void onCompletion(vesk_engine_handle, void* context) { gSoak.load()->finalCallback(context, kCompletion, 0, nullptr); }
void onError(vesk_engine_handle, vesk_error error, const char* message, void* context) {
    gSoak.load()->finalCallback(context, kError, error, message);
}
void onCancellation(vesk_engine_handle, void* context) {
    gSoak.load()->finalCallback(context, kCancellation, 0, nullptr);
}

void onAddHeaders(vesk_engine_handle, vesk_pair* pairs, uint32_t capacity, uint32_t* count, void* context) {
    *count = 0;
    // With room for fewer than three pairs the engine gets none. Each value carries the marker, so
    // that noteLogLine and run() find it should it reach a log.
    if (!find(context, "add-header") || capacity < 3) return;
    const std::string& m = gSoak.load()->marker();
    std::snprintf(pairs[0].key, sizeof pairs[0].key, "Authorization");
    std::snprintf(pairs[0].value, sizeof pairs[0].value, "Bearer HDRTOKEN%s", m.c_str());
    std::snprintf(pairs[1].key, sizeof pairs[1].key, "x-api-key");
    std::snprintf(pairs[1].value, sizeof pairs[1].value, "APIKEY%s", m.c_str());
    std::snprintf(pairs[2].key, sizeof pairs[2].key, "Cookie");
    std::snprintf(pairs[2].value, sizeof pairs[2].value, "session=COOKIE%s", m.c_str());
    *count = 3;
    // A coding the client asks for: a download must still ask for none.
    if (gSoak.load()->askCoding(context) && capacity >= 4) {
        // The server gzips any 200 or 206 download answer that was asked for gzip, so a download
        // that passed this header on would end with a body that is not the resource.
        std::snprintf(pairs[3].key, sizeof pairs[3].key, "Accept-Encoding");
        std::snprintf(pairs[3].value, sizeof pairs[3].value, "gzip, deflate");
        *count = 4;
    }
}

void onAddParameters(vesk_engine_handle, vesk_pair* pairs, uint32_t capacity, uint32_t* count, void* context) {
    *count = 0;
    // The parameter's value carries the marker, and noteLogLine also looks for the name
    // "access_token" itself.
    auto t = find(context, "add-parameters");
    // An upload's body is the file or the caller's bytes; parameters ride on the other requests.
    if (!t || t->upload() || capacity < 1) return;
    // Only the first pair is filled; *count is set to 1 just below.
    std::snprintf(pairs[0].key, sizeof pairs[0].key, "access_token");
    std::snprintf(pairs[0].value, sizeof pairs[0].value, "PARAM%s", gSoak.load()->marker().c_str());
    *count = 1;
}

int onChunkRetry(vesk_engine_handle, vesk_chunk_type, uint32_t, vesk_error, vesk_http_status, const char*,
                 void* context) {
    // Returns 1 to allow the retry. fetch_sub returns the count before the decrement, so with
    // chunkRetries 2 the first two asks are granted and the third is refused.
    auto t = find(context, "chunk-error-retry");
    if (!t) return 0;
    if (t->retriesLeft.fetch_sub(1) > 0) {
        ++t->retriesGranted;
        return 1;
    }
    return 0;
}

void onLogLine(vesk_log_level level, const char* message, const char* function, const char*, int, void*) {
    // Lines that arrive after the soak has gone are dropped.
    if (Soak* soak = gSoak.load()) soak->noteLogLine(level, message, function);
}

}  // namespace

// --- The soak ------------------------------------------------------------------------------

Soak::Soak(SoakOptions options) : options_(std::move(options)) {
    // Formatted to 26 characters, the prefix and 16 hex digits, which fits the buffer.
    char marker[32];
    // Taken from the first draw of a generator seeded with the seed mixed with a fixed constant,
    // so one seed always gives the same marker and its runs replay with the same secrets.
    std::snprintf(marker, sizeof marker, "SOAKSECRET%016" PRIx64, std::mt19937_64(options_.seed ^ 0x5eC2e7)());
    marker_ = marker;
    // The callbacks find the soak here; the destructor clears it, after which they do nothing.
    gSoak = this;
}

Soak::~Soak() { gSoak = nullptr; }

void Soak::violation(const std::string& text, const std::string& category) {
    // Callbacks report from several workers at once, so the counts and the kept texts are guarded.
    std::lock_guard lock(violationsMutex_);
    ++violationCount_;
    std::string kind = category;
    // With no category given, the kind is the sentence after the transfer's description. In
    // "transfer #3 (...); steps before: none: completed, but ...", the search passes the 14
    // characters of "steps before: " and finds the ": " that ends "none", so the kind is
    // "completed, but ...". It is cut to 80 characters so that like messages group together.
    if (kind.empty()) {
        // The text after the transfer's description, which ends with the steps before it.
        const size_t steps = text.find("steps before: ");
        const size_t after = steps == std::string::npos ? std::string::npos : text.find(": ", steps + 14);
        kind = after == std::string::npos ? text.substr(0, 80) : text.substr(after + 2, 80);
    }
    ++violationKinds_[kind];
    // Every violation is counted, but only the first 200 texts are kept and the first 20 printed.
    if (violations_.size() < 200) violations_.push_back(text);
    if (violationCount_ <= 20) std::fprintf(stderr, "soak: VIOLATION: %s\n", text.c_str());
}

void Soak::noteLogLine(vesk_log_level level, const char* message, const char* function) {
    const std::string_view text = message ? message : "";
    // Every secret the soak hands out carries the marker; every URL's query starts with "?id=".
    const bool leaked = text.find(marker_) != std::string_view::npos || text.find("?id=") != std::string_view::npos ||
                        text.find("access_token") != std::string_view::npos;
    // The soak's own callback and the engines' workers log at once; the counts and the log file
    // share this lock.
    std::lock_guard lock(logMutex_);
    ++logLines_;
    // Counts the lines that name a soak URL; run() needs at least one when tracing, or the secrets
    // check looked at nothing.
    if (text.find("/soak/") != std::string_view::npos) ++urlLines_;
    if (logFile_.is_open()) {
        logFile_ << static_cast<int>(level) << ' ' << (function ? function : "") << ": " << text << '\n';
    }
    // All leaks are counted, but only the first five are printed; run() turns the count into a
    // single violation.
    if (leaked) {
        ++leakedLines_;
        if (leakedLines_ <= 5) {
            std::fprintf(stderr, "soak: VIOLATION: a log line carries a secret or a query: %s: %.*s\n",
                         function ? function : "", static_cast<int>(text.size()), text.data());
        }
    }
}

std::shared_ptr<Soak::Transfer> Soak::forCallback(void* context, const char* what) {
    // Every callback passes through here, so this counts them all; with a run of one plan each one
    // is printed as well.
    ++callbacks_;
    if (options_.count == 1)
        std::printf("soak: callback %s for #%" PRIuPTR "\n", what, reinterpret_cast<uintptr_t>(context));
    // The context is the transfer's id cast to a pointer, never a pointer to the Transfer, so a
    // late callback is looked up rather than followed.
    const uint64_t id = reinterpret_cast<uintptr_t>(context);
    std::shared_ptr<Transfer> t;
    {
        std::lock_guard lock(mutex_);
        auto it = live_.find(id);
        if (it != live_.end()) t = it->second;
    }
    // A transfer that left live_, finished or let go as a hang, is reported and the caller ignores
    // the callback.
    if (!t) {
        violation(std::string(what) + " callback for transfer #" + std::to_string(id) +
                  ", which has ended and been checked (or never started)");
        return nullptr;
    }
    // The two checks below report but still return the transfer, so the callback goes on with its
    // work.
    if (t->engineDestroyed->load()) {
        violation(std::string(what) + " callback for transfer #" + std::to_string(id) + " after veskDestroy returned");
    }
    if (t->finals.load() > 0) {
        violation(std::string(what) + " callback after the final " + finalName(t->finalKind.load()) +
                  " callback of transfer " + describe(*t));
    }
    return t;
}

// The first final callback wins by compare-exchange and alone records its error and message.
// finals counts every final callback, so destroyWhileRunning can see more than one; finalsSeen_
// and the notify wake runRound's wait.
void Soak::finalCallback(void* context, int which, vesk_error error, const char* message) {
    auto t = forCallback(context, finalName(which));
    if (!t) return;
    int expected = kNoFinal;
    if (!t->finalKind.compare_exchange_strong(expected, which)) {
        violation("transfer #" + std::to_string(t->id) + ": a second final callback (" + finalName(which) + " after " +
                  finalName(expected) + ")");
    } else {
        t->error = error;
        std::lock_guard lock(t->bodyMutex);
        t->errorText = message ? message : "";
    }
    // Incremented after finalKind is set, so the driver, which waits for finals > 0, always finds
    // the kind.
    ++t->finals;
    std::lock_guard lock(mutex_);
    ++finalsSeen_;
    changed_.notify_all();
}

// strtoull stops at the '&' that follows the id. No "?id=", or a transfer no longer live, gives
// null, which the routes answer with 410.
std::shared_ptr<Soak::Transfer> Soak::lookUp(const std::string& target) {
    const size_t at = target.find("?id=");
    if (at == std::string::npos) return nullptr;
    const uint64_t id = std::strtoull(target.c_str() + at + 4, nullptr, 10);
    std::lock_guard lock(mutex_);
    auto it = live_.find(id);
    return it == live_.end() ? nullptr : it->second;
}

// Serves /soak/dl, /soak/req and /soak/moved; the moved path is how a version with a redirect is
// answered at its other URL.
ScriptedResponse Soak::answerDownload(const RecordedRequest& request) {
    auto t = lookUp(request.target);
    if (!t) return ScriptedResponse::withStatus(410, "Gone", "no such soak transfer");
    ++t->requests;
    // A "bytes=0-1" range is taken as the probe; finish counts a run started again that sent one
    // as resumed.
    if (request.header("Range").value_or("") == "bytes=0-1") t->sawProbe = true;
    // The counter starts at 1 with the first request, so fileChangeAt 1 changes the file before
    // the very first answer; the change comes before the resource's answer to that request.
    if (t->plan.fileChange != FileChange::None) {
        if (t->requests.load() == static_cast<int>(t->plan.fileChangeAt)) {
            changeFile(*t, t->plan.fileChange, t->plan.fileChangeLength);
        } else if (t->fileChanged.load()) {
            t->answeredAfterFileChange = true;
        }
    }
    // movedUrl is where the resource's redirect points, and the request is treated as moved when
    // it came to that path.
    ScriptedResponse r = t->resource->answer(request, request.path() == "/soak/moved", t->movedUrl);
    if (options_.count == 1) {
        std::string heads;
        for (const auto& [k, v] : r.headers) heads += k + ": " + v + "; ";
        std::printf("soak: answer to %s, range [%s], coding [%s]: %d, %zu bytes, %s\n", request.path().c_str(),
                    request.header("Range").value_or("").c_str(),
                    request.header("Accept-Encoding").value_or("").c_str(), r.status, r.body.size(), heads.c_str());
    }
    // Holds the answer's head back for the plan's delay, giving a pause or cancel time to land.
    if (t->plan.delayMs != 0) r.delayBeforeHead = std::chrono::milliseconds(t->plan.delayMs);
    // A compressed plan gets its 200 answers gzipped whenever the client accepts gzip.
    if (t->plan.compressed && request.header("Accept-Encoding").value_or("").find("gzip") != std::string::npos &&
        r.status == 200) {
        r.gzip = true;
    }
    // A server that codes whatever it is asked to: a download that passed the client's coding on
    // would get a gzip body.
    const std::string coding = request.header("Accept-Encoding").value_or("");
    // Independent of the plan: any 200 or 206 outside /soak/req is gzipped when gzip was asked, so
    // a download must never pass such a coding on.
    if (request.path() != "/soak/req" && coding.find("gzip") != std::string::npos &&
        (r.status == 200 || r.status == 206))
        r.gzip = true;
    return r;
}

// Answers "stored" with 200 unless the body check or the plan's upload status changes the answer
// after the body arrives.
ScriptedResponse Soak::answerUpload(const RecordedRequest& request) {
    auto t = lookUp(request.target);
    if (!t) return ScriptedResponse::withStatus(410, "Gone", "no such soak transfer");
    ++t->requests;
    ScriptedResponse r = ScriptedResponse::ok("stored");
    if (t->plan.delayMs != 0) r.delayBeforeHead = std::chrono::milliseconds(t->plan.delayMs);
    // With a plan's reset the connection is reset after zero body bytes, so the server sees no
    // body at all.
    if (t->plan.uploadReset) r.resetAfterBodyBytes = 0;
    const int failWith = t->plan.uploadStatus;
    // The closure keeps the transfer alive through its shared pointer, so the check can run even
    // after finish has erased it from live_.
    r.afterBody = [t, failWith](const std::string& body, ScriptedResponse& response) {
        // Right only when the whole body equals the bytes made from the plan's seed and size.
        const bool right =
            body.size() == t->plan.size && body == ScriptedResource::bytes(t->plan.resourceSeed, 0, t->plan.size);
        if (!right) {
            // A wrong body sets the verdict to 2 for good, while a right one only moves it from 0
            // to 1, so a later right body cannot hide an earlier wrong one.
            t->uploadVerdict = 2;
            response.status = 422;
            response.reason = "Wrong Body";
            response.body = "the body differs";
        } else {
            int none = 0;
            t->uploadVerdict.compare_exchange_strong(none, 1);
        }
        // The plan's status replaces the answer only after the verdict is set, so the body is
        // judged even when the answer is a failure.
        if (failWith != 0) {
            response.status = failWith;
            response.reason = "Scripted Failure";
            response.body = "scripted failure";
        }
    };
    return r;
}

// False for a transfer that is not live; the lookup is under mutex_ because the add-header
// callback runs on workers.
bool Soak::askCoding(void* context) {
    const uint64_t id = reinterpret_cast<uintptr_t>(context);
    std::lock_guard lock(mutex_);
    auto it = live_.find(id);
    return it != live_.end() && it->second->plan.askCoding;
}

// Called from a server thread before an answer and from finish between runs. Any error code still
// set at the end is reported; foreign stays empty except for the replacing changes.
void Soak::changeFile(Transfer& t, FileChange change, uint64_t length) {
    std::error_code failed;
    std::string foreign;
    const bool exists = std::filesystem::exists(t.path, failed);
    switch (change) {
        case FileChange::None:
            return;
        case FileChange::Cut:
        // Only an existing file is resized. Between runs the length is 0, so a cut or grown file
        // there ends up empty.
        case FileChange::Grown:
            if (exists) std::filesystem::resize_file(t.path, length, failed);
            break;
        case FileChange::Replaced:
        // The other writer's bytes come from the seed mixed with a constant and are half the size
        // plus one, so they are never empty. A replaced file is removed and written at the path; a
        // renamed one is written beside it and renamed over it. The file is written from the same
        // seed and length as the bytes kept in foreign.
        case FileChange::RenamedOver: {
            foreign = ScriptedResource::bytes(t.plan.resourceSeed ^ 0xf0f0f0, 0, t.plan.size / 2 + 1);
            const std::string written = change == FileChange::Replaced ? t.path : t.path + ".other";
            if (change == FileChange::Replaced) std::filesystem::remove(t.path, failed);
            ScriptedResource::writeFile(written, t.plan.resourceSeed ^ 0xf0f0f0, foreign.size());
            if (change == FileChange::RenamedOver) std::filesystem::rename(written, t.path, failed);
            break;
        }
        case FileChange::Removed:
            std::filesystem::remove(t.path, failed);
            break;
    }
    if (failed) violation("transfer #" + std::to_string(t.id) + ": its file could not be changed: " + failed.message());
    {
        // finish reads foreign from the driver, while this may run on a server thread.
        std::lock_guard lock(t.bodyMutex);
        t.foreign = foreign;
    }
    // Set last, once foreign is stored, since finish uses the flag to decide whether foreign
    // matters.
    t.fileChanged = true;
}

void Soak::holdDatabase(Round& round) {
    // Past the engine's busy time-out (5 s): its statements in that time fail rather than wait.
    round.lockUntil = Clock::now() + std::chrono::milliseconds(6500);
    // The one connection is opened once and kept; a later call only extends the time.
    if (round.lockHolder) return;
    // The 20 s busy time-out lets BEGIN EXCLUSIVE wait for the engine's own statements instead of
    // failing at once.
    if (sqlite3_open(round.lockedDatabase.c_str(), &round.lockHolder) != SQLITE_OK ||
        sqlite3_busy_timeout(round.lockHolder, 20000) != SQLITE_OK ||
        sqlite3_exec(round.lockHolder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        violation("the resume database " + round.lockedDatabase +
                  " could not be locked: " + sqlite3_errmsg(round.lockHolder));
    }
}

void Soak::releaseDatabase(Round& round, bool now) {
    // Unless told to release now, the lock is kept until lockUntil; runRound passes true at the
    // end of the round.
    if (!round.lockHolder || (!now && Clock::now() < round.lockUntil)) return;
    sqlite3_exec(round.lockHolder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(round.lockHolder);
    round.lockHolder = nullptr;
}

std::string Soak::describe(const Transfer& t) const {
    // The text ends with "steps before:" and the steps, which violation() relies on to find the
    // kind, so that part must stay last.
    std::ostringstream out;
    out << "#" << t.id << " (plan " << t.plan.number << ") " << kindName(t.plan.kind) << " size " << t.plan.size
        << " type " << t.plan.type << " engine " << t.plan.engine
        << (t.plan.engine == 2 ? (t.plan.sessionStack ? " (session)" : " (stream)") : "") << " action "
        << actionName(t.plan.action) << "@" << t.plan.triggerBytes << " faults [";
    for (const auto& f : t.plan.faults) {
        out << " kind " << static_cast<int>(f.kind) << " at " << (f.rangeStart ? std::to_string(*f.rangeStart) : "any")
            << " attempt " << f.attempt << " bytes " << f.bytes << " status " << f.status;
    }
    out << " ] upload-fault " << t.plan.uploadStatus << (t.plan.uploadReset ? " reset" : "") << " delay "
        << t.plan.delayMs << " retries-allowed " << t.plan.chunkRetries << " token " << t.token.load() << " stage "
        << t.stage.load() << " seen " << t.seenBytes.load() << " requests " << t.requests.load() << " status "
        << t.status.load() << " final " << finalName(t.finalKind.load()) << " error " << t.error.load() << " pause "
        << t.pauseAnswer.load() << " resume " << t.resumeAnswer.load() << " cancel " << t.cancelAnswer.load()
        << " paused-callbacks " << t.pausedCallbacks.load() << " retries " << t.retriesGranted.load();
    out << " | run " << t.run << " on engine " << t.engineIndex << (t.plan.askCoding ? " asking for gzip" : "")
        << " versions [";
    // A transfer with no resource is described by the plan's versions instead.
    for (const ResourceVersion& v : t.resource ? t.resource->versions() : t.plan.servedVersions()) {
        out << " seed " << v.seed << " size " << v.size << " etag " << (v.etag.empty() ? "none" : v.etag) << " "
            << v.lastModified << (v.unknownProbeTotal ? " probe-total-*" : "") << " redirect " << v.redirect << ";";
    }
    out << " ] change after " << t.plan.changeAfter << " requests"
        << (t.resource && t.resource->changed() ? " (made)" : "") << " file " << fileChangeName(t.plan.fileChange)
        << " before request " << t.plan.fileChangeAt << " to " << t.plan.fileChangeLength
        << (t.fileChanged.load() ? " (made)" : "") << "; steps before:" << (t.steps.empty() ? " none" : t.steps);
    return out.str();
}

std::shared_ptr<Soak::Transfer> Soak::start(Round& round, const SoakPlan& plan, const std::string& path,
                                            std::optional<uint64_t> urlId, std::optional<unsigned> engineIndex,
                                            std::string steps) {
    // The transfer is put in live_ before the engine is called, since callbacks and server
    // requests may arrive while veskDownload and its kin are still running.
    auto t = std::make_shared<Transfer>();
    t->plan = plan;
    t->path = path;
    // Filled from the plan; onChunkRetry counts it down.
    t->retriesLeft = static_cast<int>(plan.chunkRetries);
    t->startedAt = Clock::now();
    t->steps = std::move(steps);
    // With no engine given the plan's engine is used; options_.engines and options_.engines + 1
    // are the side engines with no records and with the locked database.
    t->engineIndex = engineIndex ? *engineIndex : plan.engine;
    t->engine = round.engines[t->engineIndex];
    t->engineDestroyed = &round.destroyed[t->engineIndex];
    // Each run gets a new resource, so its request count, its change and its served versions start
    // again from nothing.
    t->resource = std::make_shared<ChangingResource>(plan.servedVersions(), plan.changeAfter, plan.faults);
    // The callbacks write by offset without resizing, so the buffers must be full size before the
    // start.
    if (t->collectsBody()) {
        t->body.assign(t->bodyCapacity(), '\0');
        t->covered.assign(t->bodyCapacity(), false);
    }
    // The upload's source file is made from the same seed the server's check uses.
    if (plan.kind == Kind::FileUpload) ScriptedResource::writeFile(path, plan.resourceSeed, plan.size);
    {
        std::lock_guard lock(mutex_);
        // The earlier transfer of that id has ended and left live_: the server's answers for the
        // URL now come from this one.
        t->id = urlId ? *urlId : nextNumber_++;
        // An id taken over from an earlier run replaces its entry, and the server's answers for
        // that URL now go to this transfer.
        live_[t->id] = t;
    }
    // Beside the id the query carries secret-like values with the marker, so any log line that
    // prints the URL is caught.
    const std::string query = "?id=" + std::to_string(t->id) + "&X-Amz-Signature=SIG" + marker_ +
                              "&sv=2021-08-06&sig=SAS" + marker_ + "&token=TOK" + marker_;
    const std::string url = server_->url(std::string(t->upload()                      ? "/soak/up"
                                                     : plan.kind == Kind::SendRequest ? "/soak/req"
                                                                                      : "/soak/dl") +
                                         query);
    // The redirect's target shares the query, so lookUp finds the same transfer for requests to
    // it.
    t->movedUrl = server_->url("/soak/moved" + query);
    // Engine 2 and the side engines are the ones whose network stack the plan picks.
    if (t->engineIndex == 2 || t->engineIndex >= options_.engines) veskSetMacNetworkStack(t->engine, plan.sessionStack);
    void* context = reinterpret_cast<void*>(static_cast<uintptr_t>(t->id));
    unsigned long token = 0;
    vesk_error result = VESK_ERROR_NONE;
    const vesk_engine_handle& e = t->engine;
    switch (plan.kind) {
        case Kind::FileDownload:
            // Even plan numbers use veskDownload and odd ones veskDownloadWithSize with the plan's
            // size.
            result = plan.number % 2 == 0 ? veskDownload(e, url.c_str(), path.c_str(), plan.type, 2, context, &token)
                                          : veskDownloadWithSize(e, url.c_str(), path.c_str(), plan.type, 2,
                                                                 static_cast<long long>(plan.size), context, &token);
            break;
        case Kind::MemoryDownload:
            result = veskDownloadToMemory(e, url.c_str(), plan.type, 2, context, &token);
            break;
        case Kind::RangeDownload:
            result = veskDownloadRangeToMemory(e, url.c_str(), plan.rangeStart, plan.rangeLength, plan.type, 2, context,
                                               &token);
            break;
        case Kind::FileUpload:
            result = veskUpload(e, plan.verb, url.c_str(), path.c_str(), plan.type, 2, context, &token);
            break;
        case Kind::MemoryUpload:
            result = veskUploadFromMemory(e, plan.verb, url.c_str(), 2, context, &token);
            break;
        case Kind::SendRequest:
            result = veskSendRequest(e, plan.verb, url.c_str(), 2, plan.compressed ? 1 : 0, context, &token);
            break;
    }
    // Success must come with a non-zero token and a refusal with zero; comparing the two booleans
    // catches both mismatches, as 0 with token 0 gives true == true.
    if ((result == VESK_ERROR_NONE) == (token == 0)) {
        violation("transfer #" + std::to_string(t->id) + ": start answered " + std::to_string(result) + " with token " +
                  std::to_string(token));
    }
    // A refused start is counted among the outcomes and taken out of live_; null tells the caller
    // that nothing is in flight.
    if (result != VESK_ERROR_NONE) {
        std::lock_guard lock(mutex_);
        ++outcomes_[std::string(kindName(plan.kind)) + " refused-" + std::to_string(result)];
        live_.erase(t->id);
        return nullptr;
    }
    // Stored only now; callbacks that came earlier saw 0 and took no action.
    t->token = token;
    round.tokens.emplace_back(t->engineIndex, token);
    {
        std::lock_guard lock(mutex_);
        // Under mutex_ like the other map writes; finish later replaces the entry with the full
        // description.
        round.started[{t->engineIndex, token}] = kindName(plan.kind);
    }
    ++started_;
    return t;
}

// One look at a running transfer by the driver: takes the plan's action when its moment has come.
void Soak::steer(Round& round, Transfer& t) {
    (void)round;
    // Called by the driver for each running transfer without a final callback, on every pass of
    // the round loop.
    const Action action = t.plan.action;
    const unsigned long token = t.token.load();
    // Nothing after a final callback, and nothing before the token is known.
    if (t.finals.load() > 0 || token == 0) return;
    int stage = t.stage.load();
    // Actions that belong in callbacks have no branch here, so their stage stays kWaiting for
    // actInCallback. A plain cancel's answer is kept for finish to compare with the final
    // callback.
    if (stage == kWaiting && t.seenBytes.load() >= t.plan.triggerBytes) {
        if (action == Action::None) {
            t.stage = kActed;
        } else if (action == Action::Cancel) {
            t.stage = kActed;
            t.cancelAnswer = veskCancel(t.engine, token);
        } else if (action == Action::PauseResume || action == Action::PauseCancel) {
            // The compare-exchange keeps a pause to one asker; a refused pause is moved on to
            // kActed so it is not asked again.
            if (t.stage.compare_exchange_strong(stage, kPauseAsked)) {
                const vesk_error answer = veskPause(t.engine, token);
                t.pauseAnswer = answer;
                int asked = kPauseAsked;
                if (answer != VESK_ERROR_NONE) t.stage.compare_exchange_strong(asked, kActed);
            }
        }
        return;
    }
    // Each of the remaining steps takes place only once the paused callback has come.
    if (stage != kPaused) return;
    // The first look after the paused callback only notes the time; later looks measure the pause
    // from it.
    if (t.pausedAt == Clock::time_point()) {
        t.pausedAt = Clock::now();
        return;
    }
    // Paused for a while of the plan's choosing (up to 20 ms), then resumed or cancelled.
    if (Clock::now() - t.pausedAt < std::chrono::milliseconds(t.plan.number % 21)) return;
    // Set before the call so that a later look does not resume or cancel twice.
    t.stage = kActed;
    if (action == Action::PauseCancel) {
        const vesk_error answer = veskCancel(t.engine, token);
        t.cancelAnswer = answer;
        if (answer != VESK_ERROR_NONE) {
            violation("transfer #" + std::to_string(t.id) + ": cancelling it while paused answered " +
                      std::to_string(answer));
        }
        return;
    }
    unsigned long again = 0;
    // The resume must answer 0 and hand back the same token.
    const vesk_error answer = veskResume(t.engine, token, nullptr, &again);
    t.resumeAnswer = answer;
    if (answer != VESK_ERROR_NONE || again != token) {
        violation("transfer #" + std::to_string(t.id) + ": veskResume after its paused callback answered " +
                  std::to_string(answer) + " with token " + std::to_string(again) + " (was " + std::to_string(token) +
                  ")");
    }
}

// Checks a transfer that has had its final callback, then forgets it.
void Soak::finish(Round& round, const std::shared_ptr<Transfer>& tp) {
    // Called only by the round loop once finals > 0 and no in-callback cancel answer is pending.
    Transfer& t = *tp;
    const int kind = t.finalKind.load();
    const int status = t.status.load();
    const vesk_error error = t.error.load();
    const std::string who = "transfer " + describe(t);
    if (options_.count == 1) std::printf("soak: %s\n", who.c_str());
    std::string outcome = finalName(kind);
    // A completion is keyed with its status, as "completion-206", and an error with its code.
    if (kind == kCompletion) outcome += "-" + std::to_string(status);
    if (kind == kError) outcome += "-" + std::to_string(error);

    // cancelAnswer stays -1 when no cancel was asked, so these two checks tie a cancel that
    // answered 0 to the cancellation callback, in both directions.
    if (t.cancelAnswer.load() == VESK_ERROR_NONE && kind != kCancellation) {
        violation(who + ": veskCancel answered 0 but the final callback was not the cancellation");
    }
    if (kind == kCancellation && t.cancelAnswer.load() != VESK_ERROR_NONE) {
        violation(who + ": a cancellation callback without a cancel that answered 0");
    }
    // A request that ends with an error answer while its transfer pauses is sent again after the
    // resume: the error body came, and the new answer may well complete it.
    if (t.errorBodies.load() > 0 && t.pausedCallbacks.load() == 0 &&
        !(kind == kError || kind == kCancellation || (kind == kCompletion && !is2xx(status)))) {
        // Error bodies are allowed when the transfer paused, since a pause sends the request
        // again, and when it ended in an error, a cancellation or a completion that is not 2xx.
        violation(who + ": an error body came through the response-body callback, but the download ended with " +
                  outcome);
    }
    // Reported whatever the final callback, because the server saw the wrong body.
    if (t.uploadVerdict.load() == 2) violation(who + ": the server received a whole body with wrong bytes");
    // The versions a completion may equal: those that answered with their bytes (the first when
    // none did: an empty resource's probe is a 416).
    std::vector<ResourceVersion> candidates = t.resource->served();
    // An empty resource's probe gets a 416, so no version may have answered with bytes; the first
    // version is then the one a completion must equal.
    if (candidates.empty()) candidates.push_back(t.resource->versions().front());
    const bool changedDuring = t.resource->changed();
    // Names what lay behind a completion that is no version, for the figures.
    std::string behind = changedDuring ? "the resource changed during the run" : "no change during the run";
    // With a change, the first and second versions are compared for the two ETag cases the figures
    // name.
    if (changedDuring) {
        const ResourceVersion& a = t.resource->versions()[0];
        const ResourceVersion& b = t.resource->versions()[1];
        if (a.etag.rfind("W/", 0) == 0) behind += ", a weak ETag first";
        if (a.etag.empty() != b.etag.empty()) behind += ", an ETag only on one side";
    }
    bool right = true;
    // Status 0 means no status line came, which a chunked transfer may hold back; the byte checks
    // still apply.
    if (kind == kCompletion && (is2xx(status) || status == 0)) {
        switch (t.plan.kind) {
            case Kind::FileDownload: {
                const std::string file = testsupport::readWholeFile(t.path);
                // The file must match some served version in both size and bytes.
                right = std::any_of(candidates.begin(), candidates.end(), [&](const ResourceVersion& v) {
                    return file.size() == v.size && file == ScriptedResource::bytes(v.seed, 0, v.size);
                });
                if (right) checkedBytes_ += file.size();
                if (!right) {
                    violation(who + ": completed, but the file holds " + std::to_string(file.size()) +
                                  " bytes that are not those of a version served (" +
                                  std::to_string(candidates.size()) + " served, the first of " +
                                  std::to_string(candidates.front().size) + " bytes)",
                              "file download completed with no version served (" + behind + ")");
                }
                break;
            }
            case Kind::MemoryDownload:
            case Kind::RangeDownload:
            case Kind::SendRequest: {
                std::lock_guard lock(t.bodyMutex);
                const uint64_t first = t.expectedFirst();
                const uint64_t length = t.expectedLength();
                // A range is checked only against versions long enough to hold it. coveredCount
                // must equal n and the first n bytes must all be covered, so the body has no gaps
                // and nothing extra. For a range of 50 bytes at 100 in a 1000-byte version,
                // body[0, 50) is compared with the bytes made from offset 100.
                right = !t.outside && std::any_of(candidates.begin(), candidates.end(), [&](const ResourceVersion& v) {
                    const uint64_t n = t.plan.kind == Kind::RangeDownload ? length : v.size;
                    if (t.plan.kind == Kind::RangeDownload && v.size < first + length) return false;
                    return t.coveredCount == n &&
                           std::all_of(t.covered.begin(), t.covered.begin() + n, [](bool b) { return b; }) &&
                           t.body.compare(0, n, ScriptedResource::bytes(v.seed, first, n)) == 0;
                });
                if (right) checkedBytes_ += t.coveredCount;
                if (!right) {
                    violation(who + ": completed, but the body differs from every version served (" +
                                  std::to_string(t.coveredCount) + " bytes delivered, " + std::to_string(length) +
                                  " expected of the first" + (t.outside ? ", a block outside the range" : "") + ")",
                              std::string(kindName(t.plan.kind)) + " completed with no version served (" + behind +
                                  ")");
                }
                break;
            }
            case Kind::FileUpload:
            case Kind::MemoryUpload:
                // The upload is right only when the server saw a whole body with the right bytes
                // and never a wrong one.
                right = t.uploadVerdict.load() == 1;
                if (!right) violation(who + ": completed, but the server never received the whole body");
                if (right) checkedBytes_ += t.plan.size;
                break;
        }
    }
    // mustComplete() marks plans with nothing in their way; they must end with a 2xx completion,
    // and the engine's message is shown with the violation.
    if (t.plan.mustComplete() && !(kind == kCompletion && is2xx(status))) {
        std::string text;
        {
            std::lock_guard lock(t.bodyMutex);
            text = t.errorText;
        }
        violation(who + ": nothing stood in its way, yet it ended with " + outcome + " (" + text + ")");
    }
    // A resource that changed under a download with nothing else in its way: the engine either
    // finished one version (the change came after its last answer, or it saw a redirect's other
    // URL only for a request it dropped) or ended with 7; a file replaced or removed under it ends
    // it with 16. A range the client asked for that starts at or past the end of the resource as
    // it became is answered 416 when asked again from its start (as after a first answer under a
    // weak ETag), and that ends the download with 41, as for any range asked past the end.
    const bool alone = t.plan.faults.empty() && t.plan.action == Action::None && t.plan.chunkRetries == 0;
    // Asked for from its start again, a range at or past the new version's end is answered 416,
    // which ends the download with the chunk retry error.
    const bool askedPastTheNewEnd =
        changedDuring && t.plan.kind == Kind::RangeDownload && t.plan.rangeStart >= t.resource->versions()[1].size;
    // The two errors a change of resource may end an otherwise undisturbed download with.
    const bool changeEnd =
        error == VESK_ERROR_DOWNLOAD_FAILED || (error == VESK_ERROR_CHUNK_RETRY_FAILED && askedPastTheNewEnd);
    // A file changed under the download is left out here; such downloads are judged by the file
    // check below.
    if (alone && changedDuring && !t.fileChanged.load() && kind == kError && !changeEnd) {
        violation(who + ": the resource changed during the download, which ended with " + outcome +
                  (askedPastTheNewEnd ? " instead of a version, error 7 or error 41"
                                      : " instead of a version or error 7"));
    }
    // The plan's change counts only when it was actually made.
    const FileChange fileChange = t.fileChanged.load() ? t.plan.fileChange : FileChange::None;
    // A file download that ended with an error must leave no file at the path, unless the file
    // there is the other writer's bytes written by changeFile.
    if (kind == kError && t.plan.kind == Kind::FileDownload && error != 100050) {
        std::string foreign;
        {
            std::lock_guard lock(t.bodyMutex);
            foreign = t.foreign;
        }
        // The engine removes only the file it made: another writer's file stays as it was put.
        const bool othersFile = (fileChange == FileChange::Replaced || fileChange == FileChange::RenamedOver);
        std::error_code ignored;
        if (std::filesystem::exists(t.path, ignored) &&
            !(othersFile && testsupport::readWholeFile(t.path) == foreign)) {
            violation(who + ": an error left the output file behind");
        }
    }
    // A run started again that sent the probe is counted as resumed.
    if (t.again && t.sawProbe.load()) ++resumedDownloads_;

    // A file download goes on to another run: after a cancel (or whatever its end, when the plan
    // says twice), and once more on its own engine after a run on another database's engine.
    const bool sideRun = t.engineIndex >= options_.engines;
    // A run on a side engine is the second run; it is followed by a third on the plan's own
    // engine, while the second run on the shared database is the last.
    bool startAgain = false;
    if (t.plan.kind == Kind::FileDownload && t.run == 1) {
        startAgain = (kind == kCancellation && t.plan.resumeAfterCancel) || t.plan.twice;
    } else if (t.plan.kind == Kind::FileDownload && t.run == 2 && sideRun) {
        startAgain = true;
    }
    // The file stays for the run that follows, which resumes on it; otherwise it is removed so
    // that paths do not pile up.
    if (!startAgain && (t.plan.kind == Kind::FileDownload || t.plan.kind == Kind::FileUpload)) {
        std::error_code ignored;
        std::filesystem::remove(t.path, ignored);
    }
    {
        std::lock_guard lock(mutex_);
        // The outcome keys are "<kind> <outcome>"; run() later sums them into the ends of all
        // transfers.
        ++outcomes_[std::string(kindName(t.plan.kind)) + " " + outcome];
        if (changedDuring) {
            ++outcomes_["changed during the run: " +
                        changeName(t.resource->versions()[0], t.resource->versions()[1], options_.chunkSize)];
            ++outcomes_["changed during the run, ended: " + outcome];
        }
        if (fileChange != FileChange::None) {
            ++outcomes_[std::string("file changed during the run: ") + fileChangeName(fileChange) + ", ended " +
                        (kind == kError ? outcome : finalName(kind))];
        }
        if (t.plan.askCoding) ++outcomes_["client asked for gzip, ended: " + std::string(finalName(kind))];
        // From here on, callbacks for this id are reported as coming after the end.
        live_.erase(t.id);
        // The full description replaces the kind name, for checkNoTransferLeft's report.
        round.started[{t.engineIndex, t.token.load()}] = describe(t);
    }
    if (startAgain) {
        // The download starts again on its file and resume rows, with no fault and no action in
        // its way.
        SoakPlan plan = t.plan;
        // The next run has nothing in its way apart from what is set up between the runs below.
        plan.faults.clear();
        plan.action = Action::None;
        plan.delayMs = 0;
        plan.chunkRetries = 0;
        plan.changeAfter = 0;
        plan.fileChange = FileChange::None;
        // The same id gives the same URL, so the second run asks for what the first one asked for,
        // unless the resource is replaced below.
        std::optional<uint64_t> urlId = t.id;
        std::error_code changed;
        std::string between;
        std::optional<unsigned> engine;
        // The version the resource ended as: the second one when a change was made during the run.
        ResourceVersion now = t.resource->versions()[changedDuring ? 1 : 0];
        if (t.run == 1) {
            // What the second run finds: the same resource at the same URL, or one of the lies a
            // resume must see through (its checks then hold it to the resource it asked for).
            switch (plan.again) {
                case Again::Same:
                    break;
                // Another seed and a new id, so the next run's URL and bytes both differ from
                // those of the first.
                case Again::OtherResource:
                    now.seed = plan.againSeed;
                    urlId.reset();
                    break;
                // Resized to againLength only when the file exists; a failure lands in changed and
                // is reported below.
                case Again::FileCut:
                case Again::FileGrown:
                    if (std::filesystem::exists(t.path, changed))
                        std::filesystem::resize_file(t.path, plan.againLength, changed);
                    break;
            }
            // The names follow the order of Again's values, which the index relies on.
            static constexpr const char* kAgainNames[] = {"same", "other-resource", "file-cut", "file-grown"};
            between += std::string(" again ") + kAgainNames[static_cast<size_t>(plan.again)];
            // The version the next run is served replaces the one the resource ended as.
            if (plan.againVersion) {
                between += " resource " + changeName(now, *plan.againVersion, options_.chunkSize);
                now = *plan.againVersion;
            }
            if (plan.againFile != FileChange::None) {
                // Length 0: a cut or grown file is emptied, and a replaced one gets the other
                // writer's bytes.
                changeFile(t, plan.againFile, 0);
                between += std::string(" file ") + fileChangeName(plan.againFile);
            }
            // Without the locked database option the locked side engine is not used, so such a run
            // goes to the one with no records instead.
            if (plan.againDatabase == Database::Locked && !options_.lockedDatabase)
                plan.againDatabase = Database::Missing;
            if (plan.againDatabase != Database::Shared) {
                // options_.engines is the side engine with no records, and options_.engines + 1
                // the one whose database is locked.
                engine = options_.engines + (plan.againDatabase == Database::Locked ? 1 : 0);
                between += std::string(" ") + databaseName(plan.againDatabase);
            }
        } else {
            between += " back on its own engine";
        }
        // The next run is served that single version, and its size and seed follow it.
        plan.versions = {now};
        plan.resourceSeed = now.seed;
        plan.size = now.size;
        if (changed) violation(who + ": its file could not be changed between the runs: " + changed.message());
        {
            std::lock_guard lock(mutex_);
            if (t.run == 1) {
                static constexpr const char* kAgainNames[] = {"same", "other-resource", "file-cut", "file-grown"};
                ++outcomes_[std::string("started again: ") + kAgainNames[static_cast<size_t>(plan.again)]];
                if (plan.againVersion) {
                    ++outcomes_["changed between the runs: " +
                                changeName(t.resource->versions()[changedDuring ? 1 : 0], now, options_.chunkSize)];
                }
                if (plan.againFile != FileChange::None)
                    ++outcomes_[std::string("file changed between the runs: ") + fileChangeName(plan.againFile)];
                if (plan.againDatabase != Database::Shared)
                    ++outcomes_[std::string("run on another database: ") + databaseName(plan.againDatabase)];
            }
        }
        // The steps grow with each run, so a violation in a later run shows every run before it
        // and what changed between them.
        const std::string steps = t.steps + " | run " + std::to_string(t.run) + " ended " + outcome + " |" + between;
        // A run for the locked database waits in the queue until no lock is held; startLocked
        // starts it at once when it can.
        if (engine && *engine == options_.engines + 1) {
            round.pendingLocked.push_back({plan, t.path, urlId, steps});
            startLocked(round);
        } else {
            startAgainRun(round, plan, t.path, urlId, engine, steps, t.run + 1);
        }
    }
}

void Soak::startAgainRun(Round& round, const SoakPlan& plan, const std::string& path, std::optional<uint64_t> urlId,
                         std::optional<unsigned> engine, const std::string& steps, int run) {
    // A refused start returns null and is not counted as started again.
    if (auto next = start(round, plan, path, urlId, engine, steps)) {
        next->again = true;
        next->run = run;
        ++startedAgain_;
    }
}

void Soak::startLocked(Round& round) {
    // Nothing starts while a lock is held, so queued runs wait for releaseDatabase at the end of
    // the lock's time.
    if (round.lockHolder || round.pendingLocked.empty()) return;
    // Every run waiting starts now, so that one lock serves them all.
    std::vector<Round::Pending> pending;
    pending.swap(round.pendingLocked);
    for (const Round::Pending& p : pending) {
        // These are always second runs, on the locked side engine.
        startAgainRun(round, p.plan, p.path, p.urlId, options_.engines + 1, p.steps, 2);
    }
    // Locked once the run has started: the start itself would wait out the busy time-out on the
    // driver's thread, several times over.
    holdDatabase(round);
}

void Soak::checkNoTransferLeft(Round& round) {
    // After every final callback each token should be unknown to its engine, which veskCancel
    // shows by answering VESK_ERROR_INVALID_PARAMETERS; it is asked every 5 ms for up to 10 s
    // before a violation is reported.
    for (const auto& [engine, token] : round.tokens) {
        vesk_error answer = VESK_ERROR_NONE;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while ((answer = veskCancel(round.engines[engine], token)) != VESK_ERROR_INVALID_PARAMETERS &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (answer != VESK_ERROR_INVALID_PARAMETERS) {
            auto found = round.started.find({engine, token});
            violation("engine " + std::to_string(engine) + " still holds token " + std::to_string(token) +
                      " after its final callback (veskCancel answers " + std::to_string(answer) + "): transfer " +
                      (found != round.started.end() ? found->second : std::string("?")));
        }
    }
}

// Starts a batch with no action, waits a seeded moment, destroys every engine in a seeded order,
// then checks that no transfer had more than one final callback.
void Soak::destroyWhileRunning(Round& round, uint64_t firstNumber) {
    std::vector<std::shared_ptr<Transfer>> batch;
    for (unsigned i = 0; i < options_.destroyBatch; ++i) {
        // The plan numbers start at 2^40 plus the round's first number, away from the numbers the
        // round itself runs.
        SoakPlan plan =
            makePlan(options_.seed, firstNumber + i, options_.engines, options_.chunkSize, options_.changesDuringRun);
        plan.action = Action::None;
        const std::string path = folder_ + "/files/x" + std::to_string(firstNumber + i);
        if (auto t = start(round, plan, path)) {
            t->destroyBatch = true;
            batch.push_back(t);
        }
    }
    // Some get going, some are still queued: the moment comes from the seed.
    std::this_thread::sleep_for(std::chrono::milliseconds(firstNumber % 40));
    std::vector<unsigned> order(round.engines.size());
    for (unsigned i = 0; i < order.size(); ++i) order[i] = i;
    // Seeded, so the order of destruction replays with the seed.
    std::shuffle(order.begin(), order.end(), std::mt19937_64(options_.seed + firstNumber));
    for (unsigned e : order) {
        const vesk_error answer = veskDestroy(&round.engines[e]);
        // Flagged only after veskDestroy returns; forCallback then reports any callback for a
        // transfer on that engine.
        round.destroyed[e] = true;
        if (answer != VESK_ERROR_NONE) violation("veskDestroy answered " + std::to_string(answer));
    }
    // A callback still on its way would come within this window.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& t : batch) {
        if (t->finals.load() > 1) violation("transfer " + describe(*t) + ": more than one final callback");
        // A transfer with no final callback by now was still running when its engine went, and no
        // final callback is owed to it.
        if (t->finals.load() == 0) ++destroyedRunning_;
        std::error_code ignored;
        std::filesystem::remove(t->path, ignored);
        // The batch leaves live_ here, since finish never sees these transfers.
        std::lock_guard lock(mutex_);
        live_.erase(t->id);
    }
}

void Soak::runRound(uint64_t first, uint64_t count) {
    Round round;
    // Engines below options_.engines share the soak's folder; the two side engines get folders of
    // their own for each round, so the one with no records starts empty every round.
    for (unsigned i = 0; i < options_.engines + 2; ++i) {
        const bool side = i >= options_.engines;
        std::string base = folder_;
        if (side) {
            base = folder_ + (i == options_.engines ? "/no-records-" : "/locked-") + std::to_string(first);
            std::filesystem::create_directories(base);
            if (i == options_.engines + 1) round.lockedDatabase = base + "/sqliteResumeTransfer.db";
        }
        vesk_configuration c{};
        // Queue policy 0 and 1 alternate from engine to engine; the settings below vary likewise
        // by index.
        c.queuePolicy = static_cast<int32_t>(i % 2);
        c.activeTransferLimit = 8;
        c.minimumThreadCount = 2;
        c.maximumThreadCount = 12;
        c.chunkSize = options_.chunkSize;
        c.monitorInterval = 20;
        c.chunkedDownload = 1;
        c.adaptiveStrategy = i == 0 ? 1 : 0;
        c.initialThreadCount = 4;
        c.usePersistentConnections = i == 2 ? 1 : 0;
        c.defaultTimeout = 30;
        c.baseDirectory = base.c_str();
        c.resumableTransfers = 1;
        c.useNSURLSession = !side && i % 3 == 1 ? 1 : 0;
        c.defaultTimeoutResource = 120;
        c.clientName = "soak";
        vesk_engine_handle engine = veskCreate(&c);
        // A failed create ends the round at once with a violation.
        if (!engine) {
            violation("veskCreate failed");
            return;
        }
        veskRegisterCompletionCallback(engine, onCompletion);
        veskRegisterErrorCallback(engine, onError);
        veskRegisterCancellationCallback(engine, onCancellation);
        veskRegisterPausedCallback(engine, onPaused);
        veskRegisterStatusLineCallback(engine, onStatusLine);
        veskRegisterResponseHeaderCallback(engine, onHeaders);
        veskRegisterResponseBodyCallback(engine, onBody);
        veskRegisterRequestBodyCallback(engine, onRequestBody, onContentLength);
        veskRegisterProgressCallback(engine, onProgress);
        veskRegisterAddHeaderCallback(engine, onAddHeaders);
        veskRegisterAddParametersCallback(engine, onAddParameters);
        veskRegisterChunkErrorRetryCallback(engine, onChunkRetry);
        // The proxy password carries the marker, so that it too is looked for in the logs.
        veskSetSystemProxyCredentials(engine, "soak-user", ("PROXYPASS" + marker_).c_str());
        round.engines.push_back(engine);
    }
    // After the engines: the first one of the process sets the shared log up.
    veskSetLogLevel(options_.trace ? VESK_LOG_LEVEL_TRACE : VESK_LOG_LEVEL_WARN);
    // Registered once the engines exist, as the comment above explains.
    veskRegisterLoggingCallback(onLogLine, nullptr);

    uint64_t next = first;
    const uint64_t end = first + count;
    uint64_t lastFinals = 0;
    Clock::time_point lastEnd = Clock::now();
    // Each pass tops up the transfers in flight, finishes, lets go or steers each running one,
    // manages the lock, and then waits briefly for a final callback.
    for (;;) {
        std::vector<std::shared_ptr<Transfer>> running;
        {
            std::lock_guard lock(mutex_);
            running.reserve(live_.size());
            for (const auto& [id, t] : live_) running.push_back(t);
        }
        size_t inFlight = running.size();
        // Refused starts use up their plan numbers without adding to the transfers in flight.
        while (inFlight < options_.inFlight && next < end) {
            const SoakPlan plan =
                makePlan(options_.seed, next, options_.engines, options_.chunkSize, options_.changesDuringRun);
            const std::string path = folder_ + "/files/t" + std::to_string(next);
            ++next;
            if (auto t = start(round, plan, path)) {
                running.push_back(t);
                ++inFlight;
            }
        }
        for (const auto& t : running) {
            if (t->finals.load() > 0) {
                // A final callback from an in-callback cancel waits until veskCancel has returned
                // its answer.
                if (t->cancelAnswer.load() != kAnswerPending) finish(round, t);
            } else if (Clock::now() - t->startedAt > std::chrono::seconds(options_.stallSeconds)) {
                // A transfer that never ends is reported and let go, so that a long run goes on.
                violation("transfer " + describe(*t) + ": no final callback " + std::to_string(options_.stallSeconds) +
                              " s after its start",
                          "a hang: no final callback");
                // A transfer with no final callback stallSeconds after its start is counted as a
                // hang and dropped from live_, so a long run goes on.
                std::lock_guard lock(mutex_);
                ++outcomes_[std::string(kindName(t->plan.kind)) + " hang"];
                live_.erase(t->id);
            } else {
                steer(round, *t);
            }
        }
        // Drops the lock once its time is over, so that queued runs for the locked database can
        // start right after.
        releaseDatabase(round, false);
        startLocked(round);
        bool empty = false;
        {
            std::unique_lock lock(mutex_);
            empty = live_.empty() && round.pendingLocked.empty();
            // Waits at most 2 ms for a new final callback, so steering looks at running transfers
            // about that often; lastEnd moves only when a final came.
            if (!empty)
                changed_.wait_for(lock, std::chrono::milliseconds(2), [&] { return finalsSeen_ != lastFinals; });
            if (finalsSeen_ != lastFinals) {
                lastFinals = finalsSeen_;
                lastEnd = Clock::now();
            }
        }
        // Ends once every plan number was started, nothing is live and no locked run is queued.
        if (empty && next >= end) break;
        // No final callback for stallSeconds across all transfers stops the process with status 3,
        // printing what is still running and the seed; _Exit skips every destructor.
        if (Clock::now() - lastEnd > std::chrono::seconds(options_.stallSeconds)) {
            std::fprintf(stderr, "soak: VIOLATION: no transfer ended for %u s; still running:\n",
                         options_.stallSeconds);
            std::lock_guard lock(mutex_);
            for (const auto& [id, t] : live_) std::fprintf(stderr, "  %s\n", describe(*t).c_str());
            std::fprintf(stderr, "soak: seed %" PRIu64 " reproduces the choices\n", options_.seed);
            std::fflush(stderr);
            std::_Exit(3);
        }
    }
    // The lock is dropped before the tokens are checked and the engines destroyed.
    releaseDatabase(round, true);
    checkNoTransferLeft(round);
    destroyWhileRunning(round, (uint64_t{1} << 40) + first);
}

bool Soak::run() {
    std::unique_ptr<testsupport::TempDir> temporary;
    // Without a folder given, a temporary one is used and removed when run() returns.
    if (options_.folder.empty()) {
        temporary = std::make_unique<testsupport::TempDir>();
        folder_ = temporary->str();
    } else {
        folder_ = options_.folder;
    }
    std::filesystem::create_directories(folder_ + "/files");
    if (!options_.logFile.empty()) logFile_.open(options_.logFile);
    server_ = std::make_unique<testsupport::LoopbackHttpServer>();
    server_->setRecording(false);
    // Downloads, send requests and redirected requests share one handler, which tells them apart
    // by path.
    server_->on("/soak/dl", [this](const RecordedRequest& r) { return answerDownload(r); });
    server_->on("/soak/req", [this](const RecordedRequest& r) { return answerDownload(r); });
    server_->on("/soak/moved", [this](const RecordedRequest& r) { return answerDownload(r); });
    server_->on("/soak/up", [this](const RecordedRequest& r) { return answerUpload(r); });

    std::printf("soak: seed %" PRIu64 ", %" PRIu64 " transfers in rounds of %" PRIu64
                ", %u engines, %u at once, "
                "chunks of %" PRIu64 " bytes, secret marker %s\n",
                options_.seed, options_.count, options_.roundSize, options_.engines, options_.inFlight,
                options_.chunkSize, marker_.c_str());
    std::fflush(stdout);
    const auto began = Clock::now();
    const uint64_t end = options_.first + options_.count;
    // Each round has its own engines; the memory printed after it shows growth from round to
    // round.
    for (uint64_t first = options_.first; first < end; first += options_.roundSize) {
        runRound(first, std::min(options_.roundSize, end - first));
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        std::printf("soak: %" PRIu64 " transfers done in %.1f s, rss %" PRIu64 " KiB, peak %" PRIu64 " KiB\n",
                    std::min(first + options_.roundSize, end) - options_.first, seconds, currentRssKiB(), peakRssKiB());
        std::fflush(stdout);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    // Taken before the server is reset.
    const uint64_t requests = server_->requestCount();
    server_.reset();

    // Lines the engines wrote to their own log files (when no callback was registered).
    uint64_t fileLines = 0;
    // Files named "vesk-" in the folder are the engines' own logs; their lines are checked for the
    // marker and for a query.
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
        if (entry.path().filename().string().rfind("vesk-", 0) != 0) continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            ++fileLines;
            if (line.find(marker_) != std::string::npos || line.find("?id=") != std::string::npos) {
                ++leakedLines_;
                std::fprintf(stderr, "soak: VIOLATION: the log file %s carries a secret: %s\n", entry.path().c_str(),
                             line.c_str());
            }
        }
    }

    std::printf("soak: outcomes:\n");
    for (const auto& [what, n] : outcomes_) std::printf("  %-40s %" PRIu64 "\n", what.c_str(), n);
    // The ends of all transfers together: completions, errors by code, cancellations, hangs.
    std::map<std::string, uint64_t> ends;
    // Each key starts with one of the six kind names; a completion's status is dropped, so "<kind>
    // completion-206" counts as "completion" and errors keep their codes.
    for (const auto& [what, n] : outcomes_) {
        for (int k = 0; k < 6; ++k) {
            const std::string kind = kindName(static_cast<Kind>(k));
            if (what.rfind(kind + " ", 0) != 0) continue;
            std::string end = what.substr(kind.size() + 1);
            if (end.rfind("completion", 0) == 0) end = "completion";
            ends[end] += n;
        }
    }
    std::printf("soak: ends of all transfers:");
    for (const auto& [what, n] : ends) std::printf(" %s %" PRIu64 ";", what.c_str(), n);
    std::printf("\n");
    const uint64_t peak = peakRssKiB();
    std::printf("soak: %" PRIu64 " transfers started (%" PRIu64 " of them runs of a download started again, %" PRIu64
                " of those resumed from the resume rows), %" PRIu64
                " still running when their engine was destroyed; "
                "%" PRIu64 " requests served; %" PRIu64 " bytes checked byte for byte; %" PRIu64 " callbacks; %" PRIu64
                " log lines checked (%" PRIu64 " from log files, %" PRIu64 " naming a URL), %" PRIu64
                " with a secret\n",
                started_.load(), startedAgain_.load(), resumedDownloads_.load(), destroyedRunning_.load(), requests,
                checkedBytes_.load(), callbacks_.load(), logLines_ + fileLines, fileLines, urlLines_, leakedLines_);
    std::printf("soak: %.1f s, peak resident size %" PRIu64 " MiB\n", seconds, peak / 1024);
    // Peak kibibytes divided by 1024 give mebibytes, compared with the bound from the options.
    if (peak / 1024 > options_.maxRssMiB) {
        violation("peak resident size " + std::to_string(peak / 1024) + " MiB is above the bound of " +
                  std::to_string(options_.maxRssMiB) + " MiB");
    }
    // Counts the leaks from callbacks and from log files together as one violation.
    if (leakedLines_ > 0) violation(std::to_string(leakedLines_) + " log lines carry a secret or a query");
    // The check means something only when the URLs themselves reach the log.
    if (options_.trace && urlLines_ == 0) violation("no log line named a soak URL: the secrets check saw nothing");
    // Taken last, after every engine and the server are gone, so no callback can add a violation
    // while the summary prints.
    std::lock_guard lock(violationsMutex_);
    if (violationCount_ == 0) {
        std::printf("soak: PASSED (seed %" PRIu64 ")\n", options_.seed);
        return true;
    }
    std::printf("soak: FAILED with %" PRIu64 " violations (seed %" PRIu64
                " replays the choices; --seed S --first P --count 1 replays plan P alone, printing every answer)\n",
                violationCount_, options_.seed);
    std::printf("soak: violations by kind:\n");
    // The kinds come from violation()'s category or from the text after the steps, so like
    // violations group together under one line.
    for (const auto& [what, n] : violationKinds_) std::printf("  %-100s %" PRIu64 "\n", what.c_str(), n);
    std::printf("soak: the first violations:\n");
    for (size_t i = 0; i < violations_.size() && i < 30; ++i) std::printf("  %s\n", violations_[i].c_str());
    return false;
}

}  // namespace soak
