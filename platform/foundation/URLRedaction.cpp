#include "platform/foundation/URLRedaction.h"

namespace platform {

namespace {

bool isSchemeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

bool endsUrl(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '\0';
}

}  // namespace

std::string URLRedaction::urlWithoutQuery(const std::string& url) {
    // The query goes first, so that an "@" inside it can never be read as the end of user
    // information.
    std::string result = url.substr(0, url.find_first_of("?#"));
    const size_t scheme = result.find("://");
    const size_t authorityStart = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t authorityEnd = result.find('/', authorityStart);
    const size_t at = result.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (scheme != std::string::npos && at != std::string::npos && at >= authorityStart) {
        result.erase(authorityStart, at + 1 - authorityStart);
    }
    return result;
}

std::string URLRedaction::withoutUrlQueries(const std::string& text) {
    std::string out;
    size_t copied = 0;
    size_t search = 0;
    for (;;) {
        const size_t marker = text.find("://", search);
        if (marker == std::string::npos) {
            break;
        }
        size_t start = marker;
        while (start > copied && isSchemeCharacter(text[start - 1])) {
            --start;
        }
        size_t end = marker + 3;
        while (end < text.size() && !endsUrl(text[end])) {
            ++end;
        }
        out.append(text, copied, start - copied);
        out += urlWithoutQuery(text.substr(start, end - start));
        copied = end;
        search = end;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace platform
