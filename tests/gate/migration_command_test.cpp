/*
 * Checks how build_migration_command chooses the legacy copy flag and the first_import result from
 * what is on disk. Each case rebuilds the marker, the migration record, the binding and the legacy
 * plugin from nothing, then compares the whole command. A last step covers a marker that is
 * refused.
 */
#include <gtest/gtest.h>

#include "common/error.h"
#include "engine/health.h"
#include "engine/legacy.h"
#include "engine/simhub.h"
#include "tests/support/simhub_fixture.h"

namespace torvel::engine {
namespace {

using testkit::SimHubTest;

// The rows of the flag table, each case meeting its row and every later one, so the order counts.
TEST_F(SimHubTest, MigrationFlagTableInRowOrder) {
  fs::path simhub = make_simhub("SimHub");
  fs::path staged = platform.folder("stage-1");
  fs::path binding = context.local / "Data" / "connector-binding.txt";
  fs::path marker = pending_connector_marker_path(context.updates, simhub);
  // The raw string keeps the JSON escapes, so each double backslash is read as one. The record
  // counts as complete although its simHubRoot is not the folder under test.
  const std::string record = R"({"status":"complete","simHubRoot":"C:\\SimHub","dataRoot":"C:\\Users\\user\\AppData\\Local\\QEL Torvel\\Data"})";
  struct Case {
    const char* name;
    bool installed;
    bool marker_first_import;
    bool completed;
    bool binding;
    bool legacy_dll;
    // Empty means that no flag is passed at all.
    std::optional<std::string> flag;
    bool first_import;
  };
  const Case cases[] = {
      {"installed", true, true, true, false, true, "--qel-skip-legacy-copy", false},
      {"first import pending", false, true, true, false, true, "--qel-retry-legacy-copy", true},
      {"completed record", false, false, true, false, true, "--qel-skip-legacy-copy", false},
      {"no binding yet", false, false, false, false, true, std::nullopt, true},
      {"legacy plugin present", false, false, false, true, true, std::nullopt, true},
      {"otherwise", false, false, false, true, false, "--qel-skip-legacy-copy", false},
  };
  for (const auto& c : cases) {
    // Everything is removed first, because a marker or record left by an earlier row would decide
    // the later ones.
    fs::remove(marker);
    fs::remove_all(context.local / "LegacyMigration");
    fs::remove(binding);
    fs::remove(simhub / "QEL.Core.dll");
    if (c.marker_first_import) write(marker, "first-import");
    if (c.completed) write(context.local / "LegacyMigration" / "manifest.json", record);
    if (c.binding) write(binding, "x");
    if (c.legacy_dll) write(simhub / "QEL.Core.dll", "dll");
    auto m = build_migration_command(context, staged, simhub, c.installed);
    std::vector<std::string> args = {"--qel-migrate-only", "--qel-migrate-root", encode_path_argument(simhub)};
    if (c.flag) args.push_back(*c.flag);
    // Comparing the full list also catches a stray flag and fixes its place after the encoded
    // root.
    EXPECT_EQ(m.command.args, args) << c.name;
    EXPECT_EQ(m.first_import, c.first_import) << c.name;
    EXPECT_EQ(m.command.program, staged / "desktop" / "QEL Torvel.exe") << c.name;
    EXPECT_EQ(m.command.working_dir, staged / "desktop") << c.name;
    EXPECT_EQ(m.command.env_changes.at("LOCALAPPDATA"), context.base.string()) << c.name;
  }
  // A marker that cannot be read fails the command.
  fs::remove(marker);
  // The last row left the binding in place, so the link has a target; it is not failing for want
  // of a file. A missing marker is no error, as the rows without one show.
  fs::create_symlink(binding, marker);
  EXPECT_THROW(build_migration_command(context, staged, simhub, false), Error);
}

}  // namespace
}  // namespace torvel::engine
