#pragma once
// Block work spread over a few threads: local assembly, staging's verification, the scan of
// installed copies and the transport's cache checks and stores all use the same count.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/seam.h"

namespace torvel::bootstrap {

// How many threads block work is spread over: `threads` when set, else one fewer than the cores
// (at least 1, at most 8, so the blocks in flight stay within a few tens of MiB).
struct StagingThreads {
  unsigned threads = 0;
  // Test hook: how many threads each pool may start; the rest are refused as by a system that has
  // no more to give.
  unsigned startable = ~0u;
};
inline Seam<StagingThreads> staging_threads_seam;
unsigned staging_thread_count();
// Test hook: another thread count for the runs of this process.
using ScopedStagingThreads = ScopedSeam<StagingThreads, staging_threads_seam>;

// Starts f(t) on a new thread for t = 0, 1, ... up to `count`, fewer when the system refuses
// more; 0 when every thread started, else the OS error number of the refusal.
int start_threads(std::vector<std::thread>& threads, unsigned count, const std::function<void(unsigned t)>& f);

// Runs f(worker, i) for every i in [0, n) on up to `threads` threads, the calling thread among
// them; `worker` is below `threads` and names the thread, so each can keep its own buffers.
// Returns each call's exception by index.
std::vector<std::exception_ptr> run_each(std::size_t n, unsigned threads,
                                         const std::function<void(unsigned worker, std::size_t i)>& f);

// Threads that run posted jobs in the order posted. A job must not throw (it keeps its own
// outcome). The destructor drops the jobs not yet started and joins the threads.
class Workers {
 public:
  using Job = std::function<void(unsigned worker)>;
  // Fewer threads when the system refuses more; with none, post() runs the job at once.
  explicit Workers(unsigned threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  unsigned size() const noexcept { return static_cast<unsigned>(threads_.size()); }
  void post(Job job);
  // Until every job posted so far has run.
  void wait();

 private:
  void run(unsigned worker);

  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  std::size_t running_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace torvel::bootstrap
