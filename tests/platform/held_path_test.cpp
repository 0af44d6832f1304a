// A held file's path reaches the file the handle holds, not what was put under its name later.
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/primitives/fixture.h"

namespace torvel::platform {
namespace {

using torvel::testing::get;
using torvel::testing::put;

class HeldPath : public torvel::testing::TempFolderTest {};

TEST_F(HeldPath, ReachesTheHeldFileAfterItsNameWasReplaced) {
  put(dir() / "program", "verified");
  File held = File::open(dir() / "program", OpenMode::Read);
  put(dir() / "other", "replacement");
  std::filesystem::rename(dir() / "other", dir() / "program");
  EXPECT_EQ(get(dir() / "program"), "replacement");
  EXPECT_EQ(get(held.held_path()), "verified");
  held.close();
  EXPECT_THROW(held.held_path(), Error);
}

}  // namespace
}  // namespace torvel::platform
