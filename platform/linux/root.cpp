/*
 * Picks the root folder for platform state: the override variable first, then an absolute
 * XDG_DATA_HOME, then HOME. The answer is worked out afresh on each call, so a root stored through
 * the environment takes effect with the next lookup.
 */
#include "platform/root.h"

#include <cstdlib>

#include "common/error.h"

namespace torvel::platform {

static constexpr const char* kRootVariable = "TORVEL_PLATFORM_ROOT";

fs::path platform_root() {
  if (const char* root = std::getenv(kRootVariable); root && *root) return fs::path(root);
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data && fs::path(data).is_absolute())
    return fs::path(data) / "torvel-platform";
  const char* home = std::getenv("HOME");
  if (!home || !*home) fail("platform root unavailable", ErrorKind::NotFound);
  return fs::path(home) / ".local" / "share" / "torvel-platform";
}

void set_platform_root(const fs::path& root) {
  if (!root.is_absolute()) fail("platform root must be absolute");
  // Children started afterwards inherit it.
  if (::setenv(kRootVariable, root.c_str(), 1) != 0) fail("cannot set platform root");
}

}  // namespace torvel::platform
