/*
 * Keeps one process-wide observer in an atomic pointer, loaded once per report so a concurrent
 * swap cannot null it mid-call.
 */
#include "platform/mutation.h"

#include <atomic>

namespace torvel::platform {

namespace {
std::atomic<MutationObserver> observer{nullptr};
}

MutationObserver set_mutation_observer(MutationObserver next) noexcept { return observer.exchange(next); }

void observe_mutation(Mutation what) noexcept {
  if (MutationObserver watch = observer.load(std::memory_order_acquire)) watch(what);
}

}  // namespace torvel::platform
