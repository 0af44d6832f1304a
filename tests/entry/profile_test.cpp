// The install context: the real profile, test profiles behind their gate, and links refused.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "common/encoding.h"
#include "common/error.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "setup/profile.h"
#include "tests/entry/entry_fixture.h"
#include "tests/support/error_text.h"

namespace torvel::entry_test {
namespace {

using Env = std::map<std::string, std::string>;

// Stands in for the process environment. The map is copied into the returned function because
// callers pass temporaries such as lookup({}), which are gone by the time it is called. An unset
// name gives no value, which is distinct from a name set to an empty string.
setup::EnvLookup lookup(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Encodes the text as the option expects it, so that a row can fail on the path or the gate but
// not on the encoding.
setup::Arguments with_local_data(const std::string& text) {
  return {"setup", "--automatic", "--local-data", base64_encode(text)};
}

using testkit::error_of;

class Profile : public EntryTest {};

TEST_F(Profile, RealProfile) {
  auto context = setup::resolve_profile({"setup"}, lookup({}));
  EXPECT_EQ(context.base, local_app_data);
  EXPECT_EQ(context.local, local_app_data / "QEL Torvel");
  EXPECT_EQ(context.default_root, local_app_data / "Programs" / "QEL Torvel");
  EXPECT_EQ(context.root, context.default_root);
  EXPECT_EQ(context.updates, local_app_data / "QEL Torvel" / "Updates");
  EXPECT_TRUE(context.default_profile);
  EXPECT_TRUE(fs::is_directory(context.updates)) << "local and updates are created";
  EXPECT_FALSE(fs::exists(local_app_data / "Programs")) << "the default root is never created";
}

TEST_F(Profile, GateTable) {
  fs::path test_base = platform.folder("test-profile");
  // Where file names are case-sensitive this is a folder of its own, so it must be created even
  // though the program takes its text for the real profile.
  fs::path upper = local_app_data.parent_path() / "LOCAL";  // the real folder's text in other letters
  fs::create_directories(upper);
  const std::string t = test_base.string();
  struct Case {
    std::string name;
    std::string local_data;  // --local-data text
    Env env;
    std::string error;  // "" builds a context
    bool default_profile = false;
  };
  // To pass the gate, LOCALAPPDATA must equal the option's text exactly, QEL_DESKTOP_TEST_ROOT
  // must be set, and so must one of the two smoke switches. Being set is enough: the desktop smoke
  // row passes with empty values. In the row with other letters, a path that is already lower case
  // gets a trailing slash instead, so that the texts still differ.
  const Case cases[] = {
      {"real folder in other letters skips the gate", upper.string(), {}, "", true},
      {"trailing separator is another profile", local_app_data.string() + "/", {}, "profile mismatch"},
      {"no test session", t, {}, "profile mismatch"},
      {"update smoke", t, {{"LOCALAPPDATA", t}, {"QEL_DESKTOP_TEST_ROOT", "x"}, {"QEL_UPDATE_SMOKE", "1"}}, ""},
      {"desktop smoke", t, {{"LOCALAPPDATA", t}, {"QEL_DESKTOP_TEST_ROOT", ""}, {"QEL_DESKTOP_SMOKE", ""}}, ""},
      {"no smoke switch", t, {{"LOCALAPPDATA", t}, {"QEL_DESKTOP_TEST_ROOT", "x"}}, "profile mismatch"},
      {"no test root", t, {{"LOCALAPPDATA", t}, {"QEL_UPDATE_SMOKE", "1"}}, "profile mismatch"},
      {"no LOCALAPPDATA", t, {{"QEL_DESKTOP_TEST_ROOT", "x"}, {"QEL_UPDATE_SMOKE", "1"}}, "profile mismatch"},
      {"LOCALAPPDATA in other letters", t,
       {{"LOCALAPPDATA", ascii_lower(t) == t ? t + "/" : ascii_lower(t)}, {"QEL_DESKTOP_TEST_ROOT", "x"}, {"QEL_UPDATE_SMOKE", "1"}},
       "profile mismatch"},
      {"gate passed, folder missing", t + "/absent",
       {{"LOCALAPPDATA", t + "/absent"}, {"QEL_DESKTOP_TEST_ROOT", "x"}, {"QEL_UPDATE_SMOKE", "1"}},
       "missing profile"},
      {"gate checked before the folder", t + "/absent", {}, "profile mismatch"},
      {"malformed option", "", {}, "invalid path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wrapped in a function so that error_of can run it and catch the error; rows that expect a
    // context call it directly.
    auto build = [&] { return setup::resolve_profile(with_local_data(c.local_data), lookup(c.env)); };
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(build), c.error);
      continue;
    }
    auto context = build();
    EXPECT_EQ(context.base.string(), c.local_data);
    EXPECT_EQ(context.default_profile, c.default_profile);
    EXPECT_TRUE(fs::is_directory(fs::path(c.local_data) / "QEL Torvel" / "Updates"));
  }
  // These two are passed as raw arguments, since with_local_data would turn any text into valid
  // base64 and supply a value.
  EXPECT_EQ(error_of([] { setup::resolve_profile({"setup", "--local-data", "QzpcVXNlcn="}, lookup({})); }),
            "invalid base64");
  EXPECT_EQ(error_of([] { setup::resolve_profile({"setup", "--local-data"}, lookup({})); }), "missing value");
}

// Windows forms are compared as written: "/" in place of "\\" is another profile, and a test
// profile on another drive passes its gate with LOCALAPPDATA in the same form.
TEST_F(Profile, WindowsFormsAreComparedAsWritten) {
  // The literal paths in the table below stand for the real folder only if this holds, so the test
  // stops here if it doesn't.
  ASSERT_EQ(platform::windows_path_text(local_app_data), "C:\\Users\\user\\AppData\\Local");
  fs::path drive_d = platform.folder("drive-d");
  platform::set_drive({.letter = 'D', .root = drive_d, .type = platform::DriveType::Fixed, .file_system = "NTFS"});
  fs::create_directories(drive_d / "Profiles" / "x");
  // An environment that meets all other conditions of the gate, leaving the spelling of
  // LOCALAPPDATA as the one thing a row varies.
  auto smoke = [](std::string local) {
    return Env{{"LOCALAPPDATA", std::move(local)}, {"QEL_DESKTOP_TEST_ROOT", "x"}, {"QEL_UPDATE_SMOKE", "1"}};
  };
  // The second and third rows name the real folder with forward slashes: refused without a test
  // session, accepted with one, yet not counted as the default profile. The last two name the
  // right folder in LOCALAPPDATA but spell it differently from the option, and are refused.
  struct Case {
    std::string local_data;
    Env env;
    std::string error;
    bool default_profile = false;
    fs::path base;
  } cases[] = {
      {"C:\\Users\\user\\AppData\\Local", {}, "", true, local_app_data},
      {"C:/Users/user/AppData/Local", {}, "profile mismatch"},
      {"C:/Users/user/AppData/Local", smoke("C:/Users/user/AppData/Local"), "", false, local_app_data},
      {"D:\\Profiles\\x", smoke("D:\\Profiles\\x"), "", false, drive_d / "Profiles" / "x"},
      {"D:\\Profiles\\x", smoke("D:/Profiles/x"), "profile mismatch"},
      {"D:\\Profiles\\x", smoke((drive_d / "Profiles" / "x").string()), "profile mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local_data);
    auto build = [&] { return setup::resolve_profile(with_local_data(c.local_data), lookup(c.env)); };
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(build), c.error);
      continue;
    }
    auto context = build();
    // base is the folder on this machine, not the Windows text of the option: D:\Profiles\x
    // becomes Profiles/x under the root given to drive D.
    EXPECT_EQ(context.base, c.base);
    EXPECT_EQ(context.default_profile, c.default_profile);
  }
}

TEST_F(Profile, LinksAreRefused) {
  fs::path elsewhere = platform.folder("elsewhere");
  // Each folder the program would create or use is replaced by a link in turn, including the
  // default root, which it never creates.
  const std::pair<const char*, fs::path> links[] = {
      {"QEL Torvel", local_app_data / "QEL Torvel"},
      {"Updates", local_app_data / "QEL Torvel" / "Updates"},
      {"Programs", local_app_data / "Programs"},
      {"default root", local_app_data / "Programs" / "QEL Torvel"},
  };
  for (const auto& [name, link] : links) {
    SCOPED_TRACE(name);
    // Earlier rounds leave real folders behind, and the link can only be made where nothing exists
    // yet.
    fs::remove_all(local_app_data / "QEL Torvel");
    fs::remove_all(local_app_data / "Programs");
    // The parents are real folders, so the link under test is the only one on the path and must be
    // what causes the refusal.
    fs::create_directories(link.parent_path());
    platform::create_junction(link, elsewhere);
    EXPECT_EQ(error_of([] { setup::resolve_profile({"setup"}, lookup({})); }), "unexpected link");
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is created through the link";
    platform::remove_junction(link);
  }
  // A test profile that is itself a link.
  fs::path linked = platform.base() / "linked-profile";
  platform::create_junction(linked, elsewhere);
  // These values pass the gate, so the error below comes from the link check and not from a
  // profile mismatch.
  Env env{{"LOCALAPPDATA", linked.string()}, {"QEL_DESKTOP_TEST_ROOT", "x"}, {"QEL_UPDATE_SMOKE", "1"}};
  EXPECT_EQ(error_of([&] { setup::resolve_profile(with_local_data(linked.string()), lookup(env)); }), "unexpected link");
}

TEST_F(Profile, RootFollowsTheDriveMarkers) {
  add_drive('D', platform::DriveType::Fixed, "NTFS");
  fs::path drive_root = platform::drive('D')->root / "Programs" / "QEL Torvel";
  const std::string id = "00112233445566778899aabbccddeeff";
  // Both folders must exist before the markers are written, because opening a file for writing
  // creates no folders.
  fs::create_directories(local_app_data / "Programs" / "QEL Torvel");
  fs::create_directories(drive_root);
  // The marker in the default root names the drive and an id, here D: followed by the 32 digits;
  // the root moves to that drive when its install-id.txt holds the same id. Each stream is a
  // temporary that closes at the end of its statement, so the text is on disk before the profile
  // is resolved.
  std::ofstream(local_app_data / "Programs" / "QEL Torvel" / "install-drive.txt") << "D:" << id;
  std::ofstream(drive_root / "install-id.txt") << id;
  auto context = setup::resolve_profile({"setup"}, lookup({}));
  EXPECT_EQ(context.root, drive_root);
  EXPECT_EQ(context.default_root, local_app_data / "Programs" / "QEL Torvel");

  // Opening the file again empties it first, so the id is now just "ff". The mismatch is an error;
  // the program doesn't fall back to the default root.
  std::ofstream(drive_root / "install-id.txt") << "ff";
  EXPECT_EQ(error_of([] { setup::resolve_profile({"setup"}, lookup({})); }), "drive changed");
}

// With no LocalAppData folder known to the system there is nothing to build a context from, so the
// failure is reported and no other location is tried.
TEST_F(Profile, NoLocalAppData) {
  platform::remove_known_folder(platform::KnownFolder::LocalAppData);
  EXPECT_EQ(error_of([] { setup::resolve_profile({"setup"}, lookup({})); }), "profile unavailable");
}

}  // namespace
}  // namespace torvel::entry_test
