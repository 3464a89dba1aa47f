#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::cfnetwork {

// The system's proxy settings, as the platform's settings dictionary holds them: automatic
// discovery, an automatic-configuration (PAC) URL, the manual HTTP, HTTPS and SOCKS proxies and
// the hosts that bypass them.
struct ProxySettings {
    struct Manual {
        bool enable = false;
        std::string host;
        // Missing when the setting names none: there is no default port to fall back on.
        std::optional<unsigned> port;
    };

    // 1 when automatic proxy discovery is switched on, 0 when switched off; nothing when the
    // settings do not say.
    std::optional<long> autoDiscoveryEnable;
    // Where discovery found its script. Discovery never looks on the network here: it is an
    // explicitly configured URL, or nothing.
    std::string autoDiscoveryURL;
    bool pacEnable = false;
    std::string pacURL;
    Manual http;   // the proxy for http URLs
    Manual https;  // the proxy for https URLs (reached with CONNECT, not over TLS)
    Manual socks;
    // Hosts that connect directly: "*" (every host), a host name that matches itself and its
    // subdomains (a leading "." is allowed), or an address that matches itself.
    std::vector<std::string> exceptions;
};

// One answer of the proxies for a URL, as the platform's proxy dictionaries describe a proxy.
struct ProxyDescription {
    enum class Type { Missing, None, HTTP, HTTPS, SOCKS, AutoConfigurationURL, AutoConfigurationJavaScript };

    Type type = Type::Missing;
    std::optional<std::string> host;
    std::optional<unsigned> port;
    std::optional<std::string> autoConfigurationURL;

    bool operator==(const ProxyDescription&) const = default;
};

// Reads the system proxy settings and answers which proxies to use for a URL.
//
// On this system the settings come from the environment, by the conventions curl and most Linux
// programs follow:
//   http_proxy            the HTTP proxy (upper case HTTP_PROXY is not read: a CGI-style
//                         environment lets a request's "Proxy" header set it)
//   https_proxy, HTTPS_PROXY  the HTTPS proxy
//   all_proxy, ALL_PROXY  a socks4://, socks4a://, socks5:// or socks5h:// URL sets the SOCKS
//                         proxy; an http:// one (or "host:port") is the HTTP and HTTPS proxy
//                         where those are not set
//   no_proxy, NO_PROXY    comma-separated exceptions
// and, for what Linux has no convention for:
//   VESK_PROXY_PAC_URL        a PAC script's URL (http, https, file, or an absolute path)
//   VESK_PROXY_AUTODISCOVERY  "1" switches automatic discovery on, any other value off
//   VESK_PROXY_AUTODISCOVERY_URL  the script that discovery finds
// A proxy's user name and password in one of these URLs are never used: proxy credentials come
// from the client of the transfer engine.
//
// Threads: any thread. The provider is read under a lock and called outside it.
class SystemProxySettings {
public:
    using Provider = std::function<std::optional<ProxySettings>()>;
    using Environment = std::function<std::optional<std::string>(const char* name)>;

    // The current settings (read anew at each call), or nothing when they cannot be had.
    static std::optional<ProxySettings> copySystemProxySettings();
    // The settings an environment describes.
    static ProxySettings fromEnvironment(const Environment& environment);

    // The proxies to try for `url`, best first, as the platform answers them:
    //   a PAC URL that is switched on: that URL (an automatic-configuration entry);
    //   automatic discovery switched on: the discovered URL (or an entry without one);
    //   a host among the exceptions: no proxy;
    //   otherwise the HTTPS proxy for an https URL or the HTTP proxy for an http URL, then the
    //   SOCKS proxy, and always no proxy last.
    static std::vector<ProxyDescription> copyProxiesForURL(const std::string& url, const ProxySettings& settings);

    // A proxy's place as "host:port", "[address]:port" or "host": its host, and its port when that
    // is a number from 1 to 65535 (otherwise the port is missing). Nothing without a host.
    static std::optional<ProxySettings::Manual> parseHostAndPort(std::string_view text);

    // Replaces where the settings come from; an empty provider restores the environment.
    static void setProviderForTest(Provider provider);
};

}  // namespace platform::cfnetwork
