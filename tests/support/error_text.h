#pragma once
// The rendered error chain of a call, for tables of expected messages.
#include <string>

#include "common/error.h"

namespace torvel::testkit {

// The chain outermost first, or "<no error>" when the call succeeds.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.render();
  }
  return "<no error>";
}

}  // namespace torvel::testkit
