#include "tests/support/loopback_service.h"

#include "common/error.h"

namespace torvel::testkit {

LoopbackService::LoopbackService() : listener_(platform::TcpListener::bind_loopback()), port_(listener_.port()) {}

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
