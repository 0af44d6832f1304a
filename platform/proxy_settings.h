#pragma once
// The current user's Internet proxy settings and WinHTTP's automatic proxy resolution. Texts come
// as Windows hands them out: wide strings that the receiver owns (nullopt stands for a null
// pointer). Here the settings and what resolution answers for a URL live in a small store under
// the platform root; the set functions are test set-up.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::platform {

using WinHttpString = std::optional<std::u16string>;

// WinHttpGetIEProxyConfigForCurrentUser.
struct IeProxyConfig {
  bool auto_detect = false;
  WinHttpString auto_config_url;
  WinHttpString proxy;
  WinHttpString proxy_bypass;
};

// nullopt when the call fails.
std::optional<IeProxyConfig> ie_proxy_config_for_current_user();

// WINHTTP_AUTOPROXY_OPTIONS.
struct AutoProxyOptions {
  bool config_url = false;      // WINHTTP_AUTOPROXY_CONFIG_URL with `script`
  std::u16string script;
  bool auto_detect = false;     // WINHTTP_AUTOPROXY_AUTO_DETECT with the detection types below
  bool detect_dhcp = false;     // WINHTTP_AUTO_DETECT_TYPE_DHCP
  bool detect_dns_a = false;    // WINHTTP_AUTO_DETECT_TYPE_DNS_A
  bool auto_logon_if_challenged = false;
};

// WINHTTP_PROXY_INFO as resolution fills it.
struct ResolvedProxy {
  WinHttpString proxy;
  WinHttpString bypass;
};

// A WinHTTP session handle (WinHttpOpen ... WinHttpCloseHandle).
class WinHttpSession {
 public:
  // WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_NO_PROXY, no proxy name, no bypass, no flags);
  // nullopt when it fails.
  static std::optional<WinHttpSession> open(std::u16string_view agent);
  WinHttpSession(WinHttpSession&&) noexcept = default;
  WinHttpSession& operator=(WinHttpSession&&) noexcept = default;
  ~WinHttpSession() = default;  // WinHttpCloseHandle

  // WinHttpGetProxyForUrl; nullopt when resolution fails (no script answer, detection found nothing).
  std::optional<ResolvedProxy> proxy_for_url(std::u16string_view url, const AutoProxyOptions& options) const;

  const std::u16string& agent() const noexcept { return agent_; }

 private:
  explicit WinHttpSession(std::u16string agent) : agent_(std::move(agent)) {}
  std::u16string agent_;
};

// Test set-up and inspection of the store.
// nullopt: WinHttpGetIEProxyConfigForCurrentUser fails.
void set_ie_proxy_config(const std::optional<IeProxyConfig>& config);
void set_winhttp_open_fails(bool fails);
// What resolution answers for `url` when asked with a script address (script non-empty) or by
// detection (script empty); nullopt removes the answer, so that resolution fails.
void set_auto_proxy_answer(const std::u16string& script, const std::u16string& url,
                           const std::optional<ResolvedProxy>& answer);

// One call of WinHttpGetProxyForUrl as the store saw it.
struct AutoProxyQuery {
  std::u16string agent;
  std::u16string url;
  AutoProxyOptions options;
};
std::vector<AutoProxyQuery> auto_proxy_queries();

}  // namespace torvel::platform
