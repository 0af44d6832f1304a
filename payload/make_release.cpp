// The release-builder command.
//   torvel-make-release --spec SPEC.json --payload OUT.zip [--packs DIR] [--cpp OUT.cpp]
//     builds a release from a spec (see tests/support/release_builder.h); the pack archives go to
//     DIR as "<sha256>.zip" (other "*.zip" files there are removed first).
//   torvel-make-release --demo [--product-program PROGRAM] --payload OUT.zip [--packs DIR] [--cpp OUT.cpp]
//     the same for the built-in demo release; PROGRAM becomes the host engine's content.
//   torvel-make-release --embed ARCHIVE.zip --cpp OUT.cpp
//     only embeds an existing payload archive.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "common/error.h"
#include "tests/support/release_builder.h"

namespace fs = std::filesystem;
using namespace torvel;

namespace {

int run(const std::vector<std::string>& args) {
  std::optional<fs::path> spec_path, payload_path, packs, cpp, embed, product_program;
  bool demo = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> fs::path {
      if (i + 1 >= args.size()) fail("missing value for " + args[i]);
      return fs::path(args[++i]);
    };
    if (args[i] == "--spec") spec_path = value();
    else if (args[i] == "--demo") demo = true;
    else if (args[i] == "--payload") payload_path = value();
    else if (args[i] == "--packs") packs = value();
    else if (args[i] == "--cpp") cpp = value();
    else if (args[i] == "--embed") embed = value();
    else if (args[i] == "--product-program") product_program = value();
    else fail("unknown argument " + args[i]);
  }
  if (embed) {
    if (!cpp) fail("--embed needs --cpp");
    testkit::write_if_changed(*cpp, testkit::embedded_payload_source(testkit::read_file_bytes(*embed)));
    return 0;
  }
  if (!payload_path || (!spec_path && !demo)) fail("usage: --spec SPEC.json | --demo, --payload OUT.zip");
  testkit::ReleaseSpec spec;
  if (spec_path) {
    spec = testkit::read_release_spec(json::parse_strict(testkit::read_file_bytes(*spec_path)), spec_path->parent_path());
  } else {
    spec = testkit::demo_release_spec("0.7.4", product_program);
  }
  testkit::BuildOptions options;
  options.keep_archives = false;
  if (packs) {
    fs::create_directories(*packs);
    for (const auto& e : fs::directory_iterator(*packs))
      if (e.path().extension() == ".zip") fs::remove(e.path());
    options.pack_folder = packs;
  }
  testkit::BuiltRelease release = testkit::build_release(spec, options);
  testkit::write_if_changed(*payload_path, release.payload);
  if (cpp) testkit::write_if_changed(*cpp, testkit::embedded_payload_source(release.payload));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "torvel-make-release: " << e.what() << "\n";
    return 1;
  }
}
