/*
 * Checks the emulated Windows machine that the platform layer keeps below a root folder: known
 * folders, the drive table, path translation, the admin flag and message boxes. The table lives in
 * system.json under that root; a lookup that finds no table writes the defaults, and later setters
 * change the stored table, so within a test the order of calls matters. Message boxes take their
 * answer from a script if one was given, and otherwise fall back to standard error when no dialog
 * can be shown. The fixture's platform object supplies the root, fresh folders, the script and the
 * record of boxes.
 */
#include "platform/system.h"

#include <gtest/gtest.h>

#include <optional>

#include <fstream>
#include <iterator>

#include "common/error.h"
#include "platform/process.h"
#include "platform/root.h"
#include "tests/support/error_text.h"
#include "tests/support/platform_fixture.h"

namespace torvel::platform {
namespace {

using testkit::PlatformTest;

TEST_F(PlatformTest, RootComesFromTheEnvironment) {
  EXPECT_EQ(platform_root(), platform.root());
  EXPECT_EQ(get_env("TORVEL_PLATFORM_ROOT"), platform.root().string());
  // Taking the variables away one at a time walks down the fallback order: the explicit root, then
  // XDG_DATA_HOME, then .local/share under HOME. The last two get torvel-platform appended, while
  // the explicit root is used as it stands.
  set_env("TORVEL_PLATFORM_ROOT", std::nullopt);
  set_env("XDG_DATA_HOME", "/data/home");
  EXPECT_EQ(platform_root(), fs::path("/data/home/torvel-platform"));
  set_env("XDG_DATA_HOME", std::nullopt);
  set_env("HOME", "/home/someone");
  EXPECT_EQ(platform_root(), fs::path("/home/someone/.local/share/torvel-platform"));
}

TEST_F(PlatformTest, DefaultSessionFoldersAndDrive) {
  fs::path c = platform.root() / "drives" / "C";
  fs::path local = c / "Users" / "user" / "AppData" / "Local";
  EXPECT_EQ(known_folder(KnownFolder::LocalAppData), local);
  EXPECT_EQ(known_folder(KnownFolder::RoamingAppData), c / "Users" / "user" / "AppData" / "Roaming");
  const fs::path roaming = c / "Users" / "user" / "AppData" / "Roaming";
  EXPECT_EQ(known_folder(KnownFolder::Programs), roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs");
  EXPECT_EQ(known_folder(KnownFolder::Documents), c / "Users" / "user" / "Documents");
  // LocalAppData is a real directory by now, whereas looking up Programs gave a path without
  // creating even its Microsoft parent.
  EXPECT_TRUE(fs::is_directory(local));
  EXPECT_FALSE(fs::exists(local / "Programs"));
  EXPECT_FALSE(fs::exists(roaming / "Microsoft"));
  EXPECT_EQ(system_folder(), c / "Windows" / "System32");
  EXPECT_EQ(powershell_exe(), c / "Windows" / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe");
  EXPECT_FALSE(is_user_an_admin());

  auto all = drives();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].letter, 'C');
  EXPECT_EQ(all[0].root, c);
  EXPECT_EQ(all[0].type, DriveType::Fixed);
  EXPECT_EQ(all[0].file_system, "NTFS");
  // Lookup ignores the letter's case, and an unknown letter gives an empty result, not an error.
  EXPECT_TRUE(drive('c'));
  EXPECT_FALSE(drive('D'));
}

TEST_F(PlatformTest, TestSetUpChangesTheTable) {
  fs::path d = platform.folder("D");
  // The letter is given in lower case but comes back as 'D' below. E's root lies inside D's, so a
  // path under inner matches both drives.
  set_drive({'d', d, DriveType::Removable, "FAT32"});
  set_drive({'E', d / "inner", DriveType::Fixed, "NTFS"});
  EXPECT_EQ(drive('D')->type, DriveType::Removable);
  EXPECT_EQ(drive_of(d / "x" / "y")->letter, 'D');
  EXPECT_EQ(drive_of(d / "inner" / "y")->letter, 'E');  // the longest root wins
  EXPECT_EQ(drive_of(d / "inner")->letter, 'E');
  EXPECT_FALSE(drive_of(fs::path(d.string() + "x") / "y"));  // a name prefix is no folder prefix
  EXPECT_EQ(drive_of(known_folder(KnownFolder::LocalAppData))->letter, 'C');
  // Setting a letter that exists replaces its entry: the table holds C, D and E, so the size is 3
  // and not 4.
  set_drive({'D', d, DriveType::Fixed, "NTFS"});
  EXPECT_EQ(drives().size(), 3u);
  EXPECT_EQ(drive('D')->file_system, "NTFS");
  remove_drive('e');
  EXPECT_FALSE(drive('E'));

  set_known_folder(KnownFolder::Documents, d / "Docs");
  EXPECT_EQ(known_folder(KnownFolder::Documents), d / "Docs");
  // A removed folder stays removed: the lookup reports NotFound and does not put the default back.
  remove_known_folder(KnownFolder::LocalAppData);
  try {
    known_folder(KnownFolder::LocalAppData);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.has(ErrorKind::NotFound));
  }
  set_user_is_admin(true);
  EXPECT_TRUE(is_user_an_admin());
  // The changes stay: defaults are written only once.
  EXPECT_EQ(known_folder(KnownFolder::Documents), d / "Docs");
}

// Windows path texts reach this machine's folders only through the drive table, and back.
TEST_F(PlatformTest, WindowsPathTextsMapOntoTheDriveTable) {
  fs::path d = platform.folder("D");
  set_drive({'D', d, DriveType::Fixed, "NTFS"});
  // An empty native means that native_path must refuse the text.
  struct Case {
    std::string text;
    std::optional<fs::path> native;
  } cases[] = {
      {"D:\\Profiles\\x", d / "Profiles" / "x"},
      {"d:/Profiles/x", d / "Profiles" / "x"},
      {"D:\\", d},
      {"D:\\\\a", fs::path(d.string() + "//a")},  // a repeated separator stays under the drive
      {"/tmp/x", fs::path("/tmp/x")},
      {"Q:\\x", std::nullopt},  // no such drive
      {"D:x", std::nullopt},
      {"x\\y", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<fs::path> native = native_path(c.text);
    // Stops the test on a mismatch, because c.native is dereferenced below whenever native has a
    // value.
    ASSERT_EQ(native.has_value(), c.native.has_value());
    if (native) {
      // Compared as strings because fs::path equality goes by elements and would take "D//a" and
      // "D/a" for the same path, hiding a lost separator.
      EXPECT_EQ(native->string(), c.native->string());
    }
  }
  EXPECT_EQ(windows_path_text(d / "Profiles" / "x"), "D:\\Profiles\\x");
  // A drive's root keeps its backslash, since "D:" alone names no root; a path under no drive
  // comes back unchanged, as the last check shows.
  EXPECT_EQ(windows_path_text(d), "D:\\");
  EXPECT_EQ(windows_path_text(known_folder(KnownFolder::LocalAppData)), "C:\\Users\\user\\AppData\\Local");
  EXPECT_EQ(windows_path_text("/elsewhere/x"), "/elsewhere/x");
}

TEST_F(PlatformTest, DamagedTableGivesAClearErrorAndIsKept) {
  known_folder(KnownFolder::LocalAppData);  // the defaults are written
  const fs::path file = platform.root() / "system.json";
  // Each text is well-formed JSON with a value of the wrong kind, so it gets past the parser and
  // must be caught by the checks on the table's shape.
  const std::string damaged[] = {
      R"({"known_folders":[],"drives":[],"system_folder":"/x"})",
      R"({"known_folders":{"LocalAppData":3},"drives":[],"system_folder":"/x"})",
      R"({"known_folders":{},"drives":{"C":1},"system_folder":"/x"})",
      R"({"known_folders":{},"drives":[7],"system_folder":"/x"})",
      R"({"known_folders":{},"drives":[{"letter":"C","root":5}],"system_folder":"/x"})",
      R"({"known_folders":{},"drives":[],"system_folder":["/x"]})",
      R"({"known_folders":{},"drives":[],"system_folder":"/x","admin":"yes"})",
  };
  for (const auto& text : damaged) {
    // The temporary stream closes at the end of this statement, so the whole text is on disk
    // before the first lookup.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    const std::string error = "damaged platform state: " + file.string();
    // The table is checked as a whole, whichever part a call needs: with "admin":"yes" even
    // drives() fails, though its own list is well formed.
    EXPECT_EQ(testkit::error_of([] { known_folder(KnownFolder::LocalAppData); }), error) << text;
    EXPECT_EQ(testkit::error_of([] { drives(); }), error) << text;
    EXPECT_EQ(testkit::error_of([] { system_folder(); }), error) << text;
    // Setters must read the table before they write it; one that started from defaults would
    // replace the damaged file and fail the comparison below.
    EXPECT_EQ(testkit::error_of([] { set_user_is_admin(true); }), error) << text;
    EXPECT_EQ(testkit::error_of([] { remove_drive('C'); }), error) << text;
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);  // nothing overwritten
  }
}

TEST_F(PlatformTest, ScriptedMessageBoxesAreRecordedAndAnswered) {
  platform.script_message_boxes({BoxAnswer::Yes});
  EXPECT_EQ(message_box("Remove it?", "Torvel", BoxStyle::YesNoQuestionDefaultNo), BoxAnswer::Yes);
  // The script is used up: the default answers follow.
  EXPECT_EQ(message_box("Again?", "Torvel", BoxStyle::YesNoQuestionDefaultNo), BoxAnswer::No);
  EXPECT_EQ(message_box("Torvel setup failed.\nline two", "Torvel", BoxStyle::Error), BoxAnswer::Ok);
  auto boxes = platform.message_boxes();
  // One scripted answer, three records: boxes answered by default after the script ran out are
  // recorded too.
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].text, "Remove it?");
  EXPECT_EQ(boxes[0].caption, "Torvel");
  EXPECT_EQ(boxes[0].style, 0x124u);
  EXPECT_EQ(boxes[0].answer, BoxAnswer::Yes);
  EXPECT_EQ(boxes[1].answer, BoxAnswer::No);
  EXPECT_EQ(boxes[2].text, "Torvel setup failed.\nline two");
  EXPECT_EQ(boxes[2].style, 0x10u);
}

TEST_F(PlatformTest, UnscriptedMessageBoxGoesToStandardErrorWithTheDefaultAnswer) {
  testing::internal::CaptureStderr();
  BoxAnswer a = message_box("Close Torvel setup and try again.", "Torvel", BoxStyle::Error);
  BoxAnswer b = message_box("Remove?", "Torvel", BoxStyle::YesNoQuestionDefaultNo);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a, BoxAnswer::Ok);
  EXPECT_EQ(b, BoxAnswer::No);
  EXPECT_EQ(err, "[Torvel message box] Torvel: Close Torvel setup and try again.\n[Torvel message box] Torvel: Remove?\n");
  // With no script set, nothing is recorded.
  EXPECT_TRUE(platform.message_boxes().empty());
}

TEST_F(PlatformTest, MessageBoxFallsBackToStandardErrorWhenTheDisplayRefuses) {
  // The display number depends on the process id and lies between 40000 and 59999; process 12345
  // gets :52345.
  set_env("DISPLAY", ":" + std::to_string(40000 + current_pid() % 20000));  // no such server
  testing::internal::CaptureStderr();
  BoxAnswer a = message_box("Remove?", "Torvel", BoxStyle::YesNoQuestionDefaultNo);
  std::string err = testing::internal::GetCapturedStderr();
  set_env("DISPLAY", std::nullopt);
  EXPECT_EQ(a, BoxAnswer::No);
  // Searches for the line instead of comparing the whole text, so other output around it does not
  // fail the test.
  EXPECT_NE(err.find("[Torvel message box] Torvel: Remove?\n"), std::string::npos) << err;
}

// GTK is mapped only by a process that tries a dialog: a box without a display, or with a
// library that is missing, falls back to standard error with no GTK in the process.
TEST_F(PlatformTest, MessageBoxLoadsGtkOnlyForADialog) {
  const std::string no_server = ":" + std::to_string(40000 + current_pid() % 20000);
  struct Case {
    std::optional<std::string> display;
    std::vector<std::string> library;
    std::string out;
  } cases[] = {
      {std::nullopt, {}, "No gtk=no\n"},
      {no_server, {"libtorvel-no-such-gtk.so.0"}, "No gtk=no\n"},
      {no_server, {}, "No gtk=yes\n"},  // tried (the server refuses): the check sees GTK
  };
  for (const Case& c : cases) {
    // Each case needs a new process: a library mapped by an earlier dialog attempt could still be
    // present in this one and spoil the gtk answer.
    SpawnOptions o;
    o.program = testkit::test_program("platform_helper");
    o.args = {"message-box"};
    // The library name is an optional extra argument; without it the helper gets only
    // "message-box".
    o.args.insert(o.args.end(), c.library.begin(), c.library.end());
    o.env_changes["DISPLAY"] = c.display;
    CompletedProcess r = run_captured(o);
    SCOPED_TRACE(c.display.value_or("no display") + " " + (c.library.empty() ? "" : c.library[0]));
    // A dialog that cannot be shown is no failure for the child: it still exits with success and
    // prints the default answer, No.
    EXPECT_TRUE(r.status.success()) << r.status.render() << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find("[Torvel message box] Torvel: Remove?\n"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace torvel::platform
