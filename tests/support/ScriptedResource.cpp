#include "tests/support/ScriptedResource.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace testsupport {

namespace {

uint64_t mix(uint64_t x) {
    // splitmix64's finaliser: every input bit reaches every output bit.
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

uint64_t word(uint64_t seed, uint64_t wordIndex) { return mix(seed * 0x100000001b3ULL ^ mix(wordIndex)); }

// The first byte of a "bytes=N-..." header; nullopt for anything else.
std::optional<uint64_t> rangeStartOf(const std::optional<std::string>& range) {
    if (!range || range->compare(0, 6, "bytes=") != 0) return std::nullopt;
    uint64_t value = 0;
    size_t i = 6;
    if (i >= range->size() || (*range)[i] < '0' || (*range)[i] > '9') return std::nullopt;
    for (; i < range->size() && (*range)[i] >= '0' && (*range)[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>((*range)[i] - '0');
    }
    return value;
}

struct ResourceState {
    ScriptedResource script;
    std::mutex mutex;
    size_t requests = 0;
    std::map<std::optional<uint64_t>, int> attempts;
};

}  // namespace

unsigned char ScriptedResource::byteAt(uint64_t seed, uint64_t index) {
    return static_cast<unsigned char>(word(seed, index / 8) >> ((index % 8) * 8));
}

std::string ScriptedResource::bytes(uint64_t seed, uint64_t first, uint64_t count) {
    std::string out(count, '\0');
    uint64_t i = 0;
    while (i < count && (first + i) % 8 != 0) {
        out[i] = static_cast<char>(byteAt(seed, first + i));
        ++i;
    }
    for (; i + 8 <= count; i += 8) {
        const uint64_t w = word(seed, (first + i) / 8);
        for (int b = 0; b < 8; ++b) out[i + b] = static_cast<char>(w >> (b * 8));
    }
    for (; i < count; ++i) out[i] = static_cast<char>(byteAt(seed, first + i));
    return out;
}

void ScriptedResource::writeFile(const std::string& path, uint64_t seed, uint64_t size) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) throw std::runtime_error("cannot write " + path);
    constexpr uint64_t kBlock = 1 << 20;
    for (uint64_t at = 0; at < size; at += kBlock) {
        const std::string block = bytes(seed, at, std::min(kBlock, size - at));
        if (std::fwrite(block.data(), 1, block.size(), file.get()) != block.size()) {
            throw std::runtime_error("cannot write " + path);
        }
    }
}

LoopbackHttpServer::Handler ScriptedResource::handler() const {
    auto state = std::make_shared<ResourceState>();
    state->script = *this;
    return [state](const RecordedRequest& request) {
        const ScriptedResource& script = state->script;
        const std::optional<std::string> rangeHeader = request.header("Range");
        const std::optional<uint64_t> start = rangeStartOf(rangeHeader);
        size_t number = 0;
        int attempt = 0;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            number = ++state->requests;
            attempt = ++state->attempts[start];
        }
        std::vector<const ResourceFault*> active;
        for (const ResourceFault& fault : script.faults) {
            const bool rangeMatches = !fault.rangeStart || (start && *start == *fault.rangeStart);
            if (rangeMatches && (fault.attempt == 0 || fault.attempt == attempt)) active.push_back(&fault);
        }
        auto has = [&](ResourceFault::Kind kind) -> const ResourceFault* {
            for (const ResourceFault* fault : active) {
                if (fault->kind == kind) return fault;
            }
            return nullptr;
        };

        ScriptedResponse r;
        const std::string& etag =
            script.etagChangesAfter != 0 && number > script.etagChangesAfter ? script.changedEtag : script.etag;
        r.headers.emplace_back("Accept-Ranges", "bytes");
        if (!etag.empty()) r.headers.emplace_back("ETag", etag);
        const bool replaced = script.lastModifiedChangesAfter != 0 && number > script.lastModifiedChangesAfter;
        r.headers.emplace_back("Last-Modified", replaced ? script.changedLastModified : script.lastModified);
        ByteRangeAnswer answer = answerByteRange(rangeHeader, script.size);
        if (has(ResourceFault::Kind::IgnoreRange)) answer = ByteRangeAnswer();
        if (rangeHeader && has(ResourceFault::Kind::NotSatisfiable)) {
            answer.kind = ByteRangeAnswer::Kind::NotSatisfiable;
        }
        std::string total = std::to_string(script.size);
        if (has(ResourceFault::Kind::UnknownTotal)) total = "*";
        if (const ResourceFault* fault = has(ResourceFault::Kind::Total)) total = fault->total;
        switch (answer.kind) {
            case ByteRangeAnswer::Kind::Whole:
                r.body = script.all();
                break;
            case ByteRangeAnswer::Kind::NotSatisfiable:
                r.status = 416;
                r.reason = "Range Not Satisfiable";
                r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(script.size));
                break;
            case ByteRangeAnswer::Kind::Partial: {
                r.status = 206;
                r.reason = "Partial Content";
                if (const ResourceFault* fault = has(ResourceFault::Kind::ShortRange)) {
                    const uint64_t cut = std::max<uint64_t>(fault->bytes, 1);
                    answer.last = answer.last - answer.first >= cut ? answer.last - cut : answer.first;
                }
                r.body = script.bytes(answer.first, answer.last - answer.first + 1);
                if (const ResourceFault* fault = has(ResourceFault::Kind::OverlongBody)) {
                    r.body += std::string(std::max<size_t>(fault->bytes, 1), '\x5a');
                    r.contentLength = false;
                    r.closeAfter = true;
                }
                uint64_t first = answer.first;
                uint64_t last = answer.last;
                if (has(ResourceFault::Kind::ShiftedContentRange)) {
                    ++first;
                    ++last;
                }
                if (has(ResourceFault::Kind::ShortContentRange) && last > first) --last;
                const std::string contentRange =
                    "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total;
                if (has(ResourceFault::Kind::Multipart)) {
                    const std::string boundary = "vesk-scripted-boundary";
                    r.headers.emplace_back("Content-Type", "multipart/byteranges; boundary=" + boundary);
                    r.body = "--" + boundary +
                             "\r\nContent-Type: application/octet-stream\r\nContent-Range: " + contentRange +
                             "\r\n\r\n" + r.body + "\r\n--" + boundary + "--\r\n";
                } else {
                    r.headers.emplace_back("Content-Range", contentRange);
                }
                break;
            }
        }
        if (has(ResourceFault::Kind::NoContentLength)) {
            r.contentLength = false;
            r.closeAfter = true;
        }
        if (has(ResourceFault::Kind::Gzip)) r.gzip = true;
        if (const ResourceFault* fault = has(ResourceFault::Kind::CloseAfterBodyBytes)) {
            r.closeAfterBodyBytes = fault->bytes;
        }
        if (const ResourceFault* fault = has(ResourceFault::Kind::ResetAfterBodyBytes)) {
            r.resetAfterBodyBytes = fault->bytes;
        }
        if (const ResourceFault* fault = has(ResourceFault::Kind::Status)) {
            ScriptedResponse failed =
                ScriptedResponse::withStatus(fault->status, "Scripted Failure", "scripted failure");
            failed.delayBeforeHead = r.delayBeforeHead;
            r = std::move(failed);
        }
        if (const ResourceFault* fault = has(ResourceFault::Kind::Delay)) r.delayBeforeHead = fault->delay;
        if (const ResourceFault* fault = has(ResourceFault::Kind::Hold)) r.holdBeforeHead = fault->gate;
        return r;
    };
}

std::vector<std::string> rangeLog(const LoopbackHttpServer& server, const std::string& path) {
    std::vector<std::string> ranges;
    for (const RecordedRequest& request : server.requests()) {
        if (request.path() == path) ranges.push_back(request.header("Range").value_or(""));
    }
    return ranges;
}

}  // namespace testsupport
