#pragma once

#include <cstdint>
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

const char* kindName(Kind kind);
const char* actionName(Action action);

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

    // No fault that can end the transfer (delays only) and no cancel: it must complete, with the
    // right bytes.
    bool mustComplete() const;
};

// The plan of transfer `number` of the run with `seed`, for a round of `engines` engines whose
// chunks are `chunkSize` bytes.
SoakPlan makePlan(uint64_t seed, uint64_t number, unsigned engines, uint64_t chunkSize);

}  // namespace soak
