/*
 * Runs one accepting thread plus one worker thread per connection, all polling a shared stop flag
 * so that shutdown can join them after short waits. Once started, accept_loop numbers each
 * connection and moves its socket into the derived class's handle. The read, write and relay
 * helpers give handlers the same polling, so a silent peer does not hold up stop.
 */
#include "tests/support/loopback_service.h"

#include <array>

#include "common/error.h"

namespace torvel::testkit {

using Clock = std::chrono::steady_clock;

bool write_all_or_stop(platform::Socket& s, std::string_view bytes, const std::atomic<bool>& stop) {
  // Set once for the whole call: partial writes do not extend it, so a peer that drains slowly
  // still fails after 30 seconds.
  auto deadline = Clock::now() + kLoopbackIdleLimit;
  while (!bytes.empty()) {
    if (stop || Clock::now() > deadline) return false;
    auto n = s.try_write(bytes.data(), bytes.size());
    if (!n) {
      s.wait_writable(kLoopbackStep);
      continue;
    }
    bytes.remove_prefix(*n);
  }
  return true;
}

bool read_exact_or_stop(platform::Socket& s, char* out, std::size_t n, const std::atomic<bool>& stop) {
  auto deadline = Clock::now() + kLoopbackIdleLimit;
  while (n > 0) {
    if (stop || Clock::now() > deadline) return false;
    auto got = s.try_read(out, n);
    if (!got) {
      s.wait_readable(kLoopbackStep);
      continue;
    }
    // Zero bytes is the end of the stream; an empty result above only means nothing has arrived
    // yet.
    if (*got == 0) return false;
    out += *got;
    n -= *got;
  }
  return true;
}

void relay_until_end(platform::Socket& a, platform::Socket& b, const std::atomic<bool>& stop) {
  std::array<char, 16 * 1024> piece;
  const platform::Socket* both[] = {&a, &b};
  auto idle_until = Clock::now() + kLoopbackIdleLimit;
  while (!stop && Clock::now() < idle_until) {
    auto ready = platform::wait_any_readable(both, kLoopbackStep);
    if (!ready) continue;
    platform::Socket& from = *ready == 0 ? a : b;
    platform::Socket& to = *ready == 0 ? b : a;
    auto n = from.try_read(piece.data(), piece.size());
    if (!n) continue;
    if (*n == 0) {
      to.shutdown_write();
      return;
    }
    if (!write_all_or_stop(to, std::string_view(piece.data(), *n), stop)) return;
    idle_until = Clock::now() + kLoopbackIdleLimit;
  }
}

LoopbackService::LoopbackService() : listener_(platform::TcpListener::bind_loopback()), port_(listener_.port()) {}

// The derived part is already gone here, so handle must no longer be running; after an earlier
// stop this returns at once.
LoopbackService::~LoopbackService() { stop(); }

void LoopbackService::start() {
  acceptor_ = std::thread([this] { accept_loop(); });
}

std::uint64_t LoopbackService::connections() const {
  std::lock_guard lock(threads_mutex_);
  return connections_;
}

void LoopbackService::stop() {
  if (stop_.exchange(true)) return;
  // The acceptor goes first: once it is joined nothing adds workers, so the list taken below is
  // complete, and the listener can be closed.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(threads_mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  listener_.close();
}

void LoopbackService::accept_loop() {
  while (!stop_) {
    std::optional<platform::Socket> socket;
    try {
      socket = listener_.accept(kLoopbackStep);
    } catch (const Error&) {
      continue;
    }
    if (!socket) continue;
    std::lock_guard lock(threads_mutex_);
    std::uint64_t id = ++connections_;
    workers_.emplace_back([this, s = std::move(*socket), id]() mutable {
      try {
        handle(std::move(s), id);
      } catch (const Error&) {
        // A peer that went away ends its own connection only.
      }
    });
  }
}

}  // namespace torvel::testkit
