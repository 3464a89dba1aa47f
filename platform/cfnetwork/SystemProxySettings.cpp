#include "platform/cfnetwork/SystemProxySettings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/cfnetwork/AsciiText.h"
#include "platform/foundation/URL.h"

namespace platform::cfnetwork {

namespace {

// A proxy named by an environment value: "scheme://user:password@host:port/", "host:port" or
// "host". The user information is dropped unread.
struct ProxyValue {
    std::string scheme;  // lower case; empty when the value has none
    ProxySettings::Manual manual;
};

std::optional<ProxyValue> parseProxyValue(std::string_view text) {
    text = AsciiText::trimmed(text);
    if (text.empty()) return std::nullopt;
    ProxyValue value;
    if (size_t sep = text.find("://"); sep != std::string_view::npos) {
        value.scheme = AsciiText::lowered(text.substr(0, sep));
        text.remove_prefix(sep + 3);
    }
    text = text.substr(0, text.find_first_of("/?#"));
    if (size_t at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
    auto manual = SystemProxySettings::parseHostAndPort(text);
    if (!manual) return std::nullopt;
    value.manual = std::move(*manual);
    return value;
}

bool isSocksScheme(const std::string& scheme) {
    return scheme == "socks" || scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h";
}

// The exceptions' rule: "*", a host name matching itself and its subdomains, an address matching
// itself. A port in an entry is ignored.
bool matchesException(const std::string& host, std::string entry) {
    entry = AsciiText::lowered(AsciiText::trimmed(entry));
    if (entry.empty()) return false;
    if (entry == "*") return true;
    if (entry.front() == '[') {
        entry = entry.substr(1, entry.find(']') - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
        entry = entry.substr(0, entry.find(':'));
    }
    if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) return false;
    if (host == entry) return true;
    return host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
           host[host.size() - entry.size() - 1] == '.';
}

ProxyDescription manualDescription(ProxyDescription::Type type, const ProxySettings::Manual& manual) {
    ProxyDescription description;
    description.type = type;
    if (!manual.host.empty()) description.host = manual.host;
    description.port = manual.port;
    return description;
}

std::optional<std::string> fromProcessEnvironment(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

std::mutex& providerMutex() {
    static std::mutex mutex;
    return mutex;
}

SystemProxySettings::Provider& provider() {
    static SystemProxySettings::Provider current;
    return current;
}

}  // namespace

std::optional<ProxySettings::Manual> SystemProxySettings::parseHostAndPort(std::string_view text) {
    text = AsciiText::trimmed(text);
    std::string_view host = text;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
    ProxySettings::Manual manual;
    manual.enable = true;
    manual.host = std::string(host);
    if (!port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const unsigned number = static_cast<unsigned>(std::stoul(std::string(port)));
        if (number >= 1 && number <= 65535) manual.port = number;
    }
    return manual;
}

std::optional<ProxySettings> SystemProxySettings::copySystemProxySettings() {
    Provider current;
    {
        std::lock_guard lock(providerMutex());
        current = provider();
    }
    if (current) return current();
    return fromEnvironment(&fromProcessEnvironment);
}

void SystemProxySettings::setProviderForTest(Provider replacement) {
    std::lock_guard lock(providerMutex());
    provider() = std::move(replacement);
}

ProxySettings SystemProxySettings::fromEnvironment(const Environment& environment) {
    auto first = [&](std::initializer_list<const char*> names) -> std::optional<std::string> {
        for (const char* name : names) {
            if (auto value = environment(name); value && !AsciiText::trimmed(*value).empty()) return value;
        }
        return std::nullopt;
    };
    ProxySettings settings;
    // A SOCKS URL in any of them names the SOCKS proxy; a URL of another scheme than http is
    // nothing this stack can speak to and is left out.
    auto take = [&](const std::optional<std::string>& text, ProxySettings::Manual& slot) {
        if (!text) return;
        auto value = parseProxyValue(*text);
        if (!value) return;
        if (isSocksScheme(value->scheme)) {
            if (!settings.socks.enable) settings.socks = value->manual;
        } else if (value->scheme.empty() || value->scheme == "http") {
            slot = value->manual;
        }
    };
    take(first({"http_proxy"}), settings.http);
    take(first({"https_proxy", "HTTPS_PROXY"}), settings.https);
    if (auto all = first({"all_proxy", "ALL_PROXY"})) {
        if (auto value = parseProxyValue(*all)) {
            if (isSocksScheme(value->scheme)) {
                if (!settings.socks.enable) settings.socks = value->manual;
            } else if (value->scheme.empty() || value->scheme == "http") {
                if (!settings.http.enable) settings.http = value->manual;
                if (!settings.https.enable) settings.https = value->manual;
            }
        }
    }
    if (auto bypass = first({"no_proxy", "NO_PROXY"})) {
        std::string_view rest = *bypass;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            std::string_view entry = AsciiText::trimmed(rest.substr(0, comma));
            if (!entry.empty()) settings.exceptions.emplace_back(entry);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    if (auto pac = first({"VESK_PROXY_PAC_URL"})) {
        settings.pacEnable = true;
        settings.pacURL = std::string(AsciiText::trimmed(*pac));
    }
    if (auto discovery = first({"VESK_PROXY_AUTODISCOVERY"})) {
        settings.autoDiscoveryEnable = AsciiText::trimmed(*discovery) == "1" ? 1 : 0;
    }
    if (auto discovered = first({"VESK_PROXY_AUTODISCOVERY_URL"})) {
        settings.autoDiscoveryURL = std::string(AsciiText::trimmed(*discovered));
    }
    return settings;
}

std::vector<ProxyDescription> SystemProxySettings::copyProxiesForURL(const std::string& url,
                                                                     const ProxySettings& settings) {
    using Type = ProxyDescription::Type;
    if (settings.pacEnable) {
        ProxyDescription pac{Type::AutoConfigurationURL, std::nullopt, std::nullopt, settings.pacURL};
        return {pac};
    }
    if (settings.autoDiscoveryEnable == 1) {
        ProxyDescription discovered{Type::AutoConfigurationURL, std::nullopt, std::nullopt, std::nullopt};
        if (!settings.autoDiscoveryURL.empty()) discovered.autoConfigurationURL = settings.autoDiscoveryURL;
        return {discovered};
    }
    const ProxyDescription none{Type::None, std::nullopt, std::nullopt, std::nullopt};
    const std::optional<platform::URL> parsed = platform::URL::URLWithString(url);
    if (!parsed || parsed->host().empty()) return {none};
    const std::string host = AsciiText::lowered(parsed->host());
    for (const auto& entry : settings.exceptions) {
        if (matchesException(host, entry)) return {none};
    }
    std::vector<ProxyDescription> proxies;
    if (parsed->scheme() == "https" && settings.https.enable) {
        proxies.push_back(manualDescription(Type::HTTPS, settings.https));
    } else if (parsed->scheme() == "http" && settings.http.enable) {
        proxies.push_back(manualDescription(Type::HTTP, settings.http));
    }
    if (settings.socks.enable) proxies.push_back(manualDescription(Type::SOCKS, settings.socks));
    proxies.push_back(none);
    return proxies;
}

}  // namespace platform::cfnetwork
