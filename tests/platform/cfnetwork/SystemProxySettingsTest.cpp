/*
 * Tests how SystemProxySettings builds ProxySettings from environment variables, chooses the proxy
 * list for a URL, and lets a test provider replace the system source. settingsOf passes
 * fromEnvironment a lookup over an in-memory map, so each case decides exactly which variables
 * exist. describe flattens one manual entry into "off", "host:port" or "host:none" to keep
 * expectations short. Each table-driven case runs under SCOPED_TRACE, so a failure names its case.
 */
#include "platform/cfnetwork/SystemProxySettings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::cfnetwork::ProxyDescription;
using platform::cfnetwork::ProxySettings;
using platform::cfnetwork::SystemProxySettings;
using Type = ProxyDescription::Type;

using Environment = std::map<std::string, std::string>;

ProxySettings settingsOf(const Environment& environment) {
    return SystemProxySettings::fromEnvironment([&](const char* name) -> std::optional<std::string> {
        auto it = environment.find(name);
        // An absent name gives nullopt, so an unset variable stays distinct from one that is set
        // to a blank value.
        if (it == environment.end()) return std::nullopt;
        return it->second;
    });
}

std::string describe(const ProxySettings::Manual& manual) {
    if (!manual.enable) return "off";
    // For example, {true, "p", nullopt} gives "p:none"; a disabled entry shows "off" whatever its
    // host and port are.
    return manual.host + ":" + (manual.port ? std::to_string(*manual.port) : std::string("none"));
}

TEST(SystemProxySettingsTest, EnvironmentGivesTheManualProxies) {
    // Each case gives the expected describe() of the http, https and socks entries. Upper-case
    // HTTP_PROXY is ignored, while HTTPS_PROXY and ALL_PROXY are read. A socks scheme fills the
    // socks entry whichever variable holds it. A port above 65535 is dropped, and IPv6 brackets
    // are removed. With an http ALL_PROXY of p:9 and an https_proxy of q:8, http takes p:9 and
    // https keeps q:8.
    struct Case {
        const char* name;
        Environment environment;
        const char* http;
        const char* https;
        const char* socks;
    } cases[] = {
        {"nothing set", {}, "off", "off", "off"},
        {"http with scheme and path", {{"http_proxy", "http://10.0.0.1:3128/"}}, "10.0.0.1:3128", "off", "off"},
        {"scheme-less host and port", {{"https_proxy", "proxy.test:8080"}}, "off", "proxy.test:8080", "off"},
        {"upper-case https", {{"HTTPS_PROXY", "http://p:1"}}, "off", "p:1", "off"},
        {"upper-case http is not read", {{"HTTP_PROXY", "http://p:1"}}, "off", "off", "off"},
        {"user information is dropped", {{"http_proxy", "http://bob:secret@p:3128"}}, "p:3128", "off", "off"},
        {"missing port stays missing", {{"http_proxy", "http://p"}}, "p:none", "off", "off"},
        {"port out of range is missing", {{"http_proxy", "p:70000"}}, "p:none", "off", "off"},
        {"IPv6 literal", {{"https_proxy", "http://[::1]:3128"}}, "off", "::1:3128", "off"},
        {"socks in all_proxy", {{"all_proxy", "socks5h://127.0.0.1:1080"}}, "off", "off", "127.0.0.1:1080"},
        {"http all_proxy fills both", {{"ALL_PROXY", "http://p:9"}, {"https_proxy", "q:8"}}, "p:9", "q:8", "off"},
        {"socks in http_proxy", {{"http_proxy", "socks5://s:1080"}}, "off", "off", "s:1080"},
        {"TLS proxy is not spoken", {{"https_proxy", "https://p:443"}}, "off", "off", "off"},
        {"blank value", {{"http_proxy", "   "}}, "off", "off", "off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxySettings settings = settingsOf(c.environment);
        EXPECT_EQ(describe(settings.http), c.http);
        EXPECT_EQ(describe(settings.https), c.https);
        EXPECT_EQ(describe(settings.socks), c.socks);
    }
}

TEST(SystemProxySettingsTest, EnvironmentGivesExceptionsPacAndDiscovery) {
    // no_proxy is split on commas, each item is trimmed and empty items are dropped, so the value
    // gives three exceptions. The PAC URL is trimmed, and setting it turns pacEnable on.
    const ProxySettings settings = settingsOf({{"no_proxy", " a.test, .b.test ,,127.0.0.1 "},
                                               {"VESK_PROXY_PAC_URL", " http://pac.test/p.pac "},
                                               {"VESK_PROXY_AUTODISCOVERY", "1"},
                                               {"VESK_PROXY_AUTODISCOVERY_URL", "file:///etc/wpad.dat"}});
    EXPECT_EQ(settings.exceptions, (std::vector<std::string>{"a.test", ".b.test", "127.0.0.1"}));
    EXPECT_TRUE(settings.pacEnable);
    EXPECT_EQ(settings.pacURL, "http://pac.test/p.pac");
    EXPECT_EQ(settings.autoDiscoveryEnable, 1);
    EXPECT_EQ(settings.autoDiscoveryURL, "file:///etc/wpad.dat");

    // Only "1" enables autodiscovery; "0" and "yes" both give 0, and an unset variable leaves the
    // optional empty.
    EXPECT_EQ(settingsOf({{"VESK_PROXY_AUTODISCOVERY", "0"}}).autoDiscoveryEnable, 0);
    EXPECT_EQ(settingsOf({{"VESK_PROXY_AUTODISCOVERY", "yes"}}).autoDiscoveryEnable, 0);
    EXPECT_FALSE(settingsOf({}).autoDiscoveryEnable.has_value());
    EXPECT_FALSE(settingsOf({}).pacEnable);
}

// Each case pins down the list copyProxiesForURL returns for a URL. An exception match gives None
// alone. ".internal.test" matches the domain and its subdomains but not "notinternal.test".
// "Exact.Test:8080" matches "exact.test" regardless of case and the entry's port, and "*" matches
// everything. A PAC URL gives one AutoConfigurationURL entry, even when autodiscovery is also on.
// Autodiscovery alone gives that entry with or without a URL. Otherwise the entry for the URL's
// scheme comes first, then socks, then None, and a URL with no host gives None.
TEST(SystemProxySettingsTest, ProxiesForAUrlFollowThePlatformsOrder) {
    ProxySettings manual;
    manual.http = {true, "h", 1};
    manual.https = {true, "s", 2};
    manual.socks = {true, "k", 3};
    manual.exceptions = {".internal.test", "10.1.2.3", "Exact.Test:8080"};
    ProxySettings pac = manual;
    pac.pacEnable = true;
    pac.pacURL = "http://pac.test/proxy.pac";
    pac.autoDiscoveryEnable = 1;
    ProxySettings discovery = manual;
    discovery.autoDiscoveryEnable = 1;
    ProxySettings discovered = discovery;
    discovered.autoDiscoveryURL = "file:///wpad.dat";
    ProxySettings all;
    all.exceptions = {"*"};
    all.http = {true, "h", 1};

    // Ports are unsigned, hence 1u; the last field is the auto-configuration URL.
    const ProxyDescription none{Type::None, std::nullopt, std::nullopt, std::nullopt};
    const ProxyDescription http{Type::HTTP, "h", 1u, std::nullopt};
    const ProxyDescription https{Type::HTTPS, "s", 2u, std::nullopt};
    const ProxyDescription socks{Type::SOCKS, "k", 3u, std::nullopt};
    struct Case {
        const char* name;
        const ProxySettings& settings;
        std::string url;
        std::vector<ProxyDescription> expected;
    } cases[] = {
        {"empty settings", ProxySettings{}, "http://a.test/", {none}},
        {"http target", manual, "http://a.test/x?q=1", {http, socks, none}},
        {"https target", manual, "https://a.test:8443/", {https, socks, none}},
        {"other scheme gets socks only", manual, "ftp://a.test/", {socks, none}},
        {"subdomain exception", manual, "https://deep.internal.test/", {none}},
        {"domain itself", manual, "https://internal.test/", {none}},
        {"suffix without a dot is no match", manual, "https://notinternal.test/", {https, socks, none}},
        {"address exception", manual, "http://10.1.2.3/", {none}},
        {"case and port in the entry", manual, "http://exact.test/", {none}},
        {"wildcard", all, "http://a.test/", {none}},
        {"pac first", pac, "http://a.test/", {{Type::AutoConfigurationURL, std::nullopt, std::nullopt, pac.pacURL}}},
        {"discovery without url",
         discovery,
         "http://a.test/",
         {{Type::AutoConfigurationURL, std::nullopt, std::nullopt, std::nullopt}}},
        {"discovery with url",
         discovered,
         "http://a.test/",
         {{Type::AutoConfigurationURL, std::nullopt, std::nullopt, "file:///wpad.dat"}}},
        {"no host", manual, "not a url", {none}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SystemProxySettings::copyProxiesForURL(c.url, c.settings), c.expected);
    }
}

// The provider is set through a static call, so it persists across calls until cleared. A provider
// returning nullopt makes copySystemProxySettings empty, and passing an empty function brings back
// the environment source.
TEST(SystemProxySettingsTest, ProviderReplacesTheEnvironmentUntilRemoved) {
    ProxySettings chosen;
    chosen.http = {true, "provided", 8};
    SystemProxySettings::setProviderForTest([chosen] { return std::optional<ProxySettings>(chosen); });
    auto read = SystemProxySettings::copySystemProxySettings();
    ASSERT_TRUE(read);
    EXPECT_EQ(describe(read->http), "provided:8");

    SystemProxySettings::setProviderForTest([] { return std::optional<ProxySettings>(); });
    EXPECT_FALSE(SystemProxySettings::copySystemProxySettings());

    SystemProxySettings::setProviderForTest({});
    // Back on the environment, which always gives settings (possibly empty ones).
    EXPECT_TRUE(SystemProxySettings::copySystemProxySettings());
}

}  // namespace
