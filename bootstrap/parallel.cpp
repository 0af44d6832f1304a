/*
 * Spreads work over threads in two ways: a one-off indexed loop driven by a shared counter, and a
 * standing pool fed from a locked queue. Both start their threads through one helper that may
 * deliver fewer than asked, so both can also finish on the calling thread alone. The pool's queue,
 * running count and stop flag change only under its mutex.
 */
#include "bootstrap/parallel.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <atomic>
#include <utility>

namespace torvel::bootstrap {

unsigned staging_thread_count() {
  if (unsigned set = staging_threads_seam.get().threads) return set;
  unsigned cores = std::thread::hardware_concurrency();
  // 8 cores give 7 threads and 64 give 8; an unknown count, reported as 0, gives 1.
  return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 8u);
}

int start_threads(std::vector<std::thread>& threads, unsigned count, const std::function<void(unsigned t)>& f) {
  const unsigned startable = staging_threads_seam.get().startable;
  for (unsigned t = 0; t < count; ++t) {
    if (t >= startable) return EAGAIN;
    try {
      threads.emplace_back(f, t);
    } catch (const std::system_error& e) {
      // A zero code would read as success, so EAGAIN replaces it.
      return e.code().value() ? e.code().value() : EAGAIN;
    }
  }
  return 0;
}

std::vector<std::exception_ptr> run_each(std::size_t n, unsigned threads,
                                         const std::function<void(unsigned worker, std::size_t i)>& f) {
  std::vector<std::exception_ptr> errors(n);
  std::atomic<std::size_t> next{0};
  auto work = [&](unsigned worker) {
    // Each index goes to one thread, so errors[i] has a single writer and needs no lock.
    for (std::size_t i; (i = next++) < n;) {
      try {
        f(worker, i);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  // Fewer threads than asked: the calling thread does the rest.
  std::vector<std::thread> pool;
  const std::size_t wanted = std::min<std::size_t>(threads, n);
  // The caller is worker 0: 4 threads over 3 items start two more, numbered 1 and 2.
  start_threads(pool, wanted > 1 ? static_cast<unsigned>(wanted - 1) : 0, [&](unsigned t) { work(t + 1); });
  work(0);
  for (std::thread& t : pool) t.join();
  return errors;
}

Workers::Workers(unsigned threads) {
  // Fewer threads than asked; with none, jobs run on the caller.
  start_threads(threads_, threads, [this](unsigned t) { run(t); });
}

Workers::~Workers() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    jobs_.clear();
  }
  queued_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Workers::post(Job job) {
  if (threads_.empty()) {
    job(0);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  queued_.notify_one();
}

void Workers::wait() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough, since a job already popped may still be running.
  idle_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
}

void Workers::run(unsigned worker) {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Counted before the lock is released, or wait() could return while this job runs.
    ++running_;
    lock.unlock();
    job(worker);
    lock.lock();
    --running_;
    if (jobs_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace torvel::bootstrap
