/*
 * Holds stateless helpers for event fields, plus one process-wide UUID generator. Time stamps are
 * formatted from a clock reading into a fixed UTC layout, and the platform and OS texts are
 * computed once and cached in function statics. The JSON helpers work together: escapeJSON escapes
 * text, cutEscapedText shortens escaped text only at escape and UTF-8 boundaries,
 * isJSONStringContent checks text meant to be inserted as it is, and withValidUtf8 replaces
 * malformed bytes. The generator is built on first use, seeded through seedFrom so that a missing
 * random device falls back to a mixed seed, and locked around every draw.
 */
#include "analytics/AnalyticsUtils.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <locale>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "analytics/AnalyticsSystemInfo.h"
#include "analytics/PlatformUtil.h"

namespace analytics {

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length of the escape sequence that starts at text[at] (a backslash), or 0 when it is not
// a complete, valid one.
std::size_t escapeLength(const std::string& text, std::size_t at) {
    // A backslash as the last byte starts no escape; checking this first also keeps text[at + 1]
    // in range.
    if (at + 1 >= text.size()) {
        return 0;
    }
    switch (text[at + 1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            return 2;
        case 'u':
            if (at + 6 > text.size()) {
                return 0;
            }
            for (std::size_t i = at + 2; i < at + 6; ++i) {
                if (!isHexDigit(text[i])) {
                    return 0;
                }
            }
            return 6;
        default:
            return 0;
    }
}

// The length of the UTF-8 sequence its lead byte announces; 1 for ASCII and stray bytes, so a
// malformed text still advances.
std::size_t utf8Length(unsigned char lead) {
    // Only the lead byte is examined, because cutting needs only the announced length. Bytes 0xF8
    // and up, like continuation bytes 0x80 to 0xBF, count as one byte.
    if (lead >= 0xF0 && lead <= 0xF7) {
        return 4;
    }
    if (lead >= 0xE0) {
        return lead <= 0xEF ? 3 : 1;
    }
    if (lead >= 0xC0) {
        return 2;
    }
    return 1;
}

// The generator is shared by all callers and a Mersenne Twister is not safe to share, so calls
// are serialised.
struct UuidGenerator {
    std::mutex mutex;
    std::mt19937 engine;
    std::uniform_int_distribution<int> digit{0, 15};
    std::uniform_int_distribution<int> variant{8, 11};

    UuidGenerator() {
        // seedFrom catches whatever the random device throws, so building the generator, and with
        // it the first generate_uuid_v4, does not fail where /dev/urandom is missing.
        engine.seed(AnalyticsUtils::seedFrom([] {
            std::random_device device("/dev/urandom");
            return static_cast<uint32_t>(device());
        }));
    }
};

UuidGenerator& uuidGenerator() {
    // A function-local static is built once, on the first call, even when several threads arrive
    // together.
    static UuidGenerator generator;
    return generator;
}

}  // namespace

std::string AnalyticsUtils::getUTCTime() { return formatUTCTime(std::chrono::system_clock::now()); }

std::string AnalyticsUtils::formatUTCTime(std::chrono::system_clock::time_point time) {
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    long long millis = sinceEpoch % 1000;
    long long seconds = sinceEpoch / 1000;
    // The division truncates toward zero. For -1 ms, millis is -1 and seconds 0; these become 999
    // and -1, which format as 1969-12-31T23:59:59.999Z.
    if (millis < 0) {  // before 1970: the calendar second is the one below
        millis += 1000;
        seconds -= 1;
    }
    const std::time_t asTime = static_cast<std::time_t>(seconds);
    std::tm fields{};
    gmtime_r(&asTime, &fields);
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", fields.tm_year + 1900, fields.tm_mon + 1,
                  fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec, static_cast<int>(millis));
    return text;
}

std::string AnalyticsUtils::getPlatformOSString() {
    // Computed on the first call and kept for the life of the process, so later platform changes
    // are not seen.
    static const std::string platform = AnalyticsSystemInfo::getWholeContext();
    return platform;
}

std::string AnalyticsUtils::getPlatformOSVersion() {
    static const std::string version = PlatformUtil::GetOSVersion();
    return version;
}

std::string AnalyticsUtils::getLocale() {
    try {
        // The empty name asks for the environment's locale; the constructor throws runtime_error
        // when the environment names one the system lacks.
        return std::locale("").name();
    } catch (const std::runtime_error&) {
        return "C";
    }
}

std::string AnalyticsUtils::getDeviceModel() { return ""; }

std::string AnalyticsUtils::getCategory() { return "DESKTOP"; }

bool AnalyticsUtils::hasInvalidChars(const std::string& text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes of 0x80 and above pass: only ASCII that JSON requires escaped is looked for, and a
        // slash is not among it.
        if (byte < 0x20 || c == '"' || c == '\\') {
            return true;
        }
    }
    return false;
}

std::string AnalyticsUtils::escapeJSON(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            // JSON allows a raw slash, but it is escaped here, which is why escapeLength accepts
            // the two-byte form of slash.
            case '/':
                out += "\\/";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default: {
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0x0F];
                } else {
                    out += c;
                }
            }
        }
    }
    return out;
}

std::string AnalyticsUtils::cutEscapedText(const std::string& escaped, std::size_t maxBytes) {
    if (escaped.size() <= maxBytes) {
        return escaped;
    }
    std::size_t end = 0;  // the last boundary found so far that fits
    std::size_t at = 0;
    while (at < escaped.size()) {
        std::size_t length = 1;
        if (escaped[at] == '\\') {
            length = escapeLength(escaped, at);
            if (length == 0) {
                length = 1;  // a stray backslash: keep walking, it is cut like any byte
            }
        } else {
            length = utf8Length(static_cast<unsigned char>(escaped[at]));
        }
        if (at + length > maxBytes) {
            break;
        }
        at += length;
        end = at;
    }
    return escaped.substr(0, end);
}

bool AnalyticsUtils::isJSONStringContent(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x20 || text[at] == '"') {
            return false;
        }
        if (text[at] == '\\') {
            // Escapes are skipped whole, so the quote inside an escaped quote is not taken as a
            // raw one.
            const std::size_t length = escapeLength(text, at);
            if (length == 0) {
                return false;
            }
            at += length;
        } else {
            ++at;
        }
    }
    return true;
}

namespace {

// The length of the well-formed UTF-8 sequence that starts at `at`, or 0 when none does.
std::size_t utf8SequenceLength(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;   // the range of the second byte, narrowed for the lead bytes that
    unsigned char high = 0xBF;  // would otherwise allow overlong forms, surrogates or > U+10FFFF
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After lead 0xE0 the second byte must be at least 0xA0, so E0 80 80 gives 0; after 0xED
        // it must be at most 0x9F.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is malformed, and this check also keeps the reads
    // below in range.
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

std::string AnalyticsUtils::withValidUtf8(const std::string& text) {
    static const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8SequenceLength(text, at);
        if (length == 0) {
            out += kReplacement;
            // Only one byte is replaced, and the walk resumes at the next byte. So C3 followed by
            // an ASCII letter gives U+FFFD and then that letter.
            ++at;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

uint32_t AnalyticsUtils::seedFrom(const std::function<uint32_t()>& source) {
    try {
        return source();
    } catch (...) {
        // No random device (a container or jail without /dev/urandom): identifiers need only
        // differ between generators, so the clocks, the process, an address and a count serve.
    }
    // The counter is shared by all calls, so two fallback seeds taken in the same process and
    // clock tick still differ.
    static std::atomic<uint64_t> calls{0};
    const uint64_t parts[] = {
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
        static_cast<uint64_t>(::getpid()),
        static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(&calls)),
        calls.fetch_add(1, std::memory_order_relaxed),
    };
    // splitmix64 over the parts, so that each of them reaches every bit of the seed.
    uint64_t mixed = 0;
    for (uint64_t part : parts) {
        mixed += part + 0x9E3779B97F4A7C15ull;
        mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ull;
        mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBull;
        mixed ^= mixed >> 31;
    }
    // The high half is folded into the low half, so all 64 mixed bits affect the 32-bit seed.
    return static_cast<uint32_t>(mixed ^ (mixed >> 32));
}

void AnalyticsUtils::reseedUuidsForTest(const std::function<uint32_t()>& source) {
    UuidGenerator& generator = uuidGenerator();
    // The seed is taken before locking, so the source runs without holding the generator's mutex.
    const uint32_t seed = seedFrom(source);
    std::lock_guard<std::mutex> lock(generator.mutex);
    generator.engine.seed(seed);
}

std::string AnalyticsUtils::generate_uuid_v4() {
    UuidGenerator& generator = uuidGenerator();
    std::ostringstream out;
    out << std::hex;
    // The lock covers every draw of one identifier, so concurrent callers never interleave digits
    // from the shared engine.
    std::lock_guard<std::mutex> lock(generator.mutex);
    for (int i = 0; i < 8; ++i) out << generator.digit(generator.engine);
    out << "-";
    for (int i = 0; i < 4; ++i) out << generator.digit(generator.engine);
    // The version nibble is written as a literal 4. The variant draw of 8 to 11 prints in hex as
    // 8, 9, a or b.
    out << "-4";
    for (int i = 0; i < 3; ++i) out << generator.digit(generator.engine);
    out << "-";
    out << generator.variant(generator.engine);
    for (int i = 0; i < 3; ++i) out << generator.digit(generator.engine);
    out << "-";
    for (int i = 0; i < 12; ++i) out << generator.digit(generator.engine);
    return out.str();
}

}  // namespace analytics
