// The release-builder command as the build and the benchmarks run it.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/process.h"
#include "tests/payload/payload_fixture.h"
#include "tests/support/platform_fixture.h"

namespace torvel::bootstrap::test {
namespace {

// Runs the release builder as a separate process and checks what it leaves on disk. One test gives
// it a JSON spec and reads back the payload archive, the packs and the generated C++ source. The
// other has it embed raw bytes, compiles the result with a small main and compares that program's
// output with the input. run() hands back only the exit status, so the tests assert success before
// they open the output files.
class Command : public testkit::PlatformTest {
 protected:
  static void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  platform::ExitStatus run(std::vector<std::string> args) {
    platform::SpawnOptions options;
    options.program = TORVEL_MAKE_RELEASE;
    options.args = std::move(args);
    // Under AddressSanitizer a leak found at exit would turn the exit status into a failure, so
    // leak detection is switched off for the child.
    options.env_changes["ASAN_OPTIONS"] = "detect_leaks=0";
    return platform::run_captured(options).status;
  }
};

TEST_F(Command, BuildsAReleaseFromASpecFile) {
  fs::path work = platform.folder("work");
  write(work / "product" / "QEL Torvel.exe", "app");
  write(work / "product" / "resources" / "a.dll", "library a");
  write(work / "connector.dll", "plugin");
  // Relative paths start at the spec's own folder: ../product seen from work/spec is work/product.
  write(work / "spec" / "release.json", R"({
    "version": "0.7.5",
    "runtimes": [
      {"name": "desktop", "tree": {"folder": "../product"}},
      {"name": "host", "engine": "bun-v1",
       "files": [{"path": "desktop/resources/QEL.Torvel.Host/QEL.Torvel.Host.exe", "generated": 3000000, "seed": 2}]}
    ],
    "copies": [{"source": "desktop/resources/a.dll", "path": "desktop/b.dll"}],
    "literals": [{"path": "connector/QEL.Torvel.Connector.dll", "source": "../connector.dll"},
                 {"path": "connector/version.txt", "text": "0.5.38\r\n"}]
  })");
  // The test does not create work/out, so the command has to make the folder itself.
  ASSERT_TRUE(run({"--spec", (work / "spec" / "release.json").string(), "--payload", (work / "out" / "payload.zip").string(),
                   "--packs", (work / "out" / "packs").string(), "--cpp", (work / "out" / "seed.cpp").string()})
                  .success());

  std::ifstream in(work / "out" / "payload.zip", std::ios::binary);
  std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Payload payload = parse_payload(bytes_of(archive), std::nullopt);
  ASSERT_EQ(payload.packs.size(), 2u);
  // The spec names desktop first, yet host comes first here: the parsed order is not the spec's
  // order.
  EXPECT_EQ(payload.packs[0].runtime, "host");
  EXPECT_EQ(payload.packs[0].files[0].size, 3000000u);
  // One block holds 2,097,152 bytes, so 3,000,000 bytes need a second one.
  EXPECT_EQ(payload.packs[0].files[0].blocks.size(), 2u);
  const Pack& desktop = payload.packs[1];
  ASSERT_EQ(desktop.files.size(), 2u);
  EXPECT_EQ(desktop.files[0].path, "desktop/QEL Torvel.exe");
  EXPECT_EQ(desktop.files[1].path, "desktop/resources/a.dll");
  // No literal in the spec gives this entry; it comes from the version field, with a CRLF added.
  EXPECT_EQ(payload.files.at("VERSION.txt"), "0.7.5\r\n");
  EXPECT_EQ(payload.files.at("connector/QEL.Torvel.Connector.dll"), "plugin");
  EXPECT_EQ(payload.copies.at(0).path, "desktop/b.dll");
  for (const Pack& p : payload.packs) {
    // Packs are stored under their sha256, so the manifest alone is enough to find each one.
    fs::path pack = work / "out" / "packs" / (p.sha256 + ".zip");
    ASSERT_TRUE(fs::exists(pack)) << p.runtime;
    EXPECT_EQ(fs::file_size(pack), p.size);
  }
  std::ifstream cpp(work / "out" / "seed.cpp");
  std::string source((std::istreambuf_iterator<char>(cpp)), std::istreambuf_iterator<char>());
  EXPECT_NE(source.find("seed_payload()"), std::string::npos);
  // The array is one longer than the archive because a string literal ends in a zero byte.
  EXPECT_NE(source.find("[" + std::to_string(archive.size() + 1) + "]"), std::string::npos);
}

TEST_F(Command, EmbedsAnArchiveByteForByte) {
  fs::path work = platform.folder("work");
  // Every byte value, quotes, backslashes and trigraph-like text must survive the string literal.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // The pieces are split so that this source holds no trigraph itself. An octal escape takes at
  // most three digits, so \0017 is byte 1 followed by the character 7; a generator that wrote byte
  // 1 as \1 would have it read back as \17.
  bytes += "\"\\?" "?=?" "?/\0017";
  write(work / "release.zip", bytes);
  ASSERT_TRUE(run({"--embed", (work / "release.zip").string(), "--cpp", (work / "seed.cpp").string()}).success());
  write(work / "main.cpp", R"(#include <cstdio>
#include "bootstrap/seed.h"
int main() { auto s = torvel::bootstrap::seed_payload(); std::fwrite(s.data(), 1, s.size(), stdout); })");
  platform::SpawnOptions compile;
  compile.program = "/usr/bin/g++";
  compile.args = {"-std=c++23", "-I", TORVEL_SOURCE_DIR, (work / "seed.cpp").string(), (work / "main.cpp").string(),
                  "-o", (work / "seed").string()};
  auto compiled = platform::run_captured(compile);
  ASSERT_TRUE(compiled.status.success()) << compiled.err;
  platform::SpawnOptions seed;
  seed.program = work / "seed";
  EXPECT_EQ(platform::run_captured(seed).out, bytes);

  EXPECT_FALSE(run({"--embed", (work / "absent.zip").string(), "--cpp", (work / "x.cpp").string()}).success());
}

}  // namespace
}  // namespace torvel::bootstrap::test
