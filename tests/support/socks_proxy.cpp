#include "tests/support/socks_proxy.h"

#include <array>
#include <chrono>
#include <optional>

namespace torvel::testkit {

using namespace std::chrono_literals;

SocksProxy::SocksProxy() { start(); }

SocksProxy::~SocksProxy() { stop(); }

void SocksProxy::route(const std::string& target, std::uint16_t loopback_port) {
  std::lock_guard lock(mutex_);
  routes_[target] = loopback_port;
}

void SocksProxy::fail(SocksFault fault) {
  std::lock_guard lock(mutex_);
  fault_ = fault;
}

std::vector<std::string> SocksProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void SocksProxy::handle(platform::Socket client, std::uint64_t) {
  SocksFault fault;
  {
    std::lock_guard lock(mutex_);
    fault = fault_;
  }
  if (fault == SocksFault::DropAtOnce) return;
  auto read = [&](char* out, std::size_t n) { return read_exact_or_stop(client, out, n, stop_); };
  auto write = [&](std::string_view bytes) { return write_all_or_stop(client, bytes, stop_); };

  // Greeting: version 5, the methods offered.
  std::array<char, 512> buf;
  if (!read(buf.data(), 2) || buf[0] != 5) return;
  auto methods = static_cast<unsigned char>(buf[1]);
  if (!read(buf.data(), methods)) return;
  if (fault == SocksFault::DropAfterGreeting) return;
  std::string_view offered(buf.data(), methods);
  if (offered.find('\x00') != std::string_view::npos) {
    if (!write(std::string_view("\x05\x00", 2))) return;
  } else if (offered.find('\x02') != std::string_view::npos) {
    if (!write("\x05\x02")) return;
    // Any user name and password: version, name, password.
    if (!read(buf.data(), 2) || !read(buf.data(), static_cast<unsigned char>(buf[1])) || !read(buf.data(), 1) ||
        !read(buf.data(), static_cast<unsigned char>(buf[0])))
      return;
    if (!write(std::string_view("\x01\x00", 2))) return;
  } else {
    write("\x05\xff");
    return;
  }

  // Request: version, command, reserved, address type, address, port.
  if (!read(buf.data(), 4) || buf[0] != 5 || buf[1] != 1) return;
  std::string host;
  if (buf[3] == 3) {
    if (!read(buf.data(), 1)) return;
    auto length = static_cast<unsigned char>(buf[0]);
    if (!read(buf.data(), length)) return;
    host.assign(buf.data(), length);
  } else if (buf[3] == 1) {
    if (!read(buf.data(), 4)) return;
    for (int i = 0; i < 4; ++i) host += (i ? "." : "") + std::to_string(static_cast<unsigned char>(buf[i]));
  } else {
    return;
  }
  if (!read(buf.data(), 2)) return;
  unsigned port_number = static_cast<unsigned char>(buf[0]) * 256u + static_cast<unsigned char>(buf[1]);
  std::string target = host + ":" + std::to_string(port_number);
  std::optional<std::uint16_t> port;
  {
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
    if (auto it = routes_.find(target); it != routes_.end()) port = it->second;
  }
  constexpr std::string_view kBound("\x00\x01\x00\x00\x00\x00\x00\x00", 8);  // reserved, IPv4 0.0.0.0:0
  if (fault == SocksFault::RefuseConnect || !port) {
    write(std::string("\x05\x01", 2) + std::string(kBound));
    return;
  }
  platform::Socket upstream = platform::Socket::connect_loopback(*port, 5s);
  if (!write(std::string("\x05\x00", 2) + std::string(kBound))) return;
  relay_until_end(client, upstream, stop_);
}

}  // namespace torvel::testkit
