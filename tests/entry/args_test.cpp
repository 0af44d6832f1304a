// Options, valued options and paths as Base64 on the command line.
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/error.h"
#include "setup/args.h"
#include "tests/entry/entry_fixture.h"
#include "tests/support/error_text.h"

namespace torvel::entry_test {
namespace {

using setup::Arguments;

using testkit::error_of;

// An argument counts only when it equals the flag completely. The first element has the text of a
// valid flag and still must not match, and an empty argument list has to give false without
// reading that element.
TEST(Args, FlagsAreWholeArgumentsAfterTheProgramPath) {
  Arguments args{"--automatic", "--prepare-blocks", "--Worker", "--root=x", "--uninstall-worker"};
  EXPECT_FALSE(setup::has_flag(args, "--automatic")) << "the program path is never an option";
  EXPECT_TRUE(setup::has_flag(args, "--prepare-blocks"));
  EXPECT_TRUE(setup::has_flag(args, "--uninstall-worker"));
  EXPECT_FALSE(setup::has_flag(args, "--worker")) << "case-sensitive";
  EXPECT_FALSE(setup::has_flag(args, "--root")) << "no = form";
  EXPECT_FALSE(setup::has_flag(args, "--uninstall")) << "no prefix matching";
  EXPECT_FALSE(setup::has_flag(Arguments{}, "--automatic"));
}

TEST(Args, OptionValueTable) {
  struct Case {
    Arguments args;
    std::string value;
    std::string error;
  };
  // The first occurrence of the option decides, and whatever follows it is its value, even an
  // empty text or another option. A value that is not valid UTF-8 is reported like an absent one.
  // In the last row the option stands in the program's place and so is not seen.
  const Case cases[] = {
      {{"setup", "--root", "--update"}, "--update", ""},  // an option text is taken as the value
      {{"setup", "--root", "a", "--root", "b"}, "a", ""},
      {{"setup", "--update", "--root", ""}, "", ""},
      {{"setup", "--update", "--root"}, "", "missing value"},
      {{"setup", "--root", std::string("\xff\xfe", 2)}, "", "missing value"},
      {{"setup", "--update"}, "", "missing --root"},
      {{"--root", "x"}, "", "missing --root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The error column tells which outcome is expected. An empty value column would not do,
    // because the empty text is a valid value in the third row.
    if (c.error.empty()) {
      EXPECT_EQ(setup::option_value(c.args, "--root"), c.value);
    } else {
      EXPECT_EQ(error_of([&] { setup::option_value(c.args, "--root"); }), c.error);
    }
  }
}

class PathOption : public EntryTest {};

TEST_F(PathOption, Base64PathTable) {
  // Only C and D exist in this session, which is why the path on Q is refused although its form is
  // correct.
  add_drive('D', platform::DriveType::Fixed, "NTFS");
  fs::path d = platform::drive('D')->root;
  struct Case {
    std::string value;  // the option's argument as given
    std::optional<fs::path> path;
    std::string error;
  };
  auto b64 = [](std::string_view text) { return base64_encode(text); };
  // There are three stages with an error each: the Base64 must be strict, the decoded bytes must
  // be UTF-8, and the path must be absolute, on a known drive and without "..". The explicit
  // length 6 in one row counts C, colon, backslash, a, the zero byte and b; without it the text
  // would end at the zero byte. The last rows skip the encoder, as it cannot produce malformed
  // input.
  const Case cases[] = {
      {b64("C:\\Users\\Ana\\AppData\\Local"), drive_c / "Users" / "Ana" / "AppData" / "Local", ""},
      {b64("c:/Users//Ana/"), drive_c / "Users//Ana/", ""},  // forward slashes, any letter case, kept as written
      {b64("C:\\\\Users\\Ana"), drive_c / "Users" / "Ana", ""},  // repeated separators stay on the drive
      {b64("D:\\Profiles\\\xc3\xa9t\xc3\xa9"), d / "Profiles" / "\xc3\xa9t\xc3\xa9", ""},
      {b64("/srv/profiles/ana"), fs::path("/srv/profiles/ana"), ""},  // this machine's own absolute form
      {b64("C:Users\\Ana"), std::nullopt, "invalid path"},              // drive-relative
      {b64("C:"), std::nullopt, "invalid path"},
      {b64("\\\\server\\share\\Ana"), std::nullopt, "invalid path"},  // UNC
      {b64("\\\\?\\C:\\Users\\Ana"), std::nullopt, "invalid path"},   // verbatim
      {b64("\\\\.\\C:\\Users"), std::nullopt, "invalid path"},        // device
      {b64("//server/share"), std::nullopt, "invalid path"},
      {b64("\\Users\\Ana"), std::nullopt, "invalid path"},  // rooted without a drive
      {b64("Users\\Ana"), std::nullopt, "invalid path"},
      {b64("C:\\Users\\..\\Windows"), std::nullopt, "invalid path"},
      {b64("/srv/../etc"), std::nullopt, "invalid path"},
      {b64("Q:\\Users"), std::nullopt, "invalid path"},  // no such drive in this session
      {b64(std::string("C:\\a\0b", 6)), std::nullopt, "invalid path"},
      {b64(""), std::nullopt, "invalid path"},
      {b64("C:\\\xff\xfe"), std::nullopt, "non-unicode path"},
      {"QzpcVXNlcnM", std::nullopt, "invalid base64"},     // length not a multiple of four
      {"QzpcVXNlcnM=x===", std::nullopt, "invalid base64"},  // data after padding
      {"QzpcVXNlcn=", std::nullopt, "invalid base64"},
      {"QzpcVXNlcnN=", std::nullopt, "invalid base64"},  // unused low bits set
      {"QzpcVXNlcnM_", std::nullopt, "invalid base64"},  // URL alphabet
      {"QzpcVX lcnM=", std::nullopt, "invalid base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Arguments args{"setup", "--local-data", c.value};
    // A row without a path expects its error text instead.
    if (c.path) {
      EXPECT_EQ(setup::decode_path_option(args, "--local-data"), *c.path);
    } else {
      EXPECT_EQ(error_of([&] { setup::decode_path_option(args, "--local-data"); }), c.error);
    }
  }
  // With no value to decode, the errors are the same as for a plain valued option, and the second
  // one names the option asked for.
  EXPECT_EQ(error_of([] { setup::decode_path_option(Arguments{"setup", "--local-data"}, "--local-data"); }),
            "missing value");
  EXPECT_EQ(error_of([] { setup::decode_path_option(Arguments{"setup"}, "--local-data"); }), "missing --local-data");
}

}  // namespace
}  // namespace torvel::entry_test
