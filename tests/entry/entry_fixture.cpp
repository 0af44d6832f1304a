/*
 * Prepares a simulated session for each test, starts child programs inside it and reads back the
 * message boxes they show. SetUp fills in the session's folders and has to run before a command is
 * built, because each child command takes its TMPDIR from them. The command also carries the
 * session's platform root, which is how a child's boxes reach the platform object the test reads.
 */
#include "tests/entry/entry_fixture.h"

namespace torvel::entry_test {

void EntryTest::SetUp() {
  local_app_data = platform::known_folder(platform::KnownFolder::LocalAppData);
  drive_c = platform::drive('C')->root;
  temp = platform.folder("tmp");
  platform.script_message_boxes();  // recorded rather than written to standard error
}

void PrintTo(const Box& box, std::ostream* os) {
  *os << "{\"" << box.text << "\", \"" << box.caption << "\", 0x" << std::hex << box.style << std::dec << "}";
}

std::vector<Box> EntryTest::recorded_boxes() const {
  std::vector<Box> boxes;
  for (const auto& box : platform.message_boxes()) boxes.push_back({box.text, box.caption, box.style});
  return boxes;
}

std::vector<Box> EntryTest::new_boxes(std::size_t& seen) const {
  auto boxes = recorded_boxes();
  // The min keeps the start inside the vector when seen exceeds the count. With seen at 2 and
  // three boxes recorded, only the third is returned and seen becomes 3.
  std::vector<Box> fresh(boxes.begin() + static_cast<std::ptrdiff_t>(std::min(seen, boxes.size())), boxes.end());
  seen = boxes.size();
  return fresh;
}

void EntryTest::add_drive(char letter, platform::DriveType type, const std::string& file_system) {
  fs::path root = platform.folder(std::string("drives/") + letter);
  platform::set_drive({letter, root, type, file_system});
}

platform::SpawnOptions EntryTest::child_command(const std::string& program, const std::vector<std::string>& args) const {
  platform::SpawnOptions command;
  command.program = program;
  command.args = args;
  command.env_changes["TORVEL_PLATFORM_ROOT"] = platform.root().string();
  command.env_changes["TMPDIR"] = temp.string();
  return command;
}

platform::SpawnOptions EntryTest::setup_command(const std::vector<std::string>& args) const {
  return child_command(TORVEL_SETUP_EXE, args);
}

ChildRun EntryTest::run(platform::SpawnOptions command) const {
  auto done = platform::run_captured(std::move(command));
  return {done.status, done.out, done.err};
}

}  // namespace torvel::entry_test
