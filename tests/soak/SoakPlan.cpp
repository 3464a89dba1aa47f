#include "tests/soak/SoakPlan.h"

#include <array>

namespace soak {

namespace {

using Fault = testsupport::ResourceFault;

uint64_t mixSeed(uint64_t seed, uint64_t number) {
    uint64_t x = seed ^ (number * 0x9e3779b97f4a7c15ULL);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A size with its edges over-represented: empty, one byte, exact chunk multiples and one over.
uint64_t pickSize(std::mt19937_64& rng, uint64_t chunkSize, uint64_t largest) {
    switch (rng() % 10) {
        case 0:
            return rng() % 2;  // 0 or 1
        case 1:
            return chunkSize * (1 + rng() % 4);
        case 2:
            return chunkSize * (1 + rng() % 4) + 1;
        case 3:
            return chunkSize - 1;
        default:
            return 1 + rng() % largest;
    }
}

}  // namespace

const char* kindName(Kind kind) {
    static constexpr std::array<const char*, 6> names = {"file-download", "memory-download", "range-download",
                                                         "file-upload",   "memory-upload",   "send-request"};
    return names[static_cast<size_t>(kind)];
}

const char* actionName(Action action) {
    static constexpr std::array<const char*, 6> names = {
        "none", "cancel", "cancel-in-callback", "pause-resume", "pause-in-callback", "pause-cancel"};
    return names[static_cast<size_t>(action)];
}

bool SoakPlan::mustComplete() const {
    if (action == Action::Cancel || action == Action::CancelInCallback || action == Action::PauseCancel) return false;
    if (uploadStatus != 0 || uploadReset) return false;
    for (const Fault& fault : faults) {
        if (fault.kind != Fault::Kind::Delay) return false;
    }
    return true;
}

SoakPlan makePlan(uint64_t seed, uint64_t number, unsigned engines, uint64_t chunkSize) {
    std::mt19937_64 rng(mixSeed(seed, number));
    SoakPlan plan;
    plan.number = number;
    plan.engine = static_cast<unsigned>(rng() % engines);
    plan.sessionStack = rng() % 2 == 1;
    plan.resourceSeed = rng() | 1;
    const uint64_t largest = chunkSize * 6;
    static constexpr std::array<Kind, 8> kinds = {Kind::FileDownload,  Kind::FileDownload, Kind::MemoryDownload,
                                                  Kind::RangeDownload, Kind::FileUpload,   Kind::MemoryUpload,
                                                  Kind::SendRequest,   Kind::SendRequest};
    plan.kind = kinds[rng() % kinds.size()];
    plan.size = pickSize(rng, chunkSize, largest);
    plan.type = static_cast<vesk_transfer_type>(rng() % 3);
    plan.delayMs = rng() % 8 == 0 ? static_cast<uint32_t>(rng() % 150) : 0;

    switch (plan.kind) {
        case Kind::RangeDownload:
            if (plan.size == 0) plan.size = 1;
            plan.rangeStart = rng() % plan.size;
            plan.rangeLength = 1 + rng() % (plan.size - plan.rangeStart);
            break;
        case Kind::FileUpload:
        case Kind::MemoryUpload: {
            static constexpr std::array<vesk_http_verb, 3> verbs = {VESK_HTTP_VERB_PUT, VESK_HTTP_VERB_POST,
                                                                    VESK_HTTP_VERB_PATCH};
            plan.verb = verbs[rng() % verbs.size()];
            const uint64_t fault = rng() % 10;
            if (fault == 0) plan.uploadStatus = rng() % 2 == 0 ? 503 : 500;
            if (fault == 1) plan.uploadReset = true;
            break;
        }
        case Kind::SendRequest:
            plan.compressed = rng() % 3 == 0;
            plan.verb = rng() % 4 == 0 ? VESK_HTTP_VERB_DELETE : VESK_HTTP_VERB_GET;
            break;
        default:
            break;
    }

    // Faults of the server, keyed by the first byte of the range asked for and the attempt, so a
    // chunk sent again (after a retry or a resume) may meet a different answer.
    const bool downloads = plan.kind == Kind::FileDownload || plan.kind == Kind::MemoryDownload ||
                           plan.kind == Kind::RangeDownload || plan.kind == Kind::SendRequest;
    if (downloads && rng() % 10 < 3) {
        const unsigned count = 1 + static_cast<unsigned>(rng() % 2);
        for (unsigned i = 0; i < count; ++i) {
            Fault fault;
            const uint64_t chunks = plan.size / chunkSize + 1;
            if (rng() % 3 != 0) fault.rangeStart = (rng() % chunks) * chunkSize;
            if (rng() % 4 == 0) fault.rangeStart = std::nullopt;
            fault.attempt = static_cast<int>(rng() % 3);  // 0: every attempt
            static constexpr std::array<Fault::Kind, 6> kinds2 = {Fault::Kind::ResetAfterBodyBytes,
                                                                  Fault::Kind::CloseAfterBodyBytes,
                                                                  Fault::Kind::Status,
                                                                  Fault::Kind::IgnoreRange,
                                                                  Fault::Kind::Delay,
                                                                  Fault::Kind::NotSatisfiable};
            fault.kind = kinds2[rng() % kinds2.size()];
            // Answers a download cannot place byte for byte: a range cut short, a coding or a
            // multipart framing it did not ask for, a body running past its range.
            static constexpr std::array<Fault::Kind, 4> unaskedAnswers = {
                Fault::Kind::ShortRange, Fault::Kind::Gzip, Fault::Kind::Multipart, Fault::Kind::OverlongBody};
            if (plan.kind != Kind::SendRequest && rng() % 4 == 0) {
                fault.kind = unaskedAnswers[rng() % unaskedAnswers.size()];
            }
            fault.bytes = static_cast<size_t>(rng() % (chunkSize + 1));
            fault.status = rng() % 2 == 0 ? 503 : 502;
            fault.delay = std::chrono::milliseconds(rng() % 200);
            plan.faults.push_back(fault);
        }
    }
    plan.chunkRetries = rng() % 3 == 0 ? static_cast<unsigned>(1 + rng() % 3) : 0;

    const uint64_t action = rng() % 100;
    if (action < 40) {
        plan.action = Action::None;
    } else if (action < 55) {
        plan.action = Action::Cancel;
    } else if (action < 63) {
        plan.action = Action::CancelInCallback;
    } else if (action < 83) {
        plan.action = Action::PauseResume;
    } else if (action < 91) {
        plan.action = Action::PauseInCallback;
    } else {
        plan.action = Action::PauseCancel;
    }
    plan.triggerBytes = rng() % 4 == 0 ? 0 : rng() % (plan.size + 1);
    plan.resumeAfterCancel = plan.kind == Kind::FileDownload && rng() % 2 == 0;
    // Drawn after every other choice, so that a seed still makes the same choices above.
    static constexpr std::array<Again, 6> agains = {Again::Same,          Again::Same,    Again::Same,
                                                    Again::OtherResource, Again::FileCut, Again::FileGrown};
    plan.again = agains[rng() % agains.size()];
    plan.againSeed = (rng() | 1) ^ 2;
    if (plan.againSeed == plan.resourceSeed) plan.againSeed += 4;
    plan.againLength = plan.again == Again::FileGrown ? plan.size + 1 + rng() % chunkSize : rng() % (plan.size + 1);
    return plan;
}

}  // namespace soak
