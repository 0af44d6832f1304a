#pragma once
// SimHub folders on the simulated drive C, uninstall entries of the local machine in either view,
// the profile's folders and the product's migration records.
#include <filesystem>
#include <string>

#include "installation/context.h"
#include "platform/registry.h"
#include "tests/support/platform_fixture.h"

namespace torvel::testkit {

class SimHubTest : public PlatformTest {
 public:
  void SetUp() override;

  // The folder that stands for "C:\".
  const fs::path& drive_c() const { return drive_c_; }
  // C:\<relative> (either separator) with a SimHubWPF.exe file in it.
  fs::path make_simhub(const std::string& relative) const;
  // An uninstall entry of the local machine; a location of nullopt writes none.
  static void seed_uninstall_entry(platform::View view, const std::string& key, const std::string& display_name,
                                   const std::optional<std::string>& location);
  static void write(const fs::path& path, const std::string& bytes);

  installation::InstallContext context;

 private:
  fs::path drive_c_;
};

}  // namespace torvel::testkit
