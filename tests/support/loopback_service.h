#pragma once
// The accept loop shared by the loopback servers and doubles: a listener on 127.0.0.1, one thread
// per connection, a stop flag every loop looks at, and a stop that joins everything.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace torvel::testkit {

// How often the loops of the loopback services look at their stop flag.
inline constexpr std::chrono::milliseconds kLoopbackStep{20};

class LoopbackService {
 public:
  LoopbackService(const LoopbackService&) = delete;
  virtual ~LoopbackService();

  std::uint16_t port() const noexcept { return port_; }
  std::uint64_t connections() const;
  // Ends the accept loop and every connection; derived classes call it first in their destructor.
  void stop();

 protected:
  LoopbackService();
  void start();  // at the end of the derived constructor
  // One connection; `id` counts them from 1. Runs on its own thread and must end soon after stop.
  virtual void handle(platform::Socket socket, std::uint64_t id) = 0;

  std::atomic<bool> stop_{false};

 private:
  void accept_loop();

  platform::TcpListener listener_;
  std::uint16_t port_ = 0;
  mutable std::mutex threads_mutex_;
  std::uint64_t connections_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace torvel::testkit
