// The proxy setting: parsed, stored through the session layer, read back and
// applied to the dashboard's network access.
#include <halvane/isolated.h>

#include <QNetworkProxy>

#include "common/platform_identity.h"
#include "common/service_addresses.h"
#include "web/networkmanager.h"
#include "support.h"
#include "vexlorns_proxy.h"

using dashboard::test::Services;

namespace {

// Each case feeds a "host:port" text to parseSettings and checks how it splits. The split is at
// the last colon, so "a:b:c" gives host "a:b" and port "c". Square brackets around an IPv6 host
// are removed. A lone ":" still succeeds with both parts empty, and a text with no port fails. In
// every case the config's enabled flag must equal the parse result.
TEST(ProxySettingsTest, ParsesHostAndPort)
{
    const struct {
        const char *text;
        bool ok;
        const char *host, *port;
    } cases[] = {
        {"proxy.example:8080", true, "proxy.example", "8080"},
        {":", true, "", ""},
        {"[2001:db8::1]:3128", true, "2001:db8::1", "3128"},
        {"a:b:c", true, "a:b", "c"},  // the port is what follows the last colon
        {"no-port", false, "", ""},
        {"[::1]", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto &c : cases) {
        // A fresh default config each case, so a failed parse is expected to leave host and port
        // empty.
        ProxyConfig config;
        EXPECT_EQ(DashboardNetworkManager::parseSettings(&config, c.text, 1), c.ok) << c.text;
        EXPECT_EQ(config.host, c.host) << c.text;
        EXPECT_EQ(config.port, c.port) << c.text;
        EXPECT_EQ(config.enabled, c.ok) << c.text;
    }
}

// SetupProxy installs the application-wide proxy, which is read back through
// QNetworkProxy::applicationProxy. An HTTP proxy appears only for an enabled config with a
// non-empty host and a port in 1..65535 written as plain digits. "70000" is refused rather than
// wrapped (wrapping would give 70000 - 65536 = 4464), and "80a" and "+80" are refused for their
// extra characters.
TEST(ProxySettingsTest, OnlyAUsablePortMakesAProxy)
{
    const struct {
        const char *host, *port;
        bool enabled;
        QNetworkProxy::ProxyType type;
        quint16 appliedPort;
    } cases[] = {
        {"proxy.example", "8080", true, QNetworkProxy::HttpProxy, 8080},
        {"proxy.example", "8080", false, QNetworkProxy::NoProxy, 0},
        {"proxy.example", "70000", true, QNetworkProxy::NoProxy, 0},  // never cut to 16 bits
        {"proxy.example", "0", true, QNetworkProxy::NoProxy, 0},
        {"proxy.example", "80a", true, QNetworkProxy::NoProxy, 0},
        {"proxy.example", "+80", true, QNetworkProxy::NoProxy, 0},
        {"", "8080", true, QNetworkProxy::NoProxy, 0},
        {"::1", "3128", true, QNetworkProxy::HttpProxy, 3128},
    };
    for (const auto &c : cases) {
        // Each case overwrites the proxy the previous case installed, so a refused case must reset
        // it to NoProxy rather than leave the last HttpProxy in place; the second case checks this
        // right after the first one set it.
        DashboardNetworkManager::SetupProxy(ProxyConfig{c.host, c.port, c.enabled});
        const QNetworkProxy applied = QNetworkProxy::applicationProxy();
        EXPECT_EQ(applied.type(), c.type) << c.host << ":" << c.port;
        // Host and port are compared only for the HttpProxy cases; the appliedPort of 0 in NoProxy
        // cases is never checked.
        if (c.type == QNetworkProxy::HttpProxy) {
            EXPECT_EQ(applied.hostName(), c.host);
            EXPECT_EQ(applied.port(), c.appliedPort);
        }
    }
}

// Runs in an isolated process with its own home folder, so the stored setting starts empty. The
// flow is: read nothing, write, read back both through the session layer and through
// readProxySettings, apply, send a real request through the simulated proxy, then disable the
// setting and check that the proxy gets no new connection.
TEST(ProxySettingsTest, WrittenReadBackAndAppliedToRequests)
{
    halvane::test::IsolationOptions options;
    options.homeFolder = true;
    halvane::test::runIsolated(options, [](const std::string &) {
        dashboard::test::app();
        Services services;
        ASSERT_TRUE(services.ready());

        // Nothing stored: no proxy.
        ProxyConfig none = DashboardNetworkManager::readProxySettings();
        EXPECT_FALSE(none.enabled);
        EXPECT_TRUE(none.host.isEmpty());

        const QString port = QString::number(services.port("proxy"));
        ASSERT_TRUE(DashboardNetworkManager::writeProxySettings(ProxyConfig{"127.0.0.1", port, true}));
        // What the session layer itself reads.
        char *text = nullptr;
        int enabled = 0;
        // A return of 0 means success; the text it hands back is a heap string that the test frees
        // after comparing it.
        ASSERT_EQ(vexlorpc_get_proxy(0, &text, &enabled), 0);
        EXPECT_EQ(std::string(text), "127.0.0.1:" + port.toStdString());
        EXPECT_EQ(enabled, 1);
        free(text);

        const ProxyConfig read = DashboardNetworkManager::readProxySettings();
        EXPECT_EQ(read.host, "127.0.0.1");
        EXPECT_EQ(read.port, port);
        EXPECT_TRUE(read.enabled);
        // From here on, every request of the process goes through the proxy just read; the
        // WebAccess below relies on this application-wide setting.
        DashboardNetworkManager::SetupProxy(read);

        // The compiled-in reporting host, reached only through the proxy.
        const QString url = vexlor_api + "version.txt?type=soft&platform=" + getApiPlatformName() + "&package=pack";
        {
            WebAccess web;
            EXPECT_EQ(web.syncGet(url), "3.4.552;https://reports.vexlor.com/pkg/vexlor-halvane_3.4.552_amd64.deb");
        }
        EXPECT_EQ(services.connects(), std::vector<std::string>{"reports.vexlor.com:443"});
        const auto requests = services.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].listener, "main");
        // rfind at position 0 is a prefix test: the target must start with the path up to
        // "platform=linux.", and the rest may vary.
        EXPECT_EQ(requests[0].target.rfind("/api/version.txt?type=soft&platform=linux.", 0), 0u);

        // Turned off: the same request goes nowhere near the proxy (and,
        // with no route out of this network, fails).
        ASSERT_TRUE(DashboardNetworkManager::writeProxySettings(ProxyConfig{"127.0.0.1", port, false}));
        // Reading back the stored disabled setting and applying it sets NoProxy, so the request
        // below goes out directly.
        DashboardNetworkManager::SetupProxy(DashboardNetworkManager::readProxySettings());
        {
            WebAccess web;
            // The 5-second limit keeps the failing request short; a failed syncGet gives a null
            // string.
            web.setTimeout(5000);
            EXPECT_TRUE(web.syncGet(url).isNull());
        }
        // The connect log still holds only the first tunnel, which shows the second request never
        // went through the proxy.
        EXPECT_EQ(services.connects().size(), 1u);
    });
}

// An IPv6 host is stored in brackets, so that the last-colon split on reading gives the bare
// address back.
TEST(ProxySettingsTest, Ipv6HostIsStoredInBrackets)
{
    halvane::test::IsolationOptions options;
    options.homeFolder = true;
    // No Services are started here; only the stored setting is exercised.
    options.privateNetwork = false;
    halvane::test::runIsolated(options, [](const std::string &) {
        ASSERT_TRUE(DashboardNetworkManager::writeProxySettings(ProxyConfig{"2001:db8::1", "3128", true}));
        char *text = nullptr;
        int enabled = 0;
        ASSERT_EQ(vexlorpc_get_proxy(0, &text, &enabled), 0);
        EXPECT_EQ(std::string(text), "[2001:db8::1]:3128");
        free(text);
        const ProxyConfig read = DashboardNetworkManager::readProxySettings();
        EXPECT_EQ(read.host, "2001:db8::1");
        EXPECT_EQ(read.port, "3128");
    });
}

}  // namespace
