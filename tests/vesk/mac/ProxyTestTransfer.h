#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cfnetwork/SystemProxySettings.h"
#include "tests/vesk/mac/RequestTestTransfer.h"
#include "vesk/mac/RequestFactory.h"
#include "vesk/xplat/core/ProxyConfig.h"

namespace requesttest {

// A request test transfer that holds proxy credentials as the engine's proxy settings hold them
// and records the reason of every HTTP error the request reports (the transfer allows chunking,
// so that a failed status reaches it with its reason).
class ProxyTestTransfer : public RequestTestTransfer {
public:
    ProxyTestTransfer() { chunkingAllowed = true; }

    void setProxyCredentials(const std::string& user, const std::string& password) {
        getProxyConfig().setIsSecure(true);
        getProxyConfig().setCredentials(user, password);
    }

    void getSecureProxyCredentials(std::map<std::string, std::string>& credentials) override {
        std::string user;
        std::string password;
        getProxyConfig().getCredentials(user, password);
        if (!user.empty()) credentials[user] = password;
    }
    bool hasSecureProxyCredentials() override { return getProxyConfig().hasCredentials(); }
    bool retryChunkError(int, std::shared_ptr<vesk::VeskError> error,
                         std::shared_ptr<vesk::VeskHTTPError> http) override {
        if (http) httpErrors.emplace_back(http->getHTTPStatus(), http->getMessage());
        if (error) errors.emplace_back(error->getCode(), error->getMessage());
        return false;
    }

    std::vector<std::pair<int, std::string>> httpErrors;
    std::vector<std::pair<vesk_error, std::string>> errors;  // failures that were not an HTTP status
};

// One request made by the factory as a transfer makes it, run to its end on the calling thread.
struct ProxyExchange {
    std::shared_ptr<ProxyTestTransfer> transfer = std::make_shared<ProxyTestTransfer>();
    std::shared_ptr<RecordingCallbackHandler> handler = std::make_shared<RecordingCallbackHandler>();
    std::unique_ptr<vesk::Request> request;

    void run(const std::string& url, vesk_http_verb verb = VESK_HTTP_VERB_GET) {
        transfer->url = url;
        request.reset(static_cast<vesk::Request*>(vesk::RequestFactory::createRequest(
            transfer, verb, url, vesk::Request::OP_SEND_REQUEST, "", false, handler)));
        request->startWork();
    }
    int status() { return request ? request->lastReceivedStatusCode() : 0; }
};

// The system proxy settings a test chooses, through the provider seam, for the object's life.
class ScopedProxySettings {
public:
    explicit ScopedProxySettings(std::optional<platform::cfnetwork::ProxySettings> settings) {
        set(std::move(settings));
    }
    ~ScopedProxySettings() { platform::cfnetwork::SystemProxySettings::setProviderForTest({}); }
    ScopedProxySettings(const ScopedProxySettings&) = delete;
    ScopedProxySettings& operator=(const ScopedProxySettings&) = delete;

    void set(std::optional<platform::cfnetwork::ProxySettings> settings) {
        platform::cfnetwork::SystemProxySettings::setProviderForTest([settings] { return settings; });
    }
};

inline platform::cfnetwork::ProxySettings manualProxy(const std::string& host, unsigned port) {
    platform::cfnetwork::ProxySettings settings;
    settings.http = {true, host, port};
    settings.https = {true, host, port};
    return settings;
}

inline platform::cfnetwork::ProxySettings pacProxy(const std::string& pacURL) {
    platform::cfnetwork::ProxySettings settings;
    settings.pacEnable = true;
    settings.pacURL = pacURL;
    return settings;
}

}  // namespace requesttest
