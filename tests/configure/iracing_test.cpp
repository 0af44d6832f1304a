// The iRacing settings editor on real files: INI fixtures, the one-time backup, links and cloud
// placeholders, and the iRacing-running check through the fake PowerShell.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/iracing.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "tests/support/error_text.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/file_bytes.h"
#include "tests/support/iracing_reference.h"
#include "tests/support/platform_fixture.h"

namespace torvel::configure_test {
namespace {

namespace fs = std::filesystem;
using engine::IracingGroup;
using testkit::error_of;
using testkit::read_all;
using testkit::write_all;

// Each case is edited once and checked against the exact expected text, then that expected text is
// edited again. The telemetry edit must settle after one pass, because a file that needs no change
// is later expected to be left unwritten.
TEST(IracingText, TelemetryEdits) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // A missing key is inserted directly under the header and pushes the ones inserted before it
  // down. Taking irsdkLogAllCars, serverTransmitMaxCars and irsdkEnableMem in that order leaves
  // irsdkEnableMem on top. A new section is always preceded by a line break, so text that already
  // ends in one gets a blank line, and empty text starts with one. Line ends already in the text
  // keep their form; the CR LF choice affects just the added ones.
  const Case cases[] = {
      {"values only, case, spaces and comment kept",
       "[Misc]\nIRSDKlogallcars = 0 ; off\nserverTransmitMaxCars=12\nirsdkEnableMem\t=\t0\t\n",
       "[Misc]\nIRSDKlogallcars = 1 ; off\nserverTransmitMaxCars=64\nirsdkEnableMem\t=\t1\t\n"},
      {"first match anywhere, other sections too",
       "[Misc]\nirsdkLogAllCars=1\nserverTransmitMaxCars=64\n[Other]\nirsdkEnableMem=0\nirsdkEnableMem=0\n",
       "[Misc]\nirsdkLogAllCars=1\nserverTransmitMaxCars=64\n[Other]\nirsdkEnableMem=1\nirsdkEnableMem=0\n"},
      {"missing keys go right after the header, so in reverse order",
       "[Graphics]\nx=1\n  [misc]\t \ny=2\n",
       "[Graphics]\nx=1\n  [misc]\t \nirsdkEnableMem=1\nserverTransmitMaxCars=64\nirsdkLogAllCars=1\ny=2\n"},
      {"a bracket inside the name is another section", "[ Misc ]\n",
       "[ Misc ]\n\n[Misc]\nirsdkEnableMem=1\nserverTransmitMaxCars=64\nirsdkLogAllCars=1\n"},
      {"no Misc section: a new one at the end",
       "[Graphics]\nx=1",
       "[Graphics]\nx=1\n[Misc]\nirsdkEnableMem=1\nserverTransmitMaxCars=64\nirsdkLogAllCars=1\n"},
      {"header at the very end of the text", "a=1\n[Misc]",
       "a=1\n[Misc]\nirsdkEnableMem=1\nserverTransmitMaxCars=64\nirsdkLogAllCars=1\n"},
      {"CR LF anywhere means CR LF", "[Misc]\r\nx=1\n",
       "[Misc]\r\nirsdkEnableMem=1\r\nserverTransmitMaxCars=64\r\nirsdkLogAllCars=1\r\nx=1\n"},
      {"CR LF values", "[Misc]\r\nirsdkLogAllCars=0\r\nserverTransmitMaxCars=1;c\r\nirsdkEnableMem=\r\n",
       "[Misc]\r\nirsdkLogAllCars=1\r\nserverTransmitMaxCars=64;c\r\nirsdkEnableMem=1\r\n"},
      {"empty text", "", "\n[Misc]\nirsdkEnableMem=1\nserverTransmitMaxCars=64\nirsdkLogAllCars=1\n"},
      // A last line ending in a lone CR: the added text completes its CR LF, so that line still
      // reads as a key line (and a second edit changes nothing).
      {"CR LF text whose last key line ends in CR", "[Disp\r\nwi[Misc]\r\nirsdkLogAllCars=0\r",
       "[Disp\r\nwi[Misc]\r\nirsdkLogAllCars=1\r\n[Misc]\r\nirsdkEnableMem=1\r\nserverTransmitMaxCars=64\r\n"},
      {"CR LF text whose header ends in CR at the end", "a=1\r\n[Misc]\r",
       "a=1\r\n[Misc]\r\nirsdkEnableMem=1\r\nserverTransmitMaxCars=64\r\nirsdkLogAllCars=1\r\n"},
      {"LF text whose last line ends in CR", "a=1\r",
       "a=1\r\n[Misc]\nirsdkEnableMem=1\nserverTransmitMaxCars=64\nirsdkLogAllCars=1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine::apply_iracing_group(c.in, IracingGroup::Telemetry), c.out) << c.name;
    // The expected text doubles as input here, so a key inserted twice or a second [Misc] section
    // would show.
    EXPECT_EQ(engine::apply_iracing_group(c.out, IracingGroup::Telemetry), c.out) << c.name << ", applied again";
  }
}

// Display differs from telemetry in two ways: matches count only inside [Display], where all of
// them are changed, and a missing section is not created. Text without [Display] therefore comes
// back as it was, even if another section holds fullScreen.
TEST(IracingText, DisplayEdits) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The missing keys are inserted as fullScreen first, then border, so border ends up above. A
  // header with no line end gets one before the keys: "[Display]" becomes "[Display]", "border=0"
  // and "fullScreen=0" on three lines.
  const Case cases[] = {
      {"every match inside Display, none elsewhere",
       "[Display]\nfullScreen=1\nborder=1\nFULLSCREEN = 1 ;x\n[Other]\nfullScreen=1\nborder=1\n",
       "[Display]\nfullScreen=0\nborder=0\nFULLSCREEN = 0 ;x\n[Other]\nfullScreen=1\nborder=1\n"},
      {"no Display section: unchanged", "[Other]\nfullScreen=1\n", "[Other]\nfullScreen=1\n"},
      {"missing keys after the header", "[Display]\r\nwidth=800\r\n[X]\r\n",
       "[Display]\r\nborder=0\r\nfullScreen=0\r\nwidth=800\r\n[X]\r\n"},
      {"Display header ends the text", "[X]\nfullScreen=1\n[Display]",
       "[X]\nfullScreen=1\n[Display]\nborder=0\nfullScreen=0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::apply_iracing_group(c.in, IracingGroup::Display), c.out) << c.name;
}

// The editor's form of the key-line expression finds what the documented one finds: every head
// of a key line with every tail of up to five characters from the ones that matter (blanks,
// comment mark, equals sign, CR, LF, a letter, a two-byte letter), one line each, the first match and every
// match.
TEST(IracingText, KeyLinesMatchTheDocumentedExpression) {
  // Strings rather than single chars, so that the two-byte letter is appended whole and the text
  // stays valid UTF-8.
  const std::string alphabet[] = {" ", "\t", ";", "=", "\r", "\n", "a", "\xC3\xA9"};
  // The list grows by length. From the one empty tail come 8 tails of one character, then 64, 512,
  // 4096 and 32768, which makes 37449 in all.
  std::vector<std::string> tails = {""};
  for (std::size_t from = 0, length = 1; length <= 5; ++length) {
    // The end is taken before the inner loop appends, so a round extends just the tails of the
    // previous length. Round two, for example, runs from index 1 up to 9 and adds 64. Reading the
    // growing size instead would never end.
    const std::size_t to = tails.size();
    for (std::size_t i = from; i < to; ++i)
      for (const std::string& c : alphabet) tails.push_back(tails[i] + c);
    from = to;
  }
  // The key in another case, with the long s and Kelvin sign that fold to s and k.
  const std::string heads[] = {"fullScreen=", " \tFULLSCREEN \t= ", "full\xC5\xBF" "creen=", "fullScreen ",
                               "ir\xC5\xBF" "d\xE2\x84\xAA" "EnableMem\t=", " irsdkEnableMem="};
  for (const std::string& head : heads) {
    SCOPED_TRACE(testing::PrintToString(head));
    // Both spellings of the telemetry key keep "EnableMem" in plain ASCII, the folded letters
    // coming before it, so a simple search is enough to pick the key.
    const std::string key = head.find("EnableMem") != std::string::npos ? "irsdkEnableMem" : "fullScreen";
    std::string text;
    // All tails of one head go into a single text, so the matches are also tested next to each
    // other. A tail holding CR or LF puts the rest of itself on a line without the head.
    for (const std::string& tail : tails) text += head + tail + "\n";
    for (bool all : {false, true}) {
      auto want = testkit::reference_key_lines(text, key, all);
      // The reference may give no answer, and the checks below dereference it.
      ASSERT_TRUE(want);
      // Two empty results would compare equal and prove nothing. With 37449 tails, more than 2340
      // matches are demanded when all are wanted, and at least one otherwise.
      EXPECT_GT(want->size(), all ? tails.size() / 16 : 0u) << "a fair share of the lines match";
      auto got = engine::find_iracing_key_lines(text, key, all);
      // The sizes must agree before the loop indexes both lists with the same number.
      ASSERT_EQ(got.size(), want->size());
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], (*want)[i]) << i << ": " << testing::PrintToString(text.substr((*want)[i].start, 40));
    }
  }
}

// Lines far longer than PCRE2's match limit lets the documented expression handle: thousands of
// blanks after a value, before a comment or text, in both groups, edited as that expression
// would edit them; and text that is not UTF-8 fails as before.
TEST(IracingText, LongRunsOfBlanksAreEditedLikeShortOnes) {
  // Ten blanks serve as the ordinary case, handled by both implementations; the larger counts must
  // give the same shape of result.
  for (std::size_t count : {std::size_t(10), std::size_t(4000), std::size_t(100000)}) {
    SCOPED_TRACE(count);
    const std::string spaces(count, ' ');
    // Spaces then tabs, count characters together; the subtraction keeps the total right for an
    // odd count too.
    const std::string blanks = std::string(count / 2, ' ') + std::string(count - count / 2, '\t');
    struct Case {
      IracingGroup group;
      std::string in;
      std::string out;
    };
    // A value reaches to its last nonblank character, so "0", blanks and "x" are replaced as one,
    // while blanks before a comment or the line end are kept. In the Display case the text after
    // fullScreen's value holds CRs before the line's end, so that line is no key line: it stays
    // and a new fullScreen=0 goes under the header. For border, "1 2" becomes 0 with the blanks on
    // both sides kept.
    const Case cases[] = {
        {IracingGroup::Telemetry,
         "[Misc]\nirsdkLogAllCars=0" + blanks + "x\nserverTransmitMaxCars=1" + spaces + ";c\nirsdkEnableMem=0" +
             blanks + "\r\n",
         "[Misc]\nirsdkLogAllCars=1\nserverTransmitMaxCars=64" + spaces + ";c\nirsdkEnableMem=1" + blanks + "\r\n"},
        {IracingGroup::Display, "[Display]\nfullScreen=1" + blanks + "\r\rx\nborder=" + spaces + "1 2" + blanks + ";\n",
         "[Display]\nfullScreen=0\nfullScreen=1" + blanks + "\r\rx\nborder=" + spaces + "0" + blanks + ";\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(engine::apply_iracing_group(c.in, c.group), c.out);
    // Where the documented expression still copes, the lines it finds are the same.
    if (count < 1000) {
      const std::string text = cases[1].in;
      EXPECT_EQ(engine::find_iracing_key_lines(text, "border", true), testkit::reference_key_lines(text, "border", true));
    }
  }
  // The lone lead byte at the end lacks its continuation byte, and 0xFF below cannot occur in
  // UTF-8 at all. Both groups must report it, even where the bad byte lies outside the section
  // being edited.
  EXPECT_EQ(error_of([] { engine::apply_iracing_group("[Misc]\n\xC3", IracingGroup::Telemetry); }),
            "pattern match failed");
  EXPECT_EQ(error_of([] { engine::apply_iracing_group("\xFF[Display]\n", IracingGroup::Display); }),
            "pattern match failed");
}

class IracingFiles : public testkit::PlatformTest {
 protected:
  // Works in an iRacing folder below the test's own Documents, which IracingRun later registers as
  // the known folder.
  void SetUp() override {
    folder = platform.folder("Documents") / "iRacing";
    fs::create_directories(folder);
  }
  fs::path folder;
};

TEST_F(IracingFiles, ByteOrderMarkDroppedAndBackupMadeOnce) {
  fs::path ini = folder / "app.ini";
  fs::path backup = folder / "app.ini.qel-torvel.backup";
  // One key is present and two are missing, so the edit both replaces and inserts. The mark has to
  // vanish from the settings file yet survive in the backup, which is a byte-for-byte copy.
  const std::string original = "\xEF\xBB\xBF[Misc]\r\nirsdkLogAllCars=0\r\n";
  write_all(ini, original);
  engine::edit_iracing_ini(ini, IracingGroup::Telemetry);
  EXPECT_EQ(read_all(ini), "[Misc]\r\nirsdkEnableMem=1\r\nserverTransmitMaxCars=64\r\nirsdkLogAllCars=1\r\n");
  EXPECT_EQ(read_all(backup), original);

  // Nothing left to change: no write at all.
  auto before = fs::last_write_time(ini);
  // Text that no edit could produce, so that a backup made anew by either of the next two edits
  // would be noticed.
  write_all(backup, "older backup");
  engine::edit_iracing_ini(ini, IracingGroup::Telemetry);
  // Comparing contents would miss a rewrite with identical bytes; the time shows it.
  EXPECT_EQ(fs::last_write_time(ini), before);
  // A later change never replaces the backup.
  write_all(ini, "[Misc]\nirsdkLogAllCars=0\nserverTransmitMaxCars=64\nirsdkEnableMem=1\n");
  engine::edit_iracing_ini(ini, IracingGroup::Telemetry);
  EXPECT_EQ(read_all(ini), "[Misc]\nirsdkLogAllCars=1\nserverTransmitMaxCars=64\nirsdkEnableMem=1\n");
  EXPECT_EQ(read_all(backup), "older backup");
}

TEST_F(IracingFiles, UnchangedFilesGetNoBackup) {
  fs::path display = folder / "rendererDX11.ini";
  write_all(display, "[Other]\nfullScreen=1\n");
  engine::edit_iracing_ini(display, IracingGroup::Display);
  fs::path ini = folder / "app.ini";
  // All values are already right, so the byte order mark is the sole difference an edit could
  // make. That alone must not cause a write: the mark is dropped only along with a real change.
  write_all(ini, "\xEF\xBB\xBF[Misc]\nirsdkLogAllCars=1\nserverTransmitMaxCars=64\nirsdkEnableMem=1\n");
  engine::edit_iracing_ini(ini, IracingGroup::Telemetry);
  EXPECT_EQ(read_all(display), "[Other]\nfullScreen=1\n");
  EXPECT_EQ(read_all(ini), "\xEF\xBB\xBF[Misc]\nirsdkLogAllCars=1\nserverTransmitMaxCars=64\nirsdkEnableMem=1\n");
  EXPECT_FALSE(fs::exists(folder / "rendererDX11.ini.qel-torvel.backup"));
  EXPECT_FALSE(fs::exists(folder / "app.ini.qel-torvel.backup"));
  // A missing file is no change and is not created.
  engine::edit_iracing_ini(folder / "missing.ini", IracingGroup::Telemetry);
  EXPECT_FALSE(fs::exists(folder / "missing.ini"));
}

// The file editor reports "invalid utf-8", not the "pattern match failed" of the text function,
// and does so before a backup exists.
TEST_F(IracingFiles, InvalidTextIsAnErrorAndNothingChanges) {
  fs::path ini = folder / "app.ini";
  write_all(ini, "[Misc]\nname=\xff\n");
  EXPECT_EQ(error_of([&] { engine::edit_iracing_ini(ini, IracingGroup::Telemetry); }), "invalid utf-8");
  EXPECT_EQ(read_all(ini), "[Misc]\nname=\xff\n");
  EXPECT_FALSE(fs::exists(folder / "app.ini.qel-torvel.backup"));
}

TEST_F(IracingFiles, CloudPlaceholdersPassLinksAreRefused) {
  fs::path ini = folder / "app.ini";
  write_all(ini, "[Misc]\n");
  // The extra bits check that a variant of the cloud tag is still taken as a placeholder, and that
  // the file can then be edited as usual.
  platform::mark_reparse_point(ini, platform::kReparseTagCloud | 0x3000);
  EXPECT_TRUE(engine::check_settings_file(ini));
  engine::edit_iracing_ini(ini, IracingGroup::Telemetry);
  EXPECT_EQ(read_all(ini), "[Misc]\nirsdkEnableMem=1\nserverTransmitMaxCars=64\nirsdkLogAllCars=1\n");

  // The target lies outside the iRacing folder and holds a value the display edit would change, so
  // following the link would be visible in it.
  fs::path target = platform.folder("elsewhere") / "real.ini";
  write_all(target, "[Display]\nfullScreen=1\n");
  fs::path link = folder / "rendererDX11.ini";
  fs::create_symlink(target, link);
  fs::path junction = folder / "junction.ini";
  platform::create_junction(junction, platform.folder("a folder"));
  for (const fs::path& path : {link, junction}) {
    EXPECT_EQ(error_of([&] { engine::edit_iracing_ini(path, IracingGroup::Display); }), "unexpected settings link");
  }
  EXPECT_EQ(read_all(target), "[Display]\nfullScreen=1\n");
  // Another reparse tag is no placeholder.
  fs::path other = folder / "other.ini";
  write_all(other, "[Misc]\n");
  platform::mark_reparse_point(other, 0x8000001B);
  EXPECT_EQ(error_of([&] { engine::check_settings_file(other); }), "unexpected settings link");
  // A probe failure that is no link refusal is the answer, not a missing file.
  EXPECT_EQ(error_of([&] { engine::check_settings_file(folder / std::string(300, 'a')); }),
            "file name too long (os error 36)");
  // A backup that is a link stops the edit before the settings file changes.
  fs::path app = folder / "app2.ini";
  write_all(app, "[Misc]\n");
  // The link leads to an existing file, so a plain existence test that follows links would take
  // the backup as already made and let the edit go on.
  fs::create_symlink(target, folder / "app2.ini.qel-torvel.backup");
  EXPECT_EQ(error_of([&] { engine::edit_iracing_ini(app, IracingGroup::Telemetry); }), "unexpected settings link");
  EXPECT_EQ(read_all(app), "[Misc]\n");
}

class IracingRun : public IracingFiles {
 protected:
  // The base set-up must come first, as it fills in the folder used here. Its parent is registered
  // as Documents, since the code under test finds the iRacing folder from there. Both files start
  // with values that need changing.
  void SetUp() override {
    IracingFiles::SetUp();
    platform::set_known_folder(platform::KnownFolder::Documents, folder.parent_path());
    platform.install_fake_powershell();
    write_all(folder / "app.ini", "[Misc]\nirsdkLogAllCars=0\n");
    write_all(folder / "rendererDX11.ini", "[Display]\nfullScreen=1\n");
  }
  // The script's exit code carries the answer: 1 means running, 0 means not running. The one
  // scenario entry serves repeated calls, as the tests start several runs after setting it once.
  void iracing_running(bool running) {
    testkit::PowerShellAnswer answer;
    answer.expect_script = engine::IRACING_RUNNING_SCRIPT;
    answer.exit_code = running ? 1 : 0;
    testkit::write_powershell_scenario({answer});
  }
  // Returns the error text, or "<no error>". The error is turned into text inside the capture, so
  // the capture is always ended before returning.
  std::string run(bool display) {
    testing::internal::CaptureStderr();
    std::string error = error_of([&] { engine::update_iracing_settings(display); });
    stderr_text = testing::internal::GetCapturedStderr();
    return error;
  }
  // Holds the output of the latest run alone; a further call to run replaces it.
  std::string stderr_text;
};

// A running iRacing blocks both edits, but it is an error only when the display change was asked
// for; a telemetry-only run ends quietly.
TEST_F(IracingRun, RunningIracingLeavesEverything) {
  iracing_running(true);
  EXPECT_EQ(run(false), "<no error>");
  EXPECT_EQ(run(true), "iRacing running");
  EXPECT_EQ(read_all(folder / "app.ini"), "[Misc]\nirsdkLogAllCars=0\n");
  EXPECT_EQ(read_all(folder / "rendererDX11.ini"), "[Display]\nfullScreen=1\n");
  auto calls = testkit::read_powershell_calls();
  // One call per run: the state is asked for afresh, not remembered from the first run.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].script_matched, true);
}

TEST_F(IracingRun, EditsTelemetryAndTheMonitorFileFirst) {
  iracing_running(false);
  // Without the display request the renderer file must stay as it was, though its value would need
  // changing.
  EXPECT_EQ(run(false), "<no error>");
  EXPECT_EQ(read_all(folder / "app.ini"), "[Misc]\nirsdkEnableMem=1\nserverTransmitMaxCars=64\nirsdkLogAllCars=1\n");
  EXPECT_EQ(read_all(folder / "rendererDX11.ini"), "[Display]\nfullScreen=1\n");
  EXPECT_EQ(run(true), "<no error>");
  EXPECT_EQ(read_all(folder / "rendererDX11.ini"), "[Display]\nborder=0\nfullScreen=0\n");
  // The monitor file, when it is one, takes the display edit instead.
  write_all(folder / "rendererDX11Monitor.ini", "[Display]\nborder=1\n");
  EXPECT_EQ(run(true), "<no error>");
  // Here border is present and fullScreen is the one inserted, so the order is the reverse of the
  // file above.
  EXPECT_EQ(read_all(folder / "rendererDX11Monitor.ini"), "[Display]\nfullScreen=0\nborder=0\n");
  EXPECT_EQ(stderr_text, "");
}

TEST_F(IracingRun, TelemetryFailureIsOneLineAndTheRunGoesOn) {
  iracing_running(false);
  fs::remove(folder / "app.ini");
  // The link leads to the renderer file in the same folder. If it were followed, telemetry keys
  // would land there and the exact comparison at the end would fail.
  fs::create_symlink(folder / "rendererDX11.ini", folder / "app.ini");
  // The telemetry failure goes to stderr and is not returned, and the display edit that follows
  // still has to take effect.
  EXPECT_EQ(run(true), "<no error>");
  EXPECT_EQ(stderr_text, "Cannot update iRacing telemetry settings: unexpected settings link\n");
  EXPECT_EQ(read_all(folder / "rendererDX11.ini"), "[Display]\nborder=0\nfullScreen=0\n");
}

}  // namespace
}  // namespace torvel::configure_test
