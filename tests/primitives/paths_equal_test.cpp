// Path equality component by component.
#include <gtest/gtest.h>

#include "installation/paths.h"

namespace torvel::installation {
namespace {

TEST(PathsEqual, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},
      {"/a//b", "/a/b", true},
      {"/a/b/", "/a/b", true},
      {"C:\\Users\\x", "c:/Users/x", true},
      {"C:\\Users\\x", "C:\\users\\x", false},
      {"/a/b", "a/b", false},
      {"/a/b", "/a/b/c", false},
      {"/x/C:/b", "/x/c:/b", false},  // only a leading drive ignores case
  };
  for (const auto& c : cases) EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace torvel::installation
