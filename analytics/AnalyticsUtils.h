#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace analytics {

// Static helpers of the analytics client: time stamps, platform texts, escaping, identifiers.
// Every function may be called from any thread.
class AnalyticsUtils {
public:
    // The current UTC time as "YYYY-MM-DDThh:mm:ss.mmmZ".
    static std::string getUTCTime();
    static std::string formatUTCTime(std::chrono::system_clock::time_point time);
    static std::string getPlatformOSString();
    static std::string getPlatformOSVersion();
    // The name of the user's preferred locale; "C" when the environment names a locale this
    // system does not have.
    static std::string getLocale();
    static std::string getDeviceModel();
    static std::string getCategory();
    // Whether the text holds a byte that must be escaped inside a JSON string: a control byte,
    // a double quote or a backslash.
    static bool hasInvalidChars(const std::string& text);
    // The text as the contents of a JSON string. Slash, quote, backslash and the five control
    // bytes with a short form are written with it; every other control byte as \u00XX; all other
    // bytes as they are.
    static std::string escapeJSON(const std::string& text);
    // The longest prefix of an escaped text, at most maxBytes long, that does not end inside an
    // escape sequence or inside a UTF-8 sequence.
    static std::string cutEscapedText(const std::string& escaped, std::size_t maxBytes);
    // Whether the text can stand between the quotes of a JSON string as it is: no raw quote or
    // control byte, and every backslash starts a complete escape.
    static bool isJSONStringContent(const std::string& text);
    // The text with every byte that does not belong to a well-formed UTF-8 sequence (a stray
    // continuation byte, a cut sequence, an overlong form, a surrogate, a code point past U+10FFFF)
    // replaced by U+FFFD, so that JSON made of it is UTF-8 as JSON must be. Well-formed text comes
    // back unchanged.
    static std::string withValidUtf8(const std::string& text);
    // A random version-4 UUID, lower case: xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx, y in 8, 9, a, b.
    static std::string generate_uuid_v4();
    // The seed of the identifiers' generator: what `source` answers, or, when it throws (no
    // random device where the client runs), one mixed from the clocks, the process, an address and
    // a count of calls. Never throws, so a missing device never makes generate_uuid_v4 or a send
    // throw.
    static uint32_t seedFrom(const std::function<uint32_t()>& source);
    // Seeds the shared generator again, from `source` as seedFrom takes it (tests).
    static void reseedUuidsForTest(const std::function<uint32_t()>& source);
};

}  // namespace analytics
