/*
 * Checks how an older plug-in installation is recognised in a SimHub folder from three traces:
 * plug-in items in the folder, a pending marker among the updates and migration records in the
 * local data. The marker's file name is derived from the folder's path, so its spelling rules are
 * settled first. Reading the marker and judging the records are then tested alone, before
 * detection combines them. Invalid folders and links must end in errors instead of a plain "not
 * found".
 */
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/hash.h"
#include "engine/simhub.h"
#include "tests/support/simhub_fixture.h"
#include "tests/support/error_text.h"

namespace torvel::engine {
namespace {

using testkit::error_of;
using testkit::SimHubTest;

TEST_F(SimHubTest, MarkerNameIgnoresCaseSeparatorsAndTheFormOfThePath) {
  fs::path updates = context.updates;
  fs::path name = pending_connector_marker_path(updates, "C:\\Program Files\\SimHub");
  // The hashed key is the Windows path in lower case, with backslashes and no trailing separator.
  EXPECT_EQ(name, updates / ("pending-connector-" + sha256_hex("c:\\program files\\simhub")));
  // Each spelling must give the same key, including the real path on this machine, which is mapped
  // back to its drive C form.
  for (fs::path same : {fs::path("c:/program files/simhub/"), fs::path("C:\\PROGRAM FILES\\SIMHUB\\\\"),
                        drive_c() / "Program Files" / "SimHub", fs::path((drive_c() / "Program Files/SimHub/").string())})
    EXPECT_EQ(pending_connector_marker_path(updates, same), name) << same;
  // A neighbouring name must give another marker, or two installations would share one.
  EXPECT_NE(pending_connector_marker_path(updates, "C:\\Program Files\\SimHub2"), name);

  // Beyond ASCII: U+00C4 and U+00E4 are one folder; U+0130 lower-cases to "i" with a combining
  // dot (U+0307) under the full mapping, where the simple one gives a plain "i".
  EXPECT_EQ(pending_connector_marker_path(updates, "C:\\\xC3\x84rger"), pending_connector_marker_path(updates, "c:\\\xC3\xA4RGER"));
  EXPECT_EQ(simhub_folder_key("C:\\\xC4\xB0ndex"), "c:\\i\xCC\x87ndex");
  EXPECT_EQ(pending_connector_marker_path(updates, "C:\\\xC4\xB0ndex"), pending_connector_marker_path(updates, "c:\\i\xCC\x87NDEX"));
  EXPECT_NE(pending_connector_marker_path(updates, "C:\\\xC4\xB0ndex"), pending_connector_marker_path(updates, "c:\\index"));
  // A name that is no valid UTF-8 is taken with U+FFFD in place of the broken bytes.
  EXPECT_EQ(simhub_folder_key("C:\\a\xFF"), "c:\\a\xEF\xBF\xBD");
}

// An absent marker is an ordinary false, but broken text or a link is an error. Nothing is trimmed
// or folded: a line end or one capital letter already makes the answer false.
TEST_F(SimHubTest, MarkerReaderTellsAFirstImportByItsExactText) {
  fs::path folder = make_simhub("SimHub");
  fs::path marker = pending_connector_marker_path(context.updates, folder);
  struct Case {
    std::optional<std::string> content;
    std::string expected;
  };
  // The last row has 12 bytes, as many as "first-import", so its length gives nothing away and the
  // invalid byte must be noticed.
  const Case cases[] = {
      {std::nullopt, "false"},
      {"first-import", "true"},
      {"first-import\r\n", "false"},
      {"0.7.4", "false"},
      {"first-Import", "false"},
      {std::string("first-impor\xFF", 12), "invalid utf-8"},
  };
  for (const auto& c : cases) {
    // Without this the file from the row before would still be there for a row that writes none.
    fs::remove(marker);
    if (c.content) write(marker, *c.content);
    std::string got;
    try {
      got = read_pending_connector_marker(context.updates, folder) ? "true" : "false";
    } catch (const Error& e) {
      got = e.render();
    }
    EXPECT_EQ(got, c.expected) << (c.content ? *c.content : "<absent>");
  }
  fs::remove(marker);
  write(context.updates / "elsewhere", "first-import");
  // The link's target holds the exact text that would count, so the refusal comes from the link
  // itself.
  fs::create_symlink(context.updates / "elsewhere", marker);
  EXPECT_EQ(error_of([&] { read_pending_connector_marker(context.updates, folder); }), "unexpected link");
}

// `root` and `data` are inserted as raw JSON, so callers pass text through quoted(), or a bare 1
// to get a value of the wrong type. The extra "other" field must not disturb the reader.
std::string record(const std::string& status, const std::string& root, const std::string& data) {
  return R"({"status":")" + status + R"(","simHubRoot":)" + root + R"(,"dataRoot":)" + data + R"(,"other":[1,2]})";
}

// Escapes backslashes and nothing else, which is enough for the paths used here but not for text
// with quotes or control characters.
std::string quoted(const std::string& windows_text) {
  std::string out = "\"";
  for (char c : windows_text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST_F(SimHubTest, CompletedMigrationRecordsAreReadStrictlyAndSkippedWhenOdd) {
  fs::path folder = make_simhub("Program Files (x86)\\SimHub");
  // Spelled with other letter case and a trailing separator than the folder on disk, so the good
  // rows also show that the roots are compared as Windows paths.
  const std::string root = quoted("C:\\program files (X86)\\SimHub\\");
  const std::string data = quoted("C:\\Users\\user\\AppData\\Local\\QEL Torvel\\Data");
  const std::string good = record("complete", root, data);
  fs::path base = context.local / "LegacyMigration";
  struct Case {
    const char* name;
    std::string path;  // below LegacyMigration
    std::string content;
    bool expected;
  };
  // The two large rows differ by one byte. Padding `good` with LIMIT - size spaces gives exactly
  // the limit, which is accepted, and one more space is refused. Trailing spaces leave the JSON
  // valid, so size alone decides. The extra "}" and the stray byte after a complete object show
  // that the whole file has to be valid.
  const Case cases[] = {
      {"manifest", "manifest.json", good, true},
      {"history", "history/2026-01-01.json", good, true},
      {"with byte-order mark", "history/a.json", "\xEF\xBB\xBF" + good, true},
      {"upper-case extension", "history/a.JSON", good, false},
      {"no extension", "history/json", good, false},
      {"dot file", "history/.json", good, false},
      {"over 4 MiB", "history/big.json", good + std::string(MIGRATION_RECORD_LIMIT - good.size() + 1, ' '), false},
      {"at 4 MiB", "history/big.json", good + std::string(MIGRATION_RECORD_LIMIT - good.size(), ' '), true},
      {"another profile", "manifest.json", record("complete", root, quoted("C:\\Users\\other\\AppData\\Local\\QEL Torvel\\Data")), false},
      {"another SimHub", "manifest.json", record("complete", quoted("D:\\SimHub"), data), false},
      {"not complete", "manifest.json", record("running", root, data), false},
      {"root not a string", "manifest.json", record("complete", "1", data), false},
      {"not JSON", "manifest.json", good + "}", false},
      {"not UTF-8", "manifest.json", record("complete", root, data) + "\xFF", false},
  };
  for (const auto& c : cases) {
    // One good record anywhere is enough for true, so records of earlier rows must go.
    fs::remove_all(base);
    write(base / c.path, c.content);
    EXPECT_EQ(has_completed_migration(context.local, folder), c.expected) << c.name;
  }
  // A folder named like a record is skipped; a later good record still counts.
  fs::remove_all(base);
  // By name the folder comes before "y.json", and the manifest is broken JSON. Neither may raise
  // an error or hide the good record added afterwards.
  fs::create_directories(base / "history" / "x.json");
  write(base / "manifest.json", "{");
  EXPECT_FALSE(has_completed_migration(context.local, folder));
  write(base / "history" / "y.json", good);
  EXPECT_TRUE(has_completed_migration(context.local, folder));
}

TEST_F(SimHubTest, LegacyInstallationDependsOnItemsRecordsAndTheMarker) {
  fs::path folder = make_simhub("SimHub");
  fs::path marker = pending_connector_marker_path(context.updates, folder);
  fs::path manifest = context.local / "LegacyMigration" / "manifest.json";
  // Names this very folder and profile, so it can count as proof of a finished migration.
  const std::string completed = record("complete", quoted("C:\\SimHub"), quoted("C:\\Users\\user\\AppData\\Local\\QEL Torvel\\Data"));
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::optional<std::string> marker;
    std::optional<std::string> manifest;
    bool expected;
  };
  // A completed record cancels leftover items unless a marker is present, as the last two rows
  // show. Without items, the "first-import" marker and a manifest are needed together; "{}" is
  // enough there, so the manifest's presence counts and not its content.
  const Case cases[] = {
      {"nothing", {}, std::nullopt, std::nullopt, false},
      {"first import left its manifest", {}, "first-import", "{}", true},
      {"first import without manifest", {}, "first-import", std::nullopt, false},
      {"other marker with manifest, no items", {}, "0.7.4", "{}", false},
      {"item, no record", {"PluginsData/QEL.Core/"}, std::nullopt, std::nullopt, true},
      {"item and a record of another state", {"QEL.Core.dll"}, std::nullopt, record("running", quoted("C:\\SimHub"), "\"x\""), true},
      {"items and a completed record", {"QEL.Torvel.dll", "QEL.Core.dll"}, std::nullopt, completed, false},
      {"items, a completed record and a marker", {"QEL.Torvel.dll"}, "0.7.4", completed, true},
  };
  for (const auto& c : cases) {
    // Clears every trace from the row before but keeps the SimHub folder, which must remain valid
    // throughout.
    for (auto item : LEGACY_PLUGIN_ITEMS) fs::remove_all(folder / item);
    fs::remove_all(context.local / "LegacyMigration");
    fs::remove(marker);
    for (const auto& item : c.items) {
      // A trailing slash in the table marks an item that is a folder. It is created empty, so its
      // existence is what counts.
      if (item.ends_with("/"))
        fs::create_directories(folder / item);
      else
        write(folder / item, "dll");
    }
    if (c.marker) write(marker, *c.marker);
    if (c.manifest) write(manifest, *c.manifest);
    // Asked with a trailing backslash here and with forward slashes below; both must return the
    // folder's real path.
    auto found = detect_legacy_installation(context, "C:\\SimHub\\");
    EXPECT_EQ(found, c.expected ? std::optional<fs::path>(folder) : std::nullopt) << c.name;
    // The requiring form turns "nothing found" into an error, without a further cause after the
    // message.
    if (c.expected)
      EXPECT_EQ(require_legacy_installation(context, "C:/SimHub"), folder) << c.name;
    else
      EXPECT_EQ(error_of([&] { require_legacy_installation(context, "C:/SimHub"); }),
                "selected SimHub installation is no longer available")
          << c.name;
  }
}

TEST_F(SimHubTest, DetectionFailsOnAnInvalidFolderOrAMarkerLink) {
  fs::path folder = make_simhub("SimHub");
  // With this item present the folder would be detected, so the failures below come from the path
  // or the marker.
  write(folder / "QEL.Torvel.dll", "dll");
  // Detection reports the bare cause, whereas the requiring form below puts its own message in
  // front.
  EXPECT_EQ(error_of([&] { detect_legacy_installation(context, "C:\\Nowhere\\..\\SimHub"); }), "invalid installation folder");
  EXPECT_EQ(error_of([&] { require_legacy_installation(context, "\\\\server\\SimHub"); }),
            "selected SimHub installation is no longer available: expected local SimHub installation");
  write(context.updates / "elsewhere", "first-import");
  fs::create_symlink(context.updates / "elsewhere", pending_connector_marker_path(context.updates, folder));
  try {
    require_legacy_installation(context, folder);
    // Reached only if nothing was thrown, a case that would otherwise pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "selected SimHub installation is no longer available: unexpected link");
    EXPECT_TRUE(e.has(ErrorKind::SimHubSelectionUnavailable));
  }
}

}  // namespace
}  // namespace torvel::engine
