#pragma once
// The kill-point harness. A routine runs in a forked child of the test process; an observer on
// the platform layer's mutating calls (platform/mutation.h) counts them there, and with a kill
// point N ends the child with _exit at the start of its N-th call: that call and everything after
// it never happen, no destructor runs, no buffer is flushed. check_every_kill_point does this for
// every N of a routine, runs the step a user's next run would take, and compares the state with
// the state one uninterrupted run leaves.
//
// The child is a fork, so the seams the test put in place (short waits) hold there too. Fork
// from a test that runs no other threads of its own at that moment.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torvel::testkit {

namespace fs = std::filesystem;

// What happens at the chosen call: the child ends there, or that one call fails with
// "injected failure" (as a full disk or a denied access would) and the routine goes on as it does
// after such a failure.
enum class Interruption { Kill, Failure };

struct ChildRun {
  std::uint64_t mutations = 0;       // counted calls, the kill point's included
  bool killed = false;               // ended at the kill point
  bool injected = false;             // the chosen call failed (Interruption::Failure)
  std::optional<std::string> error;  // the routine's failure, rendered
};

// Runs the routine in a child; with kill_at, ends it at that mutating call (or makes that call fail).
ChildRun run_in_child(const std::function<void()>& routine, std::optional<std::uint64_t> kill_at = std::nullopt,
                      Interruption how = Interruption::Kill);

// What a snapshot covers: folders by label, and the current user's registry.
struct SnapshotScope {
  std::vector<std::pair<std::string, fs::path>> trees;
  bool registry = true;
};

struct Snapshot {
  // "<label>/<relative path>": "dir", "file <sha256>" or "link <target>" (a `Current` junction
  // shows its target, `active-version.txt` and receipts their digest); "registry": the keys.
  std::map<std::string, std::string> entries;
};

Snapshot take_snapshot(const SnapshotScope& scope);
// One line per path that differs; empty when the two are equal.
std::string snapshot_difference(const Snapshot& expected, const Snapshot& actual);
// The same once the entries of `actual` that `tolerated` names (as KillPointPlan::tolerated) and
// `expected` lacks are left out.
std::string difference_tolerating(const Snapshot& expected, Snapshot actual, const std::vector<std::string>& tolerated);

struct KillPointPlan {
  std::function<void()> prepare;    // builds the starting state afresh, in the test process
  std::function<void()> routine;    // the run that is killed
  std::function<void()> next_step;  // what the user's next run does; run to its end in a child
  SnapshotScope scope;
  // The state to reach, built after prepare; by default one uninterrupted run of routine, then
  // next_step, each in a child.
  std::function<void()> reference = nullptr;
  // A second state a point may end in instead of the reference, such as the starting state
  // when the next step undoes an interrupted run; built after prepare, in the test process.
  // Without it every point must end in the reference.
  std::function<void()> alternative = nullptr;
  // Entries ("<label>/<relative path>") allowed to be left over by a kill and missing from the
  // state compared with, such as a file the design leaves behind on purpose; one ending in "/"
  // stands for that folder and everything below it, one whose last name is ".tmp??????" for any
  // temporary file of the atomic writer (".tmp" + six letters or digits) in that folder.
  std::vector<std::string> tolerated = {};
  // Further checks at every point, after next_step.
  std::function<void(std::uint64_t point, const Snapshot&)> check = nullptr;
  // Kill at each point, or make that one call fail.
  Interruption interruption = Interruption::Kill;
  // Checks of the state the interrupted routine left, before next_step (in the test process).
  std::function<void(std::uint64_t point)> after_interruption = nullptr;
};

struct KillPointResult {
  std::uint64_t points = 0;     // kill points tried
  std::uint64_t passed = 0;     // of them, those that ended in an expected state
  std::uint64_t mutations = 0;  // mutating calls of one uninterrupted routine
};

// For every N from 1 to the routine's count: prepare, routine killed at N, next_step, snapshot,
// compared with the reference (or the alternative). Failures are reported as gtest failures naming N.
KillPointResult check_every_kill_point(const KillPointPlan& plan);

// The machine's memory file system (/dev/shm), if it has one: the place for a harness run's
// scratch folders, where the flushes of every point cost nothing.
std::optional<fs::path> memory_file_system();

}  // namespace torvel::testkit
