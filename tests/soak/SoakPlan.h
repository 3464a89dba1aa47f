#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/ScriptedResource.h"
#include "vesk/xplat/api/vesk.h"

namespace soak {

// What one soak transfer is and what happens to it. Every choice comes from the run's seed and the
// transfer's number alone, so a seed replays the same choices whatever the timing of the run.
enum class Kind { FileDownload, MemoryDownload, RangeDownload, FileUpload, MemoryUpload, SendRequest };

// What the client does to the transfer once `triggerBytes` bytes of it have been seen (0: as soon
// as it has started).
enum class Action {
    None,
    Cancel,            // veskCancel from the driver
    CancelInCallback,  // veskCancel from inside a body or progress callback
    PauseResume,       // veskPause, then veskResume once the paused callback came
    PauseInCallback,   // veskPause from inside a callback, then veskResume
    PauseCancel,       // veskPause, then veskCancel once the paused callback came
};

// What a cancelled file download that is started again finds between its two runs.
enum class Again {
    Same,           // its file as the cancellation left it, and the same resource at the same URL
    OtherResource,  // another resource of the same size under the same ETag, at another URL
    FileCut,        // its file cut to `againLength` bytes
    FileGrown,      // its file grown past the resource to `againLength` bytes
};

// One version of a download's resource as the server serves it. The soak invents versions and
// changes a resource between runs and during one; a completion must equal one version served.
struct ResourceVersion {
    uint64_t seed = 1;
    uint64_t size = 0;
    std::string etag = "\"vesk-resource-1\"";  // empty: no ETag; `W/"..."`: a weak one
    std::string lastModified = "Mon, 14 Dec 2026 10:00:00 GMT";
    bool unknownProbeTotal = false;  // the probe's Content-Range names no total ("bytes 0-1/*")
    int redirect = 0;                // non-zero: the URL answers this redirect to another URL serving the version

    // A strong validator (a strong ETag, or no ETag and the Last-Modified) vouches for the bytes.
    bool sameValidator(const ResourceVersion& other) const;
};

// What happens to a file download's file while it runs, before the server answers a request.
enum class FileChange { None, Cut, Grown, Replaced, RenamedOver, Removed };

// Which resume database a download started again reaches.
enum class Database {
    Shared,   // the engines' own
    Missing,  // none with its records: it runs on an engine of another base folder
    Locked,   // that engine's, held by another connection past the busy time-out for the whole run
};

const char* kindName(Kind kind);
const char* actionName(Action action);
const char* fileChangeName(FileChange change);
const char* databaseName(Database database);
// Names the difference between two versions ("length+bytes+etag", "weak-etag", "redirect"...).
std::string changeName(const ResourceVersion& from, const ResourceVersion& to, uint64_t chunkSize);

struct SoakPlan {
    uint64_t number = 0;  // the transfer's number in the run, 0 first
    Kind kind = Kind::SendRequest;
    unsigned engine = 0;        // which engine of the round
    bool sessionStack = false;  // for the engine whose stack is chosen per transfer
    uint64_t resourceSeed = 1;
    uint64_t size = 0;        // of the resource, or of the upload body
    uint64_t rangeStart = 0;  // RangeDownload: the range asked for
    uint64_t rangeLength = 0;
    vesk_transfer_type type = VESK_TRANSFER_TYPE_DEFAULT;
    bool compressed = false;  // SendRequest: asks for, and gets, a gzip answer
    vesk_http_verb verb = VESK_HTTP_VERB_PUT;
    Action action = Action::None;
    uint64_t triggerBytes = 0;
    std::vector<testsupport::ResourceFault> faults;  // downloads and send requests
    // Uploads: the answer's fault.
    int uploadStatus = 0;            // non-zero: answered with this status after the body
    bool uploadReset = false;        // the connection is reset right after the answer's head
    uint32_t delayMs = 0;            // before the answer's head
    unsigned chunkRetries = 0;       // chunk failures the client asks to be sent again
    bool resumeAfterCancel = false;  // FileDownload: a cancelled one is downloaded again to the same path
    Again again = Again::Same;       // what the download started again finds
    uint64_t againSeed = 1;          // Again::OtherResource: the other resource's seed
    uint64_t againLength = 0;        // Again::FileCut and FileGrown: the file's length between the runs

    // Downloads: the versions the server serves, the first from the start and each next one once
    // `changeAfter` requests have been answered (0: never). Empty: one version of `resourceSeed`
    // and `size` under the shared ETag.
    std::vector<ResourceVersion> versions;
    size_t changeAfter = 0;
    FileChange fileChange = FileChange::None;  // file downloads: done before answering request
    size_t fileChangeAt = 0;                   // number `fileChangeAt` (1 the probe)
    uint64_t fileChangeLength = 0;             // Cut and Grown: the file's new length
    bool askCoding = false;                    // the client adds "Accept-Encoding: gzip"
    // File downloads: started again whatever their end (not only after a cancel), finding the
    // resource as `againVersion` (when set) and its file as `againFile` says.
    bool twice = false;
    std::optional<ResourceVersion> againVersion;
    FileChange againFile = FileChange::None;
    Database againDatabase = Database::Shared;

    // The versions as served (the classic one when `versions` is empty).
    std::vector<ResourceVersion> servedVersions() const;

    // No fault that can end the transfer (delays only) and no cancel: it must complete, with the
    // right bytes.
    bool mustComplete() const;
};

// The plan of transfer `number` of the run with `seed`, for a round of `engines` engines whose
// chunks are `chunkSize` bytes.
// `duringRun` false: the resource and the file stay as they are while a run lasts (they still
// change between runs).
SoakPlan makePlan(uint64_t seed, uint64_t number, unsigned engines, uint64_t chunkSize, bool duringRun = true);

}  // namespace soak
