// Feeds arbitrary URLs, queries and headers to the signer's canonicalisation. The input is split
// at NUL bytes: the URL first, then header lines "name:value" one per piece, the last piece the
// payload. Every canonical piece is computed and checked for the shape the store relies on; the
// run must neither crash nor use memory out of proportion to the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "vesk/xplat/SourceFactories/CloudProvider/AwsV4Signer.h"

namespace {

std::vector<std::string> pieces(const uint8_t* data, size_t size) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            out.emplace_back();
        } else {
            out.back().push_back(static_cast<char>(data[i]));
        }
    }
    return out;
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> parts = pieces(data, size);
    vesk::HeaderPairs headers;
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
        const size_t colon = parts[i].find(':');
        headers.emplace_back(parts[i].substr(0, colon), colon == std::string::npos ? "" : parts[i].substr(colon + 1));
    }
    const std::optional<const std::string> payload =
        parts.size() > 1 ? std::optional<const std::string>(parts.back()) : std::nullopt;
    const auto verb = static_cast<vesk_http_verb>(size % 8);
    vesk::AwsV4Signer signer("secret", static_cast<long>(size) * 7919, "region", parts[0], verb, "s3", headers,
                             payload);

    const std::string uri = signer.getCanonicalUri();
    check(!uri.empty() && uri[0] == '/');
    const std::string query = signer.getCanonicalQueryString();
    for (char c : query) {
        // Every name and value is encoded: only unreserved characters, escapes and the separators.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~' || c == '%' || c == '&' || c == '=';
        check(plain);
    }
    // Each query piece (at most the query's size, three bytes for each of its bytes) and each header
    // line stay in proportion to the input.
    check(query.size() <= 3 * size + 1);
    const std::string canonical = signer.getCanonicalRequest();
    check(canonical.size() <= 8 * size + 512);
    check(signer.getFinalSignature().size() == 64);
    const vesk::HeaderPairs added = signer.getHeadersToBeAdded("key");
    check(!added.empty() && added.back().first == "Authorization");
    return 0;
}
