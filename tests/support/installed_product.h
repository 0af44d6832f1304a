#pragma once
// A profile with the fake product installed: base, local, updates and a programs root whose
// `Current` points at a version folder holding the fake product under the product's file names.
#include <filesystem>
#include <string>

#include "installation/context.h"
#include "tests/support/fake_product_log.h"
#include "tests/support/platform_fixture.h"

namespace torvel::testkit {

namespace fs = std::filesystem;

class InstalledProductTest : public PlatformTest {
 protected:
  InstalledProductTest();

  // Copies the fake product into `<root>\<version>` (QEL Torvel.exe and the host programs under
  // resources) and, unless `activate` is false, points Current at it.
  fs::path install_version(const std::string& version, bool activate = true);

  installation::InstallContext context;
  FakeProductLog fake;
};

}  // namespace torvel::testkit
