#pragma once
// Cancellation of a preparation run: a callable that answers true when the run is to stop.
#include <functional>

namespace torvel {

using CancelTest = std::function<bool()>;

inline CancelTest never_cancel() {
  return [] { return false; };
}

}  // namespace torvel
