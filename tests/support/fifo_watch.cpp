/*
 * Runs a polling thread that shares a heap-allocated State with the object, which stops and joins
 * the thread before freeing it.
 */
#include "tests/support/fifo_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace torvel::testkit {

struct FifoWatch::State {
  std::atomic<bool> stop{false};
  std::atomic<bool> opened{false};
  std::thread watcher;
};

FifoWatch::FifoWatch(std::filesystem::path path) : path_(std::move(path)), state_(new State) {
  if (::mkfifo(path_.c_str(), 0666) != 0) {
    delete state_;
    throw std::system_error(errno, std::generic_category(), "mkfifo " + path_.string());
  }
  state_->watcher = std::thread([path = path_, state = state_] {
    while (!state->stop.load()) {
      // Without a reader, a non-blocking open for writing fails at once with ENXIO; a blocking one
      // would hang the thread and the destructor's join.
      int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        // Set before the close, so a reader that has seen end of input finds the flag already
        // true.
        state->opened = true;
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

FifoWatch::~FifoWatch() {
  state_->stop = true;
  state_->watcher.join();
  delete state_;
}

bool FifoWatch::opened_for_reading() const { return state_->opened.load(); }

}  // namespace torvel::testkit
