// The activation journal: its text, its reader, the record's rules, the seal, parking and clearing.
#include <gtest/gtest.h>

#include <functional>

#include "common/hash.h"
#include "engine/journal.h"
#include "engine/shortcuts.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "tests/journal/journal_fixture.h"

namespace torvel::testing {
namespace {

using engine::PendingActivation;

// Eight bytes of prefix and 32 hex digits make 40 bytes, the one length the record's rules accept.
// The 39 and 41 byte rows below are this name with one digit taken off or added.
const std::string kRepair = ".repair-0123456789abcdef0123456789abcdef";

// Adds to the installation the paths of the journal and its seal, and a record that passes
// validation, so a test can spoil one thing at a time.
class ActivationJournalTest : public JournalTest {
 protected:
  // The record that begin_activation has to produce for backup "b1" and kRepair, which lets a test
  // compare journals byte for byte. had_target and components keep their defaults, false and null.
  PendingActivation record() const {
    PendingActivation r;
    // The journal holds the canonical text of the root, so a plain root() could differ from it
    // wherever the path runs through a link.
    r.root = fs::canonical(root()).string();
    r.previous = "0.7.3";
    r.candidate = "0.7.4";
    r.backup = "b1";
    r.repair = kRepair;
    return r;
  }
  fs::path journal() const { return context().updates / "pending-activation.json"; }
  // The seal lies in the programs root while the journal lies under the local data folder, which
  // is why clearing and recovery take both folders.
  fs::path seal() const { return root() / "pending-activation.sha256"; }
};

// The seal is a hash of the journal's text, so field order, spacing and escapes are all part of
// the format: a change in any of them gives another hash.
TEST_F(ActivationJournalTest, WrittenByteForByteInFieldOrder) {
  PendingActivation r;
  // Each backslash is doubled twice on the way to the expected text: `\\\\?\\` here is `\\?\` in
  // memory, and the JSON writes that as `\\\\?\\` again.
  r.root = "\\\\?\\D:\\Programs\\QEL Torvel";
  r.previous = "0.7.3";
  r.candidate = "0.7.4";
  r.backup = "b1";
  r.repair = kRepair;
  const std::string expected =
      R"({"root":"\\\\?\\D:\\Programs\\QEL Torvel","previous":"0.7.3","candidate":"0.7.4","backup":"b1",)"
      R"("repair":".repair-0123456789abcdef0123456789abcdef","had_target":false,"components":null})";
  EXPECT_EQ(engine::write_pending_activation(r), expected);
  EXPECT_EQ(expected.size(), 184u);

  r.had_target = true;
  r.components = std::string(64, 'a');
  r.root = "C:\\Q\"\x01\xc3\xa9";
  EXPECT_EQ(engine::write_pending_activation(r),
            R"({"root":"C:\\Q\"\u0001)" "\xc3\xa9" R"(","previous":"0.7.3","candidate":"0.7.4","backup":"b1",)"
            R"("repair":".repair-0123456789abcdef0123456789abcdef","had_target":true,"components":")" +
                std::string(64, 'a') + R"("})");
  // A lone 0xff is not UTF-8. The writer must throw here; putting a replacement character in its
  // place would record a path that does not exist.
  r.root = "C:\\\xff";
  EXPECT_NE(error_of([&] { engine::write_pending_activation(r); }), "<no error>");
}

TEST_F(ActivationJournalTest, ReaderTable) {
  // The reader judges shape only: "r" as a root and "x" as a repair name are read without
  // complaint, and it is validate_pending_activation that would refuse them.
  const std::string full =
      R"({"root":"r","previous":"0.7.3","candidate":"0.7.4","backup":"b1","repair":"x","had_target":true,"components":null})";
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: read; "*": any refusal
  };
  // The checks after the loop pick rows 1 and 2 by index, so a new row belongs after the first
  // three. Rows that add a key cut the closing brace off `full` and append the key with a new
  // brace.
  const std::vector<Case> cases = {
      {"object", full, nullptr},
      {"keys in another order",
       R"({"components":"c","had_target":false,"repair":"x","backup":"b1","candidate":"0.7.4","previous":"0.7.3","root":"r"})",
       nullptr},
      {"components absent", R"({"root":"r","previous":"0.7.3","candidate":"0.7.4","backup":"b1","repair":"x","had_target":true})",
       nullptr},
      {"array of seven", R"(["r","0.7.3","0.7.4","b1","x",false,null])", nullptr},
      {"array of six", R"(["r","0.7.3","0.7.4","b1","x",false])",
       "invalid length 6, expected struct PendingActivation with 7 elements"},
      {"unknown key", full.substr(0, full.size() - 1) + R"(,"extra":1})", "*"},
      {"repeated key", full.substr(0, full.size() - 1) + R"(,"root":"r"})", "*"},
      {"missing key", R"({"root":"r","previous":"0.7.3","candidate":"0.7.4","backup":"b1","had_target":true})",
       "missing field `repair`"},
      {"wrong type", R"({"root":"r","previous":"0.7.3","candidate":"0.7.4","backup":"b1","repair":"x","had_target":1})", "*"},
      {"not a record", R"("text")", "invalid type: string \"text\", expected struct PendingActivation"},
      {"trailing text", full + "x", "*"},
      {"trailing white space", full + " \r\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = error_of([&] { engine::read_pending_activation(c.text); });
    // The null case has to come first, since building a std::string from a null pointer is
    // undefined.
    if (!c.error)
      EXPECT_EQ(error, "<no error>");
    else if (std::string(c.error) == "*")
      EXPECT_NE(error, "<no error>");
    else
      EXPECT_EQ(error, c.error);
  }
  // A missing `components` reads as empty, just like null, while a missing `repair` is refused: it
  // is the optional field of the record.
  PendingActivation absent = engine::read_pending_activation(cases[2].text);
  EXPECT_FALSE(absent.components.has_value());
  EXPECT_TRUE(absent.had_target);
  EXPECT_EQ(engine::read_pending_activation(cases[1].text).components, "c");
}

TEST_F(ActivationJournalTest, RecordRulesTable) {
  struct Case {
    const char* name;
    // Changes one field of a fresh valid record, so a refusal can only come from that field.
    std::function<void(PendingActivation&)> edit;
    bool valid;
  };
  // The root is compared as a path and not as text, as the doubled separator shows. A backup name
  // has 1 to 255 bytes of letters, digits, dots and hyphens, with no dot at either end; the rows
  // at 255 and 256 bytes hold the upper limit.
  const std::vector<Case> cases = {
      {"as written", [](PendingActivation&) {}, true},
      {"root spelled with a repeated separator", [&](PendingActivation& r) { r.root = fs::canonical(root()).parent_path().string() + "//QEL Torvel"; }, true},
      {"another root", [](PendingActivation& r) { r.root = "/elsewhere"; }, false},
      {"bad previous", [](PendingActivation& r) { r.previous = "0.7"; }, false},
      {"bad candidate", [](PendingActivation& r) { r.candidate = "0.7.4-beta"; }, false},
      {"backup of 255 bytes", [](PendingActivation& r) { r.backup = std::string(255, 'a'); }, true},
      {"backup of 256 bytes", [](PendingActivation& r) { r.backup = std::string(256, 'a'); }, false},
      {"backup empty", [](PendingActivation& r) { r.backup = ""; }, false},
      {"backup with inner dots and hyphens", [](PendingActivation& r) { r.backup = "a.b-C9"; }, true},
      {"backup starting with a dot", [](PendingActivation& r) { r.backup = ".b"; }, false},
      {"backup ending with a dot", [](PendingActivation& r) { r.backup = "b."; }, false},
      {"backup with a space", [](PendingActivation& r) { r.backup = "b 1"; }, false},
      {"backup with an underscore", [](PendingActivation& r) { r.backup = "b_1"; }, false},
      {"backup with a separator", [](PendingActivation& r) { r.backup = "a/b"; }, false},
      {"repair in upper case", [](PendingActivation& r) { r.repair = ".repair-0123456789ABCDEF0123456789ABCDEF"; }, true},
      {"repair of 39 bytes", [](PendingActivation& r) { r.repair.pop_back(); }, false},
      {"repair of 41 bytes", [](PendingActivation& r) { r.repair += "0"; }, false},
      {"repair with a non-hex digit", [](PendingActivation& r) { r.repair.back() = 'g'; }, false},
      {"repair with another prefix", [](PendingActivation& r) { r.repair[1] = 's'; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingActivation r = record();
    c.edit(r);
    // Every refusal carries the same message, so the trace name is what tells a failing row from
    // the others.
    EXPECT_EQ(error_of([&] { engine::validate_pending_activation(r, root()); }),
              c.valid ? "<no error>" : "invalid pending activation");
  }
}

TEST_F(ActivationJournalTest, FolderNames) {
  EXPECT_EQ(engine::folder_name_utf8("/a/b1"), "b1");
  EXPECT_EQ(engine::folder_name_utf8("/a/\xc3\xa9"), "\xc3\xa9");
  // "/" and "/a/" end in a separator and so have an empty last component; ".." is a component but
  // names no folder of its own; 0xff cannot be given as UTF-8. All must fail instead of yielding a
  // name for the journal.
  for (const char* bad : {"/", "/a/", "/a/..", "/a/\xff", ""})
    EXPECT_EQ(error_of([&] { engine::folder_name_utf8(bad); }), "activation folder") << bad;
}

TEST_F(ActivationJournalTest, BeginWritesJournalThenSeal) {
  fs::path backup = make_backup("b1", "0.7.4", {{"settings.yaml", "s"}});
  put(context().updates / "components" / "receipt.json", "{\"receipt\":1}");
  // No candidate is passed in, yet the record must come out with 0.7.4, the version in the
  // backup's manifest.
  engine::begin_activation(context(), "0.7.3", backup, root() / kRepair,
                           context().updates / "components" / "receipt.json", true);
  PendingActivation expected = record();
  expected.had_target = true;
  // The journal keeps only the hash of the receipt. The bytes themselves go beside the backup as
  // activation-components.json, from where they can be checked against this hash.
  expected.components = sha256_hex("{\"receipt\":1}");
  EXPECT_EQ(get(journal()), engine::write_pending_activation(expected));
  // The seal is the bare hex digest of the journal's exact bytes, with no line end.
  EXPECT_EQ(get(seal()), sha256_hex(get(journal())));
  EXPECT_EQ(get(backup / "activation-components.json"), "{\"receipt\":1}");

  // A seal stands: nothing is written again.
  const std::string sealed = get(seal());
  // Text no activation would write, so that any rewrite of the journal shows. The second call also
  // passes other arguments, no receipt and had_target false.
  put(journal(), "stale");
  EXPECT_EQ(error_of([&] { engine::begin_activation(context(), "0.7.3", backup, root() / kRepair, std::nullopt, false); }),
            "activation already pending");
  EXPECT_EQ(get(seal()), sealed);
  EXPECT_EQ(get(journal()), "stale");
}

TEST_F(ActivationJournalTest, BeginRefusals) {
  fs::path backup = make_backup("b1", "0.7.4", {});
  // This backup is complete and names the right version; its only flaw is lying one level too
  // deep, as a backup must be a direct child of the store.
  fs::path nested = store() / "outer" / "b2";
  fs::create_directories(nested / "Data");
  put(nested / "manifest.json", manifest_json("0.7.4", {}));
  fs::path old = make_backup("old", "0.7.3", {});
  struct Case {
    const char* name;
    fs::path backup;
    fs::path repair;
    const char* error;
  };
  // An empty name after root() leaves a path ending in a separator, so the third row fails in
  // folder_name_utf8 before there is a record to validate. The last row gets as far as the
  // record's rules.
  const std::vector<Case> cases = {
      {"backup for another version", old, root() / kRepair, "wrong backup"},
      {"backup below a folder of the store", nested, root() / kRepair, "invalid activation backup"},
      {"repair without a name", backup, root() / "", "activation folder"},
      {"repair of a bad name", backup, root() / ".repair-x", "invalid pending activation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { engine::begin_activation(context(), "0.7.3", c.backup, c.repair, std::nullopt, false); }),
              c.error);
    // A refusal must leave no trace. A seal left by one row would also make the next one fail with
    // "activation already pending" instead of its own error.
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_FALSE(fs::exists(seal()));
  }
  // A link where the seal goes is an error of its own, never taken as "no seal".
  fs::create_symlink(platform.folder("x"), seal());
  // The arguments are the good ones, so the link is the only reason left to refuse.
  EXPECT_EQ(error_of([&] { engine::begin_activation(context(), "0.7.3", backup, root() / kRepair, std::nullopt, false); }),
            "unexpected link");
}

TEST_F(ActivationJournalTest, ParkingTable) {
  const fs::path repair = root() / kRepair;
  struct Case {
    const char* name;
    // Runs after the root is emptied, because the loop wipes whatever was put there earlier.
    std::function<void()> arrange;
    std::string candidate;
    fs::path repair;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"nothing to park", [] {}, "0.7.4", repair, "<no error>"},
      {"bad candidate name", [] {}, "0.7", repair, "invalid rollback path"},
      {"repair outside the root", [] {}, "0.7.4", platform.folder("other") / kRepair, "invalid rollback path"},
      {"candidate is a file", [&] { put(root() / "0.7.4", "f"); }, "0.7.4", repair, "unexpected candidate directory"},
      {"candidate is a link", [&] { fs::create_directory_symlink(platform.folder("v"), root() / "0.7.4"); }, "0.7.4", repair,
       "unexpected link"},
      {"link inside the candidate",
       [&] {
         // The candidate is a real folder here and the link is one level down, so looking at the
         // top folder alone would not find it.
         make_version("0.7.4");
         fs::create_directory_symlink(platform.folder("v2"), root() / "0.7.4" / "inner");
       },
       "0.7.4", repair, "unexpected link"},
      {"unconfirmed already there",
       [&] {
         make_version("0.7.4");
         // The destination is taken before the move. Parking must report that, with the system's
         // EEXIST (17), and neither merge into nor replace what is there.
         fs::create_directories(repair / "unconfirmed");
       },
       "0.7.4", repair, "file exists (os error 17)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows leave candidates, links and repair folders behind; without a new root the next row
    // would meet them. remove_all deletes a link itself and does not follow it.
    fs::remove_all(root());
    fs::create_directories(root());
    c.arrange();
    EXPECT_EQ(error_of([&] { engine::park_candidate_version(root(), c.candidate, c.repair); }), c.error);
  }
  // Nothing to park creates nothing.
  fs::remove_all(root());
  fs::create_directories(root());
  engine::park_candidate_version(root(), "0.7.4", repair);
  EXPECT_FALSE(fs::exists(repair));
  // A plain candidate folder moves whole into the repair folder, which is made for it.
  make_version("0.7.4", "rejected");
  // The folder lands under the fixed name "unconfirmed" in the repair folder, and build.txt proves
  // it is this build that moved.
  engine::park_candidate_version(root(), "0.7.4", repair);
  EXPECT_FALSE(fs::exists(root() / "0.7.4"));
  EXPECT_EQ(get(repair / "unconfirmed" / "build.txt"), "rejected");
}

TEST_F(ActivationJournalTest, ClearingRemovesSealFirst) {
  // This seal is not the hash of "{}": clearing removes both files without comparing them.
  put(seal(), std::string(64, 'a'));
  put(journal(), "{}");
  engine::clear_activation_journal(root(), local());
  EXPECT_FALSE(fs::exists(seal()));
  EXPECT_FALSE(fs::exists(journal()));
  engine::clear_activation_journal(root(), local());  // nothing left: still fine

  // A seal that cannot be removed keeps the journal.
  fs::create_directories(seal());
  put(journal(), "{}");
  EXPECT_NE(error_of([&] { engine::clear_activation_journal(root(), local()); }), "<no error>");
  EXPECT_TRUE(fs::exists(journal()));
  // A journal that cannot be removed is no failure once the seal is gone.
  fs::remove(seal());
  fs::remove(journal());
  // The same trick on the journal. Its failure can be ignored because recovery does nothing
  // without a seal.
  fs::create_directories(journal());
  put(seal(), std::string(64, 'a'));
  EXPECT_EQ(error_of([&] { engine::clear_activation_journal(root(), local()); }), "<no error>");
  EXPECT_FALSE(fs::exists(seal()));
}

// The entry may belong to an installation in another folder, so DisplayVersion is written only
// when InstallLocation names the given root.
TEST_F(ActivationJournalTest, DisplayVersionRestoredOnlyForThisRoot) {
  using platform::Hive;
  using platform::RegistryKey;
  using platform::View;
  const std::string key = std::string(engine::UNINSTALL_KEY_PATH);
  engine::restore_display_version(root(), "0.7.3");  // no entry
  // Restoring must not create an entry where there was none.
  EXPECT_FALSE(RegistryKey::exists(Hive::CurrentUser, View::Bits64, key));

  auto entry = RegistryKey::create(Hive::CurrentUser, View::Bits64, key);
  entry.set_string("DisplayVersion", "0.7.4");
  engine::restore_display_version(root(), "0.7.3");  // no InstallLocation
  EXPECT_EQ(entry.string_value("DisplayVersion"), "0.7.4");
  // The last folder has the right name but another parent, so the whole path has to count.
  entry.set_string("InstallLocation", "/elsewhere/QEL Torvel");
  engine::restore_display_version(root(), "0.7.3");
  EXPECT_EQ(entry.string_value("DisplayVersion"), "0.7.4");
  // A separator at the end does not make it another folder.
  entry.set_string("InstallLocation", root().string() + "/");
  engine::restore_display_version(root(), "0.7.3");
  EXPECT_EQ(entry.string_value("DisplayVersion"), "0.7.3");
  // The entry holds the Windows text of its root: this machine's text of a root on a drive is
  // another folder; the drive letter's case does not count.
  const fs::path on_c = platform::drive('C')->root / "Users" / "user" / "AppData" / "Local" / "Programs" / "QEL Torvel";
  entry.set_string("InstallLocation", on_c.string());
  // The entry now says 0.7.3, so 0.7.2 is passed to make a wrong write visible.
  engine::restore_display_version(on_c, "0.7.2");
  EXPECT_EQ(entry.string_value("DisplayVersion"), "0.7.3");
  entry.set_string("InstallLocation", "c:\\Users\\user\\AppData\\Local\\Programs\\QEL Torvel");
  engine::restore_display_version(on_c, "0.7.2");
  EXPECT_EQ(entry.string_value("DisplayVersion"), "0.7.2");
  // A value of the wrong type is an error and is not taken for an absent or different location.
  entry.set_dword("InstallLocation", 1);
  EXPECT_NE(error_of([&] { engine::restore_display_version(root(), "0.7.2"); }), "<no error>");
}

// The cause stays readable: render joins outer message and cause with a colon, while outer_message
// gives the wrapper's text alone and has finds the kind the wrapper added.
TEST(IncompleteInstallRollback, OutermostKindOverTheCause) {
  Error e = engine::incomplete_install_rollback(Error("activation journal mismatch"));
  EXPECT_EQ(e.render(), "incomplete install rollback: activation journal mismatch");
  EXPECT_TRUE(e.has(ErrorKind::IncompleteInstallRollback));
  EXPECT_EQ(e.outer_message(), "incomplete install rollback");
}

}  // namespace
}  // namespace torvel::testing
