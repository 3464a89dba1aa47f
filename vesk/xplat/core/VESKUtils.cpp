/*
 * Implements the stateless helpers declared in VESKUtils.h. configInit builds an engine's
 * configuration from defaults, taking only the client fields that pass each field's check, and
 * configClean frees the one string it allocates. The time helpers read the wall clock and format
 * UTC dates through one process-wide POSIX locale. Digests go through hmac256_impl to the platform
 * implementation. The URL helpers all go through splitUrl, which breaks an absolute URL into
 * scheme, host, port, path and query or marks it invalid; each public URL function then reads only
 * the parts it needs.
 */
#include "vesk/xplat/core/VESKUtils.h"

#include <locale.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/numeric/conversion/cast.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>

#include "vesk/mac/utility/MacVESKUtils.h"
#include "vesk/xplat/api/vesk_log.h"

namespace vesk {

namespace {

// Defaults and upper bounds that configInit starts from and checks the client's values against.
constexpr int32_t kDefaultQueuePolicy = 0;
constexpr uint32_t kDefaultActiveTransferLimit = 4;
constexpr uint32_t kMaxActiveTransferLimit = 1024;
constexpr uint32_t kDefaultMinimumThreadCount = 2;
constexpr uint32_t kDefaultMaximumThreadCount = 16;
constexpr uint64_t kDefaultChunkSize = 0x200000;
constexpr uint64_t kMaxChunkSize = 52428800;
constexpr uint32_t kDefaultMonitorInterval = 2000;
constexpr uint32_t kDefaultInitialThreadCount = 8;
constexpr uint32_t kDefaultTimeoutSeconds = 30;
constexpr uint32_t kDefaultTimeoutResourceSeconds = 86400;
// The clientName every configuration gets; configInit never takes a client's value for it.
constexpr const char* kClientName = "fennoway";

// Returned by sha256 for an empty text, without calling the digest.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Any value but 1 gives 0. For example, 2 or -1 becomes 0, so a flag counts as set only when it is
// exactly 1.
int32_t exactlyOne(int32_t value) { return value == 1 ? 1 : 0; }

// Both bounds are inclusive; callers pass 1 as the low bound, so 0 always fails and keeps the
// default.
bool inRange(uint64_t value, uint64_t low, uint64_t high) { return value >= low && value <= high; }

// The POSIX locale, made once: formatting dates must not depend on the process locale.
locale_t posixLocale() {
    // Built on the first call only; function-local static initialisation makes that first call
    // thread-safe.
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

// A null pointer gives size 0, so it reads as an empty text and strlen is never called on null.
VESKUtils::Bytes::Bytes(const char* s) : data_(s), size_(s != nullptr ? std::strlen(s) : 0) {}

// --- Configuration ---

vesk_configuration VESKUtils::configInit(const vesk_configuration* source) {
    // Value-initialised first, so any field not set below is zero.
    vesk_configuration result{};
    result.queuePolicy = kDefaultQueuePolicy;
    result.activeTransferLimit = kDefaultActiveTransferLimit;
    result.minimumThreadCount = kDefaultMinimumThreadCount;
    result.maximumThreadCount = kDefaultMaximumThreadCount;
    result.chunkSize = kDefaultChunkSize;
    result.monitorInterval = kDefaultMonitorInterval;
    result.chunkedUpload = 0;
    result.chunkedDownload = 1;
    result.adaptiveStrategy = 1;
    result.tryToCache = 0;
    result.initialThreadCount = kDefaultInitialThreadCount;
    result.usePersistentConnections = 0;
    result.defaultTimeout = kDefaultTimeoutSeconds;
    result.baseDirectory = nullptr;
    result.resumableTransfers = 1;
    result.useNSURLSession = 0;
    result.disableLogs = 0;
    result.defaultTimeoutResource = kDefaultTimeoutResourceSeconds;
    result.clientName = kClientName;
    // With no source, the defaults are returned and baseDirectory stays null, so configClean has
    // nothing to free.
    if (source == nullptr) {
        return result;
    }

    // Only policies 0 and 1 are accepted; any other value keeps the default 0.
    if (source->queuePolicy == 0 || source->queuePolicy == 1) {
        result.queuePolicy = source->queuePolicy;
    }
    if (inRange(source->activeTransferLimit, 1, kMaxActiveTransferLimit)) {
        result.activeTransferLimit = source->activeTransferLimit;
    }
    // The maximum is settled first: the minimum is checked against the resulting maximum.
    if (inRange(source->maximumThreadCount, 1, VESKUtils::kMaximumThreadCount)) {
        result.maximumThreadCount = source->maximumThreadCount;
    }
    // Checked against the result's maximum, not the source's. For example, a source maximum of 4
    // with a minimum of 8 keeps the default minimum 2, while an invalid source maximum of 0 keeps
    // the default 16 and accepts a minimum of up to 16.
    if (inRange(source->minimumThreadCount, 1, result.maximumThreadCount)) {
        result.minimumThreadCount = source->minimumThreadCount;
    }
    if (inRange(source->chunkSize, 1, kMaxChunkSize)) {
        result.chunkSize = source->chunkSize;
    }
    // These fields are taken as given, with no range check.
    result.monitorInterval = source->monitorInterval;
    // Once a source is given, each flag comes from it: a source with chunkedDownload 0 turns off
    // the default 1.
    result.chunkedUpload = exactlyOne(source->chunkedUpload);
    result.chunkedDownload = exactlyOne(source->chunkedDownload);
    result.adaptiveStrategy = exactlyOne(source->adaptiveStrategy);
    result.tryToCache = exactlyOne(source->tryToCache);
    result.usePersistentConnections = exactlyOne(source->usePersistentConnections);
    result.resumableTransfers = exactlyOne(source->resumableTransfers);
    if (inRange(source->initialThreadCount, 1, VESKUtils::kMaximumThreadCount)) {
        result.initialThreadCount = source->initialThreadCount;
    }
    result.defaultTimeout = source->defaultTimeout;
    result.useNSURLSession = source->useNSURLSession;
    result.disableLogs = source->disableLogs;
    result.defaultTimeoutResource = source->defaultTimeoutResource;
    // An empty or null directory keeps baseDirectory null, so configClean frees only what this
    // function allocated.
    if (source->baseDirectory != nullptr && source->baseDirectory[0] != '\0') {
        // The caller may free its text as soon as the engine is created, so the copy owns its own.
        // An allocation failure throws and fails the engine's creation as a whole.
        const size_t length = std::strlen(source->baseDirectory);
        char* copy = new char[length + 1];
        std::memcpy(copy, source->baseDirectory, length + 1);
        result.baseDirectory = copy;
    }
    return result;
}

void VESKUtils::configClean(vesk_configuration* configuration) {
    if (configuration == nullptr) {
        return;
    }
    // delete[] matches the new[] in configInit; setting the field to null makes a second call free
    // nothing.
    delete[] configuration->baseDirectory;
    configuration->baseDirectory = nullptr;
}

bool VESKUtils::isChunkedUploadType(vesk_transfer_type type, const vesk_configuration* configuration) {
    if (type == VESK_TRANSFER_TYPE_CHUNKED) {
        return true;
    }
    if (type == VESK_TRANSFER_TYPE_DEFAULT) {
        // A null configuration counts as not chunked, so the default type never dereferences it.
        return configuration != nullptr && configuration->chunkedUpload != 0;
    }
    return false;
}

bool VESKUtils::isChunkedDownloadType(vesk_transfer_type type, const vesk_configuration* configuration) {
    if (type == VESK_TRANSFER_TYPE_CHUNKED) {
        return true;
    }
    if (type == VESK_TRANSFER_TYPE_DEFAULT) {
        return configuration != nullptr && configuration->chunkedDownload != 0;
    }
    return false;
}

// --- Time ---

int64_t VESKUtils::getTime() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    // Seconds scaled to milliseconds plus whole milliseconds of the microsecond part; for example,
    // 12 s and 345678 µs give 12345.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

// Widened before multiplying, so large counts of seconds cannot overflow 32 bits; 30 gives now
// minus 30000.
int64_t VESKUtils::timeThisManySecondsAgo(uint32_t seconds) { return getTime() - static_cast<int64_t>(seconds) * 1000; }

int64_t VESKUtils::getTimeInSecs() { return static_cast<int64_t>(::time(nullptr)); }

void VESKUtils::getTimeInfo(time_t time, struct tm& info) {
    // The struct is zeroed first, so any field gmtime_r does not set reads as zero.
    std::memset(&info, 0, sizeof info);
    gmtime_r(&time, &info);
}

std::string VESKUtils::getDateFromFormatString(time_t time, const std::string& format) {
    if (format.empty()) {
        return {};
    }
    struct tm info {};
    getTimeInfo(time, info);
    // strftime gives 0 both for a result that does not fit and for an empty result, so the
    // buffer grows a few times before an empty answer is believed.
    for (size_t capacity = 256; capacity <= 65536; capacity *= 4) {
        std::string buffer(capacity, '\0');
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The POSIX locale keeps day and month names in English, as HTTP dates need, whatever
        // locale the process has set.
        const size_t written = strftime_l(buffer.data(), buffer.size(), format.c_str(), &info, posixLocale());
#pragma GCC diagnostic pop
        if (written > 0) {
            buffer.resize(written);
            return buffer;
        }
    }
    return {};
}

std::string VESKUtils::getTimeGMT(time_t time) { return getDateFromFormatString(time, "%a, %d %b %Y %H:%M:%S GMT"); }

std::string VESKUtils::getTimeGMT() { return getTimeGMT(::time(nullptr)); }

bool VESKUtils::datesAreWithinTwoSeconds(time_t a, time_t b) {
    int32_t difference = 0;
    try {
        int64_t wide = 0;
        // The difference is computed in 64 bits first, so the subtraction itself cannot overflow
        // silently.
        if (__builtin_sub_overflow(static_cast<int64_t>(a), static_cast<int64_t>(b), &wide)) {
            // Even 64 bits cannot hold it; report it as the narrowing below would.
            if (a > b) {
                // Thrown as the same types numeric_cast throws, so one catch handles both the
                // 64-bit and the 32-bit overflow.
                throw boost::numeric::positive_overflow();
            }
            throw boost::numeric::negative_overflow();
        }
        difference = boost::numeric_cast<int32_t>(wide);
    } catch (const boost::numeric::bad_numeric_cast& e) {
        VESK_LOG_WARN("Failed to get time difference between %ld and %ld Reason: %s", static_cast<long>(a),
                      static_cast<long>(b), e.what());
        return false;
    }
    // Only -1, 0 and 1 pass: a difference of exactly 2 seconds gives false despite the name.
    return difference > -2 && difference < 2;
}

void VESKUtils::sleepMillis(long milliseconds) {
    if (milliseconds <= 0) {
        return;
    }
    struct timespec remaining {};
    // The request is split into whole seconds and nanoseconds; for example, 1500 gives 1 s and
    // 500000000 ns.
    remaining.tv_sec = milliseconds / 1000;
    remaining.tv_nsec = (milliseconds % 1000) * 1000000L;
    // On EINTR nanosleep writes the time still left into `remaining`, so each retry sleeps only
    // the rest; any other error ends the wait early.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// --- Numbers and text ---

double VESKUtils::exponentialMovingAverage(double average, long period, double sample, long elapsed) {
    // The weight grows with the time since the last sample. For example, average 10, period 1000,
    // sample 20 and elapsed 250 give weight 0.25 and result 12.5; an elapsed time of at least one
    // period takes the sample as it is.
    const double weight = elapsed < period ? static_cast<double>(elapsed) / static_cast<double>(period) : 1.0;
    return (1.0 - weight) * average + weight * sample;
}

std::string VESKUtils::removeTrailingSlash(const std::string& text) {
    if (!text.empty() && text.back() == '/') {
        return text.substr(0, text.size() - 1);
    }
    return text;
}

std::string VESKUtils::hexStr(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string result;
    result.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // The high nibble comes first, so the byte 0xA7 becomes "a7".
        result.push_back(kDigits[b >> 4]);
        result.push_back(kDigits[b & 0x0F]);
    }
    return result;
}

std::string VESKUtils::sha256(const std::string& text) {
    if (text.empty()) {
        return kEmptySha256;
    }
    // An empty key with useKey false asks for the plain digest of the text.
    return hexStr(hmac256_impl(Bytes(nullptr, 0), Bytes(text), false));
}

std::vector<uint8_t> VESKUtils::hmac256_impl(Bytes key, Bytes message, bool useKey) {
    return hmac256_pfimpl(key, message, useKey);
}

std::vector<uint8_t> VESKUtils::hmac256_impl(const void* key, size_t keyLength, const void* message,
                                             size_t messageLength, bool useKey) {
    // Wraps the raw pointers in Bytes, so both overloads reach the same platform implementation.
    return hmac256_pfimpl(Bytes(key, keyLength), Bytes(message, messageLength), useKey);
}

// --- URLs ---

namespace {

struct UrlParts {
    bool valid = false;  // an absolute URL: a scheme and characters a URL may hold
    bool hasAuthority = false;
    std::string scheme;  // lower case
    std::string host;
    bool ipv6 = false;
    std::string port;  // the digits after the host's ":", empty when none
    std::string path;
    std::string query;
    bool hasQuery = false;
};

bool isUrlCharacter(unsigned char c) {
    // Rejects control characters, the space, DEL and every non-ASCII byte, then the printable
    // characters listed below.
    if (c <= 0x20 || c >= 0x7F) {
        return false;
    }
    return std::strchr("\"<>\\^`{|}", c) == nullptr;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only called after isHexDigit has accepted the character, so the last branch sees only 'A' to
// 'F'.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return c - 'A' + 10;
}

std::string percentDecode(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
            // The two digits after "%" become one byte, and i skips past them; for example,
            // "a%20b" gives "a b".
            result.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            result.push_back(text[i]);
        }
    }
    return result;
}

// Splits an absolute URL the way RFC 3986 reads it: scheme ":" ["//" authority] path ["?" query]
// ["#" fragment]. Texts with characters a URL cannot hold are not URLs.
UrlParts splitUrl(std::string_view url) {
    UrlParts parts;
    for (unsigned char c : url) {
        if (!isUrlCharacter(c)) {
            // One invalid character anywhere makes the whole text invalid, so no part is filled.
            return parts;
        }
    }
    const size_t colon = url.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
        return parts;
    }
    for (size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        // The first character must be a letter; digits, "+", "-" and "." are allowed only after
        // it. A leading colon or no colon at all is rejected above.
        if (!letter && !(i > 0 && other)) {
            return parts;
        }
    }
    for (size_t i = 0; i < colon; ++i) {
        parts.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(url[i]))));
    }
    std::string_view rest = url.substr(colon + 1);
    // The fragment is cut before the query is searched, so a "?" inside a fragment is never read
    // as a query.
    const size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        rest = rest.substr(0, hash);
    }
    const size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        parts.hasQuery = true;
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.substr(0, 2) == "//") {
        parts.hasAuthority = true;
        rest = rest.substr(2);
        const size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // The last "@" is used, so everything up to it (the user info) is dropped from the host.
        const size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            authority = authority.substr(at + 1);
        }
        if (!authority.empty() && authority.front() == '[') {
            const size_t close = authority.find(']');
            if (close == std::string_view::npos) {
                // An opening bracket without a closing one makes the URL invalid.
                return parts;
            }
            parts.host = std::string(authority.substr(1, close - 1));
            parts.ipv6 = true;
            authority = authority.substr(close + 1);
        } else {
            const size_t portColon = authority.find(':');
            parts.host = std::string(authority.substr(0, portColon));
            authority = portColon == std::string_view::npos ? std::string_view() : authority.substr(portColon);
        }
        // A port needs at least one character after the colon, so "host:" gives an empty port.
        if (authority.size() > 1 && authority.front() == ':') {
            parts.port = std::string(authority.substr(1));
        }
    }
    parts.path = percentDecode(rest);
    parts.valid = true;
    return parts;
}

}  // namespace

// Qualified so that it calls the local helper rather than itself.
std::string VESKUtils::percentDecode(std::string_view text) { return vesk::percentDecode(text); }

bool VESKUtils::getHostFromURL(const std::string& url, std::string& host) {
    const UrlParts parts = splitUrl(url);
    // A valid URL with no authority, such as "mailto:x", has an empty host and also gives false.
    if (!parts.valid || parts.host.empty()) {
        return false;
    }
    host = parts.host;
    return true;
}

bool VESKUtils::getHostHeaderFromURL(const std::string& url, std::string& hostHeader) {
    const UrlParts parts = splitUrl(url);
    if (!parts.valid || parts.host.empty()) {
        return false;
    }
    // An IPv6 host gets its brackets back, because splitUrl stores it without them.
    hostHeader = parts.ipv6 ? "[" + parts.host + "]" : parts.host;
    const bool defaultPort =
        (parts.scheme == "http" && parts.port == "80") || (parts.scheme == "https" && parts.port == "443");
    if (!parts.port.empty() && !defaultPort) {
        hostHeader += ":" + parts.port;
    }
    return true;
}

bool VESKUtils::parse(const std::string& url, std::string& host, std::string& path, std::string& query) {
    const UrlParts parts = splitUrl(url);
    // An invalid URL gives an empty host, path "/" and an empty query, yet still returns true.
    host = parts.valid ? parts.host : std::string();
    path = parts.valid && !parts.path.empty() ? parts.path : std::string("/");
    query = parts.valid ? parts.query : std::string();
    return true;
}

std::string VESKUtils::withoutCredentials(const std::string& body) {
    // The same stripper as every error text's, so that a body's log line and its error text agree.
    return MacVESKUtils::withoutSecrets(body);
}

std::string VESKUtils::urlWithoutQuery(const std::string& url) {
    // The platform's error texts cut URLs too: one cut for both keeps them reading alike.
    return MacVESKUtils::urlWithoutQuery(url);
}

}  // namespace vesk
