/*
 * Passes each reported mutation to one process-wide callback, which can answer true to make the
 * reporting call throw an I/O error with EIO.
 */
#include "platform/mutation.h"

#include <atomic>
#include <cerrno>

#include "common/error.h"

namespace torvel::platform {

namespace {
std::atomic<MutationObserver> observer{nullptr};
}

MutationObserver set_mutation_observer(MutationObserver next) noexcept { return observer.exchange(next); }

void observe_mutation(Mutation what) {
  if (MutationObserver watch = observer.load(std::memory_order_acquire))
    if (watch(what)) throw Error("injected failure", ErrorKind::Io, EIO);
}

}  // namespace torvel::platform
