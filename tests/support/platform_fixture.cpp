#include "tests/support/platform_fixture.h"

#include <cstdlib>

#include "common/encoding.h"
#include "common/error.h"
#include "platform/root.h"

namespace torvel::testkit {

fs::path test_program(const std::string& name) {
#ifdef TORVEL_TEST_BIN_DIR
  return fs::path(TORVEL_TEST_BIN_DIR) / name;
#else
  if (const char* dir = std::getenv("TORVEL_TEST_BIN_DIR")) return fs::path(dir) / name;
  fail("TORVEL_TEST_BIN_DIR is not set");
#endif
}

static fs::path temp_parent() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return fs::path(t);
  return fs::temp_directory_path();
}

PlatformRoot::PlatformRoot() {
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = temp_parent() / ("torvel-test-" + random_alnum(10));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      base_ = fs::canonical(candidate);
      break;
    }
    if (attempt > 20) fail("cannot create a test folder: " + ec.message());
  }
  root_ = base_ / "platform";
  fs::create_directory(root_);
  platform::set_platform_root(root_);
}

PlatformRoot::~PlatformRoot() {
  std::error_code ec;
  fs::remove_all(base_, ec);
}

fs::path PlatformRoot::folder(const std::string& name) const {
  fs::path dir = base_ / name;
  fs::create_directories(dir);
  return dir;
}

}  // namespace torvel::testkit
