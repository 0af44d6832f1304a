#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/error.h"
#include "engine/files.h"
#include "engine/legacy.h"
#include "engine/simhub.h"
#include "tests/support/error_text.h"
#include "tests/support/fake_product_log.h"
#include "tests/support/gate_fixture.h"

namespace torvel::engine {
namespace {

using testkit::error_of;
using testkit::GateTest;

// The product's migration run (the fake product as the staged release's desktop program): the
// marker is written first, a failure starts SimHub again, a success leaves that to the run.
TEST_F(GateTest, ImportStartsSimHubAgainOnlyWhenItFails) {
  fs::path staged = platform.folder("stage");
  fs::create_directories(staged / "desktop");
  fs::copy_file(testkit::test_program("fake_product"), staged / "desktop" / "QEL Torvel.exe");
  testkit::FakeProductLog product(platform.folder("fake"));
  fs::remove(context.local / "Data" / "connector-binding.txt");
  fs::path marker = pending_connector_marker_path(context.updates, simhub);
  struct Case {
    const char* name;
    json::Value migrate;
    std::string expected;
  };
  const Case cases[] = {
      {"fails", {{"exit_code", 3}, {"no_binding", true}}, "legacy data migration failed"},
      {"leaves no binding", {{"no_binding", true}}, "missing connector binding"},
      {"succeeds", json::Value::object(), "<no error>"},
  };
  std::size_t starts = 0;
  for (const auto& c : cases) {
    product.roles({{"migrate", c.migrate}});
    std::vector<std::string> posted;
    std::optional<fs::path> returned;
    EXPECT_EQ(error_of([&] {
                returned = import_legacy_data(context, staged, simhub, false,
                                              [&](const std::string& s) { posted.push_back(s); });
              }),
              c.expected)
        << c.name;
    EXPECT_EQ(posted, std::vector<std::string>{"Moving your previous SimHub setup\u2026"}) << c.name;
    // No binding and no record yet: a first import.
    EXPECT_EQ(read_file_bytes(marker), "first-import") << c.name;
    bool failed = c.expected != "<no error>";
    if (failed) {
      ++starts;
      for (int i = 0; i < 2000 && simhub_start_folders().size() < starts; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      EXPECT_EQ(returned, simhub);
    }
    EXPECT_EQ(simhub_start_folders().size(), starts) << c.name;
    stop_simhub();
  }
  EXPECT_TRUE(fs::exists(context.local / "Data" / "connector-binding.txt"));
  // The migration the product ran got the folder and, for a first import, no flag.
  auto runs = product.events("migration");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs.back().value("legacy_copy", false), true);
  EXPECT_EQ(runs.back().value("retry", true), true);  // the marker said first-import by then
}

}  // namespace
}  // namespace torvel::engine
