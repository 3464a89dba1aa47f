#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::cfnetwork {

// What ProxyAutoConfiguration hands the program that runs a PAC script (vesk-pac-helper, built
// from platform/cfnetwork/pachelper/main.cpp), and the form of its answer. The request goes to the
// program's standard input, which it reads to its end; the answer comes on its standard output:
// kAnswered and the script's answer, or kFailed and why there is none. Header-only, so that the
// program links nothing of the platform.
//
// Each field is written as "<length>:<bytes>," in the order of the members below.
struct PacHelperRequest {
    static constexpr char kAnswered = 'A';
    static constexpr char kFailed = 'F';
    // The largest request the program reads: a script at its bound with room for the rest.
    static constexpr size_t kMaxEncodedSize = 2 * 1024 * 1024;

    uint64_t timeLimitMillis = 0;
    // Address space the script may add to what the program had when it started.
    uint64_t memoryLimit = 0;
    // What the script's myIpAddress() answers.
    std::string myAddress;
    std::string url;
    std::string host;
    std::string script;

    std::string encoded() const {
        const std::string time = std::to_string(timeLimitMillis);
        const std::string memory = std::to_string(memoryLimit);
        std::string out;
        for (const std::string* field : {&time, &memory, &myAddress, &url, &host, &script}) appendField(out, *field);
        return out;
    }

    // Nothing when `text` is not a whole request.
    static std::optional<PacHelperRequest> decoded(std::string_view text) {
        PacHelperRequest request;
        std::string numbers[2];
        for (std::string* field :
             {&numbers[0], &numbers[1], &request.myAddress, &request.url, &request.host, &request.script}) {
            if (!takeField(text, *field)) return std::nullopt;
        }
        if (!text.empty() || !number(numbers[0], request.timeLimitMillis) || !number(numbers[1], request.memoryLimit)) {
            return std::nullopt;
        }
        return request;
    }

private:
    static void appendField(std::string& out, std::string_view field) {
        out += std::to_string(field.size());
        out += ':';
        out += field;
        out += ',';
    }

    static bool takeField(std::string_view& text, std::string& field) {
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon > 20) return false;
        uint64_t length = 0;
        if (!number(text.substr(0, colon), length) || length > text.size() - colon - 1 ||
            text.size() - colon - 1 - length < 1 || text[colon + 1 + length] != ',') {
            return false;
        }
        field.assign(text.substr(colon + 1, length));
        text.remove_prefix(colon + 2 + length);
        return true;
    }

    static bool number(std::string_view digits, uint64_t& value) {
        if (digits.empty() || digits.size() > 19) return false;
        value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        return true;
    }
};

}  // namespace platform::cfnetwork
