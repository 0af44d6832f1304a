// Finding and stopping the product's processes: real fake-product processes under their real
// paths, the host component with its real endpoint.
#include "engine/shutdown.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/shutdown/shutdown_fixture.h"
#include "tests/support/error_text.h"

namespace torvel::engine {
namespace {

using testkit::error_of;

// Runs without the fixture, whose timings would replace these defaults with shorter ones.
TEST(ShutdownSettings, RealValues) {
  ShutdownTimings real;
  EXPECT_EQ(real.image_query_grace, 250ms);
  EXPECT_EQ(real.terminate_wait, 5000ms);
  EXPECT_EQ(real.host_exit_wait, 10000ms);
  EXPECT_EQ(real.exit_deadline, 5000ms);
  EXPECT_EQ(real.control_call, 45000ms);
  EXPECT_EQ(ControlEndpoint{}.port, 38529);
  EXPECT_EQ(control_base_url(), "http://127.0.0.1:38529");
  EXPECT_EQ(CONTROL_REQUEST_PATH, "/qel-torvel/v1/components/request");
  EXPECT_EQ(CONTROL_REPLY_LIMIT, 65536u);
  EXPECT_EQ(control_token_file("/l"), fs::path("/l/Data/desktop-control-token.txt"));
  EXPECT_EQ(host_component_folder("/l"), fs::path("/l/Updates/components/host"));
}

// A match covers whole components: "/a/bc/d" is not below "/a/b", although the text begins the
// same. Equal paths give an empty rest, which is a different answer from nullopt for a path that
// is not below the base.
TEST(StripPrefixIgnoreCase, ComparesComponentByComponent) {
  struct Case {
    const char* path;
    const char* base;
    std::optional<std::string> rest;
  } cases[] = {
      {"/a/B/c/d.exe", "/A/b", "c/d.exe"},
      {"/a/b", "/a/b", ""},
      {"/a/b/", "/a/b/", ""},
      {"/a//b/c", "/a/b", "c"},
      {"/a/b", "/a/b/c", std::nullopt},
      {"/a/bc/d", "/a/b", std::nullopt},
      {"/x/\xC3\x84rger/f", "/x/\xC3\xA4rger", "f"},        // Ä and ä: the ordinal comparison
      {"/x/\xCE\xA3/f", "/x/\xCF\x83", "f"},                // Σ and σ
      {"/x/stra\xC3\x9F" "e/f", "/x/STRASSE", std::nullopt},  // no full case folding
  };
  for (const Case& c : cases) EXPECT_EQ(strip_prefix_ignore_case(c.path, c.base), c.rest) << c.path << " below " << c.base;
}

// The result is an index into the list, not a pid. In the third list 12 and 11 both have listed
// parents, while 10 has parent 1, which is absent, so index 2 is returned; 20 at index 3 would
// qualify too but comes later.
TEST(ParentFirstOrder, PicksTheFirstWhoseParentIsNotListed) {
  using Tree = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(next_parent_first(Tree{{10, 1}, {11, 10}}), 0u);
  EXPECT_EQ(next_parent_first(Tree{{11, 10}, {10, 1}}), 1u);
  EXPECT_EQ(next_parent_first(Tree{{12, 11}, {11, 10}, {10, 1}, {20, 1}}), 2u);
  // In a cycle each entry's parent is listed, so there is no candidate to return and the call must
  // fail.
  EXPECT_EQ(error_of([] { next_parent_first(Tree{{10, 11}, {11, 10}}); }), "invalid process tree");
  EXPECT_EQ(error_of([] { next_parent_first(Tree{{12, 11}, {10, 12}, {11, 10}}); }), "invalid process tree");
}

// There is nothing to compare: the test passes when none of the three calls throws.
TEST_F(ShutdownTest, NothingRunningSucceeds) {
  shut_down_product(root, local);
  wait_for_product_exit(root, local);
  require_product_stopped(root, local);
}

// Runs one process per row at the same time and compares a single snapshot with the table, so rows
// that must not count are present beside those that must.
TEST_F(ShutdownTest, NameAndLocationDecideWhatCounts) {
  struct Case {
    fs::path path;
    bool counted;
    bool host;
  };
  // 32 letters and 32 digits make a 64-character folder name in upper case, which must be
  // accepted. Dropping one character from `kHash` leaves 63, which must not.
  const std::string upper_hash = std::string(32, 'A') + std::string(32, '9');
  const std::string short_hash = kHash.substr(1);
  // The last flag depends on location as well as name: the host program below a version's
  // resources counts as a product process but is not flagged as host, unlike the one in a hash
  // folder of the host component. "0.7" shows that a version with two parts is not enough.
  std::vector<Case> cases = {
      {root / "Current" / "QEL Torvel.exe", true, false},
      {root / "0.7.4" / "qel torvel.EXE", true, false},
      {root / "cURRENT" / "resources" / "QEL.Torvel.OverlayHost" / "QEL.Torvel.OverlayHost.exe", true, false},
      {root / "10.0.12" / "resources" / "qel.torvel.host" / "QEL.TORVEL.HOST.EXE", true, false},
      {root / "QEL Torvel.exe", false, false},
      {root / "other" / "QEL Torvel.exe", false, false},
      {root / "0.7" / "QEL Torvel.exe", false, false},
      {root / "0.7.4" / "resources" / "QEL Torvel.exe", false, false},
      {root / "0.7.4" / "resources" / "QEL.Torvel.Host" / "QEL.Torvel.OverlayHost.exe", false, false},
      {host_path(), true, true},
      {host_path(upper_hash), true, true},
      {host_component_folder(local) / upper_hash / "qel.torvel.host.exe", true, true},
      {host_path(short_hash), false, false},
      {host_component_folder(local) / kHash / "QEL Torvel.exe", false, false},
      {base / "elsewhere" / "Updates" / "components" / "host" / kHash / "QEL.Torvel.Host.exe", false, false},
  };
  // The values point into `cases`, so that vector must not grow or be reordered from here on.
  std::map<std::uint32_t, const Case*> by_pid;
  for (const Case& c : cases) by_pid[start(c.path).pid()] = &c;

  // The root named in other letter case still holds them.
  fs::path other_case_root = base / "PROGRAMS" / "qel torvel";
  std::map<std::uint32_t, bool> found;
  for (const ProductProcess& p : snapshot_product_processes(other_case_root, local)) {
    EXPECT_TRUE(by_pid.contains(p.pid)) << "a process not of this test: " << p.pid;
    found[p.pid] = p.host;
  }
  // The lookup is guarded because found[pid] would insert a false entry for a process the snapshot
  // did not report.
  for (const auto& [pid, c] : by_pid) {
    EXPECT_EQ(found.contains(pid), c->counted) << c->path;
    if (found.contains(pid)) {
      EXPECT_EQ(found[pid], c->host) << c->path;
    }
  }
  EXPECT_EQ(error_of([&] { require_product_stopped(root, local); }), "Torvel is still running");
  // The rows left running are ended here, since TearDown fails the test for any survivor.
  end_survivors();
}

TEST_F(ShutdownTest, TerminatesEveryProcessOfTheInstallation) {
  start(root / "0.7.4" / "QEL Torvel.exe");
  start(root / "Current" / "resources" / "QEL.Torvel.OverlayHost" / "QEL.Torvel.OverlayHost.exe");
  // Lies in the test's folder but outside `root`, with a version folder and file name that would
  // otherwise count.
  platform::Process& other = start(base / "other-root" / "0.7.4" / "QEL Torvel.exe");
  shut_down_product(root, local);
  require_product_stopped(root, local);
  for (auto& p : started)
    if (p->pid() != other.pid()) {
      // A zero wait only polls, so the process must already have ended when the shutdown returned.
      EXPECT_TRUE(p->wait_for(0ms)) << p->pid();
    }
  EXPECT_FALSE(other.try_wait()) << "a process of another installation was stopped";
  end_survivors();
}

// Desktop program -> host component -> overlay host: the host answers while its parent is
// already gone and its child still runs.
TEST_F(ShutdownTest, ParentsGoBeforeTheirChildren) {
  // Both programs have to be in place before the desktop starts, because the desktop launches the
  // host from its path and the host launches the overlay in turn.
  fs::path overlay = root / "0.7.4" / "resources" / "QEL.Torvel.OverlayHost" / "QEL.Torvel.OverlayHost.exe";
  testkit::install_fake_product(overlay);
  testkit::install_fake_product(host_path());
  fake.roles(Value{{"desktop", {{"children", Value::array({Value{{"path", host_path().string()}}})}}},
                   {"host", {{"port", 0}, {"children", Value::array({Value{{"path", overlay.string()}}})}}}});
  platform::Process& desktop = start(root / "Current" / "QEL Torvel.exe");
  std::optional<Value> children = fake.wait_for("children", desktop.pid());
  ASSERT_TRUE(children);
  // The host has no handle in `started`; its pid is known only from the desktop's logged event.
  std::uint32_t host = (*children)["ids"][0].get<std::uint32_t>();
  // Waiting for the host's own event ensures that the third level exists before the shutdown
  // begins.
  ASSERT_TRUE(fake.wait_for("children", host));
  // start_host() would launch a second host, so the endpoint is pointed at the one the desktop
  // started.
  endpoint.emplace(ControlEndpoint{endpoint_port(host)});

  shut_down_product(root, local);
  std::vector<Value> seen = requests(host);
  // Four requests match the command sequence status, prepare-full, overlays.stop, stop. Each must
  // have arrived with the desktop gone and the single overlay still alive.
  ASSERT_EQ(seen.size(), 4u);
  for (const Value& request : seen) {
    EXPECT_FALSE(request["parent_alive"].get<bool>());
    EXPECT_EQ(request["children_alive"], Value::array({true}));
  }
}

// The overlay ends by itself once the desktop is gone, so it may have vanished when the shutdown
// reaches it. That must not count as a failure.
TEST_F(ShutdownTest, AProcessThatEndedBeforeItsTurnIsSkipped) {
  fs::path overlay = root / "0.7.4" / "resources" / "QEL.Torvel.OverlayHost" / "QEL.Torvel.OverlayHost.exe";
  testkit::install_fake_product(overlay);
  fake.roles(Value{{"desktop", {{"children", Value::array({Value{{"path", overlay.string()}}})}}},
                   {"overlay", {{"exit_with_parent", true}}}});
  platform::Process& desktop = start(root / "0.7.4" / "QEL Torvel.exe");
  ASSERT_TRUE(fake.wait_for("children", desktop.pid()));
  // Shows that both processes are seen beforehand; otherwise the shutdown could pass with nothing
  // to skip.
  ASSERT_EQ(snapshot_product_processes(root, local).size(), 2u);
  shut_down_product(root, local);
}

TEST_F(ShutdownTest, AProductStartedAgainAfterTheStopFails) {
  fake.roles(Value{{"host", {{"port", 0}, {"restart_after_stop", true}}}});
  platform::Process& host = start_host(host_path());
  EXPECT_EQ(error_of([&] { shut_down_product(root, local); }), "app restarted");
  // Filtered by the first host's pid, so this shows that the whole exchange took place before the
  // restart was reported.
  EXPECT_EQ(commands(host.pid()), (std::vector<std::string>{"status", "prepare-full", "overlays.stop", "stop"}));
  end_survivors();
}

TEST_F(ShutdownTest, WaitingForEndingProcesses) {
  // Desktops end on their own after 100 ms, which lets the wait succeed without anything being
  // stopped.
  fake.roles(Value{{"desktop", {{"exit_after_ms", 100}}}, {"host", {{"port", 0}}}});
  start(root / "0.7.4" / "QEL Torvel.exe");
  start(root / "Current" / "QEL Torvel.exe");
  {
    // Room for a sanitized start on a busy machine; the failing wait below uses the short deadline.
    ScopedShutdownTimings generous{ShutdownTimings{.exit_deadline = 20000ms}};
    wait_for_product_exit(root, local);
  }

  // The roles above give the overlay no exit time, so it outlasts the fixture's 300 ms deadline,
  // in force again after the inner scope.
  start(root / "0.7.4" / "resources" / "QEL.Torvel.OverlayHost" / "QEL.Torvel.OverlayHost.exe");
  EXPECT_EQ(error_of([&] { wait_for_product_exit(root, local); }), "Torvel is still running");
  EXPECT_EQ(error_of([&] { require_product_stopped(root, local); }), "Torvel is still running");
  end_survivors();
}

}  // namespace
}  // namespace torvel::engine
