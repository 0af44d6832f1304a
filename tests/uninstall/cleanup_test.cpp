// The cleanup steps one by one, on real folders, links, registry values and child processes.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/component_lock.h"
#include "engine/shortcuts.h"
#include "engine/uninstall.h"
#include "platform/process.h"
#include "tests/support/automatic_handoff.h"
#include "tests/uninstall/fixture.h"

namespace torvel::testing {
namespace {

using namespace engine;
using platform::RegistryKey;

// ProfileTest works out the paths before each test: D is the product's folder under local app
// data, DR its default installation folder under Programs. Its SetUp creates neither of them, so a
// test lays out what it needs, and a step that has to cope with missing folders meets them
// missing.
class Cleanup : public ProfileTest {};

// --- component lock ---

TEST_F(Cleanup, ComponentLockCreatesItsFoldersAndASecondHolderFailsAtOnce) {
  // The lock is held by another process, so the refusal below comes from real sharing between
  // processes. Nothing here creates D first, which is why finding the lock file also proves that
  // its parent folders were made on the way.
  platform::Process holder = testkit::hold_component_lock(D);
  EXPECT_TRUE(fs::is_regular_file(D / "Updates" / "components" / "activation.lock"));

  // Refused at once, with the sharing error unchanged; a second process is refused the same way.
  auto start = std::chrono::steady_clock::now();
  // The error is copied out of the handler so that the time and its kind can be checked
  // afterwards. ASSERT_TRUE ends the test when nothing was thrown, before the empty optional would
  // be dereferenced.
  std::optional<Error> refusal;
  try {
    acquire_component_lock(D);
  } catch (const Error& e) {
    refusal = e;
  }
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->has(ErrorKind::SharingViolation)) << refusal->render();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The same refusal seen from outside: a second holder process has to end by itself with exit
  // code 3 while the first one still has the file open.
  auto second = platform::run_captured(testkit::component_lock_holder(D), std::chrono::seconds(30));
  EXPECT_EQ(second.status.code, 3u) << second.out;

  // Killing the holder gives it no chance to release anything, so the lock must go with the
  // process and not through a cleanup step. The wait has to come before the next acquire, since
  // until the process has ended its handle may still be open.
  holder.kill();
  holder.wait();
  platform::File lock = acquire_component_lock(D);
  EXPECT_TRUE(lock.is_open());
  lock.close();
  // The returned file is a temporary that closes at the end of the statement. Acquiring works here
  // because lock.close() gave up the handle, although the lock file itself stays on disk.
  EXPECT_TRUE(acquire_component_lock(D).is_open());  // released with its handle
}

TEST_F(Cleanup, ComponentLockRefusesALinkOnTheWay) {
  fs::create_directories(D);
  fs::path elsewhere = platform.folder("elsewhere");
  // The junction sits at a middle folder of the lock's path, not at the lock file. If the folders
  // were created through it, "components" would appear in elsewhere, so the empty listing shows
  // that the refusal came before the first write.
  platform::create_junction(D / "Updates", elsewhere);
  EXPECT_EQ(error_of([&] { acquire_component_lock(D); }), "unexpected link");
  EXPECT_TRUE(names_in(elsewhere).empty());
}

// --- block store ---

TEST_F(Cleanup, PruneEmptiesPacksOutsideTheKeepListAndLeavesForeignEntries) {
  fs::path store = D / "Updates" / "blocks";
  // A pack folder's name is 64 lowercase hex digits. The one made of 'D' has the right length but
  // the wrong case, so it counts as foreign and keeps its block even though it is not on the keep
  // list.
  std::string kept(64, 'a'), mixed(64, 'b'), plain(64, 'c'), upper(64, 'D');
  std::string block(64, 'e');
  put(store / kept / block);
  put(store / kept / "archive.zip");
  put(store / mixed / block);
  put(store / mixed / "archive.zip");
  put(store / mixed / "notes.txt");
  put(store / mixed / std::string(64, '1') / "inside");  // a folder with a block's name is no block file
  put(store / plain / block);
  // Sixty-three 'f' and a '0' make a second valid block name, so this pack holds two blocks and an
  // archive. With nothing foreign inside, the folder itself goes too.
  put(store / plain / (std::string(63, 'f') + "0"));
  put(store / plain / "archive.zip");
  put(store / upper / block);
  put(store / "cache-old" / block);
  put(store / std::string(64, '9'));  // a file with a pack's name

  // Only the pack of 'a' is on the keep list. In the mixed pack the block and archive.zip go, but
  // notes.txt and the subfolder remain, so that pack folder must survive.
  prune_block_store(D, {kept});

  EXPECT_EQ(names_in(store / kept), (std::vector<std::string>{"archive.zip", block}));
  EXPECT_EQ(names_in(store / mixed), (std::vector<std::string>{std::string(64, '1'), "notes.txt"}));
  EXPECT_FALSE(present(store / plain));
  EXPECT_EQ(names_in(store / upper), std::vector<std::string>{block});
  EXPECT_EQ(names_in(store / "cache-old"), std::vector<std::string>{block});
  EXPECT_TRUE(present(store / std::string(64, '9')));

  // With an empty keep list the pack spared before is emptied as well, and as it held just a block
  // and an archive, its folder disappears.
  prune_block_store(D, {});
  EXPECT_FALSE(present(store / kept));
  prune_block_store(platform.folder("no-store"), {});  // nothing there: nothing to do
}

TEST_F(Cleanup, PruneRefusesAPackThatIsALinkAndNeverEntersIt) {
  fs::path store = D / "Updates" / "blocks";
  fs::path outside = platform.folder("outside");
  put(outside / std::string(64, 'e'));
  fs::create_directories(store);
  // The link bears a valid pack name and the keep list is empty, so it is a candidate for pruning.
  // Its target holds a file with a block's name, which would be deleted if the prune followed the
  // link.
  platform::create_junction(store / std::string(64, 'a'), outside);
  EXPECT_EQ(error_of([&] { prune_block_store(D, {}); }), "unexpected link");
  EXPECT_TRUE(present(outside / std::string(64, 'e')));
}

// --- installation files ---

TEST_F(Cleanup, InstallationFilesGoAllOrNone) {
  fs::path dir = platform.folder("files");
  // The read-only file stands last on purpose. Deleting in list order would have removed a.exe and
  // b.txt before reaching c.exe, so their survival proves that the whole list is checked first.
  // The absent file is no error in either run.
  std::vector<fs::path> files = {dir / "a.exe", dir / "absent.txt", dir / "b.txt", dir / "c.exe"};
  put(files[0]);
  put(files[2]);
  put(files[3]);
  platform::set_read_only(files[3], true);
  EXPECT_EQ(error_of([&] { delete_installation_files(files); }), "read-only installation file");
  EXPECT_TRUE(present(files[0]));
  EXPECT_TRUE(present(files[2]));

  platform::set_read_only(files[3], false);
  delete_installation_files(files);
  EXPECT_TRUE(names_in(dir).empty());
}

TEST_F(Cleanup, InstallationFilesRefuseALinkBeforeRemovingAnything) {
  fs::path dir = platform.folder("files");
  put(dir / "a.exe");
  put(platform.folder("target") / "b.exe");
  // Again the offending entry comes after a good one: a.exe may remain only if the link is found
  // before the first deletion.
  fs::create_symlink(platform.base() / "target" / "b.exe", dir / "b.exe");
  EXPECT_EQ(error_of([&] { delete_installation_files({dir / "a.exe", dir / "b.exe"}); }), "unexpected link");
  EXPECT_TRUE(present(dir / "a.exe"));
}

// --- the product executable rule ---

TEST_F(Cleanup, ProductExecutableRule) {
  fs::path root = "/x/Programs/QEL Torvel";
  fs::path dr = "/home/u/Programs/QEL Torvel";
  struct Row {
    fs::path path;
    bool product;
  };
  // The executable counts directly in either root, and in the installation root also one level
  // down, in "Current" or a folder named with three numbers. So 0.7.4 and 12.0.345 pass, 0.7 has
  // too few parts, and 0.7.4/resources is one level too deep.
  const Row rows[] = {
      {root / "QEL Torvel.exe", true},
      {root / "qel torvel.EXE", true},
      {dr / "QEL Torvel.exe", true},
      {root / "0.7.4" / "QEL Torvel.exe", true},
      {root / "12.0.345" / "QEL Torvel.exe", true},
      {root / "Current" / "QEL Torvel.exe", true},
      {root / "cURRENT" / "QEL Torvel.exe", true},
      {"/X/PROGRAMS/qel torvel/0.7.4/QEL Torvel.exe", true},  // text compared ignoring ASCII case
      {root / "resources" / "QEL Torvel.exe", false},
      {root / "0.7" / "QEL Torvel.exe", false},
      {root / "0.7.4" / "resources" / "QEL Torvel.exe", false},
      {dr / "0.7.4" / "QEL Torvel.exe", false},  // version folders only count in the installation root
      {root / "QEL Torvel.exe.bak", false},
      {root / "Uninstall.exe", false},
      {"/elsewhere/QEL Torvel.exe", false},
      {"QEL Torvel.exe", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_product_executable_path(row.path, root, dr), row.product) << row.path;
}

// --- planning the root ---

struct CurrentCase {
  const char* name;
  // Lays out `Current` in the root (which holds 0.7.3 and 0.7.4); `other` is a folder outside it.
  void (*make)(const fs::path& root, const fs::path& other);
  const char* expected;  // "" when the plan is made
};

// A link that resolves must lead to a version folder of this same root. One that dangles is judged
// by its target's path alone: 0.7.9 does not exist, yet under the root it is accepted, while
// "latest" or the same version under another folder is refused. The relative target "0.7.9" has no
// parent to compare with the root, which gives an error of its own. The lambdas capture nothing,
// so they convert to the plain function pointers of the table.
const CurrentCase kCurrentCases[] = {
    {"absent", [](const fs::path&, const fs::path&) {}, ""},
    {"empty folder", [](const fs::path& r, const fs::path&) { fs::create_directory(r / "Current"); }, ""},
    {"occupied folder", [](const fs::path& r, const fs::path&) { put(r / "Current" / "file"); }, "occupied Current"},
    {"junction to a version",
     [](const fs::path& r, const fs::path&) { platform::create_junction(r / "Current", r / "0.7.4"); }, ""},
    {"junction to another folder of the root",
     [](const fs::path& r, const fs::path&) { platform::create_junction(r / "Current", r / "resources"); },
     "unexpected junction"},
    {"junction to a version folder elsewhere",
     [](const fs::path& r, const fs::path& o) { platform::create_junction(r / "Current", o / "0.7.4"); },
     "unexpected junction"},
    {"dangling to a version of the root",
     [](const fs::path& r, const fs::path&) { platform::create_junction(r / "Current", r / "0.7.9"); }, ""},
    {"dangling to a version elsewhere",
     [](const fs::path& r, const fs::path& o) { platform::create_junction(r / "Current", o / "0.7.9"); },
     "unexpected dangling junction"},
    {"dangling to a name that is no version",
     [](const fs::path& r, const fs::path&) { platform::create_junction(r / "Current", r / "latest"); },
     "unexpected dangling junction"},
    {"dangling without a parent",
     [](const fs::path& r, const fs::path&) { fs::create_directory_symlink("0.7.9", r / "Current"); },
     "missing junction parent"},
    {"dangling link of another kind",
     [](const fs::path& r, const fs::path&) {
       // This makes a reparse point that is neither a junction nor a directory symlink. It starts
       // as an ordinary folder, which then gets the tag; such a kind ends in an error about its
       // type, not in one about its target.
       fs::create_directory(r / "Current");
       platform::mark_reparse_point(r / "Current", platform::kReparseTagLxSymlink);
     },
     "Unsupported reparse point type"},
    {"resolving reparse point of another kind",
     [](const fs::path& r, const fs::path&) {
       // Built the same way with a different tag, but this one still resolves to a folder, so it
       // is refused like a junction leading to the wrong place.
       fs::create_directory(r / "Current");
       platform::mark_reparse_point(r / "Current", platform::kReparseTagCloud);
     },
     "unexpected junction"},
};

TEST_F(Cleanup, CurrentTable) {
  for (const auto& c : kCurrentCases) {
    SCOPED_TRACE(c.name);
    // The row's index, taken by pointer subtraction, gives every case its own base folder (case-0,
    // case-1 and so on), so that a `Current` left by one row cannot collide with the next.
    fs::path base = platform.folder(std::string("case-") + std::to_string(&c - kCurrentCases));
    fs::path root = base / "root";
    fs::path other = base / "other";
    put(root / "0.7.3" / "QEL Torvel.exe");
    put(root / "0.7.4" / "QEL Torvel.exe");
    put(root / "resources" / "x");
    put(other / "0.7.4" / "QEL Torvel.exe");
    c.make(root, other);
    std::vector<fs::path> plan;
    // An empty expected text means that no error may come, which error_of reports as "<no error>".
    // Only then has plan been assigned and can be compared.
    EXPECT_EQ(error_of([&] { plan = plan_root_cleanup(root); }), *c.expected ? c.expected : "<no error>");
    if (!*c.expected) {
      // The plan is sorted because the test does not depend on the order of listing. `Current` and
      // resources must be missing from it even when `Current` is acceptable.
      std::sort(plan.begin(), plan.end());
      EXPECT_EQ(plan, (std::vector<fs::path>{root / "0.7.3", root / "0.7.4"}));
    }
  }
}

TEST_F(Cleanup, PlanListsVersionStageAndRepairFoldersAndRefusesLinksInThem) {
  fs::path root = platform.folder("root");
  // Stage and repair folders are recognised by their prefix and exactly 32 lowercase hex digits.
  // The short name and the one with 32 'A' below look alike but must not be planned for removal.
  std::string stage = std::string(".stage-") + kHex32, repair = std::string(".repair-") + kHex32;
  put(root / "0.7.4" / "resources" / "app.bin");
  put(root / stage / "x");
  put(root / repair / "x");
  put(root / ".stage-short" / "x");
  put(root / (std::string(".stage-") + std::string(32, 'A')) / "x");
  put(root / "1.2.3.4" / "x");
  put(root / "9.9.9");  // a file with a version's name
  put(root / "QEL Torvel.exe");
  auto plan = plan_root_cleanup(root);
  std::sort(plan.begin(), plan.end());
  EXPECT_EQ(plan, (std::vector<fs::path>{root / repair, root / stage, root / "0.7.4"}));

  EXPECT_TRUE(plan_root_cleanup(platform.base() / "no-root").empty());

  fs::path outside = platform.folder("outside");
  // The link lies two levels inside a version folder, so planning has to walk the whole tree of
  // each folder it lists and not just look at its top.
  platform::create_junction(root / "0.7.4" / "resources" / "data", outside);
  EXPECT_EQ(error_of([&] { plan_root_cleanup(root); }), "unexpected link");
  // This removes the junction and not its target. It has to go before the next check, or the
  // second refusal could still come from it instead of from the link named like a version.
  fs::remove(root / "0.7.4" / "resources" / "data");
  platform::create_junction(root / "0.7.5", outside);
  EXPECT_EQ(error_of([&] { plan_root_cleanup(root); }), "unexpected link");
}

// --- autostart ---

TEST_F(Cleanup, RunValueTable) {
  fs::path root = platform.folder("drive") / "Programs" / "QEL Torvel";
  struct Row {
    std::string value;
    bool removed;
  };
  // The path is the text between the quotes, or the whole value when it is not properly quoted,
  // and it must satisfy the product executable rule. In the unquoted row with an argument the file
  // name therefore reads "QEL Torvel.exe --autostart" and does not match.
  const std::vector<Row> rows = {
      {"\"" + (root / "0.7.4" / "QEL Torvel.exe").string() + "\" --autostart --minimized", true},
      {"\"" + (root / "current" / "qel torvel.exe").string() + "\"", true},
      {(root / "QEL Torvel.exe").string(), true},
      {"\"" + (DR / "QEL Torvel.exe").string() + "\" --autostart", true},
      {(root / "Current" / "QEL Torvel.exe").string() + " --autostart", false},  // unquoted: arguments stay in the path
      {"\"" + (root / "resources" / "QEL Torvel.exe").string() + "\" --autostart", false},
      {"\"" + (root / "0.7.4" / "QEL Torvel.exe").string(), false},  // no closing quote: the whole value
      {"\"C:\\Other\\Other.exe\" --quiet", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    // All four values are written anew for each row, since an earlier row may have removed two of
    // them. The "Other" pair shows that neighbours in both keys stay.
    user_key(RUN_KEY_PATH).set_string("QEL Torvel", row.value);
    user_key(RUN_KEY_PATH).set_string("Other", "other.exe");
    user_key(STARTUP_APPROVED_RUN_KEY_PATH).set_string("QEL Torvel", "approved");
    user_key(STARTUP_APPROVED_RUN_KEY_PATH).set_string("Other", "approved");
    remove_autostart_entry(root, DR);
    auto run = user_key(RUN_KEY_PATH);
    auto approved = user_key(STARTUP_APPROVED_RUN_KEY_PATH);
    EXPECT_EQ(!run.value("QEL Torvel").has_value(), row.removed);
    EXPECT_EQ(!approved.value("QEL Torvel").has_value(), row.removed);
    EXPECT_TRUE(run.value("Other") && approved.value("Other"));
  }
}

TEST_F(Cleanup, RunValueGoesWithoutItsTwinAndOtherShapesStay) {
  fs::path root = DR;
  // This call must come before the first user_key in the test, because that helper creates the key
  // it opens.
  remove_autostart_entry(root, DR);  // no Run key: nothing to do

  user_key(RUN_KEY_PATH).set_dword("QEL Torvel", 1);  // not a string: left alone
  remove_autostart_entry(root, DR);
  EXPECT_TRUE(user_key(RUN_KEY_PATH).value("QEL Torvel"));

  user_key(RUN_KEY_PATH).set_string("QEL Torvel", (root / "QEL Torvel.exe").string());
  remove_autostart_entry(root, DR);  // no StartupApproved key
  EXPECT_FALSE(user_key(RUN_KEY_PATH).value("QEL Torvel"));

  user_key(RUN_KEY_PATH).set_string("QEL Torvel", (root / "QEL Torvel.exe").string());
  user_key(STARTUP_APPROVED_RUN_KEY_PATH);  // the key without the value
  remove_autostart_entry(root, DR);
  EXPECT_FALSE(user_key(RUN_KEY_PATH).value("QEL Torvel"));
}

// --- the uninstall key ---

TEST_F(Cleanup, UninstallKeyDeletions) {
  user_key(UNINSTALL_KEY_PATH).set_string("InstallLocation", DR.string());
  user_key(std::string(UNINSTALL_KEY_PATH) + "\\Sub");
  std::optional<Error> refused;
  try {
    // The key has a subkey, so the plain deletion has to fail and leave it in place. That is the
    // difference from delete_uninstall_tree, which takes the subkey along.
    delete_uninstall_key();
  } catch (const Error& e) {
    refused = e;
  }
  ASSERT_TRUE(refused);
  EXPECT_TRUE(user_key_exists(UNINSTALL_KEY_PATH));

  delete_uninstall_tree();
  EXPECT_FALSE(user_key_exists(UNINSTALL_KEY_PATH));
  EXPECT_FALSE(user_key_exists(std::string(UNINSTALL_KEY_PATH) + "\\Sub"));
  EXPECT_TRUE(user_key_exists("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"));

  // A key with values but no subkey can go by the plain deletion. Repeating it must give NotFound,
  // so a caller can tell a missing key from other failures.
  user_key(UNINSTALL_KEY_PATH).set_string("DisplayName", "QEL Torvel");
  delete_uninstall_key();
  EXPECT_FALSE(user_key_exists(UNINSTALL_KEY_PATH));
  try {
    delete_uninstall_key();
    ADD_FAILURE() << "a missing key was deleted";
  } catch (const Error& e) {
    EXPECT_TRUE(e.has(ErrorKind::NotFound)) << e.render();
  }
}

// --- update state ---

TEST_F(Cleanup, UpdateStateGoesAndWhatTheProductSharesStays) {
  fs::path updates = D / "Updates";
  fs::path components = updates / "components";
  for (const char* name : {"host", "client", "tracks", "fonts", "content", "desktop", "runtime", "bootstrap", "mcp",
                           "packages", "staging", "health"})
    put(components / name / "sub" / "file");
  put(components / "activation.lock", "");
  put(components / "receipt.json");
  put(components / "receipt.previous.json");
  put(components / "full-0.7.4-receipt.json");
  put(components / "full-0.7-receipt.json");
  put(components / "Receipt.json");
  put(components / "other" / "kept");
  put(updates / "QEL-Torvel-0.7.5-Setup.exe");
  put(updates / "qel-torvel-0.7.5-setup.EXE.0123abcd-0123-4567-89ab-0123456789ab.tmp");
  put(updates / "QEL-Torvel-Setup.exe");
  put(updates / (std::string("stage-") + kHex32) / "file");
  put(updates / (std::string("auto-stage-") + kHex32) / "file");
  put(updates / (std::string("stage-") + kHex32 + "0"));  // not a staging name
  put(updates / kHex32 / "QEL-Torvel-Setup.exe");
  // Changing the first digit gives "f123…", still 32 hex digits and so a valid name, but distinct
  // from the folder above. Its installer goes, while other.txt keeps the folder alive.
  std::string busy = std::string(kHex32).replace(0, 1, "f");
  put(updates / busy / "QEL-Torvel-Setup.exe");
  put(updates / busy / "other.txt");
  put(updates / "automatic-update-preferences.json");
  put(updates / "data-backups" / "b1" / "manifest.json");
  put(updates / "pending-activation.json");
  put(updates / "blocks" / std::string(64, 'a') / std::string(64, 'b'));
  put(updates / "blocks" / "foreign" / "x");
  put(D / "ClientBundles" / "bundle" / "x");
  put(D / "Data" / "settings.json");
  put(D / "Logs" / "setup-error.log");

  remove_update_state(D);

  // The lock file stays among the components. "Receipt.json" differs in case and
  // "full-0.7-receipt.json" has a two-part version, so neither is taken for a receipt of the
  // product.
  EXPECT_EQ(names_in(components),
            (std::vector<std::string>{"Receipt.json", "activation.lock", "full-0.7-receipt.json", "other"}));
  // An installer without a version in its name stays here, although the same name was removed
  // inside the hex-named folders. The stage name with 33 digits also stays. Listings sort by byte
  // value, so capitals come first.
  EXPECT_EQ(names_in(updates),
            (std::vector<std::string>{"QEL-Torvel-Setup.exe", "automatic-update-preferences.json", "blocks",
                                      "components", "data-backups", busy, "pending-activation.json",
                                      std::string("stage-") + kHex32 + "0"}));
  EXPECT_EQ(names_in(updates / busy), std::vector<std::string>{"other.txt"});
  EXPECT_EQ(names_in(updates / "blocks"), std::vector<std::string>{"foreign"});
  EXPECT_EQ(names_in(D), (std::vector<std::string>{"Data", "Logs", "Updates"}));

  remove_update_state(D);  // again: nothing left to remove, no error
  remove_update_state(platform.folder("empty-local"));
}

}  // namespace
}  // namespace torvel::testing
