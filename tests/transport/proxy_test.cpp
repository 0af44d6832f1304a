// The proxy choice for the release host: environment first, then the user's Windows settings, and
// the chosen proxy really used by the agent.
#include <gtest/gtest.h>

#include "bootstrap/http_agent.h"
#include "bootstrap/proxy.h"
#include "common/encoding.h"
#include "platform/fs.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/release_server.h"

namespace torvel::bootstrap {
namespace {

using testkit::ScopedEnv;

const std::string kHost(RELEASE_HOST);
const std::string kParent = kHost.substr(kHost.find('.') + 1);  // the release host's parent domain

std::optional<std::string> chosen() {
  auto proxy = choose_proxy();
  if (!proxy) return std::nullopt;
  return proxy->url();
}

class ProxyChoiceTest : public testkit::PlatformTest {
 protected:
  testkit::NoProxyEnvironment clean_env;
};

TEST(ProxyParser, AcceptsAddressesTheClientCanUseOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> url;
  } cases[] = {
      {"http://proxy.corp:3128", "http://proxy.corp:3128"},
      {"proxy.corp:8080", "http://proxy.corp:8080"},
      {"proxy.corp", "http://proxy.corp:80"},
      {"HTTPS://Proxy.Corp", "https://Proxy.Corp:443"},
      {"http://xn--bcher-kva.corp:1", "http://xn--bcher-kva.corp:1"},
      {"http://b\u00fccher.corp:1", std::nullopt},
      {"socks5h://10.0.0.1", "socks5h://10.0.0.1:1080"},
      {"http://bob:p%40ss@proxy.corp:3128/", "http://bob:p%40ss@proxy.corp:3128"},
      {"http://[::1]:3128", "http://[::1]:3128"},
      {"", std::nullopt},
      {"ftp://proxy.corp:21", std::nullopt},
      {"http://", std::nullopt},
      {"http://proxy.corp:99999", std::nullopt},
      {"http://proxy.corp:0", std::nullopt},
      {"proxy corp:80", std::nullopt},
  };
  for (const auto& c : cases) {
    auto proxy = parse_proxy(c.text);
    EXPECT_EQ(proxy ? std::optional(proxy->url()) : std::nullopt, c.url) << c.text;
  }
  auto with_credentials = parse_proxy("http://bob:hunter2@proxy.corp:3128");
  ASSERT_TRUE(with_credentials);
  EXPECT_EQ(with_credentials->redacted(), "http://proxy.corp:3128");
  EXPECT_EQ(redact_userinfo("failed via http://bob:hunter2@proxy.corp:3128/x and socks5://u@h"),
            "failed via http://proxy.corp:3128/x and socks5://h");
}

TEST_F(ProxyChoiceTest, NoProxyFormsDecideOnADirectConnection) {
  ScopedEnv https("HTTPS_PROXY", "http://proxy.corp:3128");
  struct Case {
    std::string no_proxy;
    bool direct;
  } cases[] = {
      {"*", true},
      {kHost, true},
      {kHost + ":443", true},
      {"  ." + ascii_lower(kParent) + "  ", true},
      {"*." + kParent, true},
      {"other.example, ." + kParent, true},
      {".RELEASES.QEL-TORVEL.EXAMPLE", false},  // the host itself with a leading dot
      {"." + kHost, false},
      {kHost + ":8443", false},
      {"example", false},
      {"", false},
      {" , ", false},
  };
  for (const auto& c : cases) {
    ScopedEnv no_proxy("no_proxy", c.no_proxy);  // Windows ignores the case of the name
    EXPECT_EQ(!chosen().has_value(), c.direct) << "NO_PROXY=" << c.no_proxy;
  }
}

TEST_F(ProxyChoiceTest, HttpsProxyComesBeforeAllProxyAndHttpProxyIsNeverRead) {
  platform::set_ie_proxy_config(platform::IeProxyConfig{.proxy = u"windows.corp:8080"});
  {
    ScopedEnv http("HTTP_PROXY", "http://http-only.corp:1");
    EXPECT_EQ(chosen(), "http://windows.corp:8080");
  }
  ScopedEnv all("all_proxy", "http://all.corp:2");
  EXPECT_EQ(chosen(), "http://all.corp:2");
  {
    ScopedEnv https("Https_Proxy", " http://https.corp:3 ");
    EXPECT_EQ(chosen(), "http://https.corp:3");
  }
  {
    ScopedEnv refused("HTTPS_PROXY", "ftp://refused.corp:4");
    EXPECT_EQ(chosen(), "http://all.corp:2");
  }
  ScopedEnv refused_all("ALL_PROXY", "not a proxy");
  EXPECT_EQ(chosen(), "http://windows.corp:8080");
}

TEST_F(ProxyChoiceTest, WindowsSettingsBypassScriptDetectionAndManualList) {
  const std::u16string url = u"https://" + utf8_to_utf16(kHost) + u"/";
  const std::u16string script = u"http://wpad.corp/proxy.pac";
  platform::set_auto_proxy_answer(script, url, platform::ResolvedProxy{u"https=script.corp:1;http=plain.corp:2", u""});
  platform::set_auto_proxy_answer(u"", url, platform::ResolvedProxy{u"detected.corp:3", std::nullopt});

  struct Case {
    const char* name;
    std::optional<platform::IeProxyConfig> config;
    std::optional<std::string> proxy;
  } cases[] = {
      {"call fails", std::nullopt, std::nullopt},
      {"nothing set", platform::IeProxyConfig{}, std::nullopt},
      {"manual", platform::IeProxyConfig{.proxy = u"manual.corp:8080"}, "http://manual.corp:8080"},
      {"bypass", platform::IeProxyConfig{.proxy = u"manual.corp:8080", .proxy_bypass = utf8_to_utf16("<local>;*." + kParent)},
       std::nullopt},
      {"bypass with http scheme", platform::IeProxyConfig{.proxy = u"manual.corp:8080", .proxy_bypass = utf8_to_utf16("http://*." + kParent)},
       "http://manual.corp:8080"},
      {"script", platform::IeProxyConfig{.auto_config_url = script, .proxy = u"manual.corp:8080"}, "http://script.corp:1"},
      {"script before detection", platform::IeProxyConfig{.auto_detect = true, .auto_config_url = script}, "http://script.corp:1"},
      {"detection", platform::IeProxyConfig{.auto_detect = true, .proxy = u"manual.corp:8080"}, "http://detected.corp:3"},
      {"script that cannot be fetched",
       platform::IeProxyConfig{.auto_config_url = u"http://gone.corp/x.pac", .proxy = u"manual.corp:8080",
                               .proxy_bypass = u"nothing.matches"},
       "http://manual.corp:8080"},
  };
  for (const auto& c : cases) {
    platform::set_ie_proxy_config(c.config);
    EXPECT_EQ(chosen(), c.proxy) << c.name;
  }

  auto queries = platform::auto_proxy_queries();
  ASSERT_EQ(queries.size(), 4u);
  for (const auto& q : queries) {
    EXPECT_EQ(q.agent, u"Torvel Setup");
    EXPECT_EQ(q.url, url);
    EXPECT_FALSE(q.options.auto_logon_if_challenged);
  }
  EXPECT_TRUE(queries[0].options.config_url);
  EXPECT_EQ(queries[0].options.script, script);
  EXPECT_FALSE(queries[2].options.config_url);
  EXPECT_TRUE(queries[2].options.auto_detect && queries[2].options.detect_dhcp && queries[2].options.detect_dns_a);

  // A session that cannot be opened falls back to the manual list as well.
  platform::set_winhttp_open_fails(true);
  platform::set_ie_proxy_config(platform::IeProxyConfig{.auto_detect = true, .proxy = u"manual.corp:8080"});
  EXPECT_EQ(chosen(), "http://manual.corp:8080");
}

TEST_F(ProxyChoiceTest, ADamagedSettingsStoreMeansADirectConnection) {
  {
    std::filesystem::create_directories(platform.root() / "proxy");
    platform::File store = platform::File::open(platform.root() / "proxy" / "settings.json", platform::OpenMode::CreateOrTruncate);
    store.write_all("{not json", 9);
  }
  EXPECT_EQ(chosen(), std::nullopt);
  // Valid JSON of another shape is as damaged as no JSON at all.
  for (std::string text : {R"({"user":{"proxy":true}})", R"({"user":{"proxy":{"a":"b"}}})",
                           R"({"user":{"autoDetect":true},"queries":"x"})", R"({"user":{"autoDetect":true},"answers":[1]})",
                           R"([1])"}) {
    platform::File store = platform::File::open(platform.root() / "proxy" / "settings.json", platform::OpenMode::CreateOrTruncate);
    store.write_all(text.data(), text.size());
    store.close();
    EXPECT_EQ(chosen(), std::nullopt) << text;
  }
  ScopedEnv all("ALL_PROXY", "http://all.corp:2");
  EXPECT_EQ(chosen(), "http://all.corp:2");
}

TEST(WinHttpLists, SchemeEntriesPlainEntriesAndBypass) {
  struct Case {
    const char* list;
    std::string bypass;
    std::optional<std::string> proxy;
  } cases[] = {
      {"http=plain.corp:80;https=secure.corp:443", "", "http://secure.corp:443"},
      {" HTTPS = secure.corp:8443 ", "", "http://secure.corp:8443"},
      {"https=socks5://s.corp:1080", "", "socks5://s.corp:1080"},
      {"http=plain.corp:80", "", std::nullopt},
      {"socks=s.corp:1080", "", std::nullopt},
      {"first.corp:1;second.corp:2", "", "http://first.corp:1"},
      {"  ", "", std::nullopt},
      {"first.corp:1", "*." + kParent, std::nullopt},
  };
  for (const auto& c : cases) {
    auto proxy = proxy_from_winhttp_list(c.list, c.bypass);
    EXPECT_EQ(proxy ? std::optional(proxy->url()) : std::nullopt, c.proxy) << c.list;
  }
  struct Bypass {
    std::string list;
    bool matches;
  } bypasses[] = {
      {"*." + kParent, true},
      {" HTTPS://" + ascii_lower(kHost) + ":443 ", true},
      {"releases.qel-torvel.exampl?", true},
      {"other;" + kHost, true},
      {"http://*." + kParent, false},
      {kHost + ":8443", false},
      {"<local>", false},
      {"releases+qel-torvel.example", false},
      {"releases.qel-torvel.examplex", false},
      {"", false},
  };
  for (const auto& b : bypasses) EXPECT_EQ(proxy_bypass_matches(b.list), b.matches) << b.list;
}

TEST(WinHttpStrings, LenientAndEmptyForNull) {
  EXPECT_EQ(take_winhttp_string(std::nullopt), "");
  EXPECT_EQ(take_winhttp_string(std::u16string(u"proxy\u00e9:80")), "proxy\u00e9:80");
  EXPECT_EQ(take_winhttp_string(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(take_winhttp_string(std::u16string{u'a', u'\0', u'b'}), "a");
}

TEST_F(ProxyChoiceTest, BrokenTextInTheStoreIsReadLeniently) {
  platform::set_ie_proxy_config(platform::IeProxyConfig{.proxy = std::u16string{u'p', char16_t(0xDC00), u':', u'1'}});
  auto config = platform::ie_proxy_config_for_current_user();
  ASSERT_TRUE(config && config->proxy);
  EXPECT_EQ(config->proxy->size(), 4u);
  EXPECT_EQ(chosen(), std::nullopt);  // "p\uFFFD:1" is no host the parser takes
}

class ChosenProxyTest : public testkit::ReleaseServerTest {
 protected:
  ChosenProxyTest() { proxy.route(kHost + ":443", server.port()); }
  std::string proxy_address() const { return "127.0.0.1:" + std::to_string(proxy.port()); }
  testkit::ConnectProxy proxy;
};

TEST_F(ChosenProxyTest, TheChosenProxyCarriesTheRequests) {
  server.serve("/torvel/x", "payload");
  auto get = [&] {
    HttpAgent agent = build_release_agent(RELEASE_AGENT_TIMEOUT);
    std::string body;
    agent.get(release_origin() + "/torvel/x", {}, [](const HttpHead&) {}, [&](std::string_view p) { body.append(p); });
    return body;
  };
  {
    ScopedEnv https("HTTPS_PROXY", "http://carol:pw@" + proxy_address());
    // The parent domain without a leading dot names no host here, so the proxy stays in use.
    ScopedEnv no_proxy("NO_PROXY", kParent);
    EXPECT_EQ(get(), "payload");
  }
  platform::set_ie_proxy_config(platform::IeProxyConfig{.proxy = utf8_to_utf16(proxy_address())});
  EXPECT_EQ(get(), "payload");
  {
    // Direct (the route of the test hook), although libcurl's own reading of these variables
    // would take the proxy.
    ScopedEnv https("HTTPS_PROXY", "http://" + proxy_address());
    ScopedEnv no_proxy("NO_PROXY", "*." + kParent);
    EXPECT_EQ(get(), "payload");
  }
  auto tunnels = proxy.tunnels();
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_EQ(tunnels[0].target, kHost + ":443");
  EXPECT_EQ(tunnels[0].proxy_authorization, "Basic " + base64_encode("carol:pw"));
  EXPECT_EQ(tunnels[1].target, kHost + ":443");
  EXPECT_EQ(tunnels[1].proxy_authorization, std::nullopt);
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace torvel::bootstrap
