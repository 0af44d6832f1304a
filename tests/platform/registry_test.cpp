/*
 * Exercises a registry that is kept in files and reached through handles opened by hive, view and
 * path. Values written through one handle are read back through another, so the checks concern the
 * shared store and not a handle's own memory. The current user's hive can be written and is one
 * tree for both views, while the local machine hive refuses changes through keys and is filled by
 * a seeding call, separately for each view. Failures arrive as Error, and a missing key or value
 * is told apart from the rest by its kind.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/error.h"
#include "tests/support/error_text.h"
#include "tests/support/platform_fixture.h"

namespace torvel::platform {
namespace {

using testkit::PlatformTest;

// Five levels deep, so creating a key below it in an empty store must also bring its parent keys
// into being.
const std::string kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// True only when f throws an Error of the NotFound kind. Returning normally and failing for
// another reason both give false, and an exception of another type passes through to the test.
bool not_found(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.has(ErrorKind::NotFound);
  }
  return false;
}

TEST_F(PlatformTest, RegistryRoundTripsValuesInBothViews) {
  // Both passes work on the same keys, so the second one finds NoModify holding the text that the
  // first one left. Its set_dword must turn that value back into a number.
  for (View view : {View::Bits64, View::Bits32}) {
    RegistryKey key = RegistryKey::create(Hive::CurrentUser, view, kUninstall + "\\QEL Torvel");
    key.set_string("DisplayName", "QEL Torvel");
    key.set_dword("NoModify", 1);
    // The largest value a dword can hold, to show that it is neither refused nor read back as a
    // negative number.
    key.set_dword("EstimatedSize", 0xFFFFFFFFu);
    key.set_string("", "default value");
    // A second handle with the path in another case: key names, like the value names read below,
    // are matched without regard to case.
    RegistryKey again = RegistryKey::open(Hive::CurrentUser, view, kUninstall + "\\qel torvel");
    EXPECT_EQ(again.string_value("displayname"), "QEL Torvel");
    EXPECT_EQ(again.dword_value("NoModify"), 1u);
    EXPECT_EQ(again.dword_value("EstimatedSize"), 0xFFFFFFFFu);
    EXPECT_EQ(again.string_value(""), "default value");
    EXPECT_EQ(again.value("DisplayName"), RegistryValue(std::string("QEL Torvel")));
    // value() answers a missing name with an empty result, where string_value throws NotFound.
    EXPECT_FALSE(again.value("Missing"));
    // A value of the other type is no silent conversion.
    EXPECT_THROW(again.dword_value("DisplayName"), Error);
    EXPECT_THROW(again.string_value("NoModify"), Error);
    // A write replaces the type together with the data, so the same name may change from number to
    // text.
    key.set_string("NoModify", "now text");
    EXPECT_EQ(again.string_value("NoModify"), "now text");
  }
  // The current user's software keys are one tree for both views, as on 64-bit Windows.
  EXPECT_TRUE(RegistryKey::exists(Hive::CurrentUser, View::Bits32, kUninstall + "\\QEL Torvel"));
}

TEST_F(PlatformTest, RegistryEnumeratesInAStableOrder) {
  RegistryKey run = RegistryKey::create(Hive::CurrentUser, View::Bits64, "Software\\Run");
  for (const char* name : {"zeta", "Alpha", "beta"}) {
    // Creating "Deeper" also creates the key above it. subkeys() lists direct children only, so
    // "Deeper" must not show up in the list for Run.
    RegistryKey::create(Hive::CurrentUser, View::Bits64, std::string("Software\\Run\\") + name + "\\Deeper");
    // The values get the same names as the subkeys, which shows that the two lists are kept apart.
    run.set_dword(name, 1);
  }
  std::vector<std::string> expected{"Alpha", "beta", "zeta"};
  EXPECT_EQ(run.subkeys(), expected);
  EXPECT_EQ(run.value_names(), expected);
  // This holds only because the test starts with an empty store: keys left by the other tests
  // would be listed here too.
  EXPECT_EQ(RegistryKey::open(Hive::CurrentUser, View::Bits64, "Software").subkeys(), std::vector<std::string>{"Run"});
  // The name keeps the case it was created with, whatever case later opens use.
  RegistryKey::create(Hive::CurrentUser, View::Bits64, "software\\RUN\\ALPHA");
  EXPECT_EQ(run.subkeys(), expected);
}

TEST_F(PlatformTest, RegistryTellsNotFoundApart) {
  EXPECT_TRUE(not_found([] { RegistryKey::open(Hive::CurrentUser, View::Bits64, "Software\\Nothing"); }));
  RegistryKey key = RegistryKey::create(Hive::CurrentUser, View::Bits64, "Software\\Torvel\\A");
  EXPECT_TRUE(not_found([&] { key.string_value("missing"); }));
  EXPECT_TRUE(not_found([&] { key.delete_value("missing"); }));
  key.set_string("v", "1");
  // Written as "v" and deleted as "V", so the deletion has to ignore case as well.
  key.delete_value("V");
  EXPECT_FALSE(key.value("v"));

  // The key handle from above is kept on purpose. The deletion takes its key "A" along with the
  // parent, and the checks below use the handle after that.
  RegistryKey::delete_tree(Hive::CurrentUser, View::Bits64, "software\\torvel");
  EXPECT_FALSE(RegistryKey::exists(Hive::CurrentUser, View::Bits64, "Software\\Torvel\\A"));
  EXPECT_TRUE(RegistryKey::exists(Hive::CurrentUser, View::Bits64, "Software"));
  // Deleting a tree that is already gone is reported, so a caller that does not mind has to handle
  // NotFound itself.
  EXPECT_TRUE(not_found([] { RegistryKey::delete_tree(Hive::CurrentUser, View::Bits64, "Software\\Torvel"); }));
  EXPECT_TRUE(not_found([&] { key.set_string("v", "1"); }));  // its key is gone
  EXPECT_TRUE(not_found([&] { key.subkeys(); }));
  // A sibling sharing the name's beginning survives a tree deletion.
  RegistryKey::create(Hive::CurrentUser, View::Bits64, "Software\\Torvel2");
  RegistryKey::create(Hive::CurrentUser, View::Bits64, "Software\\Torvel");
  RegistryKey::delete_tree(Hive::CurrentUser, View::Bits64, "Software\\Torvel");
  EXPECT_TRUE(RegistryKey::exists(Hive::CurrentUser, View::Bits64, "Software\\Torvel2"));

  // Other failures are not "not found".
  try {
    RegistryKey::create(Hive::LocalMachine, View::Bits64, "Software\\X");
    FAIL();
  } catch (const Error& e) {
    // Code that reads NotFound as "nothing there" would otherwise mistake a refused write for an
    // absent key.
    EXPECT_FALSE(e.has(ErrorKind::NotFound));
  }
}

TEST_F(PlatformTest, LocalMachineIsReadOnlyAndItsViewsDiffer) {
  // The seeding call is how content gets into this hive, as the keys themselves refuse writes. The
  // explicit std::string and std::uint32_t choose the type of the stored value.
  registry_seed_local_machine(View::Bits64, kUninstall + "\\SimHub", "InstallLocation", std::string("C:\\SimHub"));
  registry_seed_local_machine(View::Bits32, kUninstall + "\\Other", "Version", std::uint32_t{7});
  RegistryKey hub = RegistryKey::open(Hive::LocalMachine, View::Bits64, kUninstall + "\\SimHub");
  EXPECT_EQ(hub.string_value("InstallLocation"), "C:\\SimHub");
  EXPECT_FALSE(RegistryKey::exists(Hive::LocalMachine, View::Bits32, kUninstall + "\\SimHub"));
  EXPECT_EQ(RegistryKey::open(Hive::LocalMachine, View::Bits32, kUninstall).subkeys(), std::vector<std::string>{"Other"});
  EXPECT_FALSE(RegistryKey::exists(Hive::CurrentUser, View::Bits64, kUninstall + "\\SimHub"));

  EXPECT_THROW(hub.set_string("InstallLocation", "elsewhere"), Error);
  EXPECT_THROW(hub.set_dword("x", 1), Error);
  EXPECT_THROW(hub.delete_value("InstallLocation"), Error);
  EXPECT_THROW(RegistryKey::delete_tree(Hive::LocalMachine, View::Bits64, kUninstall), Error);
  // Read again after the four refused changes, to show that none of them took partial effect.
  EXPECT_EQ(hub.string_value("InstallLocation"), "C:\\SimHub");
}

TEST_F(PlatformTest, DamagedStoreGivesClearErrors) {
  RegistryKey key = RegistryKey::create(Hive::CurrentUser, View::Bits64, "Software\\Torvel");
  // The key is created first so that the store's folder exists: an ofstream can create the file
  // but not the folder it lies in.
  const fs::path store = platform.root() / "registry" / "current-user.json";
  const struct {
    const char* what;
    std::string text;
    // The whole message expected. A single bad value is reported by its name, a store of the wrong
    // shape by its file. For example, 4294967296 is one more than a dword can hold, so only the
    // value "v" is blamed.
    std::string error;
  } cases[] = {
      {"value without data", R"({"keys":{"software\\torvel":{"path":"Software\\Torvel","values":{"v":{"name":"v","type":"string"}}}}})",
       "damaged registry value: v"},
      {"value not an object", R"({"keys":{"software\\torvel":{"path":"Software\\Torvel","values":{"v":3}}}})",
       "damaged platform state: " + store.string()},
      {"keys not an object", R"({"keys":[1]})", "damaged platform state: " + store.string()},
      {"key without its values", R"({"keys":{"software\\torvel":{"path":"Software\\Torvel"}}})",
       "damaged platform state: " + store.string()},
      {"dword out of range", R"({"keys":{"software\\torvel":{"path":"Software\\Torvel","values":{"v":{"name":"v","type":"dword","data":4294967296}}}}})",
       "damaged registry value: v"},
      {"not json", "{", "damaged platform state: " + store.string()},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next read. The key was opened earlier and must still notice the damage, which means that it
    // reads the file again.
    std::ofstream(store, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(testkit::error_of([&] { key.value("v"); }), c.error) << c.what;
    // A store of another shape is never overwritten by a write (a single bad value is kept as it
    // is by writes to other values).
    if (!c.error.starts_with("damaged platform state")) continue;
    EXPECT_EQ(testkit::error_of([&] { key.set_dword("w", 1); }), c.error) << c.what;
    std::ifstream in(store, std::ios::binary);
    // The file is compared byte for byte, so even a rewrite with the same meaning but other
    // spacing would fail.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text) << c.what;
  }
}

}  // namespace
}  // namespace torvel::platform
