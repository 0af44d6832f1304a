#pragma once
// The proxy of the release-server agent, chosen by the program itself for the release host: the
// environment first (NO_PROXY, then HTTPS_PROXY or ALL_PROXY; HTTP_PROXY is never read), then the
// user's Windows settings (bypass list, configuration script or automatic detection, manual list).
// Every failed lookup only moves the choice on; in the end the connection is direct.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/proxy_settings.h"

namespace torvel::bootstrap {

#ifndef TORVEL_RELEASE_HOST
#error "TORVEL_RELEASE_HOST is a build setting of torvel_bootstrap"
#endif
inline constexpr std::string_view RELEASE_HOST = TORVEL_RELEASE_HOST;

// The agent name of the WinHTTP session used for automatic proxy resolution.
inline constexpr std::u16string_view WINHTTP_AGENT_NAME = u"Torvel Setup";

// A proxy address the HTTP client accepts: http, https, socks4, socks4a, socks5 or socks5h, a host
// and a port (the scheme's usual one when absent), optional credentials.
struct ProxyAddress {
  std::string scheme;
  std::string host;  // as in a URL: an IPv6 address keeps its brackets
  std::uint16_t port = 0;
  std::string user;      // percent-encoded, as written
  std::string password;  // percent-encoded, as written

  bool has_credentials() const noexcept { return !user.empty() || !password.empty(); }
  // For the client: credentials included. Never put this into a message.
  std::string url() const;
  // For messages and logs: credentials left out.
  std::string redacted() const;
  bool operator==(const ProxyAddress&) const = default;
};

// The client's proxy parser: "scheme://[user[:password]@]host[:port][/]", or "host[:port]" for
// http. nullopt for any text it refuses.
std::optional<ProxyAddress> parse_proxy(std::string_view text);

// The proxy for requests to `host` (RELEASE_HOST outside tests), or nullopt for a direct
// connection. Reads the environment and the Windows settings again on every call.
std::optional<ProxyAddress> choose_proxy(std::string_view host = RELEASE_HOST);

// Whether a NO_PROXY value names `host` ("*", the host itself with or without ":443", or a parent
// domain written ".domain" or "*.domain").
bool no_proxy_matches(std::string_view no_proxy, std::string_view host = RELEASE_HOST);

// The proxy of a WinHTTP proxy list ("host:port", "https=host:port;http=...", several entries
// separated by ';'), unless the bypass list matches `host`.
std::optional<ProxyAddress> proxy_from_winhttp_list(std::string_view list, std::string_view bypass,
                                                    std::string_view host = RELEASE_HOST);

// Whether a ';'-separated bypass list of wildcard patterns ('*' any run, '?' one character,
// "https://" and ":443" ignored) matches the whole of `host`.
bool proxy_bypass_matches(std::string_view bypass, std::string_view host = RELEASE_HOST);

// A text handed out by Windows as UTF-8: decoded up to its terminating zero, broken code units as
// U+FFFD; a null pointer is empty text. The string is consumed (freed) in every case.
std::string take_winhttp_string(platform::WinHttpString&& text);

// Removes the user information of every "scheme://user:password@host" inside a text, so that a
// message that quotes an address never carries its credentials.
std::string redact_userinfo(std::string_view text);

}  // namespace torvel::bootstrap
