#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include "bootstrap/payload.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/tempfile.h"
#include "engine/connector.h"
#include "engine/files.h"
#include "engine/health.h"
#include "installation/roots.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "common/json.h"
#include "engine/connector_gate.h"
#include "tests/support/gate_fixture.h"
#include "tests/support/error_text.h"
#include "tests/support/killpoints.h"

namespace torvel::engine {
namespace {

using testkit::error_of;
using testkit::GateTest;
using testkit::write_powershell_scenario;

// A list with something of each kind: a foreign plugin whose members are not in sorted order, the
// old integration's entry, a disabled plugin, and two elements that are not objects. All but the
// old entry must survive an update.
const std::string kOtherPlugins =
    R"([{"IsEnabled":true,"ClassName":"Vendor.A.Plugin","ShowInMainMenu":false},)"
    R"({"ClassName":"QEL.Torvel.QelTorvelPlugin","IsEnabled":true},)"
    R"({"ClassName":"Vendor.B.Plugin","IsEnabled":false},7,"text"])";
// The entry as it is appended when the list has none for the connector, with its members in sorted
// order.
const std::string kConnectorEntry =
    R"({"ClassName":"QEL.Torvel.QelConnectorPlugin","IsEnabled":true,"ShowInMainMenu":true,"ShowInMainMenuPosition":0})";

// The fixture's list after the worker: the legacy entry gone, the connector's appended.
const std::string kNewList = R"([{"ClassName":"Vendor.A.Plugin","IsEnabled":true,"ShowInMainMenu":false},)"
                             R"({"ClassName":"Vendor.B.Plugin","IsEnabled":false},7,"text",)" +
                             kConnectorEntry + "]";

// Relative path -> "dir", "link" or the file's SHA-256: the whole state of a folder.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).generic_string();
    // The link test has to come first, because is_directory follows a link and would record a
    // linked folder as "dir". The iterator does not descend into linked folders by default, so
    // their contents do not appear.
    if (it->is_symlink())
      out[rel] = "link";
    else if (it->is_directory())
      out[rel] = "dir";
    else
      out[rel] = sha256_file_hex(it->path());
  }
  return out;
}

class ConnectorTest : public GateTest {
 public:
  // Also called in the middle of a test, once the drive has been emptied, so it has to build the
  // whole starting state again and not rely on anything left from before.
  void SetUp() override {
    GateTest::SetUp();
    write(simhub / "PluginsData" / "PluginsActivation.json", kOtherPlugins);
    write(simhub / "QEL.Torvel.dll", "old plugin");
    write(simhub / "QEL.Core.dll", "old core");
    write(simhub / "QEL.Torvel.Host" / "QEL.Torvel.Host.exe", "old host");
    write(simhub / "Web" / "QELTorvelManager" / "index.html", "old manager");
    write(simhub / "QEL.Torvel.Setup.exe", "old setup");
    // Belongs to another vendor and is expected to outlast the installation.
    write(simhub / "OtherVendor.dll", "not ours");
    write_powershell_scenario({closer()});
  }

  // The real program as worker, without a gate.
  platform::CompletedProcess run_worker(bool elevated = true, const std::optional<fs::path>& gate = std::nullopt) {
    platform::SpawnOptions o;
    o.program = TORVEL_SETUP_EXE;
    o.args = {"--worker", "--root", encode_path_argument(simhub), "--local-data", encode_path_argument(context.base)};
    if (gate)
      o.args.insert(o.args.end(), {"--activation-gate", encode_path_argument(*gate), "--approval-parent",
                                   std::to_string(platform::current_pid())});
    if (elevated) o.env_changes[platform::ELEVATED_PROCESS_VARIABLE] = "1";
    return platform::run_captured(o);
  }

  // Only computes the list. The new activation text is returned and not written, so a snapshot
  // taken before this call still describes the folder. A short text stands in for the bytes of the
  // setup program.
  std::vector<PluginFileChange> changes() {
    return connector_changes(bootstrap::load_embedded_payload_files(), testkit::kBinding,
                             update_plugins_activation(simhub), "new setup");
  }

  // The folder as a run killed at change `kill_at` (after its journal line and kept copy, before
  // the write) leaves it, or, without one, killed once its journal says it finished. Returns the
  // transaction folder.
  fs::path leave_transaction(std::optional<std::size_t> kill_at, const std::vector<PluginFileChange>& list) {
    const fs::path killed = platform.base() / "killed";
    fs::remove_all(killed);
    auto copy = [&] { fs::copy(simhub, killed, fs::copy_options::recursive | fs::copy_options::copy_symlinks); };
    PluginChangeHook hook;
    if (kill_at)
      hook.before_write = [&](std::size_t index, const fs::path&) {
        if (index == *kill_at) copy();
      };
    else
      hook.after_commit = [&](const fs::path&) { copy(); };
    {
      ScopedPluginChangeHook scoped(hook);
      apply_plugin_file_changes(simhub, list);
    }
    fs::remove_all(simhub);
    fs::copy(killed, simhub, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(killed);
    return transaction_folder();
  }

  fs::path transaction_folder() const {
    for (const auto& entry : fs::directory_iterator(simhub))
      if (entry.path().filename().string().starts_with(TRANSACTION_PREFIX)) return entry.path();
    ADD_FAILURE() << "no transaction folder";
    return {};
  }

  void expect_new_connector(const fs::path& folder, const std::string& setup_bytes,
                            const std::string& list = kNewList) {
    EXPECT_EQ(read_file_bytes(folder / "QEL.Torvel.Connector.dll"), "demo connector plugin\n");
    EXPECT_EQ(read_file_bytes(folder / "PluginsData/QEL.Torvel.Connector/version.txt"), "0.5.38\r\n");
    EXPECT_EQ(read_file_bytes(folder / "PluginsData/QEL.Torvel.Connector/binding.txt"),
              std::string(testkit::kBinding) + "\r\n");
    EXPECT_EQ(read_file_bytes(folder / "PluginsData/PluginsActivation.json"), list);
    EXPECT_EQ(read_file_bytes(folder / "QEL.Torvel.Setup.exe"), setup_bytes);
    EXPECT_EQ(read_file_bytes(folder / "QEL.Torvel.version"), "0.7.4");
    for (const char* gone : {"QEL.Torvel.dll", "QEL.Core.dll", "QEL.Torvel.Host", "Web/QELTorvelManager"})
      EXPECT_FALSE(fs::exists(folder / gone)) << gone;
    EXPECT_EQ(read_file_bytes(folder / "OtherVendor.dll"), "not ours");
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".qel-standalone-")) << entry.path();
  }
};

TEST_F(ConnectorTest, WorkerWithoutGateInstallsTheConnectorAfterOneClose) {
  auto result = run_worker();
  EXPECT_TRUE(result.status.success()) << result.err;
  expect_new_connector(simhub, read_file_bytes(TORVEL_SETUP_EXE));
  // The lock file remains after the run, empty. Its existence therefore does not mean that a
  // worker is active; the exclusive open does.
  EXPECT_EQ(read_file_bytes(simhub / ".qel-install.lock"), "");
  EXPECT_EQ(calls_with("GetProcessesByName").size(), 1u);
}

TEST_F(ConnectorTest, WorkerRefusalsChangeNothingButTheLockFile) {
  struct Case {
    const char* name;
    std::function<void(ConnectorTest&)> arrange;
    std::string err;
    bool elevated = true;
    bool gate = false;
    bool killed_run = true;
  };
  const Case cases[] = {
      {"not elevated", [](ConnectorTest&) {}, "requires elevation\n", false},
      {"no SimHub", [](ConnectorTest& t) { fs::remove(t.simhub / "SimHubWPF.exe"); }, "missing SimHub\n"},
      {"link on the way",
       [](ConnectorTest& t) {
         fs::rename(t.simhub, t.drive_c() / "Real");
         platform::create_junction(t.simhub, t.drive_c() / "Real");
       },
       "unexpected link\n"},
      {"newer integration",
       [](ConnectorTest& t) { t.write(t.simhub / "QEL.Torvel.version", "\xEF\xBB\xBF" "0.7.10\r\n"); },
       "newer SimHub integration\n"},
      // (without a killed run's transaction, whose undoing would put the list back first)
      {"activation list not a list",
       [](ConnectorTest& t) { t.write(t.simhub / "PluginsData" / "PluginsActivation.json", "{}"); },
       "invalid type: expected a sequence\n", true, false, false},
      {"gate gone", [](ConnectorTest&) {}, "cancelled migration\n", true, true},
      {"invalid binding", [](ConnectorTest& t) { t.write(t.context.base / "QEL Torvel/Data/connector-binding.txt", "x"); },
       "invalid binding\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(drive_c());
    SetUp();
    // A killed run's transaction is left too: nothing undoes it before the changes would begin.
    if (c.killed_run) leave_transaction(6, changes());
    c.arrange(*this);
    auto arranged = tree(drive_c());
    // A gate the setup program has given up on: its `waiting` is gone.
    auto result = run_worker(c.elevated, c.gate ? std::optional(platform.folder("gate")) : std::nullopt);
    EXPECT_EQ(result.status.code, 1u) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
    auto after = tree(drive_c());
    after.erase("SimHub/.qel-install.lock");
    for (auto* side : {&after, &arranged})  // the fake PowerShell's record of a close
      std::erase_if(*side, [](const auto& entry) { return entry.first.starts_with("Windows/"); });
    EXPECT_EQ(after, arranged) << c.name;
  }
}

TEST_F(ConnectorTest, ASecondWorkerFailsAtTheLock) {
  platform::File held = platform::File::open_exclusive(simhub / ".qel-install.lock", platform::OpenMode::CreateOrOpen);
  const auto before = tree(drive_c());
  auto result = run_worker();
  EXPECT_EQ(result.status.code, 1u);
  EXPECT_EQ(result.err, "the file is being used by another process\n");
  EXPECT_EQ(tree(drive_c()), before);
}

// For the table tests that have no ConnectorTest fixture. Binary mode keeps the line breaks
// exactly as given, and truncation stops a longer earlier case from leaving its tail behind.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(ConnectorBinding, Table) {
  testkit::PlatformRoot root;
  fs::path base = root.folder("base");
  const std::string hex = testkit::kBinding;
  const std::pair<std::string, std::string> cases[] = {
      {hex, hex},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + hex + "\r\n", hex},
      {"  " + hex + "\t", hex},
      {"0123456789ABCDEF" + hex.substr(16), "invalid binding"},
      {hex.substr(1), "invalid binding"},
      {hex + "0", "invalid binding"},
      {hex.substr(0, 30) + " " + hex.substr(31), "invalid binding"},
      {std::string("\xFF") + hex.substr(1), "invalid utf-8"},
  };
  for (const auto& [text, expected] : cases) {
    write_text(base / "QEL Torvel" / "Data" / "connector-binding.txt", text);
    std::string got;
    try {
      got = read_connector_binding(base);
    } catch (const Error& e) {
      got = e.render();
    }
    EXPECT_EQ(got, expected) << text;
  }
  // The product's file, read by the elevated worker with a bound: 8 GB (sparse) is refused unread.
  fs::resize_file(base / "QEL Torvel" / "Data" / "connector-binding.txt", 8ull << 30);
  EXPECT_EQ(error_of([&] { read_connector_binding(base); }), "oversized file");
}

TEST(ConnectorVersionGuard, Table) {
  testkit::PlatformRoot root;
  fs::path simhub = root.folder("simhub");
  EXPECT_EQ(error_of([&] { check_integration_version(simhub); }), "<no error>");
  const std::pair<const char*, const char*> cases[] = {
      {"0.7.4", "<no error>"},
      {"0.6.9", "<no error>"},
      {"\xEF\xBB\xBF" "0.7.3\r\n", "<no error>"},
      {"0.7.10", "newer SimHub integration"},
      {"1.0.0", "newer SimHub integration"},
      {"0.8.0", "newer SimHub integration"},
      {"0.7", "invalid version"},
      {"0.7.4.1", "invalid version"},
  };
  for (const auto& [text, expected] : cases) {
    write_text(simhub / "QEL.Torvel.version", text);
    EXPECT_EQ(error_of([&] { check_integration_version(simhub); }), expected) << text;
  }
  fs::resize_file(simhub / "QEL.Torvel.version", 8ull << 30);
  EXPECT_EQ(error_of([&] { check_integration_version(simhub); }), "oversized file");
}

TEST(PluginsActivation, Table) {
  testkit::PlatformRoot root;
  fs::path simhub = root.folder("simhub");
  fs::path file = simhub / "PluginsData" / "PluginsActivation.json";
  struct Case {
    const char* name;
    // Without a value there is no file at all, which is a different input from an empty list.
    std::optional<std::string> content;
    std::string expected;  // bytes, or the error
  };
  // The old class name is matched exactly: both entries that carry it go, while the lowercase
  // spelling stays as somebody else's. An existing connector entry keeps its place and its values,
  // even IsEnabled false; only the order of its members changes.
  const Case cases[] = {
      {"absent", std::nullopt, "[" + kConnectorEntry + "]"},
      {"empty list", "[]", "[" + kConnectorEntry + "]"},
      {"an object", R"({"ClassName":"x"})", "invalid type: expected a sequence"},
      {"legacy anywhere",
       R"([{"ClassName":"QEL.Torvel.QelTorvelPlugin"},{"ClassName":"A"},)"
       R"({"ClassName":"QEL.Torvel.QelTorvelPlugin","IsEnabled":false},{"ClassName":"qel.torvel.qeltorvelplugin"}])",
       R"([{"ClassName":"A"},{"ClassName":"qel.torvel.qeltorvelplugin"},)" + kConnectorEntry + "]"},
      {"connector kept, members sorted",
       "\xEF\xBB\xBF"
       R"([{"ShowInMainMenu":false,"ClassName":"QEL.Torvel.QelConnectorPlugin","Z":1,"IsEnabled":false},{"ClassName":"B"}])",
       R"([{"ClassName":"QEL.Torvel.QelConnectorPlugin","IsEnabled":false,"ShowInMainMenu":false,"Z":1},{"ClassName":"B"}])"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's file, without which the case with no content would read old
    // data.
    fs::remove_all(simhub / "PluginsData");
    if (c.content) write_text(file, *c.content);
    std::string got;
    try {
      got = update_plugins_activation(simhub);
    } catch (const Error& e) {
      got = e.render();
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // A second JSON value after the list makes the file invalid, so it is not silently cut down to
  // the first.
  write_text(file, "[] []");
  EXPECT_THROW(update_plugins_activation(simhub), Error);
}

// A failure injected in each change: the journal holds exactly the lines begun, and the rollback
// leaves the folder as it was, apart from the connector folder an earlier write created.
TEST_F(ConnectorTest, AFailureAtEveryChangeRollsTheFolderBack) {
  const auto start = tree(simhub);
  const auto list = changes();
  ASSERT_EQ(list.size(), 13u);
  // Whether the target of each change existed before the run, in list order. The six true entries
  // match the old files and folders from SetUp; index 3 is the activation list.
  const bool existed[] = {false, false, false, true, true, true, true, false, true, false, false, true, false};
  for (std::size_t fail_at = 0; fail_at < list.size(); ++fail_at) {
    std::string journal_text;
    // By the time the hook runs, the journal already has the line for this change but the write
    // has not happened. With fail_at 3 it therefore holds four lines, 0 to 3. Writing the line
    // first is what makes a change cut short at any point possible to undo.
    ScopedPluginChangeHook hook({.before_write = [&](std::size_t index, const fs::path& journal) {
      if (index != fail_at) return;
      journal_text = read_file_bytes(journal);
      fail("injected");
    }});
    // After a complete rollback the caller sees the original error, without any wrapping.
    EXPECT_EQ(error_of([&] { apply_plugin_file_changes(simhub, list); }), "injected") << fail_at;
    std::string expected_journal;
    for (std::size_t i = 0; i <= fail_at; ++i)
      expected_journal += list[i].path + "\t" + std::to_string(i) + "\t" + (existed[i] ? "true" : "false") + "\n";
    EXPECT_EQ(journal_text, expected_journal) << fail_at;
    auto expected = start;
    if (fail_at >= 2) expected["PluginsData/QEL.Torvel.Connector"] = "dir";  // made by the write of change 1
    EXPECT_EQ(tree(simhub), expected) << fail_at;
    // Brings the folder back to the starting state, so that the next round's snapshot comparison
    // begins from the same point.
    fs::remove_all(simhub / "PluginsData/QEL.Torvel.Connector");
  }
}

TEST_F(ConnectorTest, ALinkOnAChangesPathStopsAndRollsBack) {
  fs::path elsewhere = platform.folder("elsewhere");
  write(elsewhere / "QELTorvelManager" / "index.html", "someone else's");
  fs::remove_all(simhub / "Web");
  // Removing the old manager through this path would delete files in the folder the junction
  // points to, which is why the final check looks there.
  platform::create_junction(simhub / "Web", elsewhere);
  const auto start = tree(simhub);
  EXPECT_EQ(error_of([&] { apply_plugin_file_changes(simhub, changes()); }), "unexpected link");
  auto expected = start;
  // The connector's files had been written before the link was met. Their removal in the rollback
  // leaves the folder that was created for them.
  expected["PluginsData/QEL.Torvel.Connector"] = "dir";
  EXPECT_EQ(tree(simhub), expected);
  EXPECT_EQ(read_file_bytes(elsewhere / "QELTorvelManager" / "index.html"), "someone else's");
}

TEST_F(ConnectorTest, AnIncompleteRollbackNamesItsJournal) {
  const auto list = changes();
  fs::path journal;
  ScopedPluginChangeHook hook({.before_write = [&](std::size_t index, const fs::path& j) {
    journal = j;
    if (index == 4) {
      // Something takes the place of change 3's target, so it cannot be put back.
      fs::remove(simhub / "PluginsData" / "PluginsActivation.json");
      fs::create_directories(simhub / "PluginsData" / "PluginsActivation.json" / "inner");
      fail("injected");
    }
  }});
  std::string rendered = error_of([&] { apply_plugin_file_changes(simhub, list); });
  // Named as Windows names it: the SimHub folder is C:\SimHub.
  const std::string head = "incomplete rollback, see C:\\SimHub\\" + journal.parent_path().filename().string() + "\\recovery.txt: ";
  EXPECT_EQ(rendered.substr(0, head.size()), head) << rendered;
  EXPECT_TRUE(rendered.ends_with(": injected")) << rendered;
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(simhub / "QEL.Torvel.Connector.dll"));  // the earlier changes were still undone
}

// A run killed at a change leaves its transaction folder; the recovery rolls it back from the
// journal, and the program does so first, then installs the connector whole, every other
// plugin's activation entry kept.
TEST_F(ConnectorTest, ARunKilledAtAnyChangeIsRolledBackByTheNext) {
  const auto start = tree(simhub);
  const auto list = changes();
  for (std::size_t kill_at = 0; kill_at < list.size(); ++kill_at) {
    leave_transaction(kill_at, list);
    recover_plugin_transactions(simhub);
    auto expected = start;
    if (kill_at >= 2) expected["PluginsData/QEL.Torvel.Connector"] = "dir";
    EXPECT_EQ(tree(simhub), expected) << kill_at;
    fs::remove_all(simhub / "PluginsData/QEL.Torvel.Connector");
  }
  leave_transaction(7, list);
  auto result = run_worker();
  EXPECT_TRUE(result.status.success()) << result.err;
  expect_new_connector(simhub, read_file_bytes(TORVEL_SETUP_EXE));
}

// SimHub writes its list again (its own format, one more vendor's entry) after a run was killed
// at any change: the recovery keeps that entry and takes out only what the run put in, and the
// next worker ends with the connector and every vendor's entry.
TEST_F(ConnectorTest, AKilledRunThenSimHubRewritingItsListKeepsTheNewEntry) {
  const fs::path file = simhub / "PluginsData" / "PluginsActivation.json";
  const json::Value vendor_c = {{"ClassName", "Vendor.C.Plugin"}, {"IsEnabled", true}};
  json::Value old_with_c = json::parse_strict(kOtherPlugins);
  old_with_c.push_back(vendor_c);
  json::Value new_with_c = json::parse_strict(kNewList);
  new_with_c.insert(new_with_c.end() - 1, vendor_c);
  const auto start = tree(simhub);
  for (std::size_t kill_at = 0; kill_at < 13; ++kill_at) {
    SCOPED_TRACE(kill_at);
    write(file, kOtherPlugins);
    leave_transaction(kill_at, changes());
    json::Value list = json::parse_strict(read_file_bytes(file));
    list.push_back(vendor_c);
    write(file, list.dump(2) + "\r\n");  // in place, as SimHub writes it
    recover_plugin_transactions(simhub);
    EXPECT_EQ(json::parse_strict(read_file_bytes(file)), old_with_c);
    auto files = tree(simhub);
    auto expected = start;
    files.erase("PluginsData/PluginsActivation.json");
    expected.erase("PluginsData/PluginsActivation.json");
    if (kill_at >= 2) expected["PluginsData/QEL.Torvel.Connector"] = "dir";
    EXPECT_EQ(files, expected);  // the whole old plugin, every other vendor's file
    auto result = run_worker();
    EXPECT_TRUE(result.status.success()) << result.err;
    expect_new_connector(simhub, read_file_bytes(TORVEL_SETUP_EXE), json::write_compact(new_with_c));
    fs::remove_all(simhub);
    SetUp();
  }
}

// A journal the recovery cannot prove its own is refused whole: nothing anywhere is moved,
// restored or deleted, and the error names the transaction folder.
TEST_F(ConnectorTest, HostileJournalsAreRefusedWhole) {
  using Arrange = std::function<fs::path(ConnectorTest&, const fs::path& folder)>;  // the folder refused
  struct Case {
    const char* name;
    Arrange arrange;
    std::string why;
  };
  auto journal = [](std::string text) {
    return [text](ConnectorTest& t, const fs::path& folder) {
      t.write(folder / "recovery.txt", text);
      return folder;
    };
  };
  // The genuine journal of a run killed at change 5, edited.
  auto edited = [](std::function<void(std::vector<std::string>&)> edit) {
    return [edit](ConnectorTest& t, const fs::path& folder) {
      std::vector<std::string> lines;
      std::string text = read_file_bytes(folder / "recovery.txt");
      for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start + 1));
      edit(lines);
      text.clear();
      for (const auto& line : lines) text += line;
      t.write(folder / "recovery.txt", text);
      return folder;
    };
  };
  auto outside = [](ConnectorTest& t) { return t.drive_c() / "Outside"; };
  const Case cases[] = {
      {"'..' segments",
       [](ConnectorTest& t, const fs::path& folder) {
         t.write(folder / "recovery.txt", "../Outside/victim.txt\t0\tfalse\n../Outside/planted.dll\t1\ttrue\n");
         t.write(folder / "1", "planted");
         return folder;
       },
       "line 1: leaves the SimHub folder"},
      {"'..' after a change's own folder", journal("QEL.Torvel.Connector.dll\t0\tfalse\n"
                                                   "PluginsData/../../Outside/victim.txt\t1\tfalse\n"),
       "line 2: leaves the SimHub folder"},
      {"backslashes", journal("..\\Outside\\victim.txt\t0\tfalse\n"), "line 1: leaves the SimHub folder"},
      {"absolute path",
       [&](ConnectorTest& t, const fs::path& folder) {
         return journal((outside(t) / "victim.txt").string() + "\t0\tfalse\n")(t, folder);
       },
       "line 1: leaves the SimHub folder"},
      {"another drive", journal("D:\\victim.txt\t0\tfalse\n"), "line 1: leaves the SimHub folder"},
      {"drive-relative", journal("D:QEL.Torvel.Connector.dll\t0\tfalse\n"), "line 1: leaves the SimHub folder"},
      {"not one of the changes",
       [&](ConnectorTest& t, const fs::path& folder) {
         t.write(folder / "0", "planted");
         return journal("OtherVendor.dll\t0\ttrue\n")(t, folder);
       },
       "line 1: not change 0"},
      {"a change at another's index", journal("QEL.Core.dll\t0\ttrue\n"), "line 1: not change 0"},
      {"an index not its change's", edited([](auto& lines) { lines[4] = "QEL.Torvel.dll\t5\ttrue\n"; }),
       "line 5: index 5, not 4"},
      {"duplicate line", edited([](auto& lines) { lines.insert(lines.begin() + 2, lines[1]); }),
       "line 3: index 1, not 2"},
      {"damaged line", journal("QEL.Torvel.Connector.dll 0 false\n"), "line 1: damaged"},
      {"undo of a change never begun", edited([](auto& lines) { lines.push_back("undo\t9\n"); }),
       "line 7: damaged"},
      {"a change after the end", edited([](auto& lines) {
         lines.push_back("rolled back\n");
         lines.push_back("QEL.Torvel.OverlayHost\t6\tfalse\n");
       }),
       "line 8: damaged"},
      {"missing copy aside",
       [](ConnectorTest&, const fs::path& folder) {
         fs::remove(folder / "4");
         return folder;
       },
       "line 5: copy aside missing"},
      {"copy aside a link",
       [&](ConnectorTest& t, const fs::path& folder) {
         fs::remove(folder / "4");
         fs::create_symlink(outside(t) / "victim.txt", folder / "4");
         return folder;
       },
       "line 5: unexpected link"},
      {"link at the target",
       [&](ConnectorTest& t, const fs::path& folder) {
         fs::remove(t.simhub / "QEL.Torvel.Connector.dll");
         fs::create_symlink(outside(t) / "victim.txt", t.simhub / "QEL.Torvel.Connector.dll");
         return folder;
       },
       "line 1: unexpected link"},
      {"link on the way",
       [&](ConnectorTest& t, const fs::path& folder) {
         fs::rename(t.simhub / "PluginsData", outside(t) / "PluginsData");
         platform::create_junction(t.simhub / "PluginsData", outside(t) / "PluginsData");
         return folder;
       },
       "line 2: unexpected link"},
      {"journal a link",
       [&](ConnectorTest& t, const fs::path& folder) {
         fs::rename(folder / "recovery.txt", outside(t) / "recovery.txt");
         fs::create_symlink(outside(t) / "recovery.txt", folder / "recovery.txt");
         return folder;
       },
       "unexpected link"},
      {"journal beyond the bound of a state file",
       [](ConnectorTest&, const fs::path& folder) {
         // The tail holds no line end: read whole, the journal would be recovered as a killed run's.
         fs::resize_file(folder / "recovery.txt", installation::read_limits().state_file + 1);
         return folder;
       },
       "oversized file"},
      {"transaction folder a link",
       [&](ConnectorTest& t, const fs::path& folder) {
         fs::rename(folder, outside(t) / "transaction");
         fs::path link = t.simhub / ".qel-standalone-linked";
         fs::create_directory_symlink(outside(t) / "transaction", link);
         return link;
       },
       "unexpected link"},
      {"one hostile folder of two",
       [&](ConnectorTest& t, const fs::path&) {
         fs::path second = t.simhub / ".qel-standalone-second";
         t.write(second / "recovery.txt", "../Outside/victim.txt\t0\tfalse\n");
         return second;
       },
       "line 1: leaves the SimHub folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(drive_c());
    SetUp();
    write(outside(*this) / "victim.txt", "someone else's");
    write(outside(*this) / "planted.dll", "not to be moved");
    fs::path refused = c.arrange(*this, leave_transaction(5, changes()));
    const auto before = tree(drive_c());
    EXPECT_EQ(error_of([&] { recover_plugin_transactions(simhub); }),
              "refused to recover " + platform::windows_path_text(refused) + ": " + c.why);
    EXPECT_EQ(tree(drive_c()), before);
  }
}

// A link put on the way after it was probed (after the recovery proved the journal, or during the
// run whose rollback then undoes the changes) stops the undo where it meets it instead of being
// followed: nothing outside the SimHub folder changes. Once the link is gone, the next recovery
// returns the old folder.
TEST_F(ConnectorTest, ALinkPutOnTheWaySinceItsProbeIsNotFollowed) {
  struct Case {
    const char* name;
    std::optional<std::size_t> killed_at;  // a killed run's folder, swapped after the recovery's proof
    std::function<void(ConnectorTest&, const fs::path& folder)> swap;
    std::function<void(ConnectorTest&, const fs::path& folder)> unswap;
  };
  auto outside = [](ConnectorTest& t) { return t.drive_c() / "Outside"; };
  auto swap_web = [&](ConnectorTest& t, const fs::path&) {
    fs::rename(t.simhub / "Web", t.drive_c() / "Web");
    platform::create_junction(t.simhub / "Web", outside(t));
  };
  auto unswap_web = [](ConnectorTest& t, const fs::path&) {
    fs::remove(t.simhub / "Web");
    fs::rename(t.drive_c() / "Web", t.simhub / "Web");
  };
  const Case cases[] = {
      {"the transaction folder, by the recovery", 5,
       [&](ConnectorTest& t, const fs::path& folder) {
         fs::rename(folder, t.drive_c() / "transaction");
         fs::create_directory_symlink(outside(t), folder);
       },
       [](ConnectorTest& t, const fs::path& folder) {
         fs::remove(folder);
         fs::rename(t.drive_c() / "transaction", folder);
       }},
      {"Web, by the recovery", 10, swap_web, unswap_web},
      {"Web, by the rollback", std::nullopt, swap_web, unswap_web},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(drive_c());
    SetUp();
    const auto start = tree(simhub);
    // What a change or a put-back followed out of the folder would reach.
    write(outside(*this) / "QELTorvelManager", "someone else's");
    write(outside(*this) / "QELTorvelTrackMap", "someone else's too");
    for (const char* index : {"4", "5", "8"}) write(outside(*this) / index, "not to be moved");
    const auto outside_before = tree(outside(*this));
    fs::path folder;
    std::string error;
    if (c.killed_at) {
      folder = leave_transaction(*c.killed_at, changes());
      ScopedPluginChangeHook hook({.after_proof = [&] { c.swap(*this, folder); }});
      error = error_of([&] { recover_plugin_transactions(simhub); });
      EXPECT_EQ(error, "incomplete rollback, see " + platform::windows_path_text(folder / "recovery.txt") +
                           ": unexpected link");
    } else {
      ScopedPluginChangeHook hook({.before_write = [&](std::size_t index, const fs::path& journal) {
        if (index != 10) return;
        folder = journal.parent_path();
        c.swap(*this, folder);
        fail("injected");
      }});
      error = error_of([&] { apply_plugin_file_changes(simhub, changes()); });
      EXPECT_EQ(error, "incomplete rollback, see " + platform::windows_path_text(folder / "recovery.txt") +
                           ": unexpected link: injected");
    }
    EXPECT_EQ(tree(outside(*this)), outside_before);
    c.unswap(*this, folder);
    recover_plugin_transactions(simhub);
    auto expected = start;
    expected["PluginsData/QEL.Torvel.Connector"] = "dir";
    EXPECT_EQ(tree(simhub), expected);
  }
}

// The refusal ends the worker where its changes would begin, past the gate, and reaches the setup
// program like every worker error.
TEST_F(ConnectorTest, ARefusedJournalStopsTheWorkerThroughTheGate) {
  write_powershell_scenario({launcher(), closer()});
  write(drive_c() / "Outside" / "victim.txt", "someone else's");
  fs::path folder = simhub / ".qel-standalone-planted";
  write(folder / "recovery.txt", "../Outside/victim.txt\t0\tfalse\n../Outside/planted.dll\t1\ttrue\n");
  write(folder / "1", "planted");
  auto before = tree(drive_c());
  ConnectorWorker worker = launch_connector_worker(context, simhub, {});
  EXPECT_EQ(error_of([&] { activate_connector(std::move(worker), context.updates, simhub); }),
            "connector migration failed: refused to recover C:\\SimHub\\.qel-standalone-planted: line 1: leaves the "
            "SimHub folder");
  auto after = tree(drive_c());
  after.erase("SimHub/.qel-install.lock");
  for (auto* side : {&after, &before})
    std::erase_if(*side, [](const auto& entry) { return entry.first.starts_with("Windows/"); });
  EXPECT_EQ(after, before);
}

// chattr +i stands in for a handle that keeps the journal from being removed.
class ImmutableFile {
 public:
  explicit ImmutableFile(fs::path path) : path_(std::move(path)) { set_ = chattr("+i"); }
  ~ImmutableFile() {
    if (set_) chattr("-i");
  }
  bool set() const { return set_; }
  void clear() {
    if (set_) set_ = !chattr("-i");
  }

 private:
  bool chattr(const char* flag) const {
    platform::SpawnOptions o;
    o.program = "/usr/bin/chattr";
    o.args = {flag, path_.string()};
    try {
      return platform::run_captured(o).status.success();
    } catch (const Error&) {
      return false;
    }
  }
  fs::path path_;
  bool set_ = false;
};

// A transaction that finished but could not remove its journal is never undone: the next worker
// stops at a gate it was refused without touching the folder, and the next one to go on only
// tries to clear the leftovers away.
TEST_F(ConnectorTest, AFinishedTransactionWhoseJournalStaysIsNeverUndone) {
  std::optional<ImmutableFile> pinned;
  ScopedPluginChangeHook hook({.after_commit = [&](const fs::path& journal) { pinned.emplace(journal); }});
  apply_plugin_file_changes(simhub, changes());
  ASSERT_TRUE(pinned);
  if (!pinned->set()) GTEST_SKIP() << "chattr +i does not work here";
  const fs::path folder = transaction_folder();
  EXPECT_TRUE(read_file_bytes(folder / "recovery.txt").ends_with("\ncommitted\n"));
  const auto finished = tree(simhub);

  auto refused = run_worker(true, platform.folder("gate"));
  EXPECT_EQ(refused.err, "cancelled migration\n");
  auto after = tree(simhub);
  after.erase(".qel-install.lock");
  EXPECT_EQ(after, finished);

  auto result = run_worker();
  EXPECT_TRUE(result.status.success()) << result.err;
  EXPECT_TRUE(fs::exists(folder / "recovery.txt"));
  pinned->clear();
  recover_plugin_transactions(simhub);
  expect_new_connector(simhub, read_file_bytes(TORVEL_SETUP_EXE));
}

// The recovery's undo of a killed run whose folder it then cannot clear away (here a link inside
// it, which the clear-away refuses to follow): its journal says so, and a later run's recovery
// does not undo it again over that run's new connector.
TEST_F(ConnectorTest, AnUndoneFolderThatCannotBeClearedIsNotUndoneAgain) {
  const auto start = tree(simhub);
  const fs::path folder = leave_transaction(7, changes());
  write(drive_c() / "Outside" / "victim.txt", "someone else's");
  fs::create_directory_symlink(drive_c() / "Outside", folder / "pinned");
  recover_plugin_transactions(simhub);
  auto expected = start;
  expected["PluginsData/QEL.Torvel.Connector"] = "dir";
  auto undone = tree(simhub);
  std::erase_if(undone, [&](const auto& entry) { return entry.first.starts_with(folder.filename().string()); });
  EXPECT_EQ(undone, expected);

  auto result = run_worker();
  EXPECT_TRUE(result.status.success()) << result.err;
  fs::remove(folder / "pinned");
  recover_plugin_transactions(simhub);
  ASSERT_TRUE(fs::exists(simhub / "QEL.Torvel.Connector.dll")) << "undone again";
  expect_new_connector(simhub, read_file_bytes(TORVEL_SETUP_EXE));
  EXPECT_EQ(read_file_bytes(drive_c() / "Outside" / "victim.txt"), "someone else's");
}

// The worker killed at any of its mutating calls, then started again. The next run's recovery
// leaves either the untouched old folder or the complete new connector, never a mix; the run then
// ends with the new connector and every other plugin's activation entry, for every point.
class ConnectorKillPoints : public ConnectorTest {
 protected:
  // The worker's steps that read or change the SimHub folder, in its order, with a small program
  // of its own so that every point stays quick.
  void worker_steps(const std::map<std::string, std::string>& seed) {
    platform::File lock = platform::File::open_exclusive(simhub / WORKER_LOCK_FILE, platform::OpenMode::CreateOrOpen);
    const std::string binding = read_connector_binding(context.base);
    check_integration_version(simhub);
    recover_plugin_transactions(simhub);
    apply_plugin_file_changes(simhub, connector_changes(seed, binding, update_plugins_activation(simhub), "new setup"));
    lock.close();
  }
};

TEST_F(ConnectorKillPoints, KilledAnywhereThenStartedAgainEndsWithTheWholeConnector) {
  struct Variant {
    const char* name;
    std::function<void(ConnectorKillPoints&)> arrange;  // over the legacy plugin's folder
    std::string list;                                   // the activation list afterwards
    // What an earlier run left, which the killed run's own recovery and clean-up then meet.
    std::function<void(ConnectorKillPoints&)> leftover = nullptr;
    bool leftover_finished = false;  // then the old folder is the one that run finished
    // A change of the killed run that fails, so that the kills fall in its rollback; the next
    // run's changes do not fail.
    std::optional<std::size_t> fail_at = std::nullopt;
  };
  const std::vector<Variant> variants = {
      {"legacy plugin", [](ConnectorKillPoints&) {}, kNewList},
      {"a run killed at change 7 before", [](ConnectorKillPoints&) {}, kNewList,
       [](ConnectorKillPoints& t) { t.leave_transaction(7, t.changes()); }},
      {"a finished run whose clean-up was killed before", [](ConnectorKillPoints&) {}, kNewList,
       [](ConnectorKillPoints& t) { t.leave_transaction(std::nullopt, t.changes()); }, true},
      {"change 9 fails", [](ConnectorKillPoints&) {}, kNewList, nullptr, false, 9},
      {"older connector",
       [](ConnectorKillPoints& t) {
         for (const char* gone : {"QEL.Torvel.dll", "QEL.Core.dll", "QEL.Torvel.Host", "Web/QELTorvelManager"})
           fs::remove_all(t.simhub / gone);
         t.write(t.simhub / "QEL.Torvel.Connector.dll", "old connector");
         t.write(t.simhub / "PluginsData/QEL.Torvel.Connector/version.txt", "0.5.30\r\n");
         t.write(t.simhub / "PluginsData/QEL.Torvel.Connector/binding.txt", "old binding\r\n");
         t.write(t.simhub / "PluginsData/PluginsActivation.json",
                 R"([{"IsEnabled":true,"ClassName":"Vendor.A.Plugin","ShowInMainMenu":false},)"
                 R"({"ClassName":"QEL.Torvel.QelConnectorPlugin","IsEnabled":false},)"
                 R"({"ClassName":"Vendor.B.Plugin","IsEnabled":false},7,"text"])");
         t.write(t.simhub / "QEL.Torvel.version", "0.7.3");
       },
       R"([{"ClassName":"Vendor.A.Plugin","IsEnabled":true,"ShowInMainMenu":false},)"
       R"({"ClassName":"QEL.Torvel.QelConnectorPlugin","IsEnabled":false},)"
       R"({"ClassName":"Vendor.B.Plugin","IsEnabled":false},7,"text"])"},
  };
  const auto seed = bootstrap::load_embedded_payload_files();
  const fs::path saved = platform.base() / "saved";
  const fs::path on_drive = simhub;
  // Once a run opened it the lock file stays; so does the connector's folder once a write made it.
  const std::string lock_key = "simhub/.qel-install.lock";
  const std::string made_key = "simhub/PluginsData/QEL.Torvel.Connector";
  // A killed write's temporary file in the SimHub folder stays: a name of that form there need
  // not be ours.
  const std::vector<std::string> killed_writes = {"simhub/.tmp??????", "simhub/PluginsData/.tmp??????",
                                                  "simhub/PluginsData/QEL.Torvel.Connector/.tmp??????"};

  // Every point runs the worker twice, each flushing a few dozen times: on a memory file system,
  // where a flush costs nothing, when the machine has one. A kill ends the process, never the
  // machine, so what a flush guarantees is not in question here.
  std::optional<TempDir> memory;
  if (auto shm = testkit::memory_file_system()) memory.emplace(*shm, "torvel-killpoints-");

  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    if (&v != &variants.front()) {
      fs::remove_all(on_drive);
      SetUp();
    }
    write(simhub / "SimHubWPF.exe", "simhub");  // never started here
    write(simhub / "Web" / "OtherVendor" / "index.html", "not ours either");
    v.arrange(*this);
    // The old folder the recovery may return to: the one before an unfinished run changed it, or
    // the one a finished run left, without its leftovers.
    const fs::path before_runs = platform.base() / "before-runs";
    auto keep_old = [&] {
      fs::remove_all(before_runs);
      fs::copy(simhub, before_runs, fs::copy_options::recursive);
      for (const auto& entry : fs::directory_iterator(before_runs))
        if (entry.path().filename().string().starts_with(TRANSACTION_PREFIX)) fs::remove_all(entry.path());
    };
    if (!v.leftover_finished) keep_old();
    if (v.leftover) v.leftover(*this);
    if (v.leftover_finished) keep_old();
    fs::remove_all(saved);
    fs::copy(simhub, saved, fs::copy_options::recursive);
    if (memory) simhub = memory->path() / "SimHub";
    const testkit::SnapshotScope scope{{{"simhub", simhub}}, false};
    auto expect_whole = [&] {
      expect_new_connector(simhub, "new setup", v.list);
      EXPECT_EQ(read_file_bytes(simhub / "Web" / "OtherVendor" / "index.html"), "not ours either");
    };

    testkit::KillPointPlan plan;
    plan.prepare = [&] {
      fs::remove_all(simhub);
      fs::copy(saved, simhub, fs::copy_options::recursive);
    };
    // Set in the killed run's child only: the next run's child is forked from this process.
    bool failing = false;
    ScopedPluginChangeHook hook({.before_write = [&](std::size_t index, const fs::path&) {
      if (failing && index == v.fail_at) fail("injected");
    }});
    plan.routine = [&] {
      failing = true;
      try {
        worker_steps(seed);
      } catch (const Error& e) {
        if (!v.fail_at || e.render() != "injected") throw;
      }  // that run ends with its error, the folder rolled back
    };
    plan.scope = scope;
    plan.tolerated = killed_writes;

    fs::remove_all(simhub);
    fs::copy(before_runs, simhub, fs::copy_options::recursive);
    testkit::Snapshot old_state = testkit::take_snapshot(scope);
    plan.prepare();
    const testkit::ChildRun whole = testkit::run_in_child(plan.routine);
    ASSERT_FALSE(whole.error) << *whole.error;
    if (v.fail_at) {
      testkit::Snapshot rolled_back = testkit::take_snapshot(scope);
      rolled_back.entries.erase(lock_key);
      rolled_back.entries.erase(made_key);
      EXPECT_EQ(testkit::snapshot_difference(old_state, rolled_back), "");
      const testkit::ChildRun again = testkit::run_in_child([&] { worker_steps(seed); });
      ASSERT_FALSE(again.error) << *again.error;
    }
    expect_whole();
    testkit::Snapshot new_state = testkit::take_snapshot(scope);
    new_state.entries.erase(lock_key);

    plan.next_step = [&] {
      recover_plugin_transactions(simhub);
      testkit::Snapshot state = testkit::take_snapshot(scope);
      state.entries.erase(lock_key);
      testkit::Snapshot old_allowed = old_state;
      if (state.entries.contains(made_key)) old_allowed.entries[made_key] = "dir";
      const std::string from_old = testkit::difference_tolerating(old_allowed, state, killed_writes);
      const std::string from_new = testkit::difference_tolerating(new_state, state, killed_writes);
      if (!from_old.empty() && !from_new.empty())
        fail("after the recovery neither the old folder nor the new connector:\n" + from_old + "or\n" + from_new);
      worker_steps(seed);
    };
    plan.check = [&](std::uint64_t, const testkit::Snapshot&) { expect_whole(); };
    const testkit::KillPointResult result = testkit::check_every_kill_point(plan);
    std::cout << v.name << ": kill points tried: " << result.points << " of " << result.mutations << "\n";
    EXPECT_EQ(result.points, result.mutations);
    EXPECT_GT(result.points, 40u);
  }
}


}  // namespace
}  // namespace torvel::engine
