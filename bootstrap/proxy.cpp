#include "bootstrap/proxy.h"

#include <curl/curl.h>

#include <memory>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "common/pattern.h"
#include "platform/process.h"

namespace torvel::bootstrap {

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h") return 1080;
  return std::nullopt;
}

// The environment variable under its name in any letter case, when it is valid Unicode.
std::optional<std::string> unicode_env(const char* name) {
  auto value = platform::get_env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// A platform call whose failure only moves the choice on (a Windows call that fails).
template <class F>
auto quietly(F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const Error&) {
    return std::nullopt;
  }
}

bool wildcard_matches(std::string_view entry, std::string_view host) {
  // Every character stands for itself except '*' (any run) and '?' (any one character).
  std::string pattern = "^";
  for (char c : entry) {
    if (c == '*') {
      pattern += ".*";
    } else if (c == '?') {
      pattern += '.';
    } else if (std::string_view("\\.+()|[]{}^$#&-~").find(c) != std::string_view::npos) {
      pattern += '\\';
      pattern += c;
    } else {
      pattern += c;
    }
  }
  pattern += '$';
  try {
    return Pattern(pattern).matches_whole(host);
  } catch (const Error&) {
    return false;  // a pattern that does not compile matches nothing
  }
}

}  // namespace

std::string ProxyAddress::url() const {
  std::string out = scheme + "://";
  if (has_credentials()) {
    out += user;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  return out + host + ":" + std::to_string(port);
}

std::string ProxyAddress::redacted() const { return scheme + "://" + host + ":" + std::to_string(port); }

std::optional<ProxyAddress> parse_proxy(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string full = text.find("://") == std::string_view::npos ? "http://" + std::string(text) : std::string(text);
  UrlHandle url;
  if (!url.h || curl_url_set(url.h, CURLUPART_URL, full.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  ProxyAddress proxy;
  proxy.scheme = ascii_lower(url.get(CURLUPART_SCHEME).value_or(""));
  auto port = default_port(proxy.scheme);
  if (!port) return std::nullopt;
  proxy.host = url.get(CURLUPART_HOST).value_or("");
  if (proxy.host.empty()) return std::nullopt;
  // Proxy names are ASCII (an international name in its xn-- form); anything else is no address
  // the client could reach.
  for (unsigned char c : proxy.host)
    if (c >= 0x80) return std::nullopt;
  if (auto given = url.get(CURLUPART_PORT)) {
    // curl has checked it is a number from 0 to 65535.
    unsigned long n = std::stoul(*given);
    if (n == 0) return std::nullopt;
    *port = static_cast<std::uint16_t>(n);
  }
  proxy.port = *port;
  proxy.user = url.get(CURLUPART_USER).value_or("");
  proxy.password = url.get(CURLUPART_PASSWORD).value_or("");
  return proxy;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  for (std::string_view raw : split(no_proxy, ',')) {
    std::string entry = ascii_lower(trim(raw));
    if (ends_with(entry, ":443")) entry.resize(entry.size() - 4);
    if (entry.empty()) continue;
    if (entry == "*" || entry == host) return true;
    std::string_view domain;
    if (entry.starts_with("*."))
      domain = std::string_view(entry).substr(2);
    else if (entry.starts_with("."))
      domain = std::string_view(entry).substr(1);
    else
      continue;
    // ".example.com" names hosts below example.com, not example.com itself.
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

bool proxy_bypass_matches(std::string_view bypass, std::string_view host) {
  for (std::string_view raw : split(bypass, ';')) {
    std::string entry = ascii_lower(trim(raw));
    if (entry.starts_with("https://")) entry.erase(0, 8);
    if (ends_with(entry, ":443")) entry.resize(entry.size() - 4);
    if (wildcard_matches(entry, host)) return true;
  }
  return false;
}

std::optional<ProxyAddress> proxy_from_winhttp_list(std::string_view list, std::string_view bypass, std::string_view host) {
  if (proxy_bypass_matches(bypass, host)) return std::nullopt;
  std::string_view value;
  if (list.find('=') != std::string_view::npos) {
    bool found = false;
    for (std::string_view entry : split(list, ';')) {
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      if (equals_ignore_ascii_case(trim(entry.substr(0, eq)), "https")) {
        value = entry.substr(eq + 1);
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;  // only other schemes (http, socks): direct
  } else {
    value = split(list, ';').front();
  }
  value = trim(value);
  if (value.empty()) return std::nullopt;
  if (value.find("://") != std::string_view::npos) return parse_proxy(value);
  return parse_proxy("http://" + std::string(value));
}

std::string take_winhttp_string(platform::WinHttpString&& text) {
  platform::WinHttpString owned = std::move(text);
  text.reset();
  if (!owned) return {};
  std::u16string_view units(*owned);
  units = units.substr(0, units.find(u'\0'));
  return utf16_to_utf8_lenient(units);
}

std::string redact_userinfo(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    std::size_t authority = scheme_end + 3;
    std::size_t end = text.find_first_of("/?#", authority);
    std::size_t space = text.find_first_of(kSpace, authority);
    end = std::min(end == std::string_view::npos ? text.size() : end, space == std::string_view::npos ? text.size() : space);
    std::string_view auth = text.substr(authority, end - authority);
    out.append(text.substr(pos, authority - pos));
    auto at = auth.rfind('@');
    out.append(at == std::string_view::npos ? auth : auth.substr(at + 1));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<ProxyAddress> choose_proxy(std::string_view host) {
  if (auto no_proxy = unicode_env("NO_PROXY"); no_proxy && no_proxy_matches(*no_proxy, host)) return std::nullopt;

  for (const char* name : {"HTTPS_PROXY", "ALL_PROXY"}) {
    if (auto value = unicode_env(name))
      if (auto proxy = parse_proxy(trim(*value))) return proxy;
  }

  auto config = quietly([] { return platform::ie_proxy_config_for_current_user(); });
  if (!config) return std::nullopt;
  // Taken at once, so every text is released exactly once whichever way the choice goes.
  std::string bypass = take_winhttp_string(std::move(config->proxy_bypass));
  std::string script = take_winhttp_string(std::move(config->auto_config_url));
  std::string manual = take_winhttp_string(std::move(config->proxy));
  if (proxy_bypass_matches(bypass, host)) return std::nullopt;

  std::optional<platform::AutoProxyOptions> options;
  if (!script.empty()) {
    options = platform::AutoProxyOptions{.config_url = true, .script = utf8_to_utf16(script)};
  } else if (config->auto_detect) {
    options = platform::AutoProxyOptions{.auto_detect = true, .detect_dhcp = true, .detect_dns_a = true};
  }
  if (options) {
    options->auto_logon_if_challenged = false;
    if (auto session = quietly([] { return platform::WinHttpSession::open(WINHTTP_AGENT_NAME); })) {
      std::u16string url = u"https://" + utf8_to_utf16(host) + u"/";
      if (auto resolved = quietly([&] { return session->proxy_for_url(url, *options); })) {
        std::string list = take_winhttp_string(std::move(resolved->proxy));
        std::string resolved_bypass = take_winhttp_string(std::move(resolved->bypass));
        return proxy_from_winhttp_list(list, resolved_bypass, host);
      }
    }
  }
  return proxy_from_winhttp_list(manual, "", host);
}

}  // namespace torvel::bootstrap
