/*
 * Checks that killing a process in the middle of write_file_atomic never exposes a partly written
 * target. A child program rewrites the target again and again; the test polls the folder for a
 * temporary name, kills the child after a random delay and compares the hash of the target with
 * the two whole contents. A last run without a kill shows that finished writes clean up after
 * themselves.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <random>
#include <thread>

#include "common/hash.h"
#include "platform/process.h"
#include "engine/files.h"
#include "tests/primitives/fixture.h"

namespace torvel::engine {
namespace {

using torvel::testing::names_in;

// 8 MiB, so that a write takes long enough for the polling to catch its temporary file.
constexpr std::size_t kBodySize = 8 << 20;

// ".tmp" and six letters or digits.
bool is_temp_name(const std::string& name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  // The cast matters because isalnum is undefined for negative char values.
  for (char c : name.substr(4))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

class AtomicKill : public torvel::testing::TempFolderTest {
 protected:
  platform::Process start_writer(const fs::path& target, unsigned long count) {
    platform::SpawnOptions options;
    options.program = testkit::test_program("atomic_writer");
    options.args = {target.string(), std::to_string(kBodySize), std::to_string(count)};
    options.stdin_mode = platform::Stdio::Null;
    return platform::Process::spawn(options);
  }
  bool temp_present(const fs::path& folder) {
    for (const std::string& name : names_in(folder))
      if (is_temp_name(name)) return true;
    return false;
  }
};

TEST_F(AtomicKill, KilledWriterLeavesTheOldOrTheNewContentNeverAPart) {
  const fs::path folder = dir() / "state";
  const fs::path target = folder / "big.bin";
  const std::string old_hash = sha256_hex(std::string(kBodySize, 'A'));
  const std::string new_hash = sha256_hex(std::string(kBodySize, 'B'));
  // Also creates the folder, which names_in needs before the child has written anything.
  write_file_atomic(target, std::string(kBodySize, 'A'));

  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // With a count of 0 the writer must keep going until it is killed; the failed exit expected
    // below depends on it.
    platform::Process writer = start_writer(target, 0);
    // Wait until a write is under way, then kill at a random moment of it or of a later one.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!temp_present(folder) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_TRUE(temp_present(folder)) << "the writer never started a write";
    // Between 0 and 29,999 microseconds, so the kills fall on different stages of a write.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    writer.kill();
    // Waiting for the end of the process comes before hashing, so nobody writes while the target
    // is read.
    EXPECT_FALSE(writer.wait().success());

    std::string hash = sha256_file_hex(target);
    EXPECT_TRUE(hash == old_hash || hash == new_hash) << "partial content under the target name";
    // Only the target carries its name; what a killed write leaves is a temporary name.
    for (const std::string& name : names_in(folder)) {
      EXPECT_TRUE(name == "big.bin" || is_temp_name(name)) << name;
    }
  }

  // Completed calls leave nothing beside the target.
  for (const std::string& name : names_in(folder))
    if (name != "big.bin") fs::remove(folder / name);
  platform::Process writer = start_writer(target, 3);
  EXPECT_TRUE(writer.wait().success());
  EXPECT_EQ(sha256_file_hex(target), new_hash);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"big.bin"});
}

}  // namespace
}  // namespace torvel::engine
