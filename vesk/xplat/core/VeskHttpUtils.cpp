/*
 * Classifies HTTP statuses and verbs, converts verbs to and from their wire names, compares header
 * names and schemes without regard to ASCII case, and checks server-sent lengths and Content-Range
 * answers. The functions keep no state beyond constant tables; only the verb conversions and the
 * Content-Range check reach the log or the assertion hook. validateContentRangeHeader splits the
 * value into text parts, filters them with allDigits, converts them with toUint64, and only then
 * compares numbers.
 */
#include "vesk/xplat/core/VeskHttpUtils.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>

#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/VeskAssert.h"

namespace vesk {

namespace {

// An empty text passes, so an empty part such as the first in "bytes -5/10" reaches toUint64,
// whose throw is logged and gives false.
bool allDigits(const std::string& text) {
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Digits only are passed in, so the only failures left are an empty text and a number that does
// not fit 64 bits; both throw with a reason the caller logs.
uint64_t toUint64(const std::string& digits) { return std::stoull(digits, nullptr, 10); }

}  // namespace

// Bounds are inclusive, so 299 is a success and 404 is both a client error and an error.
bool VeskHttpUtils::isHttpSuccess(vesk_http_status status) { return status >= 200 && status <= 299; }
bool VeskHttpUtils::isHttpRedirection(vesk_http_status status) { return status >= 300 && status <= 399; }
bool VeskHttpUtils::isHttpClientError(vesk_http_status status) { return status >= 400 && status <= 499; }
bool VeskHttpUtils::isHttpServerError(vesk_http_status status) { return status >= 500 && status <= 599; }
bool VeskHttpUtils::isHttpError(vesk_http_status status) { return status >= 400 && status <= 599; }

// Checked in rising class order; 199 or 600 falls through to the unrecognised text.
const char* VeskHttpUtils::vesk_http_statusAsString(vesk_http_status status) {
    if (isHttpSuccess(status)) {
        return "HTTP Status 2xx (Success)";
    }
    if (isHttpRedirection(status)) {
        return "HTTP Status 3xx (Redirection)";
    }
    if (isHttpClientError(status)) {
        return "HTTP Status 4xx (Client Error)";
    }
    if (isHttpServerError(status)) {
        return "HTTP Status 5xx (Server Error)";
    }
    return "Unrecognised vesk_http_status";
}

std::string VeskHttpUtils::getHttpVerb(vesk_http_verb verb) {
    switch (verb) {
        case VESK_HTTP_VERB_PUT:
            return vesk_http::PUT_VERB;
        case VESK_HTTP_VERB_POST:
            return vesk_http::POST_VERB;
        case VESK_HTTP_VERB_GET:
            return vesk_http::GET_VERB;
        case VESK_HTTP_VERB_DELETE:
            return vesk_http::DELETE_VERB;
        case VESK_HTTP_VERB_HEAD:
            return vesk_http::HEAD_VERB;
        case VESK_HTTP_VERB_OPTIONS:
            return vesk_http::OPTIONS_VERB;
        case VESK_HTTP_VERB_PATCH:
            return vesk_http::PATCH_VERB;
    }
    // Reached only for a value that matches no case, such as a number cast to the enum outside its
    // verbs.
    invokeVeskAssert(false, "FALSE");
    return vesk_http::GET_VERB;
}

vesk_http_verb VeskHttpUtils::getVeskHttpVerb(const std::string& text) {
    static const std::pair<const std::string*, vesk_http_verb> kOrder[] = {
        {&vesk_http::GET_VERB, VESK_HTTP_VERB_GET},       {&vesk_http::HEAD_VERB, VESK_HTTP_VERB_HEAD},
        {&vesk_http::PUT_VERB, VESK_HTTP_VERB_PUT},       {&vesk_http::POST_VERB, VESK_HTTP_VERB_POST},
        {&vesk_http::DELETE_VERB, VESK_HTTP_VERB_DELETE}, {&vesk_http::OPTIONS_VERB, VESK_HTTP_VERB_OPTIONS},
        {&vesk_http::PATCH_VERB, VESK_HTTP_VERB_PATCH},
    };
    // Entries are tried in the table's order and the first case-insensitive match wins, so "get"
    // and "Get" both give GET.
    for (const auto& [name, verb] : kOrder) {
        if (boost::algorithm::iequals(text, *name)) {
            return verb;
        }
    }
    VESK_LOG_ERROR("Unrecognised HTTP Verb: %s. Defaulting to GET", text.c_str());
    return VESK_HTTP_VERB_GET;
}

bool VeskHttpUtils::isKnownHttpVerb(vesk_http_verb verb) {
    // Treats the verbs as the run of values from PUT to PATCH inclusive.
    return static_cast<int32_t>(verb) >= VESK_HTTP_VERB_PUT && static_cast<int32_t>(verb) <= VESK_HTTP_VERB_PATCH;
}

bool VeskHttpUtils::isHttpMethodValidForUpload(vesk_http_verb verb) {
    return verb == VESK_HTTP_VERB_PUT || verb == VESK_HTTP_VERB_POST || verb == VESK_HTTP_VERB_PATCH;
}

bool VeskHttpUtils::isHttpMethodSafe(vesk_http_verb verb) {
    return verb == VESK_HTTP_VERB_GET || verb == VESK_HTTP_VERB_HEAD || verb == VESK_HTTP_VERB_OPTIONS;
}

bool VeskHttpUtils::isHttpHeader(std::string_view a, std::string_view b) {
    // Every response header of every request passes through here: no locale look-up per letter.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Different lengths cannot match, which also keeps the loop's index inside both views.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool VeskHttpUtils::hasHttpsScheme(std::string_view url) {
    // A scheme is an ASCII token like a header name, and compares the same way.
    constexpr std::string_view kPrefix = "https:";
    // substr stops at the end of a shorter URL, so "http" yields a four-letter view whose length
    // mismatch gives false.
    return isHttpHeader(url.substr(0, kPrefix.size()), kPrefix);
}

// An empty list gives an empty string.
std::string VeskHttpUtils::httpHeadersToString(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out;
    for (size_t i = 0; i < headers.size(); ++i) {
        if (i > 0) {
            out += "\r\n";
        }
        out += headers[i].first;
        out += ": ";
        out += headers[i].second;
    }
    return out;
}

bool VeskHttpUtils::validateContentRangeHeader(const std::string& value, uint64_t expectedStart,
                                               uint64_t expectedLength) {
    static const std::string kBytes = "bytes";
    const std::string trimmed = boost::algorithm::trim_copy(value);
    if (!boost::algorithm::starts_with(trimmed, kBytes)) {
        return false;
    }
    // The slash splits range from total; "bytes 0-9" without one fails here.
    const size_t slash = trimmed.find('/');
    if (slash == std::string::npos) {
        return false;
    }
    const std::string total = boost::algorithm::trim_copy(trimmed.substr(slash + 1));
    // A total starting with "*" is taken as unknown and never converted.
    const bool totalUnknown = !total.empty() && total[0] == '*';
    const std::string range = boost::algorithm::trim_copy(trimmed.substr(0, slash));
    const size_t dash = range.find('-');
    if (dash == std::string::npos) {
        return false;
    }
    // The range part still begins with "bytes", so the dash lies at or after its end.
    const std::string first = boost::algorithm::trim_copy(range.substr(kBytes.size(), dash - kBytes.size()));
    const std::string last = boost::algorithm::trim_copy(range.substr(dash + 1));
    // Blanks inside a number, a sign or a second dash fail here; e.g. "bytes 0-9-1/20" leaves
    // "9-1" as the last part.
    if (!allDigits(first) || !allDigits(last) || !(totalUnknown || allDigits(total))) {
        return false;
    }

    uint64_t firstPosition = 0;
    uint64_t lastPosition = 0;
    uint64_t totalLength = 0;
    try {
        firstPosition = toUint64(first);
        lastPosition = toUint64(last);
        if (!totalUnknown) {
            totalLength = toUint64(total);
        }
    } catch (const std::exception& e) {
        VESK_LOG_ERROR("Failed to parse content-range header value: %s. Exception: %s", trimmed.c_str(), e.what());
        return false;
    }

    // Worked example: "bytes 100-199/1000" asked at start 100 for 100 bytes passes each test below
    // and ends exactly at askedLast 199.
    if (firstPosition != expectedStart || lastPosition < expectedStart) {
        return false;
    }
    // Written as a difference so that a range near the top of the 64-bit space cannot wrap.
    if (expectedLength != 0 && lastPosition - expectedStart >= expectedLength) {
        return false;
    }
    // The last byte of a resource of total bytes is total-1, so total must exceed the last
    // position; this also keeps totalLength - 1 below from wrapping.
    if (!totalUnknown && totalLength <= lastPosition) {
        return false;
    }
    // A shorter answer leaves a hole that nothing else would notice: the range ends where it was
    // asked to, or at the resource's last byte when it was asked to run past it. A length is at
    // most 2^64-1, so no byte lies beyond 2^64-2.
    constexpr uint64_t kLargestPosition = std::numeric_limits<uint64_t>::max() - 1;
    uint64_t askedLast = kLargestPosition;
    // Only when start + length - 1 fits under the cap is the exact end computed; otherwise, and
    // for an open range, askedLast stays at the cap.
    if (expectedLength != 0 && expectedLength - 1 <= kLargestPosition - std::min(expectedStart, kLargestPosition)) {
        askedLast = expectedStart + expectedLength - 1;
    }
    if (totalUnknown) {
        return expectedLength == 0 || lastPosition == askedLast;
    }
    // Asked 100 bytes at 950 of a 1000-byte resource, askedLast is 1049 and the answer must end at
    // 999.
    return lastPosition == std::min(askedLast, totalLength - 1);
}

bool VeskHttpUtils::parseDecimalLength(const std::string& text, uint64_t& value) {
    // Only spaces and tabs count as blanks; an empty or all-blank text fails.
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return false;
    }
    const size_t end = text.find_last_not_of(" \t");
    uint64_t result = 0;
    for (size_t i = begin; i <= end; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checked before multiplying: for "18446744073709551616" the last step has result
        // 1844674407370955161, above (2^64-1-6)/10 = 1844674407370955160, so it fails, while
        // "18446744073709551615" just fits.
        if (result > (UINT64_MAX - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    // On failure value is left as the caller passed it.
    value = result;
    return true;
}

}  // namespace vesk
