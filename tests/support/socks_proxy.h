#pragma once
// A SOCKS5 proxy double on 127.0.0.1: no authentication or any user name and password, CONNECT
// to a host name or IPv4 address; records every target it is asked for, opens the routed ones and
// relays bytes both ways. A fault set with `fail` makes it break the handshake instead.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_service.h"

namespace torvel::testkit {

enum class SocksFault {
  None,
  DropAtOnce,          // closes the connection before reading anything
  DropAfterGreeting,   // reads the client's greeting, then closes
  RefuseConnect,       // answers the CONNECT request with "general failure"
};

class SocksProxy : public LoopbackService {
 public:
  SocksProxy();
  ~SocksProxy() override;
  // CONNECT requests for `target` ("host:port") reach 127.0.0.1:<loopback_port>; others are refused.
  void route(const std::string& target, std::uint16_t loopback_port);
  void fail(SocksFault fault);
  std::vector<std::string> targets() const;

 private:
  void handle(platform::Socket client, std::uint64_t id) override;

  mutable std::mutex mutex_;
  std::map<std::string, std::uint16_t> routes_;
  std::vector<std::string> targets_;
  SocksFault fault_ = SocksFault::None;
};

}  // namespace torvel::testkit
