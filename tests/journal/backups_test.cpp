// User-data backups: the manifest rules, where a backup may lie, links, and the restore.
#include <gtest/gtest.h>

#include <functional>

#include "engine/backups.h"
#include "tests/journal/journal_fixture.h"

namespace torvel::testing {
namespace {

using engine::restore_data_backup;
using engine::verify_data_backup;

// Checks which backups verify_data_backup accepts and what restore_data_backup does to the user's
// data folder. Backups are built in the store by hand or with make_backup, often with a single
// thing wrong, and the error text tells which rule refused them. The restore tests fill the data
// folder first and then check which files were replaced, removed or left alone. Links get cases of
// their own, because following one would read or change files outside the backup or the data
// folder.
class BackupTest : public JournalTest {};

TEST_F(BackupTest, ManifestRulesTable) {
  struct Case {
    const char* name;
    std::string manifest;             // written as manifest.json
    std::vector<std::string> copies;  // files present under Data
    // nullptr stands for an error whose text is not fixed, as for the repeated key.
    const char* error;                // or "<no error>"
  };
  const std::string v = "0.7.4";
  // Besides the fixed names, a profile is accepted as "Profiles/", then letters, digits or
  // hyphens, then .json or .yaml, with case significant. The refused names have no copy on disk
  // and still give "unsafe backup file", so names are judged before files are looked up. The line
  // feed cases catch a pattern whose end also matches before a final line feed. The repeated entry
  // does have its copy, so the repetition alone is refused.
  const std::vector<Case> cases = {
      {"fixed names and profiles", manifest_json(v, {"settings.yaml", "Profiles/A-9.yaml", "Sync/snapshot-v2.json.backup"}),
       {"settings.yaml", "Profiles/A-9.yaml", "Sync/snapshot-v2.json.backup"}, "<no error>"},
      {"unknown key ignored", R"({"targetVersion":"0.7.4","files":[],"extra":1})", {}, "<no error>"},
      {"array form", R"(["0.7.4",["settings.yaml"]])", {"settings.yaml"}, "<no error>"},
      {"files missing", R"({"targetVersion":"0.7.4"})", {}, "missing field `files`"},
      {"repeated key", R"({"targetVersion":"0.7.4","files":[],"files":[]})", {}, nullptr},
      {"short array", R"(["0.7.4"])", {}, "invalid length 1, expected struct Manifest with 2 elements"},
      {"wrong version", manifest_json("0.7.3", {}), {}, "wrong backup"},
      {"repeated entry", manifest_json(v, {"settings.yaml", "settings.yaml"}), {"settings.yaml"}, "unsafe backup file"},
      {"final line feed", manifest_json(v, {"Profiles/a.json\n"}), {}, "unsafe backup file"},
      {"fixed name with line feed", manifest_json(v, {"settings.yaml\n"}), {}, "unsafe backup file"},
      {"underscore", manifest_json(v, {"Profiles/a_b.json"}), {}, "unsafe backup file"},
      {"dot inside", manifest_json(v, {"Profiles/a.b.json"}), {}, "unsafe backup file"},
      {"lower-case folder", manifest_json(v, {"profiles/a.json"}), {}, "unsafe backup file"},
      {"subfolder", manifest_json(v, {"Profiles/x/a.json"}), {}, "unsafe backup file"},
      {"parent component", manifest_json(v, {"../settings.yaml"}), {}, "unsafe backup file"},
      {"backslash", manifest_json(v, {"Profiles\\a.json"}), {}, "unsafe backup file"},
      {"other extension", manifest_json(v, {"Profiles/a.yml"}), {}, "unsafe backup file"},
      {"case of a fixed name", manifest_json(v, {"Settings.yaml"}), {}, "unsafe backup file"},
      {"copy missing", manifest_json(v, {"Sync/snapshot.json"}), {}, "incomplete backup"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each case (b0, b1 and so on) keeps copies from an earlier case from
    // satisfying a later manifest.
    fs::path backup = store() / ("b" + std::to_string(n++));
    // Data is made even without copies, so that a missing folder is not what a case fails on.
    fs::create_directories(backup / "Data");
    put(backup / "manifest.json", c.manifest);
    for (const auto& copy : c.copies) put(backup / "Data" / copy, "copy of " + copy);
    std::string error = error_of([&] { verify_data_backup(local(), v, backup); });
    if (c.error)
      EXPECT_EQ(error, c.error);
    else
      EXPECT_NE(error, "<no error>");
  }
}

TEST_F(BackupTest, FileCountAndManifestSizeLimits) {
  // 10,000 distinct profile files pass; one more is refused before any file is looked at.
  std::vector<std::string> files;
  fs::path backup = store() / "many";
  // The names run from p0 to p9999. The files are empty, which also shows that a copy of zero
  // bytes counts as present.
  for (int i = 0; i < 10000; ++i) {
    files.push_back("Profiles/p" + std::to_string(i) + ".json");
    put(backup / "Data" / files.back(), "");
  }
  put(backup / "manifest.json", manifest_json("0.7.4", files));
  // The result holds one element per manifest entry.
  EXPECT_EQ(verify_data_backup(local(), "0.7.4", backup).size(), 10000u);
  // No copy is written for this entry. Were files looked up before the count is checked, the error
  // would be "incomplete backup" and not "wrong backup".
  files.push_back("Profiles/extra.json");
  put(backup / "manifest.json", manifest_json("0.7.4", files));
  EXPECT_EQ(error_of([&] { verify_data_backup(local(), "0.7.4", backup); }), "wrong backup");

  // A manifest of exactly 4,194,303 bytes is read; one byte more is "invalid backup".
  fs::path sized = store() / "sized";
  fs::create_directories(sized / "Data");
  std::string body = manifest_json("0.7.4", {});
  // JSON allows white space after the value, so spaces change the size and not the content. The
  // body has 36 bytes, so at a limit of 4,194,303 it gets 4,194,267 spaces.
  put(sized / "manifest.json", body + std::string(engine::kMaxManifestBytes - body.size(), ' '));
  EXPECT_EQ(error_of([&] { verify_data_backup(local(), "0.7.4", sized); }), "<no error>");
  put(sized / "manifest.json", body + std::string(engine::kMaxManifestBytes + 1 - body.size(), ' '));
  EXPECT_EQ(error_of([&] { verify_data_backup(local(), "0.7.4", sized); }), "invalid backup");
  fs::remove(sized / "manifest.json");
  // A missing manifest gives the same error as one that is too large.
  EXPECT_EQ(error_of([&] { verify_data_backup(local(), "0.7.4", sized); }), "invalid backup");
}

TEST_F(BackupTest, LocationAndLinksTable) {
  fs::path good = make_backup("good", "0.7.4", {{"settings.yaml", "s"}, {"Profiles/a.json", "a"}});
  fs::path outside = platform.folder("elsewhere");
  fs::create_directories(outside / "Data");
  // This folder is a complete backup in itself, so its place is the only ground for refusing it.
  put(outside / "manifest.json", manifest_json("0.7.4", {}));
  // By its path this link lies in the store, but it leads out of it. It must be reported as a
  // link, not as a backup outside the store.
  fs::create_directory_symlink(outside, store() / "linked");

  struct Case {
    const char* name;
    std::function<fs::path()> arrange;  // returns the backup path to check
    const char* error;
  };
  // The arrangements run inside the loop, one before each check. Several link to files in "good",
  // so that backup has to stay unchanged throughout.
  const std::vector<Case> cases = {
      {"good", [&] { return good; }, "<no error>"},
      {"outside the store", [&] { return outside; }, "backup outside data-backups"},
      {"the store itself", [&] { return store(); }, "backup outside data-backups"},
      // canonical on both sides: "store/good/.." is the store
      {"the store through a parent step", [&] { return store() / "good" / ".."; }, "backup outside data-backups"},
      {"missing", [&] { return store() / "none"; }, "backup outside data-backups"},
      {"link as the backup", [&] { return store() / "linked"; }, "unexpected link"},
      {"link at Data",
       [&] {
         fs::path b = make_backup("data-link", "0.7.4", {});
         // make_backup creates Data as a real folder, which has to go before a link can take its
         // name.
         fs::remove_all(b / "Data");
         fs::create_directory_symlink(good / "Data", b / "Data");
         // Replaces the empty file list. The entry can be reached through the link, so a check
         // that followed links would accept this backup.
         put(b / "manifest.json", manifest_json("0.7.4", {"settings.yaml"}));
         return b;
       },
       "unexpected link"},
      {"link at Profiles",
       [&] {
         fs::path b = make_backup("profiles-link", "0.7.4", {{"settings.yaml", "s"}});
         fs::create_directory_symlink(good / "Data" / "Profiles", b / "Data" / "Profiles");
         // settings.yaml is a real copy and a.json exists behind the link, which leaves the linked
         // Profiles folder as the only fault.
         put(b / "manifest.json", manifest_json("0.7.4", {"settings.yaml", "Profiles/a.json"}));
         return b;
       },
       "unexpected link"},
      {"link at an entry",
       [&] {
         fs::path b = make_backup("entry-link", "0.7.4", {});
         fs::create_symlink(good / "Data" / "settings.yaml", b / "Data" / "settings.yaml");
         put(b / "manifest.json", manifest_json("0.7.4", {"settings.yaml"}));
         return b;
       },
       "unexpected link"},
      {"entry is a folder",
       [&] {
         fs::path b = make_backup("entry-folder", "0.7.4", {});
         // Something with the right name exists here, but an entry must be a file, so the backup
         // counts as incomplete.
         fs::create_directories(b / "Data" / "settings.yaml");
         put(b / "manifest.json", manifest_json("0.7.4", {"settings.yaml"}));
         return b;
       },
       "incomplete backup"},
      {"no Data folder",
       [&] {
         // Built without make_backup, which would create the Data folder this case needs to be
         // absent.
         fs::path b = store() / "no-data";
         put(b / "manifest.json", manifest_json("0.7.4", {"settings.yaml"}));
         return b;
       },
       "incomplete backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path backup = c.arrange();
    EXPECT_EQ(error_of([&] { verify_data_backup(local(), "0.7.4", backup); }), c.error);
  }
  // With the store itself gone, a backup that was accepted before gets the ordinary location error
  // rather than one from the file system.
  fs::remove_all(store());
  EXPECT_EQ(error_of([&] { verify_data_backup(local(), "0.7.4", good); }), "backup outside data-backups");
}

TEST_F(BackupTest, RestoreOverStrayProfilesWithoutProfileList) {
  // The backup holds no Profiles/profiles.json. In that case the restore also removes profiles
  // that the backup does not contain.
  fs::path backup = make_backup("b1", "0.7.4",
                                {{"settings.yaml", "old settings"}, {"Profiles/Keep.json", "kept profile"}});
  put(data() / "settings.yaml", "settings of the rejected version");
  // The backup has no such file, so the restore must remove it and not merely copy the old files
  // back.
  put(data() / "dashboard-suite.json", "written by the rejected version");
  put(data() / "Profiles" / "stray.json", "stray");
  // Where file names ignore case this would be the same file as Keep.json, and deleting it as a
  // stray would destroy the profile just restored.
  put(data() / "Profiles" / "keep.json", "same name in another case");
  // The underscore here and the .txt ending below are not accepted as profile names in a manifest
  // either. The restore leaves such files alone.
  put(data() / "Profiles" / "odd_name.json", "not a profile name");
  put(data() / "Profiles" / "notes.txt", "not a profile name");
  put(data() / "other.txt", "never touched");

  restore_data_backup(local(), "0.7.4", backup);

  EXPECT_EQ(get(data() / "settings.yaml"), "old settings");
  EXPECT_EQ(get(data() / "Profiles" / "Keep.json"), "kept profile");
  EXPECT_FALSE(fs::exists(data() / "dashboard-suite.json"));
  EXPECT_FALSE(fs::exists(data() / "Profiles" / "stray.json"));
  // Candidates equal to a backed-up entry ignoring case are spared.
  EXPECT_TRUE(fs::exists(data() / "Profiles" / "keep.json"));
  EXPECT_TRUE(fs::exists(data() / "Profiles" / "odd_name.json"));
  EXPECT_TRUE(fs::exists(data() / "Profiles" / "notes.txt"));
  EXPECT_EQ(get(data() / "other.txt"), "never touched");
  // The Sync folder is created although the backup has nothing to put there.
  EXPECT_TRUE(fs::is_directory(data() / "Sync"));

  // Repeated, the restore ends in the same state.
  restore_data_backup(local(), "0.7.4", backup);
  EXPECT_EQ(get(data() / "settings.yaml"), "old settings");
}

TEST_F(BackupTest, RestoreWithProfileListKeepsOtherProfiles) {
  // Here the backup does contain profiles.json, and that changes the treatment of other profiles:
  // mine.json is not in the backup and still stays.
  fs::path backup = make_backup("b1", "0.7.4", {{"Profiles/profiles.json", "list"}});
  put(data() / "Profiles" / "mine.json", "a profile");
  // The profile list spares profiles only. A snapshot missing from the backup is removed as
  // before.
  put(data() / "Sync" / "snapshot.json", "rejected snapshot");
  restore_data_backup(local(), "0.7.4", backup);
  EXPECT_EQ(get(data() / "Profiles" / "profiles.json"), "list");
  EXPECT_EQ(get(data() / "Profiles" / "mine.json"), "a profile");
  EXPECT_FALSE(fs::exists(data() / "Sync" / "snapshot.json"));
}

TEST_F(BackupTest, RestoreCreatesMissingFoldersAndRefusesLinks) {
  fs::path empty = make_backup("empty", "0.7.4", {});
  // The data folder must not exist yet, so that the restore has to create it together with both
  // subfolders.
  ASSERT_FALSE(fs::exists(data()));
  restore_data_backup(local(), "0.7.4", empty);
  EXPECT_TRUE(fs::is_directory(data() / "Profiles"));
  EXPECT_TRUE(fs::is_directory(data() / "Sync"));

  fs::path backup = make_backup("b1", "0.7.4", {{"settings.yaml", "old"}});
  fs::path elsewhere = platform.folder("elsewhere");
  // The link target has content of its own, so writing through the link would show.
  put(elsewhere / "settings.yaml", "outside");
  // A link where a restored file goes is refused, and what it points at stays.
  fs::create_symlink(elsewhere / "settings.yaml", data() / "settings.yaml");
  EXPECT_EQ(error_of([&] { restore_data_backup(local(), "0.7.4", backup); }), "unexpected link");
  EXPECT_EQ(get(elsewhere / "settings.yaml"), "outside");
  // Removes the link itself and not its target. From here on there is no settings.yaml in the data
  // folder, which the last check relies on.
  fs::remove(data() / "settings.yaml");
  // A linked Profiles folder is refused before anything is copied or removed.
  fs::remove_all(data() / "Profiles");
  fs::create_directory_symlink(elsewhere, data() / "Profiles");
  // The name is a valid profile name and the backup has no profile list, so clearing strays
  // through the link would delete this outside file.
  put(elsewhere / "a.json", "outside profile");
  EXPECT_EQ(error_of([&] { restore_data_backup(local(), "0.7.4", backup); }), "unexpected link");
  EXPECT_TRUE(fs::exists(elsewhere / "a.json"));
  // The backup does hold settings.yaml. Its absence shows that the refusal came before the first
  // copy, not halfway through.
  EXPECT_FALSE(fs::exists(data() / "settings.yaml"));
}

}  // namespace
}  // namespace torvel::testing
