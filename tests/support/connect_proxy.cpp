/*
 * Plays the proxy side of a CONNECT exchange for one client connection at a time per handle()
 * call. The request head is read up to its blank line, the target and credentials are recorded,
 * and the reply is 405, 502 or 200; after a 200 the bytes are relayed until the end. Routes and
 * records are shared with the test thread, so both are touched only under mutex_. A route has to
 * be added before the client asks for its target.
 */
#include "tests/support/connect_proxy.h"

#include <array>
#include <chrono>

#include "common/encoding.h"
#include "common/error.h"

namespace torvel::testkit {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kStep = kLoopbackStep;
constexpr auto kIdleLimit = kLoopbackIdleLimit;

}  // namespace

ConnectProxy::ConnectProxy() { start(); }

// Stopping here, and not in the base class, ends the handlers while the mutex, routes and records
// still exist.
ConnectProxy::~ConnectProxy() { stop(); }

void ConnectProxy::route(const std::string& target, std::uint16_t loopback_port) {
  std::lock_guard lock(mutex_);
  routes_[target] = loopback_port;
}

std::vector<TunnelRecord> ConnectProxy::tunnels() const {
  std::lock_guard lock(mutex_);
  return tunnels_;
}

void ConnectProxy::handle(platform::Socket client, std::uint64_t) {
  {
    std::string buffer;
    std::array<char, 16 * 1024> piece;
    // Set once, so the limit covers the whole head and a slow trickle of bytes does not extend it.
    auto deadline = Clock::now() + kIdleLimit;
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      // The size is checked before a read, so the buffer can pass 64 KiB by one piece of at most
      // 16 KiB.
      if (stop_ || Clock::now() > deadline || buffer.size() > 64 * 1024) return;
      auto n = client.try_read(piece.data(), piece.size());
      // No value means that nothing has arrived yet; a count of zero, below, means that the client
      // has closed.
      if (!n) {
        client.wait_readable(kStep);
        continue;
      }
      if (*n == 0) return;
      buffer.append(piece.data(), *n);
    }
    std::string_view head(buffer.data(), end);
    std::string_view line = head.substr(0, head.find("\r\n"));
    TunnelRecord record;
    bool is_connect = line.starts_with("CONNECT ");
    if (is_connect) {
      // Skips the eight characters of "CONNECT ". From "CONNECT a.test:443 HTTP/1.1" the target
      // becomes "a.test:443".
      std::string_view rest = line.substr(8);
      record.target = std::string(rest.substr(0, rest.find(' ')));
    }
    // Here at marks the line break before a header. The last header has none after it, because
    // head stops before the blank line, so it runs to the end of head.
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
      std::size_t next = head.find("\r\n", at + 2);
      std::string_view h = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
      auto colon = h.find(':');
      if (colon != std::string_view::npos && equals_ignore_ascii_case(h.substr(0, colon), "proxy-authorization")) {
        std::string_view v = h.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        record.proxy_authorization = std::string(v);
      }
      at = next;
    }
    std::optional<std::uint16_t> port;
    {
      std::lock_guard lock(mutex_);
      if (is_connect)
        if (auto it = routes_.find(record.target); it != routes_.end()) port = it->second;
      // Tells that a route was found, not that the connection below succeeds. The record is stored
      // before the reply, so a client that has its answer can find it in tunnels().
      record.opened = port.has_value();
      if (is_connect) tunnels_.push_back(record);
    }
    if (!is_connect) {
      write_all_or_stop(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", stop_);
      return;
    }
    if (!port) {
      write_all_or_stop(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", stop_);
      return;
    }
    platform::Socket upstream = platform::Socket::connect_loopback(*port, 5s);
    if (!write_all_or_stop(client, "HTTP/1.1 200 Connection established\r\n\r\n", stop_)) return;
    // Bytes that arrived together with the head belong to the tunnel and go first, or they would
    // be lost.
    if (!write_all_or_stop(upstream, std::string_view(buffer).substr(end + 4), stop_)) return;

    relay_until_end(client, upstream, stop_);
  }
}

}  // namespace torvel::testkit
