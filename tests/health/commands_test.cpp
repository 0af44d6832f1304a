// How product executables are started for a hook, and paths on command lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "engine/health.h"
#include "setup/args.h"
#include "tests/support/error_text.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/release_server.h"

namespace torvel::health_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Splits at the first equals sign, so "A=b=c" gives "b=c" for A. Lines without one are skipped,
// and a repeated name keeps its last value.
std::map<std::string, std::string> parse_env(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

class DesktopCommand : public testkit::PlatformTest {
 protected:
  // A helper program under the product's name in a version folder.
  fs::path product() {
    fs::path folder = platform.folder("root") / "0.7.4";
    fs::create_directories(folder);
    fs::copy_file(testkit::test_program("platform_helper"), folder / "QEL Torvel.exe");
    return folder / "QEL Torvel.exe";
  }
};

TEST_F(DesktopCommand, CleanedEnvironmentOwnFolderAndBase) {
  fs::path exe = product();
  fs::path base = platform.folder("profile base");
  // Holds each override until the test ends, so the variables are still set in this process when
  // the helper is started and must be removed by the command itself.
  std::vector<std::unique_ptr<testkit::ScopedEnv>> set;
  for (const char* name : engine::kDesktopRemovedVariables) set.push_back(std::make_unique<testkit::ScopedEnv>(name, "x"));
  // Windows ignores the case of names: a lower-case spelling is removed too.
  set.push_back(std::make_unique<testkit::ScopedEnv>("node_options", "--inspect"));
  // Starts with a wrong value, so the later match with base proves it was replaced, not inherited.
  set.push_back(std::make_unique<testkit::ScopedEnv>("LOCALAPPDATA", "/elsewhere"));
  // Shows that the environment is trimmed, not emptied.
  set.push_back(std::make_unique<testkit::ScopedEnv>("TORVEL_KEPT", "kept"));

  auto command = engine::desktop_command(base, exe);
  EXPECT_TRUE(command.no_console_window);
  EXPECT_TRUE(command.args.empty()) << "callers add the arguments";
  command.args = {"print-env"};
  auto env = parse_env(platform::run_captured(command, 10s).out);
  for (const char* name : engine::kDesktopRemovedVariables) EXPECT_FALSE(env.contains(name)) << name;
  EXPECT_FALSE(env.contains("node_options"));
  EXPECT_EQ(env["LOCALAPPDATA"], base.string());
  EXPECT_EQ(env["TORVEL_KEPT"], "kept");

  command.args = {"print-cwd"};
  EXPECT_EQ(platform::run_captured(command, 10s).out, exe.parent_path().string() + "\n");
}

TEST(DesktopCommandPath, NoParentFolderIsMissingDesktop) {
  // The bare file name has an empty parent path. For "/" the standard library returns "/" itself
  // as the parent, so a test for an empty parent alone would let it through.
  for (const char* path : {"QEL Torvel.exe", "/"}) {
    EXPECT_EQ(testkit::error_of([&] { engine::desktop_command("/base", path); }), "missing desktop") << path;
  }
}

TEST(EncodePathArgument, PaddedBase64OfTheTextAndItsInverse) {
  // The accented letter is two bytes in UTF-8, making 14 bytes in all: 20 characters with one
  // padding sign.
  EXPECT_EQ(engine::encode_path_argument("C:\\Users\\R\u00e9my"), "QzpcVXNlcnNcUsOpbXk=");
  EXPECT_EQ(engine::encode_path_argument("/a"), "L2E=");
  // The byte 0xff never occurs in valid UTF-8, so the path is refused rather than altered.
  EXPECT_EQ(testkit::error_of([] { engine::encode_path_argument(fs::path("/tmp/\xff")); }), "non-unicode path");
  // What the other side of a command line decodes is the path that was encoded.
  fs::path path = "/tmp/QEL Torvel/\u00fcber/data";
  setup::Arguments args = {"setup", "--local-data", engine::encode_path_argument(path)};
  EXPECT_EQ(setup::decode_path_option(args, "--local-data"), path);
}

TEST(HealthTimings, RealValues) {
  engine::HealthTimings real;
  EXPECT_EQ(real.command_poll, 100ms);
  EXPECT_EQ(real.health_poll, 150ms);
  EXPECT_EQ(real.ready_limit, 60s);
  EXPECT_EQ(real.exit_limit, 15s);
  EXPECT_EQ(real.preflight_limit, 120s);
  // Also reads the active timings, which would differ here if an override of this limit were still
  // in force.
  EXPECT_EQ(engine::health_timings().ready_limit, 60s);
}

}  // namespace
}  // namespace torvel::health_test
