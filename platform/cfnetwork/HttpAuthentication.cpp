/*
 * Chooses an HTTP authentication scheme from a 401 or 407 response. schemesOffered pulls the
 * scheme names out of the WWW-Authenticate or Proxy-Authenticate value. createFromResponse then
 * takes the first scheme in kPreference order that was offered and that isSchemeSupported says
 * this libcurl can do. The object records that scheme, whether it answers a proxy, and the proxy's
 * name.
 */
#include "platform/cfnetwork/HttpAuthentication.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/cfnetwork/AsciiText.h"
#include "platform/cfnetwork/HttpMessage.h"

namespace platform::cfnetwork {

namespace {

// Token characters are letters, digits and the listed symbols.
bool isTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Strongest first.
constexpr std::array<const char*, 4> kPreference = {HttpAuthentication::kSchemeNegotiate,
                                                    HttpAuthentication::kSchemeNTLM, HttpAuthentication::kSchemeDigest,
                                                    HttpAuthentication::kSchemeBasic};

}  // namespace

HttpAuthentication::HttpAuthentication(std::string scheme, bool forProxy, std::string proxy)
    : scheme_(std::move(scheme)), forProxy_(forProxy), proxy_(std::move(proxy)) {}

std::vector<std::string> HttpAuthentication::schemesOffered(std::string_view challenge) {
    // A challenge list is "scheme [params or token68], scheme ...": an element that starts with a
    // token not followed by "=" starts a challenge; quoted strings may hold commas.
    std::vector<std::string> schemes;
    size_t i = 0;
    bool atElementStart = true;
    while (i < challenge.size()) {
        const char c = challenge[i];
        if (c == ',') {
            atElementStart = true;
            ++i;
        } else if (c == ' ' || c == '\t') {
            ++i;
        } else if (c == '"') {
            // A backslash skips the next character, so an escaped quote does not end the string;
            // an unclosed quote runs to the end of the value.
            for (++i; i < challenge.size() && challenge[i] != '"'; ++i) {
                if (challenge[i] == '\\') ++i;
            }
            ++i;
            atElementStart = false;
        } else if (atElementStart && isTokenChar(c)) {
            const size_t start = i;
            while (i < challenge.size() && isTokenChar(challenge[i])) ++i;
            size_t next = i;
            while (next < challenge.size() && (challenge[next] == ' ' || challenge[next] == '\t')) ++next;
            // For `Basic realm="x", charset="UTF-8", NTLM`, "charset" is followed by "=" and is a
            // parameter, so the result is Basic and NTLM. Words inside a challenge, such as a
            // token68, are not at an element start and are skipped one character at a time.
            const bool isParameter = next < challenge.size() && challenge[next] == '=';
            if (!isParameter) schemes.emplace_back(challenge.substr(start, i - start));
            atElementStart = false;
        } else {
            ++i;
            atElementStart = false;
        }
    }
    return schemes;
}

bool HttpAuthentication::isSchemeSupported(std::string_view scheme) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // Without version info, no features are set, so only Basic and Digest pass.
    const int features = info ? info->features : 0;
    if (AsciiText::equalsIgnoringCase(scheme, kSchemeBasic) || AsciiText::equalsIgnoringCase(scheme, kSchemeDigest))
        return true;
    if (AsciiText::equalsIgnoringCase(scheme, kSchemeNTLM)) return (features & CURL_VERSION_NTLM) != 0;
    if (AsciiText::equalsIgnoringCase(scheme, kSchemeNegotiate)) return (features & CURL_VERSION_SPNEGO) != 0;
    return false;
}

std::shared_ptr<HttpAuthentication> HttpAuthentication::createFromResponse(const HttpMessage& response) {
    const int status = response.responseStatusCode();
    if (status != 401 && status != 407) return nullptr;
    const bool forProxy = status == 407;
    // A 407 from a response with no known proxy gives no authentication.
    if (forProxy && response.responseProxy().empty()) return nullptr;
    const auto challenge = response.copyHeaderFieldValue(forProxy ? "Proxy-Authenticate" : "WWW-Authenticate");
    if (!challenge) return nullptr;
    const std::vector<std::string> offered = schemesOffered(*challenge);
    // The preference order decides, not the header's order: "Basic, NTLM" with NTLM built in picks
    // NTLM.
    for (const char* scheme : kPreference) {
        const bool isOffered = std::any_of(offered.begin(), offered.end(), [&](const std::string& name) {
            return AsciiText::equalsIgnoringCase(name, scheme);
        });
        if (isOffered && isSchemeSupported(scheme)) {
            return std::shared_ptr<HttpAuthentication>(
                new HttpAuthentication(scheme, forProxy, forProxy ? response.responseProxy() : std::string()));
        }
    }
    return nullptr;
}

bool HttpAuthentication::requiresUserNameAndPassword() const { return scheme_ != kSchemeNegotiate; }

}  // namespace platform::cfnetwork
