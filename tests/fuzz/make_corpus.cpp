// Writes the payload fuzzer's seed corpus: sound releases in both forms and the broken shapes
// the reader must refuse, all made by the release builder.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/fuzz/fuzz_entries.h"
#include "tests/support/release_builder.h"

using namespace torvel;
using namespace torvel::testkit;
namespace fs = std::filesystem;

namespace {

// A small sound release that the variants below each change in one respect. again.dll has the same
// bytes as the exe, so two paths share one content, and b.dll is listed as a copy of a.dll.
ReleaseSpec small() {
  ReleaseSpec spec;
  spec.runtimes.push_back({"desktop",
                           std::nullopt,
                           {ReleaseFile::text("desktop/QEL Torvel.exe", "app"),
                            ReleaseFile::text("desktop/resources/a.dll", "library a"),
                            ReleaseFile::text("desktop/resources/again.dll", "app")}});
  spec.runtimes.push_back(
      {"host", std::string("bun-v1"), {ReleaseFile::text(std::string(bootstrap::HOST_ENGINE_PATH), "engine")}});
  spec.copies.push_back({"desktop/resources/a.dll", "desktop/resources/b.dll"});
  spec.literals.push_back({"connector/version.txt", "0.5.38\r\n"});
  return spec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_corpus FOLDER\n";
    return 2;
  }
  fs::path out = argv[1];
  fs::create_directories(out);
  int written = 0;
  auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(out / name, std::ios::binary) << bytes;
    ++written;
  };
  // Each release twice: as its archive and as the entry list the target zips itself.
  auto put_spec = [&](const std::string& name, ReleaseSpec spec) {
    std::vector<ZipEntrySpec> entries;
    // The release's own hook is kept before it is replaced. The wrapper runs it first and then
    // copies the entries, so the list includes edits such as added folders.
    auto edit = spec.edit_entries;
    spec.edit_entries = [&entries, edit](std::vector<ZipEntrySpec>& e) {
      if (edit) edit(e);
      entries = e;
    };
    // Must come before the entry list is written, because the hook fills the entries only while
    // the release is being built.
    put(name, build_release(spec).payload);
    put(name + ".entries", fuzz::entry_list(entries));
  };

  put_spec("demo.zip", demo_release_spec());
  put_spec("small.zip", small());
  ReleaseSpec arrays = small();
  arrays.form = ManifestForm::Array;
  put_spec("small-array.zip", arrays);
  ReleaseSpec stored = small();
  stored.payload_method = kZipStored;
  put_spec("small-stored.zip", stored);
  ReleaseSpec with_dirs = small();
  with_dirs.edit_entries = [](std::vector<ZipEntrySpec>& e) {
    // One folder entry goes before all the files and one after them, so the reader meets folders
    // at both ends.
    e.insert(e.begin(), zip_entry("desktop/", ""));
    e.push_back(zip_entry("desktop/resources/", ""));
  };
  put_spec("small-dirs.zip", with_dirs);
  ReleaseSpec extra_keys = small();
  extra_keys.edit_manifest = [](const std::string&, json::Value& m) {
    m["note"] = "extra";
    m["files"][0]["installed"] = "/elsewhere";
  };
  put_spec("small-extra-keys.zip", extra_keys);
  ReleaseSpec bad_copy = small();
  // The digest keeps the 64 characters of a hex SHA-256, so a length check alone does not catch
  // it.
  bad_copy.edit_copy_list = [](json::Value& l) { l["copies"][0]["sha256"] = std::string(64, 'F'); };
  put_spec("bad-copy.zip", bad_copy);
  ReleaseSpec bad_range = small();
  bad_range.edit_manifest = [](const std::string&, json::Value& m) { m["ranges"][0]["length"] = 0; };
  put_spec("bad-range.zip", bad_range);
  // Goes around the release builder, so the archive has just these three entries, and no entry
  // list is written beside it.
  put("raw-entries.zip", build_zip({zip_entry("VERSION.txt", "0.7.4\r\n"), zip_entry("a/", ""),
                                    zip_entry("con.txt", "x", kZipStored)}));
  // Eight releases give two files each and the raw archive one, so a full run reports 17.
  std::cout << "wrote " << written << " seed inputs to " << out.string() << "\n";
  return 0;
}
