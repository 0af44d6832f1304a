/*
 * Runs a routine in a forked child, counts its mutating platform calls, and can end the child or
 * fail one call at a chosen count. The child sends its count and any error text through a pipe,
 * and the parent combines that with the exit status into a ChildRun. check_every_kill_point first
 * learns the count from an uninterrupted run, then gives each point a fresh start, an interrupted
 * run, the next step and a snapshot to compare. The file-level counters are set after the fork, so
 * the test process's own copies stay unchanged.
 */
#include "tests/support/killpoints.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/hash.h"
#include "common/tempfile.h"
#include "platform/mutation.h"
#include "platform/root.h"

namespace torvel::testkit {

namespace {

// The parent tells the endings apart by these statuses alone, so they must differ from each other;
// run_in_child treats any further status as a failure.
constexpr int kKilledStatus = 86;
constexpr int kDoneStatus = 0;
constexpr int kFailedStatus = 87;

// The child's counter; only the forked child ever installs the observer.
std::uint64_t counted = 0;
// 0 stands for no kill point, which is free for that use because the first counted call is 1.
std::uint64_t kill_point = 0;
Interruption interruption = Interruption::Kill;
bool injected = false;
int report_fd = -1;

// write may take only part of the text, so the loop goes on from where it stopped and retries
// after a signal. Any other error ends it quietly.
void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Returning true makes the observed call fail, false lets it go ahead. With Failure only the call
// whose count equals kill_point is hit; the counter then moves past it and later calls proceed.
bool observe(platform::Mutation) {
  ++counted;
  if (kill_point == 0 || counted != kill_point) return false;
  if (interruption == Interruption::Failure) {
    injected = true;
    return true;
  }
  // The count must be written before _exit, and with plain write, since _exit flushes no stream.
  write_all(report_fd, std::to_string(counted) + "\n");
  ::_exit(kKilledStatus);
}

// The atomic writer's temporary name: ".tmp" and six letters or digits.
bool is_writer_temp_name(std::string_view name) { return is_temp_name(name, ".tmp"); }

// `base` stays the labelled folder through the recursion, so keys are relative to it: label
// "data", base /t/d and path /t/d/a/b.txt give "data/a/b.txt".
void walk(const std::string& label, const fs::path& base, const fs::path& folder, Snapshot& out) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    // Lexically: fs::relative would resolve a `Current` junction onto its target's name.
    const std::string key = label + "/" + path.lexically_relative(base).generic_string();
    fs::file_status status = fs::symlink_status(path);
    // symlink_status does not follow links, so a link to a folder is recorded by its target and
    // its contents are not walked.
    if (fs::is_symlink(status)) {
      out.entries[key] = "link " + fs::read_symlink(path).string();
    } else if (fs::is_directory(status)) {
      out.entries[key] = "dir";
      walk(label, base, path, out);
    } else {
      out.entries[key] = "file " + sha256_file_hex_plain(path);
    }
  }
}

// A missing store, unreadable JSON and a store without "keys" all yield "{}", the same text as an
// empty set of keys, so snapshots treat them as equal.
std::string registry_keys() {
  const fs::path store = platform::platform_root() / "registry" / "current-user.json";
  std::ifstream in(store, std::ios::binary);
  if (!in) return "{}";
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object() || !value.contains("keys")) return "{}";
  return value["keys"].dump();
}

}  // namespace

// The routine works on a copy of the test's memory: variables it changes are not changed in the
// caller, and only files and the report carry results back. A kill_at of 0 acts like none.
ChildRun run_in_child(const std::function<void()>& routine, std::optional<std::uint64_t> kill_at, Interruption how) {
  int fds[2];
  if (::pipe(fds) != 0) fail_os("pipe", errno);
  pid_t pid = ::fork();
  if (pid < 0) fail_os("fork", errno);
  if (pid == 0) {
    ::close(fds[0]);
    report_fd = fds[1];
    counted = 0;
    kill_point = kill_at.value_or(0);
    interruption = how;
    injected = false;
    platform::set_mutation_observer(observe);
    int status = kDoneStatus;
    std::string error;
    try {
      routine();
    } catch (const Error& e) {
      error = e.render();
      status = kFailedStatus;
    } catch (const std::exception& e) {
      error = std::string("exception: ") + e.what();
      status = kFailedStatus;
    }
    // A run of 12 calls with one failed on purpose sends "12 injected", a line feed, then the
    // error text, if any. Leaving through _exit keeps the copied test runner from carrying on or
    // running its exit handlers.
    write_all(report_fd, std::to_string(counted) + (injected ? " injected" : "") + "\n" + error);
    ::_exit(status);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  // The parent has closed its own write end, or this loop would never see the end of the stream.
  // Reading comes before waitpid because a child with a report larger than the pipe's buffer would
  // block in write while the parent waited for it.
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) fail_os("waitpid", errno);
  if (!WIFEXITED(status)) fail("kill-point child ended by signal " + std::to_string(WTERMSIG(status)));

  ChildRun run;
  std::size_t line_end = report.find('\n');
  if (line_end == std::string::npos) fail("kill-point child gave no report");
  const std::string first_line = report.substr(0, line_end);
  // stoull stops at the first character that is not a digit, so "12 injected" still gives 12.
  run.mutations = std::stoull(first_line);
  run.injected = first_line.ends_with(" injected");
  switch (WEXITSTATUS(status)) {
    case kKilledStatus:
      run.killed = true;
      break;
    case kDoneStatus:
      break;
    case kFailedStatus:
      run.error = report.substr(line_end + 1);
      break;
    default:
      fail("kill-point child ended with status " + std::to_string(WEXITSTATUS(status)));
  }
  return run;
}

Snapshot take_snapshot(const SnapshotScope& scope) {
  Snapshot out;
  for (const auto& [label, folder] : scope.trees) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) {
      // An empty folder adds no entries at all, so this marker keeps an absent folder distinct
      // from an empty one.
      out.entries[label] = "missing";
      continue;
    }
    walk(label, folder, folder, out);
  }
  if (scope.registry) out.entries["registry"] = registry_keys();
  return out;
}

std::string snapshot_difference(const Snapshot& expected, const Snapshot& actual) {
  std::ostringstream out;
  for (const auto& [key, value] : expected.entries) {
    auto it = actual.entries.find(key);
    if (it == actual.entries.end())
      out << "missing " << key << " (" << value << ")\n";
    else if (it->second != value)
      out << "changed " << key << ": " << value << " -> " << it->second << "\n";
  }
  for (const auto& [key, value] : actual.entries)
    if (!expected.entries.contains(key)) out << "extra " << key << " (" << value << ")\n";
  return out.str();
}

namespace {

bool is_tolerated(const std::vector<std::string>& tolerated, const std::string& key) {
  constexpr std::string_view kAnyWriterTemp = "/.tmp??????";
  for (const std::string& entry : tolerated) {
    if (entry == key) return true;
    if (entry.ends_with(kAnyWriterTemp)) {
      const std::size_t slash = key.rfind('/');
      if (slash != std::string::npos && key.substr(0, slash) == entry.substr(0, entry.size() - kAnyWriterTemp.size()) &&
          is_writer_temp_name(std::string_view(key).substr(slash + 1)))
        return true;
    }
    // The slash stays in the comparison: "data/old/" covers "data/old" and "data/old/x", but not
    // "data/older".
    if (entry.ends_with('/') && (key.starts_with(entry) || key == entry.substr(0, entry.size() - 1))) return true;
  }
  return false;
}

// Failures the running test has recorded so far.
int failed_parts() {
  // current_test_info is null outside a running test, so this may only be called from within one.
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed() ? 1 : 0;
  return failed;
}

}  // namespace

std::string difference_tolerating(const Snapshot& expected, Snapshot state, const std::vector<std::string>& tolerated) {
  // Only extra entries are dropped. A tolerated entry that `expected` also holds is still
  // compared, and a change to it is reported.
  std::erase_if(state.entries, [&](const auto& entry) {
    return !expected.entries.contains(entry.first) && is_tolerated(tolerated, entry.first);
  });
  return snapshot_difference(expected, state);
}

KillPointResult check_every_kill_point(const KillPointPlan& plan) {
  auto expect_done = [](const ChildRun& run, const char* what) {
    if (run.error) ADD_FAILURE() << what << " failed: " << *run.error;
  };
  plan.prepare();
  KillPointResult result;
  if (plan.reference) {
    plan.reference();
  } else {
    ChildRun whole = run_in_child(plan.routine);
    expect_done(whole, "uninterrupted routine");
    expect_done(run_in_child(plan.next_step), "next step after the uninterrupted routine");
  }
  Snapshot reference = take_snapshot(plan.scope);
  std::optional<Snapshot> alternative;
  if (plan.alternative) {
    // Starts over, so that the alternative is built from the starting state and not on top of the
    // reference.
    plan.prepare();
    plan.alternative();
    alternative = take_snapshot(plan.scope);
  }
  plan.prepare();
  // This count bounds the loop below, so prepare and routine must give the same number of calls
  // every time; a shorter later run shows up as a point that was never reached.
  ChildRun counting = run_in_child(plan.routine);
  expect_done(counting, "counting run");
  result.mutations = counting.mutations;

  for (std::uint64_t point = 1; point <= counting.mutations; ++point) {
    SCOPED_TRACE(std::string(plan.interruption == Interruption::Kill ? "kill" : "failure") + " point " +
                 std::to_string(point) + " of " + std::to_string(counting.mutations));
    // Comparing this count at the end of the round lets `passed` include only points that added no
    // failure, whichever check would have recorded it.
    const int failed_at_start = failed_parts();
    plan.prepare();
    ChildRun killed = run_in_child(plan.routine, point, plan.interruption);
    if (plan.interruption == Interruption::Kill)
      EXPECT_TRUE(killed.killed) << "the routine ended before its kill point";
    else
      EXPECT_TRUE(killed.injected) << "the routine ended before the call to fail";
    if (plan.after_interruption) plan.after_interruption(point);
    ChildRun next = run_in_child(plan.next_step);
    expect_done(next, "next step");
    Snapshot state = take_snapshot(plan.scope);
    const std::string to_reference = difference_tolerating(reference, state, plan.tolerated);
    if (!to_reference.empty() && alternative) {
      const std::string to_alternative = difference_tolerating(*alternative, state, plan.tolerated);
      EXPECT_TRUE(to_alternative.empty()) << "neither state; against the reference:\n"
                            << to_reference << "against the alternative:\n"
                            << to_alternative;
    } else {
      EXPECT_EQ(to_reference, "");
    }
    // `state` still holds the tolerated leftovers here, since the comparisons worked on copies.
    if (plan.check) plan.check(point, state);
    ++result.points;
    if (failed_parts() == failed_at_start) ++result.passed;
    if (::testing::Test::HasFatalFailure()) break;
  }
  return result;
}

std::optional<fs::path> memory_file_system() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return fs::path("/dev/shm");
  return std::nullopt;
}

}  // namespace torvel::testkit
