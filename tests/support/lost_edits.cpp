/*
 * Kills a routine at each of its mutating calls, edits the user's data as if work went on, runs
 * the next step and sees whether the edit survived. The first loop only gathers the state after
 * each kill and whether the edit was kept; the second sorts the lost points into groups, because
 * that takes the state of the following point too. summary turns the result into one line of text.
 */
#include "tests/support/lost_edits.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/killpoints.h"

namespace torvel::testkit {

namespace {

// What a kill left in the programs root.
struct RootState {
  std::string current;            // the version folder `Current` names, empty without one
  bool candidate_placed = false;  // the candidate's folder in the root or parked
  std::uint64_t parked = 0;       // entries of the `.repair-*` folders, the folders included
};

RootState look_at(const fs::path& root, const std::string& candidate) {
  RootState state;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(root / "Current", ec))) state.current = fs::read_symlink(root / "Current").filename().string();
  state.candidate_placed = fs::exists(fs::symlink_status(root / candidate, ec));
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // A `.repair-` folder holding two files adds 3 to `parked`: one for itself and two for its
    // contents.
    if (!it->path().filename().string().starts_with(".repair-")) continue;
    ++state.parked;
    if (fs::exists(it->path() / "unconfirmed", ec)) state.candidate_placed = true;
    for (fs::recursive_directory_iterator inner(it->path(), ec), stop; !ec && inner != stop; inner.increment(ec))
      ++state.parked;
  }
  return state;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

constexpr const char* kProfile = "Profiles/made-by-the-user.json";

}  // namespace

LostEdits count_lost_edits(const LostEditPlan& plan) {
  plan.prepare();
  const ChildRun counting = run_in_child(plan.routine);
  if (counting.error) ADD_FAILURE() << "uninterrupted routine failed: " << *counting.error;
  // Serves as the state after the last point, which has no following point to compare with.
  const RootState finished = look_at(plan.root, plan.candidate);

  std::vector<RootState> states;
  std::vector<bool> kept;
  for (std::uint64_t point = 1; point <= counting.mutations; ++point) {
    plan.prepare();
    const ChildRun killed = run_in_child(plan.routine, point);
    EXPECT_TRUE(killed.killed) << "point " << point << ": the routine ended before its kill point";
    states.push_back(look_at(plan.root, plan.candidate));
    const std::string edit = "edited by the user under " + states.back().current;
    write(plan.data / "settings.yaml", edit);
    write(plan.data / kProfile, "a profile the user made");
    const ChildRun next = run_in_child(plan.next_step);
    if (next.error) ADD_FAILURE() << "point " << point << ": next step failed: " << *next.error;
    // Both the overwritten file and the newly made one must survive. A file that is gone reads as
    // "<missing>", which matches neither text.
    kept.push_back(read(plan.data / "settings.yaml") == edit && read(plan.data / kProfile) == "a profile the user made");
  }

  LostEdits out;
  out.points = states.size();
  bool placed_yet = false;
  for (std::size_t i = 0; i < states.size(); ++i) {
    // Once set, this stays set for all later points. It is updated before the skip below so that
    // points whose edit was kept count towards it as well.
    placed_yet = placed_yet || states[i].candidate_placed;
    if (kept[i]) continue;
    out.lost.push_back(i + 1);
    // A kill at N leaves calls 1 to N-1 done; call N removed a parked entry when the state after
    // it (the next point's, or the finished run's) holds fewer.
    const std::uint64_t after = i + 1 < states.size() ? states[i + 1].parked : finished.parked;
    // If point 7 left 5 parked entries and point 8 left 4, call 7 removed one. The first matching
    // group wins, so each lost point is counted once and the four groups add up to the size of
    // `lost`.
    if (after < states[i].parked)
      ++out.in_parked_removal;
    else if (!placed_yet)
      ++out.before_candidate_in_root;
    else if (states[i].current == plan.candidate)
      ++out.current_on_candidate;
    else
      ++out.rest;
  }
  return out;
}

std::string LostEdits::summary() const {
  std::ostringstream text;
  text << "edit lost at " << lost.size() << " of " << points << " kill points: " << in_parked_removal
       << " inside the removal of the parked tree, " << before_candidate_in_root
       << " before the new version's folder reached the programs root, " << current_on_candidate
       << " while Current named the new version, " << rest
       << " with the new version's folder in place, Current on the previous version";
  // The points as runs, "3-9 12".
  for (std::size_t i = 0; i < lost.size();) {
    // `j` moves to the last point of an unbroken run: 3, 4, 5, 9 is printed as "3-5 9".
    std::size_t j = i;
    while (j + 1 < lost.size() && lost[j + 1] == lost[j] + 1) ++j;
    text << (i == 0 ? " (points " : " ") << lost[i];
    if (j > i) text << '-' << lost[j];
    i = j + 1;
  }
  if (!lost.empty()) text << ')';
  return text.str();
}

}  // namespace torvel::testkit
