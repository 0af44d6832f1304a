/*
 * Checks how an Error gathers context on its way up: each new message goes in front, while the
 * kinds of all layers and the first message stay reachable.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace torvel {
namespace {

TEST(Error, RendersOutermostFirstAndFindsKindsAnywhere) {
  Error e("connection reset", ErrorKind::HttpIo);
  // The middle layer is added without a kind; the kinds below and above it must still be found.
  e.context("range request failed").context("runtime download failed", ErrorKind::RuntimeDownloadFailed);
  EXPECT_EQ(e.render(), "runtime download failed: range request failed: connection reset");
  EXPECT_STREQ(e.what(), "runtime download failed: range request failed: connection reset");
  EXPECT_TRUE(e.has(ErrorKind::HttpIo));
  EXPECT_TRUE(e.has(ErrorKind::RuntimeDownloadFailed));
  EXPECT_FALSE(e.has(ErrorKind::AlreadyCurrent));
  EXPECT_EQ(e.root_message(), "connection reset");
}

TEST(Error, WithContextWrapsOnlyErrors) {
  try {
    with_context("reading manifest", [] { fail("invalid runtime"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "reading manifest: invalid runtime");
  }
  // Without an error the callable's result is passed through and the label goes unused.
  EXPECT_EQ(with_context("x", [] { return 7; }), 7);
}

TEST(Error, OsErrorsCarryTheirKind) {
  Error e = os_error(2);
  EXPECT_TRUE(e.has(ErrorKind::NotFound));
  EXPECT_EQ(e.render(), "no such file or directory (os error 2)");
}

}  // namespace
}  // namespace torvel
