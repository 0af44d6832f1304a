#pragma once
// Which kill points of an activation or recovery cost the user a later edit of their data: the
// routine is killed at N, the user then works under the version `Current` names and changes
// `Data`, and the next run starts. The edit is lost when that run puts a backup back over it.
// Each lost point is placed by what the kill left in the programs root.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace torvel::testkit {

namespace fs = std::filesystem;

struct LostEditPlan {
  std::function<void()> prepare;    // the starting state afresh, in the test process
  std::function<void()> routine;    // the run that is killed
  std::function<void()> next_step;  // the next run, in a child, to its end
  fs::path root;                    // the programs root
  fs::path data;                    // the user's `Data` folder
  std::string candidate;            // the version being activated, "0.7.4"
};

struct LostEdits {
  std::uint64_t points = 0;  // kill points tried
  std::vector<std::uint64_t> lost;
  // Of the lost points: the killed call removed an entry of a parked tree (`.repair-*` folder).
  std::uint64_t in_parked_removal = 0;
  // ... the candidate's folder had not yet reached the programs root (nor been parked).
  std::uint64_t before_candidate_in_root = 0;
  // ... `Current` named the candidate: the user worked under the rejected version.
  std::uint64_t current_on_candidate = 0;
  // ... every other lost point: the candidate's folder in place (or parked), `Current` on the
  // previous version (not yet switched, or switched back), the seal standing.
  std::uint64_t rest = 0;

  std::string summary() const;
};

LostEdits count_lost_edits(const LostEditPlan& plan);

}  // namespace torvel::testkit
