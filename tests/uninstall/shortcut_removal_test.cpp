// Start-menu links and taskbar pins through the fake PowerShell, which reads each link's target
// (a link file here holds its target as text) only when the script is exactly the expected one.
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/shortcuts.h"
#include "engine/uninstall.h"
#include "tests/support/fake_powershell.h"
#include "tests/uninstall/fixture.h"

namespace torvel::testing {
namespace {

using namespace engine;
using namespace std::chrono_literals;
using testkit::PowerShellAnswer;

// Checks which link files the shortcut removal deletes and which paths it hands to the
// link-reading script. SetUp only fixes the paths, so each test puts the links it needs, writes a
// PowerShell scenario where a script is expected, and then calls remove(). The scenario has to be
// in place before that call, because the fake answers from it. Afterwards the tests look at the
// files still present and at the recorded script calls or the error text.
class ShortcutRemoval : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    root = platform.folder("drive") / "Programs" / "QEL Torvel";
    menu = R / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "QEL Torvel.lnk";
    pins = R / "Microsoft" / "Internet Explorer" / "Quick Launch" / "User Pinned" / "TaskBar";
  }

  static PowerShellAnswer reader() {
    PowerShellAnswer a;
    a.expect_script = LINK_TARGETS_SCRIPT;
    a.link_targets = true;
    return a;
  }

  // Both the installation root and the default root are passed, so a link into either one counts
  // as the product's: Default.lnk below points into DR and goes too.
  void remove() { remove_product_shortcuts(root, DR, R); }

  fs::path root, menu, pins;
};

TEST_F(ShortcutRemoval, LinksAndPinsToTheProductGoOthersStay) {
  struct Pin {
    std::string name;
    std::string target;
    bool removed;
  };
  // A target counts when the product's exe lies directly in a root, or one level down in a version
  // folder or Current, whatever the letter case. The folder resources is one level down but
  // neither of these, and 0.7.4/bin is a level too deep, so both of those links stay.
  const std::vector<Pin> table = {
      {"Torvel.lnk", (root / "0.7.4" / "QEL Torvel.exe").string(), true},
      {"Current.LNK", (root / "CURRENT" / "qel torvel.exe").string(), true},
      {"Launcher.lnk", (root / "QEL Torvel.exe").string(), true},
      {"Default.lnk", (DR / "QEL Torvel.exe").string(), true},
      {".hidden.lnk", (root / "Current" / "QEL Torvel.exe").string(), true},
      {"Resources.lnk", (root / "resources" / "QEL Torvel.exe").string(), false},
      {"Nested.lnk", (root / "0.7.4" / "bin" / "QEL Torvel.exe").string(), false},
      {"Other.lnk", "/other/app.exe", false},
      {"Empty.lnk", "", false},
      {"notes.txt", (root / "QEL Torvel.exe").string(), false},  // not a link
  };
  for (const auto& pin : table) put(pins / pin.name, pin.target);
  // A folder whose name ends in .lnk is no link file: it must be neither listed for the script nor
  // removed.
  fs::create_directories(pins / "Folder.lnk");
  put(menu, (root / "Current" / "QEL Torvel.exe").string());
  // A Programs folder redirected away from the roaming Start menu: two links to look at.
  platform::set_known_folder(platform::KnownFolder::Programs, R / "Redirected" / "Programs");
  // Asked for only after the redirection, so that it names a second link. If it were the same file
  // as menu, the next line would overwrite the target that makes menu go.
  fs::path programs_link = start_menu_link_path();
  put(programs_link, "/other/app.exe");
  testkit::write_powershell_scenario({reader()});

  remove();

  for (const auto& pin : table) EXPECT_EQ(present(pins / pin.name), !pin.removed) << pin.name;
  EXPECT_TRUE(present(pins / "Folder.lnk"));
  EXPECT_FALSE(present(menu));
  EXPECT_TRUE(present(programs_link));

  auto calls = testkit::read_powershell_calls();
  // One script run reads all the links together; there is no run per link or per folder.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].script_matched, true);
  EXPECT_TRUE(calls[0].errors.empty());
  auto links = nlohmann::json::parse(calls[0].env.at("TORVEL_LINKS")).get<std::vector<std::string>>();
  // Ten table rows less notes.txt make nine. Current.LNK and .hidden.lnk are among them, so
  // neither an upper-case extension nor a leading dot hides a link.
  ASSERT_EQ(links.size(), 2u + 9u);  // both Start-menu links, then every .lnk file of the pin folder
  EXPECT_EQ(links[0], menu.string());
  EXPECT_EQ(links[1], programs_link.string());
  // The two Start-menu links have fixed places, but a folder listing has no promised order, so the
  // pins are sorted before they are compared.
  std::vector<std::string> listed(links.begin() + 2, links.end()), expected;
  for (const auto& pin : table)
    if (pin.name != "notes.txt") expected.push_back((pins / pin.name).string());
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

TEST_F(ShortcutRemoval, TheProgramsLinkCountsOnceWhenItIsTheRoamingOne) {
  put(menu, (root / "QEL Torvel.exe").string());
  // The same text but for letter case (here another file, which must not be read twice).
  fs::path same = R / "MICROSOFT" / "Windows" / "Start Menu" / "Programs";
  put(same / "QEL Torvel.lnk", (root / "QEL Torvel.exe").string());
  platform::set_known_folder(platform::KnownFolder::Programs, same);
  testkit::write_powershell_scenario({reader()});
  remove();
  auto calls = testkit::read_powershell_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The array holds one path, in the roaming spelling: the second path differs from it in letter
  // case alone and is dropped.
  EXPECT_EQ(calls[0].env.at("TORVEL_LINKS"), nlohmann::json::array({menu.string()}).dump());
  EXPECT_FALSE(present(menu));
}

TEST_F(ShortcutRemoval, NoLinkNoScript) {
  fs::create_directories(pins / "Folder.lnk");
  put(pins / "notes.txt", (root / "QEL Torvel.exe").string());
  // No scenario is written here, since with no link file found there is nothing to ask a script.
  remove();
  EXPECT_TRUE(testkit::read_powershell_calls().empty());
}

TEST_F(ShortcutRemoval, ScriptFailuresRemoveNothing) {
  struct Row {
    const char* name;
    PowerShellAnswer answer;
    std::string expected;
  };
  PowerShellAnswer failed;
  failed.exit_code = 1;
  PowerShellAnswer short_answer;
  // The single target would by itself mark the first link as the product's, yet that link must
  // stay: the whole answer is checked before anything is removed.
  short_answer.json = nlohmann::json::array({(root / "QEL Torvel.exe").string()});
  PowerShellAnswer not_strings;
  not_strings.json = nlohmann::json::array({1, 2});
  PowerShellAnswer not_json;
  not_json.line = "Access denied";
  const std::vector<Row> rows = {
      {"exit 1", failed, "cannot read shortcuts"},
      {"one target for two links", short_answer, "missing shortcut"},
      {"numbers", not_strings, "invalid type: integer `1`, expected a string"},
  };
  put(menu, (root / "QEL Torvel.exe").string());
  put(pins / "Torvel.lnk", (root / "QEL Torvel.exe").string());
  // The links are put once, before the loop, so each row relies on the one before having removed
  // nothing.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::write_powershell_scenario({row.answer});
    EXPECT_EQ(error_of([&] { remove(); }), row.expected);
    EXPECT_TRUE(present(menu));
    EXPECT_TRUE(present(pins / "Torvel.lnk"));
  }
  testkit::write_powershell_scenario({not_json});
  EXPECT_NE(error_of([&] { remove(); }), "<no error>");  // the reader's own text
  EXPECT_TRUE(present(menu));
}

TEST_F(ShortcutRemoval, AHungScriptIsEndedAtItsLimit) {
  put(menu, (root / "QEL Torvel.exe").string());
  PowerShellAnswer hang;
  hang.hang = true;
  testkit::write_powershell_scenario({hang});
  // Shortens the limit so that the hung script is given up after 200 ms instead of the five
  // minutes checked in RealValues.
  ScopedUninstallTimings timings{UninstallTimings{.link_script_limit = 200ms}};
  EXPECT_EQ(error_of([&] { remove(); }), "operation timed out");
  EXPECT_TRUE(present(menu));
}

TEST_F(ShortcutRemoval, APinFolderThatIsALinkIsRefused) {
  fs::path elsewhere = platform.folder("elsewhere");
  put(elsewhere / "Torvel.lnk", (root / "QEL Torvel.exe").string());
  // Makes only the parent, because the junction itself takes the name of the pin folder.
  fs::create_directories(pins.parent_path());
  platform::create_junction(pins, elsewhere);
  EXPECT_EQ(error_of([&] { remove(); }), "unexpected link");
  EXPECT_TRUE(present(elsewhere / "Torvel.lnk"));
}

// Guards the default, which the hung-script test replaces and so cannot check.
TEST(UninstallTimings, RealValues) { EXPECT_EQ(UninstallTimings{}.link_script_limit, std::chrono::minutes(5)); }

}  // namespace
}  // namespace torvel::testing
