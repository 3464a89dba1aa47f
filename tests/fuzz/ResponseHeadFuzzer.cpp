// Feeds arbitrary response heads, line by line as libcurl hands them over, to the exchange that
// assembles the response message a read stream hands out. The first byte chooses whether the
// exchange follows redirects; the rest is the head, each line ending in "\n".
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cfnetwork/CurlHttpExchange.h"
#include "platform/cfnetwork/HttpMessage.h"

using platform::cfnetwork::CurlHttpExchange;
using platform::cfnetwork::HttpMessage;

namespace {

class Recorder final : public CurlHttpExchange::Delegate {
public:
    void exchangeReceivedResponse(const std::shared_ptr<const HttpMessage>& response) override {
        if (response_) std::abort();  // one final head per exchange
        response_ = response;
    }
    bool exchangeReceivedData(const char*, size_t) override { return true; }
    void exchangeEnded(const std::optional<platform::Error>&) override {}

    std::shared_ptr<const HttpMessage> response_;
};

// What a reader of the message relies on: one field per name, each found again by its name.
void check(const HttpMessage& response) {
    const HttpMessage::HeaderFields& fields = response.copyAllHeaderFields();
    for (size_t i = 0; i < fields.size(); ++i) {
        for (size_t j = i + 1; j < fields.size(); ++j) {
            if (std::equal(fields[i].first.begin(), fields[i].first.end(), fields[j].first.begin(),
                           fields[j].first.end(), [](char a, char b) {
                               return std::tolower(static_cast<unsigned char>(a)) ==
                                      std::tolower(static_cast<unsigned char>(b));
                           })) {
                std::abort();
            }
        }
        const std::optional<std::string> value = response.copyHeaderFieldValue(fields[i].first);
        if (!value || *value != fields[i].second) std::abort();
    }
    if (response.responseStatusCode() < 0 || response.responseStatusCode() > 999) std::abort();
    (void)response.copyResponseStatusLine();
    (void)response.copyVersion();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Recorder recorder;
    auto exchange = std::make_shared<CurlHttpExchange>(recorder);
    CurlHttpExchange::Options options;
    options.autoredirect = (data[0] & 1) != 0;
    const std::shared_ptr<HttpMessage> request = HttpMessage::createRequest("GET", "http://127.0.0.1:9/r");
    if (exchange->configure(request, nullptr, options)) std::abort();
    std::string_view head(reinterpret_cast<const char*>(data + 1), size - 1);
    while (!head.empty()) {
        const size_t end = head.find('\n');
        const std::string_view line = end == std::string_view::npos ? head : head.substr(0, end + 1);
        head.remove_prefix(line.size());
        if (exchange->receiveHeaderLineForTest(line) != line.size()) break;  // the exchange refused the head
    }
    if (recorder.response_) check(*recorder.response_);
    return 0;
}
