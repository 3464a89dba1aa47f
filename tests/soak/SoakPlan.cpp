/*
 * Builds each transfer's random but repeatable plan and names its parts for logs and figures.
 * makePlan seeds its own generator from the run seed and the plan number, then draws the kind,
 * size, faults, action and, for downloads, how the resource, file and resume database change, in a
 * fixed order. The helpers in the anonymous namespace pick sizes and resource versions from that
 * same generator. Because every choice comes from one stream, inserting, removing or reordering a
 * draw changes every later choice for every seed. The name functions map enums and version pairs
 * to the labels used in the soak's figures.
 */
#include "tests/soak/SoakPlan.h"

#include <array>
#include <cinttypes>
#include <cstdio>

namespace soak {

namespace {

using Fault = testsupport::ResourceFault;

// Scrambles the seed with the plan number so that neighbouring numbers give unrelated streams,
// while one (seed, number) pair always gives the same value.
uint64_t mixSeed(uint64_t seed, uint64_t number) {
    uint64_t x = seed ^ (number * 0x9e3779b97f4a7c15ULL);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A size with its edges over-represented: empty, one byte, exact chunk multiples and one over.
uint64_t pickSize(std::mt19937_64& rng, uint64_t chunkSize, uint64_t largest) {
    // Four cases in ten go to edges. With chunkSize 65536: case 0 gives 0 or 1, case 1 gives 65536
    // to 262144, case 2 gives one byte more than that, case 3 gives 65535. The default gives 1 to
    // `largest`.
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

// Gives 16 zero-padded lowercase hex digits; 24 bytes leave room for them and the terminating NUL.
std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

// A first version with validators of the seed's choosing: a strong, weak or no ETag, and a probe
// that names its total or not.
void varyValidators(std::mt19937_64& rng, ResourceVersion& version) {
    // One case each for a strong ETag, a weak ETag and no ETag; the fourth keeps whatever ETag the
    // version already had.
    switch (rng() % 4) {
        case 0:
            version.etag = "\"soak-" + hex(rng()) + "\"";
            break;
        case 1:
            version.etag = "W/\"soak-" + hex(rng()) + "\"";
            break;
        case 2:
            version.etag.clear();
            break;
        default:
            break;
    }
    version.unknownProbeTotal = rng() % 4 == 0;
}

// The resource as it is next: another length (shorter, longer, below one chunk) or the same,
// other bytes or the same, another, weak or no ETag, Last-Modified changed or not, the probe's
// total named or not, or served through a redirect to another URL. Never a lie no client could
// see through: other bytes always come with another strong validator.
ResourceVersion nextVersion(std::mt19937_64& rng, const ResourceVersion& from, uint64_t chunkSize) {
    // Starts as a copy of `from`, so any field not redrawn below stays as it was.
    ResourceVersion next = from;
    switch (rng() % 5) {
        case 0:
            // The guard keeps an empty resource at size 0 and avoids taking a remainder by zero.
            next.size = from.size == 0 ? 0 : rng() % from.size;
            break;
        case 1:
            next.size = from.size + 1 + rng() % (2 * chunkSize);
            break;
        case 2:
            next.size = rng() % chunkSize;
            break;
        default:
            break;
    }
    // A size change always gets a new odd seed; an unchanged size gets one half the time.
    if (next.size != from.size || rng() % 2 == 0) next.seed = (rng() | 1) ^ 4;
    // Keeps a new size from coming with the old seed, so a changed length also counts as other
    // bytes.
    if (next.seed == from.seed && next.size != from.size) next.seed += 8;
    switch (rng() % 5) {
        case 0:
        case 1:
            next.etag = "\"soak-" + hex(rng()) + "\"";
            break;
        case 2:
            // Half the time a weak ETag stays as it was; otherwise, or when the old ETag was not
            // weak, a fresh weak ETag is made.
            next.etag = rng() % 2 == 0 && from.etag.rfind("W/", 0) == 0 ? from.etag : "W/\"soak-" + hex(rng()) + "\"";
            break;
        case 3:
            next.etag.clear();
            break;
        default:
            break;
    }
    if (rng() % 2 == 0) next.lastModified = "Tue, 15 Dec 2026 " + std::to_string(10 + rng() % 10) + ":00:00 GMT";
    next.unknownProbeTotal = rng() % 4 == 0;
    // One version in eight is served through a redirect with one of the four status codes; 0 means
    // no redirect.
    next.redirect = rng() % 8 == 0 ? std::array<int, 4>{301, 302, 307, 308}[rng() % 4] : 0;
    const bool otherBytes = next.seed != from.seed || next.size != from.size;
    // When the bytes differ but sameValidator would still match `from`, a fresh strong ETag is set
    // so the two versions no longer match.
    if (otherBytes && next.sameValidator(from)) next.etag = "\"soak-" + hex(rng()) + "-other\"";
    return next;
}

}  // namespace

// A weak ETag on either side never matches. If either side has an ETag, the ETag strings must be
// equal; only when both have none are the Last-Modified values compared, so two versions with no
// ETag and equal Last-Modified count as the same.
bool ResourceVersion::sameValidator(const ResourceVersion& other) const {
    if (etag.rfind("W/", 0) == 0 || other.etag.rfind("W/", 0) == 0) return false;
    if (!etag.empty() || !other.etag.empty()) return etag == other.etag;
    return lastModified == other.lastModified;
}

// Joins one label per difference with "+". For example, with chunkSize 65536, going from 70000 to
// 1000 bytes with a new strong ETag gives "below-a-chunk+other-etag". "nothing" is returned when
// no field differs.
std::string changeName(const ResourceVersion& from, const ResourceVersion& to, uint64_t chunkSize) {
    std::string name;
    auto add = [&](const char* part) { name += (name.empty() ? "" : "+") + std::string(part); };
    if (to.size < from.size) add(to.size < chunkSize && from.size >= chunkSize ? "below-a-chunk" : "shorter");
    if (to.size > from.size) add("longer");
    if (to.size == from.size && to.seed != from.seed) add("other-bytes");
    if (to.etag != from.etag) {
        add(to.etag.empty() ? "no-etag" : to.etag.rfind("W/", 0) == 0 ? "weak-etag" : "other-etag");
    }
    if (to.lastModified != from.lastModified) add("last-modified");
    if (to.unknownProbeTotal != from.unknownProbeTotal) add(to.unknownProbeTotal ? "probe-total-*" : "probe-total");
    // A redirect is named whenever the new version has one, even when the old one had the same.
    if (to.redirect != 0) add("redirect");
    return name.empty() ? "nothing" : name;
}

// Indexed by the enum's underlying value.
const char* fileChangeName(FileChange change) {
    static constexpr std::array<const char*, 6> names = {"none",     "file-cut",     "file-grown",
                                                         "replaced", "renamed-over", "removed"};
    return names[static_cast<size_t>(change)];
}

const char* databaseName(Database database) {
    static constexpr std::array<const char*, 3> names = {"shared", "database-missing", "database-locked"};
    return names[static_cast<size_t>(database)];
}

// Plans without explicit versions serve one version built from resourceSeed and size, with every
// other field at its default.
std::vector<ResourceVersion> SoakPlan::servedVersions() const {
    if (!versions.empty()) return versions;
    ResourceVersion classic;
    classic.seed = resourceSeed;
    classic.size = size;
    return {classic};
}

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

// Only a plan with no cancelling action, no upload fault, no resource or file change, and faults
// that merely delay must end in success. A plan with no faults passes the loop.
bool SoakPlan::mustComplete() const {
    if (action == Action::Cancel || action == Action::CancelInCallback || action == Action::PauseCancel) return false;
    if (uploadStatus != 0 || uploadReset) return false;
    if (changeAfter != 0 || fileChange != FileChange::None) return false;
    for (const Fault& fault : faults) {
        if (fault.kind != Fault::Kind::Delay) return false;
    }
    return true;
}

// Each plan draws from its own generator, so plan P of a seed can be rebuilt alone, which lets a
// single plan be replayed.
SoakPlan makePlan(uint64_t seed, uint64_t number, unsigned engines, uint64_t chunkSize, bool duringRun) {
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
    // File downloads and send requests have two slots of eight each; the other kinds have one.
    plan.kind = kinds[rng() % kinds.size()];
    plan.size = pickSize(rng, chunkSize, largest);
    plan.type = static_cast<vesk_transfer_type>(rng() % 3);
    plan.delayMs = rng() % 8 == 0 ? static_cast<uint32_t>(rng() % 150) : 0;

    switch (plan.kind) {
        case Kind::RangeDownload:
            // A range needs at least one byte. The start then lies below the size, and the length
            // runs from 1 to the bytes left. For example, size 10 and start 7 allow lengths 1 to
            // 3.
            if (plan.size == 0) plan.size = 1;
            plan.rangeStart = rng() % plan.size;
            plan.rangeLength = 1 + rng() % (plan.size - plan.rangeStart);
            break;
        case Kind::FileUpload:
        case Kind::MemoryUpload: {
            static constexpr std::array<vesk_http_verb, 3> verbs = {VESK_HTTP_VERB_PUT, VESK_HTTP_VERB_POST,
                                                                    VESK_HTTP_VERB_PATCH};
            plan.verb = verbs[rng() % verbs.size()];
            // One upload in ten gets a 503 or 500 status, and another one in ten gets a reset.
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
    // Three in ten downloads and send requests get one or two server faults.
    if (downloads && rng() % 10 < 3) {
        const unsigned count = 1 + static_cast<unsigned>(rng() % 2);
        for (unsigned i = 0; i < count; ++i) {
            Fault fault;
            // For example, size 131072 with chunk 65536 gives 3 chunks, so a keyed fault starts at
            // 0, 65536 or 131072. A fault not keyed here keeps the start it was built with, and
            // one in four is set to no start at all.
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
            // Send requests never get these unasked answers.
            if (plan.kind != Kind::SendRequest && rng() % 4 == 0) {
                fault.kind = unaskedAnswers[rng() % unaskedAnswers.size()];
            }
            fault.bytes = static_cast<size_t>(rng() % (chunkSize + 1));
            fault.status = rng() % 2 == 0 ? 503 : 502;
            fault.delay = std::chrono::milliseconds(rng() % 200);
            plan.faults.push_back(fault);
        }
    }
    // Two plans in three allow no chunk retries; the rest allow 1 to 3.
    plan.chunkRetries = rng() % 3 == 0 ? static_cast<unsigned>(1 + rng() % 3) : 0;

    // The thresholds give 40% none, 15% cancel, 8% cancel in a callback, 20% pause and resume, 8%
    // pause in a callback and 9% pause then cancel.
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
    // One plan in four triggers its action at byte 0; the rest trigger at 0 to size bytes.
    plan.triggerBytes = rng() % 4 == 0 ? 0 : rng() % (plan.size + 1);
    plan.resumeAfterCancel = plan.kind == Kind::FileDownload && rng() % 2 == 0;
    // Drawn after every other choice, so that a seed still makes the same choices above.
    static constexpr std::array<Again, 6> agains = {Again::Same,          Again::Same,    Again::Same,
                                                    Again::OtherResource, Again::FileCut, Again::FileGrown};
    plan.again = agains[rng() % agains.size()];
    plan.againSeed = (rng() | 1) ^ 2;
    if (plan.againSeed == plan.resourceSeed) plan.againSeed += 4;
    // A grown file is 1 to chunkSize bytes longer than the plan's size; any other choice draws a
    // length from 0 to size.
    plan.againLength = plan.again == Again::FileGrown ? plan.size + 1 + rng() % chunkSize : rng() % (plan.size + 1);

    // The resource's changes come last of all, so a seed still makes every choice above.
    const bool download =
        plan.kind == Kind::FileDownload || plan.kind == Kind::MemoryDownload || plan.kind == Kind::RangeDownload;
    // Uploads and send requests stop here, so they draw nothing more.
    if (!download) return plan;
    plan.askCoding = rng() % 4 == 0;
    // Half of all downloads get an explicit first version with varied validators, and 30% also get
    // a second version. For example, with size 131072 and chunk 65536, the switch to that second
    // version comes after 1 to 5.
    const uint64_t invent = rng() % 100;
    if (invent < 50) {
        ResourceVersion first = plan.servedVersions().front();
        varyValidators(rng, first);
        plan.versions.push_back(first);
        if (invent < 30) {
            plan.versions.push_back(nextVersion(rng, first, chunkSize));
            plan.changeAfter = 1 + rng() % (plan.size / chunkSize + 3);
        }
    }
    if (plan.kind != Kind::FileDownload) {
        // The versions are drawn before they are dropped, so that turning off changes during a run
        // leaves the other draws as the seed makes them.
        if (!duringRun && plan.versions.size() > 1) plan.versions.resize(1);
        if (!duringRun) plan.changeAfter = 0;
        return plan;
    }
    if (rng() % 100 < 15) {
        // Draws one of the five non-none file changes.
        plan.fileChange = static_cast<FileChange>(1 + rng() % 5);
        plan.fileChangeAt = 1 + rng() % (plan.size / chunkSize + 3);
        plan.fileChangeLength =
            plan.fileChange == FileChange::Grown ? plan.size + 1 + rng() % chunkSize : rng() % (plan.size + 1);
    }
    plan.twice = rng() % 4 == 0;
    if (rng() % 2 == 0) plan.againVersion = nextVersion(rng, plan.servedVersions().back(), chunkSize);
    // One run in four starting again meets a replaced, renamed-over or removed file.
    plan.againFile = rng() % 4 == 0 ? static_cast<FileChange>(3 + rng() % 3) : FileChange::None;
    const uint64_t database = rng() % 10;
    // One in ten starts again with a missing database, one in ten with a locked one, and the rest
    // with the shared one.
    plan.againDatabase = database == 0 ? Database::Missing : database == 1 ? Database::Locked : Database::Shared;
    if (!duringRun) {
        // Drawn all the same, so that every other choice stays what the seed makes it.
        if (plan.versions.size() > 1) plan.versions.resize(1);
        plan.changeAfter = 0;
        plan.fileChange = FileChange::None;
    }
    return plan;
}

}  // namespace soak
