#pragma once
// Cancellation of a background block preparation: a flag shared with the standard-input watcher
// and the named cancel event that any later setup run signals.
#include <atomic>
#include <memory>

#include "common/cancel.h"
#include "platform/named.h"

namespace torvel::setup {

inline constexpr const char* CANCEL_PREPARATION_EVENT = "Local\\QEL.Torvel.Setup.CancelPreparation";

// Set once, never cleared; released when its last holder lets go.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag new_cancel_flag();

// The cancel event of one preparation run. The handle is closed by close(); cancel tests that
// outlive it then see the event as not signalled.
class CancelEventHandle {
 public:
  explicit CancelEventHandle(platform::NamedEvent event);
  bool signalled() const;  // a zero wait; any failure counts as not signalled
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
  friend CancelTest make_cancel_test(const CancelFlag&, const CancelEventHandle&);
};

bool is_preparation_cancelled(const CancelFlag& flag, const CancelEventHandle& event);
// The test handed to the preparation: the flag is set or the event is signalled.
CancelTest make_cancel_test(const CancelFlag& flag, const CancelEventHandle& event);

// Thread body: waits for one byte, the end of standard input or a failed read, then sets the flag.
void watch_stdin(CancelFlag flag);

}  // namespace torvel::setup
