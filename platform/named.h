#pragma once
// Named kernel objects of the Local namespace ("Local\QEL.Torvel.Setup.UI"): a mutex with a timed
// wait (an abandoned mutex counts as acquired) and a manual-reset event. Here they are files under
// the platform root: the mutex is an exclusive lock on its file (released when its holder dies),
// the event a flag file.
#include <chrono>
#include <memory>
#include <string>

#include "common/seam.h"

namespace torvel::platform {

enum class WaitResult { Acquired, Abandoned, TimedOut, Failed };

// Here a timed wait looks again after pauses that grow from 1 ms up to `max_poll_step`.
struct NamedWaitTiming {
  std::chrono::milliseconds max_poll_step{10};
};
inline Seam<NamedWaitTiming> named_wait_timing_seam;
inline NamedWaitTiming named_wait_timing() { return named_wait_timing_seam.get(); }
// Test hook: other timing for this process while the object lives.
using ScopedNamedWaitTiming = ScopedSeam<NamedWaitTiming, named_wait_timing_seam>;

class NamedMutex {
 public:
  // Opens or creates the named mutex without owning it.
  explicit NamedMutex(const std::string& name);
  ~NamedMutex();  // releases ownership if held
  NamedMutex(NamedMutex&&) noexcept;
  NamedMutex& operator=(NamedMutex&&) noexcept;
  NamedMutex(const NamedMutex&) = delete;

  WaitResult wait(std::chrono::milliseconds limit);
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class NamedEvent {
 public:
  // Creates (not signalled) or opens the manual-reset event.
  static NamedEvent create(const std::string& name);
  // Opens an existing event; NotFound when nobody created it.
  static NamedEvent open(const std::string& name);
  ~NamedEvent();
  NamedEvent(NamedEvent&&) noexcept;
  NamedEvent& operator=(NamedEvent&&) noexcept;
  NamedEvent(const NamedEvent&) = delete;

  void set();
  void reset();
  WaitResult wait(std::chrono::milliseconds limit);  // Acquired = signalled

 private:
  NamedEvent() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvel::platform
