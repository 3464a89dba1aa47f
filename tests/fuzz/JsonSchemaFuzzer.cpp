// Feeds arbitrary response bodies to a schema shaped like the services' answers: top-level
// strings and nested objects.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/DiscardedEngineLog.h"
#include "vesk/xplat/core/JSONSchema.h"
#include "vesk/xplat/core/JSONString.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The trace level makes the parser format every log line it might write before the line is
    // discarded.
    fuzzsupport::discardEngineLogDownTo(VESK_LOG_LEVEL_TRACE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string href;
    std::string uploadId;
    std::string provider;
    std::string finalize;
    vesk::JSONSchema schema("root");
    // Builds _links.multipart.href, _links.finalize.href and the top-level uploadId and
    // cloudProvider, each JSONString writing into its own local string.
    auto* links = new vesk::JSONObject("_links");
    auto* multipart = new vesk::JSONObject("multipart");
    multipart->addMember(new vesk::JSONString("href", &href));
    auto* finalizeLink = new vesk::JSONObject("finalize");
    finalizeLink->addMember(new vesk::JSONString("href", &finalize));
    // addMember returns the object it was called on, so the calls chain.
    links->addMember(multipart).addMember(finalizeLink);
    schema.addMember(links)
        .addMember(new vesk::JSONString("uploadId", &uploadId))
        .addMember(new vesk::JSONString("cloudProvider", &provider));
    // The parse result is ignored, because the target only requires that no input crashes the
    // parser.
    schema.parseJSON(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
