#pragma once
// The accept loop shared by the loopback servers and doubles: a listener on 127.0.0.1, one thread
// per connection, a stop flag every loop looks at, and a stop that joins everything.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace torvel::testkit {

// How often the loops of the loopback services look at their stop flag.
inline constexpr std::chrono::milliseconds kLoopbackStep{20};

// How long a double's connection may idle before it gives up.
inline constexpr std::chrono::seconds kLoopbackIdleLimit{30};

// Writes everything within the idle limit; false when the peer left or `stop` is set.
bool write_all_or_stop(platform::Socket& s, std::string_view bytes, const std::atomic<bool>& stop);
// Reads exactly `n` bytes within the idle limit; false at the end of the stream, on time-out or stop.
bool read_exact_or_stop(platform::Socket& s, char* out, std::size_t n, const std::atomic<bool>& stop);
// Relays bytes both ways until either side ends, `stop` is set or the pair idles too long.
void relay_until_end(platform::Socket& a, platform::Socket& b, const std::atomic<bool>& stop);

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
