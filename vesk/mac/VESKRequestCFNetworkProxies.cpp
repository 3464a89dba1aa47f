// The proxy decision and proxy authentication of VESKRequestCFNetwork, apart from its exchange.

#include <cctype>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

#include "platform/cfnetwork/HttpAuthentication.h"
#include "platform/cfnetwork/HttpMessage.h"
#include "platform/cfnetwork/HttpReadStream.h"
#include "platform/cfnetwork/ProxyAutoConfiguration.h"
#include "platform/cfnetwork/SystemProxySettings.h"
#include "platform/foundation/ErrorException.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/RunLoopSource.h"
#include "vesk/mac/VESKRequestCFNetwork.h"
#include "vesk/mac/utility/MacVESKUtils.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/ProxyConfig.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/transfers/AbstractTransfer.h"

using platform::Error;
using platform::ErrorException;
using platform::RunLoop;
using platform::cfnetwork::HttpAuthentication;
using platform::cfnetwork::HttpMessage;
using platform::cfnetwork::HttpReadStream;
using platform::cfnetwork::ProxyAutoConfiguration;
using platform::cfnetwork::ProxyDescription;
using platform::cfnetwork::ProxySettings;
using platform::cfnetwork::StreamError;
using platform::cfnetwork::SystemProxySettings;

namespace {

// "scheme:..." with a scheme as URLs spell one; anything else is a local path.
bool hasScheme(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

// --- the proxy decision ---

void VESKRequestCFNetwork::configureProxySettings() { applyProxySystemSettingsForSpecificURL(); }

void VESKRequestCFNetwork::applyProxySystemSettingsForSpecificURL() {
    // Needs actualTargetURL_, which createRequestAndStreams prepares before playRequest comes
    // here.
    invokeVeskAssert(!actualTargetURL_.empty(), "_actualTargetURL");
    const std::optional<ProxySettings> settings = SystemProxySettings::copySystemProxySettings();
    if (!settings) {
        VESK_LOG_WARN("Failed to get system proxy settings");
        return;
    }
    // With discovery on, a ProxyConfig marked unavailable by an earlier script failure makes this
    // request connect directly.
    if (settings->autoDiscoveryEnable == 1) {
        // Discovery is on but its script failed before: this engine connects directly.
        if (proxyConfig_ && !proxyConfig_->getAutodetectAvailable()) return;
    } else if (proxyConfig_) {
        // With discovery off, the availability flag is set back to true, so a later switch to
        // discovery tries the script again.
        proxyConfig_->setAutodetectAvailable(true);
    }
    const std::vector<ProxyDescription> proxies = SystemProxySettings::copyProxiesForURL(actualTargetURL_, *settings);
    // An empty list or a first entry of type None means a direct connection.
    if (!proxies.empty() && proxies.front().type != ProxyDescription::Type::None) applyProxyArray(proxies);
}

void VESKRequestCFNetwork::applyProxyArray(const std::vector<ProxyDescription>& proxies) {
    if (proxies.empty()) return;
    // Only the first answer is applied; any fall-back entries after it are ignored.
    const ProxyDescription& proxy = proxies.front();
    switch (proxy.type) {
        case ProxyDescription::Type::Missing:
            VESK_LOG_WARN("System Proxy Type Missing");
            return;
        case ProxyDescription::Type::AutoConfigurationURL:
            if (!proxy.autoConfigurationURL) {
                VESK_LOG_WARN("PAC URL Missing");
                return;
            }
            retrieveAndOrApplyProxyPAC(*proxy.autoConfigurationURL);
            return;
        case ProxyDescription::Type::None:
            return;
        // Any other type is a manual proxy and needs both host and port.
        default:
            if (!proxy.host || !proxy.port) {
                VESK_LOG_WARN("Host and port not specified for manual proxy configuration");
                return;
            }
            applyProxyManualConfig(*proxy.host, *proxy.port, proxy.type);
    }
}

// Returns true only when the script ran and its answer was applied; every failure is logged and
// leaves the request without a proxy.
bool VESKRequestCFNetwork::retrieveAndOrApplyProxyPAC(const std::string& pacURLText) {
    (void)SystemProxySettings::copyProxiesForURL(actualTargetURL_, ProxySettings{});
    if (pacURLText.empty()) {
        VESK_LOG_WARN("Ignoring empty PAC URL");
        return false;
    }
    // The PAC URL may carry a token in its query: logs show it without.
    const std::string loggablePacURL = vesk::VESKUtils::urlWithoutQuery(pacURLText);
    std::string pacURL = pacURLText;
    // A text with no scheme is taken as a local path and turned into a file URL.
    if (!hasScheme(pacURLText)) {
        try {
            pacURL = ProxyAutoConfiguration::fileURLWithPath(pacURLText);
        } catch (const ErrorException& exception) {
            VESK_LOG_WARN("Failed to convert pac URL into a File URL: %s Error: %s", loggablePacURL.c_str(),
                          MacVESKUtils::formatError(exception.error()).c_str());
            return false;
        }
    }

    // The callback writes into this stack value through the pointer; that holds because the loop
    // runs until the callback stops it, and the source is invalidated before the value leaves
    // scope.
    struct Result {
        std::optional<std::vector<ProxyDescription>> proxies;
        std::optional<Error> error;
    } result;
    Result* resultPtr = &result;
    RunLoop& loop = RunLoop::current();
    std::shared_ptr<platform::RunLoopSource> source = ProxyAutoConfiguration::execute(
        pacURL, actualTargetURL_,
        [resultPtr, &loop](const std::vector<ProxyDescription>* proxies, const std::optional<Error>& error) {
            invokeVeskAssert((proxies != nullptr) == !error.has_value(), "(proxies != nil) == (error == nil)");
            invokeVeskAssert(resultPtr != nullptr, "resultPtr != nil");
            if (proxies) {
                resultPtr->proxies = *proxies;
            } else if (error) {
                resultPtr->error = *error;
            }
            loop.stop();
        });
    if (!source) {
        VESK_LOG_WARN("Failed to process PAC URL: %s", loggablePacURL.c_str());
        return false;
    }
    loop.addSource(source, kPACRunLoopMode);
    // Running only the private mode keeps the request's streams and timer, scheduled in the
    // default mode, from firing while the script runs.
    loop.runInMode(kPACRunLoopMode, RunLoop::kForever);
    invokeVeskAssert(result.proxies || result.error, "result != nil");
    loop.removeSource(source, kPACRunLoopMode);
    // Invalidated before release, so the callback cannot run once the result is read.
    source->invalidate();
    source.reset();

    if (!result.proxies) {
        const Error error = result.error
                                ? *result.error
                                : MacVESKUtils::createError(VESK_ERROR_OPERATION_ERROR, "PAC run gave no result");
        VESK_LOG_WARN("Failed to apply Proxy PAC File: %s Error: %s", loggablePacURL.c_str(),
                      MacVESKUtils::formatError(error).c_str());
        // A script's failure leaves discovery off for the engine; a script's program that could not
        // be started (the POSIX domain's error) is not one, and the next request starts it again.
        if (proxyConfig_ && error.domain() != platform::kPOSIXErrorDomain) {
            proxyConfig_->setAutodetectAvailable(false);
        }
        return false;
    }
    // The script's answer goes through the same choice as the system's list: first entry only.
    applyProxyArray(*result.proxies);
    return true;
}

void VESKRequestCFNetwork::applyProxyManualConfig(const std::string& host, unsigned port,
                                                  ProxyDescription::Type proxyType) {
    // An empty host, port 0 or a missing response stream leaves the request without a proxy, so
    // this must run after the streams exist.
    if (host.empty() || port == 0 || !responseStream_) return;
    // The same property serves both schemes: the https entries name the proxy that tunnels to an
    // https server, the http entries the proxy that forwards plain requests.
    if (proxyType == ProxyDescription::Type::SOCKS) {
        responseStream_->setSOCKSProxy(HttpReadStream::ProxyEndpoint{host, port});
    } else {
        responseStream_->setHTTPProxy(HttpReadStream::ProxyEndpoint{host, port});
    }
}

// --- proxy authentication ---

bool VESKRequestCFNetwork::applyProxyCredentialsForReplay(const HttpMessage& response) {
    // The caller replays at the final URL; addHttpAuthentication applies these while it is pending.
    return createAuthentication(response, true);
}

bool VESKRequestCFNetwork::createAuthentication(const HttpMessage& response, bool forProxy) {
    // Any earlier challenge's state is dropped, so credentials from one challenge never answer
    // another.
    cleanupAuthState();
    requestAuth_ = HttpAuthentication::createFromResponse(response);
    if (!requestAuth_) {
        VESK_LOG_WARN("Failed to create authentication from response");
        return false;
    }
    requestCredentials_.clear();
    // A scheme that needs no user name and password succeeds with an empty credential map.
    if (!requestAuth_->requiresUserNameAndPassword()) return true;
    // A Negotiate challenge also succeeds without the engine's credentials.
    if (responseRequiresAuth(response, HttpAuthentication::kSchemeNegotiate, forProxy)) return true;
    // Without credentials to give, the authentication is dropped and the replay is refused.
    if (!setCredentials(requestCredentials_, forProxy)) {
        cleanupAuthState();
        return false;
    }
    return true;
}

bool VESKRequestCFNetwork::responseRequiresAuth(const HttpMessage& response, const char* scheme, bool forProxy) {
    // The proxy's challenge is read from Proxy-Authenticate, the origin's from WWW-Authenticate;
    // the scheme matches anywhere in it, ignoring case.
    const auto challenge = response.copyHeaderFieldValue(forProxy ? "Proxy-Authenticate" : "WWW-Authenticate");
    return challenge && boost::algorithm::icontains(*challenge, std::string_view(scheme));
}

bool VESKRequestCFNetwork::setCredentials(std::map<std::string, std::string>& credentials, bool forProxy) {
    // Only proxy challenges are answered; with no transfer there are no credentials.
    if (!forProxy || !transfer_) return false;
    std::map<std::string, std::string> secure;
    transfer_->getSecureProxyCredentials(secure);
    if (secure.empty()) return false;
    // The first entry of the secure map (its smallest key) supplies the user name, its value the
    // password.
    credentials[HttpAuthentication::kUsername] = secure.begin()->first;
    credentials[HttpAuthentication::kPassword] = secure.begin()->second;
    return true;
}

void VESKRequestCFNetwork::addHttpAuthentication() {
    invokeVeskAssert(request_ != nullptr, "_request");
    if (!request_ || !requestAuth_) return;
    StreamError error;
    // A failure to apply is only logged; the request then goes out without credentials.
    if (!request_->applyCredentials(*requestAuth_, requestCredentials_, &error)) {
        VESK_LOG_WARN("Failed to add credentials to request. Domain: %ld Error: %d", error.domain, error.error);
    }
}

void VESKRequestCFNetwork::cleanupAuthState() {
    // Clears both the authentication object and the credentials it would have used.
    requestAuth_.reset();
    requestCredentials_.clear();
}
