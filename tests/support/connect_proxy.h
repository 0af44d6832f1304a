#pragma once
// A CONNECT proxy double on 127.0.0.1: records every tunnel it is asked for (target host:port and
// the Proxy-Authorization header), opens the tunnels it has a route for and relays bytes both
// ways. Unknown targets get 502. All loops are bounded and stop with the double.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_service.h"

namespace torvel::testkit {

struct TunnelRecord {
  std::string target;  // "host:port" as the CONNECT line names it
  std::optional<std::string> proxy_authorization;
  bool opened = false;
};

class ConnectProxy : public LoopbackService {
 public:
  ConnectProxy();
  ~ConnectProxy() override;
  // Tunnels to `target` ("host:port") reach 127.0.0.1:<loopback_port>.
  void route(const std::string& target, std::uint16_t loopback_port);
  std::vector<TunnelRecord> tunnels() const;

 private:
  void handle(platform::Socket client, std::uint64_t id) override;

  mutable std::mutex mutex_;
  std::map<std::string, std::uint16_t> routes_;
  std::vector<TunnelRecord> tunnels_;
};

}  // namespace torvel::testkit
