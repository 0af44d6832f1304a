/*
 * Checks how a SimHub folder is found, both by searching candidates in order and by validating a
 * folder the caller names. Search cases arrange folders, registry entries and an environment
 * variable on a drive C kept in a test folder, then compare the one result. Explicit folders run
 * against a fixed layout and give a root, nothing or a rendered error. The working folder and the
 * environment belong to the whole process, so the search test takes care of both around each case.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/error.h"
#include "engine/simhub.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/simhub_fixture.h"
#include "tests/support/error_text.h"
#include "tests/support/release_server.h"

namespace torvel::engine {
namespace {

using platform::View;
using testkit::error_of;
using testkit::ScopedEnv;
using testkit::SimHubTest;

// The outer message of a refused explicit folder. Cases append ": " and a cause, except where the
// folder is acceptable but holds no program file, which gives this text alone.
constexpr const char* kUnavailable = "selected SimHub installation is no longer available";

// The setup program kept in a SimHub folder finds that folder before any registry entry, and
// the same program elsewhere falls through to the registry.
TEST_F(SimHubTest, TheProgramsOwnFolderWinsOverEveryOtherCandidate) {
  // Three valid installations exist at once, so the order of preference decides and not the
  // absence of the others.
  fs::path own = make_simhub("Own\\SimHub");
  make_simhub("Listed");
  make_simhub("Program Files (x86)/SimHub");
  seed_uninstall_entry(View::Bits32, "SimHub", "SimHub", "C:\\Listed");
  ScopedEnv programs("ProgramFiles(x86)", "C:\\Program Files (x86)");

  // The search looks at the folder of the running program, so a probe is copied into the folder
  // under test and run there; its output carries the result back.
  auto run_from = [&](const fs::path& folder) {
    fs::path copy = folder / "QEL.Torvel.Setup.exe";
    fs::copy_file(testkit::test_program("simhub_probe"), copy, fs::copy_options::overwrite_existing);
    platform::SpawnOptions options;
    options.program = copy;
    return platform::run_captured(options).out;
  };
  EXPECT_EQ(run_from(own), "root: " + own.string() + "\n");
  // This folder holds no SimHub, so the probe must report the registry entry, which still comes
  // ahead of the Program Files folder.
  EXPECT_EQ(run_from(platform.folder("elsewhere")), "root: " + (drive_c() / "Listed").string() + "\n");
}

struct DiscoveryCase {
  const char* name;
  // Runs inside the test body, after the environment variable has been cleared and before the
  // search.
  std::function<void(SimHubTest&)> arrange;
  std::optional<std::string> expected;  // relative to C:\, nullopt for none
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

class DiscoveryTest : public SimHubTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(DiscoveryTest, TakesTheFirstValidCandidate) {
  // Starts each case with the variable unset, so a value from the machine running the tests cannot
  // supply a candidate. The guard outlives the arrange step, which may set the variable.
  ScopedEnv programs("ProgramFiles(x86)", std::nullopt);
  fs::path cwd = fs::current_path();
  GetParam().arrange(*this);
  auto found = find_simhub_root(false, std::nullopt);
  // Put back before the expectations, because one case changes the working folder and later tests
  // share the process.
  fs::current_path(cwd);
  if (GetParam().expected)
    EXPECT_EQ(found, drive_c() / *GetParam().expected);
  else
    EXPECT_EQ(found, std::nullopt);
}

// Sets the variable directly, since a guard local to this helper would end before the search runs.
// Callers need a guard of their own, as the discovery test has.
void with_program_files(SimHubTest& t) {
  t.make_simhub("Program Files (x86)\\SimHub");
  platform::set_env("ProgramFiles(x86)", "C:\\Program Files (x86)");
}

// The target is created first, so the junction leads to a real folder. Both names are relative to
// drive C.
void junction(SimHubTest& t, const std::string& link, const std::string& target) {
  fs::create_directories(t.drive_c() / target);
  platform::create_junction(t.drive_c() / link, t.drive_c() / target);
}

INSTANTIATE_TEST_SUITE_P(
    Candidates, DiscoveryTest,
    ::testing::Values(
        DiscoveryCase{"Nothing", [](SimHubTest&) {}, std::nullopt},
        // Subkeys come sorted by name ignoring case; the display name only has to begin with
        // "simhub" in any ASCII case.
        DiscoveryCase{"RegistryOrder",
                      [](SimHubTest& t) {
                        t.make_simhub("First");
                        t.make_simhub("Second");
                        // Seeded in reverse: an order of insertion would give "Second".
                        t.seed_uninstall_entry(View::Bits32, "b-entry", "SimHub", "C:\\Second");
                        t.seed_uninstall_entry(View::Bits32, "A-entry", "SIMHUB 9.1", "C:\\First");
                      },
                      "First"},
        DiscoveryCase{"OtherDisplayNamesAreNoSimHub",
                      [](SimHubTest& t) {
                        t.make_simhub("Other");
                        t.make_simhub("Real");
                        // This entry sorts first and its folder is valid, so only the display name
                        // can rule it out. The text contains "SimHub" but does not begin with it.
                        t.seed_uninstall_entry(View::Bits32, "a", "Not SimHub", "C:\\Other");
                        t.seed_uninstall_entry(View::Bits32, "b", "SimHub", "C:\\Real");
                      },
                      "Real"},
        DiscoveryCase{"ThirtyTwoBitViewBeforeSixtyFour",
                      [](SimHubTest& t) {
                        t.make_simhub("View32");
                        t.make_simhub("View64");
                        // The 64-bit entry has the earlier key name, "a" against "z", and is
                        // seeded first, yet the 32-bit view must win. The Program Files candidate
                        // is valid too and must lose to both.
                        t.seed_uninstall_entry(View::Bits64, "a", "SimHub", "C:\\View64");
                        t.seed_uninstall_entry(View::Bits32, "z", "SimHub", "C:\\View32");
                        with_program_files(t);
                      },
                      "View32"},
        DiscoveryCase{"FolderWithoutTheProgramIsPassedOver",
                      [](SimHubTest& t) {
                        fs::create_directories(t.drive_c() / "Empty");
                        t.make_simhub("View64");
                        // The folder exists but lacks the program file, so the search must go on
                        // to the other view.
                        t.seed_uninstall_entry(View::Bits32, "a", "SimHub", "C:\\Empty");
                        t.seed_uninstall_entry(View::Bits64, "a", "SimHub", "C:\\View64");
                      },
                      "View64"},
        DiscoveryCase{"ProgramFilesLast",
                      [](SimHubTest& t) {
                        // Neither entry yields a location: this one has none, and the next stores
                        // the number 7 where text is expected. Both must be passed over without
                        // ending the search.
                        t.seed_uninstall_entry(View::Bits64, "a", "SimHub", std::nullopt);
                        platform::registry_seed_local_machine(
                            View::Bits32, std::string(SIMHUB_UNINSTALL_KEY) + "\\a", "InstallLocation",
                            platform::RegistryValue(std::uint32_t{7}));
                        // The matching display name is needed for the entry to be considered at
                        // all, so that its odd location is what gets tested.
                        platform::registry_seed_local_machine(View::Bits32, std::string(SIMHUB_UNINSTALL_KEY) + "\\a",
                                                              "DisplayName", "SimHub");
                        with_program_files(t);
                      },
                      "Program Files (x86)/SimHub"},
        // A listed installation behind a junction, or on a share, must not end discovery.
        DiscoveryCase{"CandidateBehindALinkIsSkipped",
                      [](SimHubTest& t) {
                        // The folder behind the junction is a complete installation, so the link
                        // alone is the reason to skip it.
                        t.make_simhub("Real\\SimHub");
                        junction(t, "Linked", "Real");
                        t.make_simhub("Good");
                        t.seed_uninstall_entry(View::Bits32, "a", "SimHub", "C:\\Linked\\SimHub");
                        t.seed_uninstall_entry(View::Bits64, "a", "SimHub", "C:\\Good");
                      },
                      "Good"},
        DiscoveryCase{"LinkAtTheProgramIsSkipped",
                      [](SimHubTest& t) {
                        fs::create_directories(t.drive_c() / "Linked");
                        t.write(t.drive_c() / "real.exe", "x");
                        // The link leads to an existing regular file, so a check that merely
                        // followed it would accept this folder.
                        fs::create_symlink(t.drive_c() / "real.exe", t.drive_c() / "Linked" / "SimHubWPF.exe");
                        t.seed_uninstall_entry(View::Bits32, "a", "SimHub", "C:\\Linked");
                        with_program_files(t);
                      },
                      "Program Files (x86)/SimHub"},
        // An empty or relative location names nothing on Windows; here it would be the working folder.
        DiscoveryCase{"RelativeLocationIsSkipped",
                      [](SimHubTest& t) {
                        fs::path cwd = t.make_simhub("Work");
                        t.make_simhub("Work\\SimHub");
                        // With "Work" as working folder, "SimHub" would resolve to Work/SimHub and
                        // the empty text to Work itself, both valid installations. The expected
                        // result is still none.
                        EXPECT_EQ(::chdir(cwd.c_str()), 0);
                        t.seed_uninstall_entry(View::Bits32, "a", "SimHub", "SimHub");
                        t.seed_uninstall_entry(View::Bits32, "b", "SimHub", "");
                        t.seed_uninstall_entry(View::Bits32, "c", "SimHub", "C:SimHub");
                      },
                      std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct ValidationCase {
  const char* name;
  std::string folder;  // Windows text; "@" stands for drive C's folder on this machine
  std::string expected;  // rendered error, or "root: <relative>" or "none"
};

void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class ValidationTest : public SimHubTest, public ::testing::WithParamInterface<ValidationCase> {};

// Builds one layout for all rows, each of which looks at a part of it. The outcome is reduced to
// one string, so roots and errors are compared alike.
TEST_P(ValidationTest, ExplicitFolder) {
  make_simhub("SimHub");
  make_simhub("Real\\SimHub");
  platform::create_junction(drive_c() / "Link", drive_c() / "Real");
  // A folder with the program's file name, for the row where existence alone must not be enough.
  fs::create_directories(drive_c() / "ExeFolder" / "SimHubWPF.exe");
  fs::create_directories(drive_c() / "ExeLink");
  write(drive_c() / "target.exe", "x");
  fs::create_symlink(drive_c() / "target.exe", drive_c() / "ExeLink" / "SimHubWPF.exe");
  fs::create_directories(drive_c() / "NoExe");

  std::string text = GetParam().folder;
  // For example "@/SimHub" becomes the real path of the drive C folder followed by "/SimHub",
  // which must be accepted like "C:\SimHub".
  if (text.starts_with("@")) text = drive_c().string() + text.substr(1);
  std::string got;
  try {
    auto root = find_simhub_root(false, fs::path(text));
    // Made relative with forward slashes, so the expected text does not depend on where the test
    // folder lies.
    got = root ? "root: " + root->lexically_relative(drive_c()).generic_string() : "none";
  } catch (const Error& e) {
    // The kind is checked apart from the text, so each refusal must carry it whatever its cause.
    EXPECT_TRUE(e.has(ErrorKind::SimHubSelectionUnavailable)) << e.render();
    got = e.render();
  }
  EXPECT_EQ(got, GetParam().expected);
}

// The "Parent" row would lead to the valid C:\SimHub if it were normalized, but a ".." component
// is refused outright. A missing folder gets the same cause, while a folder without the program
// gets the bare message.
INSTANTIATE_TEST_SUITE_P(
    Folders, ValidationTest,
    ::testing::Values(
        ValidationCase{"Plain", "C:\\SimHub", "root: SimHub"},
        ValidationCase{"ForwardSlashesAndTrailingSeparator", "c:/SimHub/", "root: SimHub"},
        ValidationCase{"ThisMachinesPath", "@/SimHub", "root: SimHub"},
        ValidationCase{"Share", "\\\\server\\share\\SimHub", std::string(kUnavailable) + ": expected local SimHub installation"},
        ValidationCase{"Verbatim", "\\\\?\\C:\\SimHub", std::string(kUnavailable) + ": expected local SimHub installation"},
        ValidationCase{"DriveRelative", "C:SimHub", std::string(kUnavailable) + ": expected local SimHub installation"},
        ValidationCase{"Relative", "SimHub", std::string(kUnavailable) + ": expected local SimHub installation"},
        ValidationCase{"Parent", "C:\\Real\\..\\SimHub", std::string(kUnavailable) + ": invalid installation folder"},
        ValidationCase{"Missing", "C:\\Missing\\SimHub", std::string(kUnavailable) + ": invalid installation folder"},
        ValidationCase{"JunctionInAnAncestor", "C:\\Link\\SimHub", std::string(kUnavailable) + ": unexpected link"},
        ValidationCase{"ProgramIsAFolder", "C:\\ExeFolder", kUnavailable},
        ValidationCase{"ProgramIsALink", "C:\\ExeLink", std::string(kUnavailable) + ": unexpected link"},
        ValidationCase{"NoProgram", "C:\\NoExe", kUnavailable}),
    [](const auto& info) { return std::string(info.param.name); });

// The first argument turns the search off. The valid registry entry is then ignored, and a named
// folder without the program gives nullopt, where the same folder raises an error with the search
// on.
TEST_F(SimHubTest, SkippedDiscoveryLooksOnlyAtAnExplicitFolderThatHoldsTheProgram) {
  make_simhub("Listed");
  seed_uninstall_entry(View::Bits32, "a", "SimHub", "C:\\Listed");
  fs::create_directories(drive_c() / "NoExe");
  EXPECT_EQ(find_simhub_root(true, std::nullopt), std::nullopt);
  EXPECT_EQ(find_simhub_root(true, fs::path("C:\\NoExe")), std::nullopt);
  EXPECT_EQ(find_simhub_root(true, fs::path("C:\\Listed")), drive_c() / "Listed");
}

}  // namespace
}  // namespace torvel::engine
