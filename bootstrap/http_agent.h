#pragma once
// The release-server agent: HTTP/1.1 over TLS 1.2 or 1.3 on libcurl, the server verified against
// the system's trust store, the program's own proxy choice, no redirects followed, fixed time
// limits plus a whole-call limit from the caller. One connection is kept alive across requests.
// Failures are Errors of kind HttpIo, HttpTimeout, HttpUnresolvedHost, HttpConnect, HttpTls or
// HttpStatus (the status as code); a status from 400 to 599 is such an error.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/seam.h"
#include "bootstrap/proxy.h"

struct curl_slist;

namespace torvel::bootstrap {

using namespace std::chrono_literals;

// The limits of every request. The whole-call limit is the caller's.
struct HttpLimits {
  std::chrono::milliseconds resolve = 30s;
  std::chrono::milliseconds connect = 30s;        // TCP, proxy tunnel and TLS handshake
  std::chrono::milliseconds response_head = 45s;  // from the request sent to the end of the head
  std::chrono::milliseconds read = 45s;           // each single wait for the connection to deliver
  std::chrono::milliseconds write = 45s;          // each single wait for the connection to take
};

inline Seam<HttpLimits> http_limits_seam;
// The limits agents use (the real ones unless a test hook is in place).
inline HttpLimits http_limits() { return http_limits_seam.get(); }
// Test hook: agents built while it lives use these limits.
using ScopedHttpLimits = ScopedSeam<HttpLimits, http_limits_seam>;

// Test hook: connections to "host:port" go to 127.0.0.1:<port> instead (direct connections only;
// through a proxy the proxy reaches the host). The URL, Host header, TLS name check and proxy
// choice stay those of the real host.
class ScopedConnectTo {
 public:
  ScopedConnectTo(std::string host, std::uint16_t port, std::uint16_t loopback_port);
  ~ScopedConnectTo();
  ScopedConnectTo(const ScopedConnectTo&) = delete;

 private:
  std::optional<std::string> previous_;
};

inline constexpr std::chrono::seconds DOWNLOAD_AGENT_TIMEOUT = 3600s;
inline constexpr std::chrono::seconds RELEASE_AGENT_TIMEOUT = 600s;
// Body pieces are at most this long.
inline constexpr std::size_t READ_CHUNK = 65536;

struct HttpHeader {
  std::string name;  // lower case
  std::string value;
};

// The head of the final response (interim 1xx heads and a proxy's tunnel answer are not shown).
struct HttpHead {
  int status = 0;
  std::vector<HttpHeader> headers;
  // The first header of that name (lower case), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct AgentConfig {
  std::chrono::milliseconds whole_call = DOWNLOAD_AGENT_TIMEOUT;
  std::optional<ProxyAddress> proxy;  // nullopt: direct
  std::string user_agent;             // empty: the default below
};

std::string default_user_agent();

class HttpAgent {
 public:
  using HeadHandler = std::function<void(const HttpHead&)>;
  // One piece of the body, at most READ_CHUNK bytes.
  using BodyHandler = std::function<void(std::string_view)>;

  explicit HttpAgent(AgentConfig config);
  ~HttpAgent();
  HttpAgent(HttpAgent&&) noexcept;
  HttpAgent& operator=(HttpAgent&&) noexcept;
  HttpAgent(const HttpAgent&) = delete;

  // GET `url` with the extra header lines ("Name: value"). `on_head` sees the final head before any
  // body byte, `on_body` every piece of the body in order; either may throw to end the call (the
  // connection is then dropped). A status from 400 to 599 throws HttpStatus before `on_head`.
  // Returns when the body has ended as the response framed it.
  void get(const std::string& url, const std::vector<std::string>& headers, const HeadHandler& on_head,
           const BodyHandler& on_body);

  const AgentConfig& config() const noexcept { return config_; }
  // Connections opened so far (one while a kept-alive connection serves every request).
  std::uint64_t connections_opened() const noexcept;

 private:
  struct Impl;
  AgentConfig config_;
  std::unique_ptr<Impl> impl_;
};

// An agent for the release server with the proxy chosen now; never fails.
HttpAgent build_release_agent(std::chrono::seconds whole_call);
// The agent of one payload preparation run: build_release_agent(DOWNLOAD_AGENT_TIMEOUT).
HttpAgent make_download_agent();

// "https://" + RELEASE_HOST.
std::string release_origin();

// The errors of every libcurl client of the program: a reply status from 400 to 599 ("http
// status 404", kind HttpStatus, the status as code), and a failed transfer (libcurl's text in
// lower case with its detail, the kind by result code).
Error http_status_error(int status);
Error curl_transfer_error(int code, std::string_view detail);
// The header lines ("Name: value") as libcurl takes them, in order.
using CurlHeaderList = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;
CurlHeaderList curl_header_list(const std::vector<std::string>& lines);

}  // namespace torvel::bootstrap
