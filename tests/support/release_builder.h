#pragma once
// Release builder: product files -> 2 MiB blocks -> one raw-deflate pack archive per runtime (one
// deflate entry per distinct block, named by its hash) -> payload zip with one manifest per
// runtime, the copy list, the literal files and a zero-length placeholder per product file.
// Used by tests (as a library), by the build (the seed payload of the demo) and by benchmarks.
// Hooks let a test write the broken forms a reader must refuse.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/payload.h"
#include "common/json.h"
#include "tests/support/zip_writer.h"

namespace torvel::testkit {

namespace fs = std::filesystem;

// One product file: its payload path and where its bytes come from (exactly one of the three).
struct ReleaseFile {
  std::string path;                   // "desktop/..."
  std::optional<std::string> bytes;   // given bytes
  std::optional<fs::path> source;     // a file read at build time
  std::optional<std::uint64_t> generated_size;  // pseudo-random bytes of this length from `seed`
  std::uint64_t seed = 0;

  static ReleaseFile text(std::string path, std::string bytes);
  static ReleaseFile from_file(std::string path, fs::path source);
  static ReleaseFile generated(std::string path, std::uint64_t size, std::uint64_t seed);
};

// The bytes of one product file.
std::string release_file_bytes(const ReleaseFile& file);

struct ReleaseRuntime {
  std::string name;                   // a-z, 1 to 32 characters
  std::optional<std::string> engine;  // "bun-v1" for the host pack
  std::vector<ReleaseFile> files;
};

// A copy of a payload file (product or literal) under a second path; size and hash are taken
// from the source.
struct ReleaseCopy {
  std::string source;
  std::string path;
};

struct ReleaseLiteral {
  std::string path;
  std::string bytes;
};

enum class ManifestForm { Object, Array };

struct ReleaseSpec {
  // Written as the literal "VERSION.txt" ("{version}\r\n") unless the literals hold one already
  // or the version is empty.
  std::string version = "0.7.4";
  std::vector<ReleaseRuntime> runtimes;  // archive order of the manifests
  std::vector<ReleaseCopy> copies;       // no copy list entry when empty (unless forced below)
  std::vector<ReleaseLiteral> literals;
  ManifestForm form = ManifestForm::Object;
  bool write_null_engine = false;        // object form: "engine": null instead of leaving it out
  bool always_write_copy_list = false;
  int level = 6;                          // deflate level of blocks and payload entries
  std::uint16_t payload_method = kZipDeflate;

  // Test hooks for broken forms, applied in this order before the payload zip is written:
  // a manifest's JSON value (object or array form), the copy list's JSON value, then the whole
  // entry list of the payload zip (rename, reorder, duplicate, drop, replace bytes, ...).
  std::function<void(const std::string& runtime, json::Value& manifest)> edit_manifest;
  std::function<void(json::Value& copy_list)> edit_copy_list;
  std::function<void(std::vector<ZipEntrySpec>& entries)> edit_entries;
};

struct BuiltPack {
  std::string runtime;
  std::string sha256;        // of the whole archive
  std::uint64_t size = 0;
  std::string archive;       // the archive bytes (empty when BuildOptions::keep_archives is false)
  std::optional<fs::path> archive_path;  // "<pack folder>/<sha256>.zip" when a folder was given
  bootstrap::Pack manifest;  // as built, before any edit hook
  // The compressed bytes of one of this pack's blocks (needs the archive bytes).
  std::string block_bytes(const bootstrap::Part& part) const;
};

struct BuiltRelease {
  std::string payload;            // the payload zip
  std::vector<BuiltPack> packs;   // in the ReleaseSpec's runtime order
  std::vector<bootstrap::CopyEntry> copies;
  const BuiltPack& pack(std::string_view runtime) const;
};

struct BuildOptions {
  std::optional<fs::path> pack_folder;  // write each pack archive there as "<sha256>.zip"
  bool keep_archives = true;
};

BuiltRelease build_release(const ReleaseSpec& spec, const BuildOptions& options = {});

// The manifest entry name "TORVEL_BLOCKS_{sha256}_{runtime}.json".
std::string manifest_entry_name(std::string_view sha256, std::string_view runtime);
// The JSON of a Pack / Copies as the builder writes it.
json::Value manifest_json(const bootstrap::Pack& pack, ManifestForm form, bool write_null_engine);
json::Value copy_list_json(const std::vector<bootstrap::CopyEntry>& copies, ManifestForm form);

// A copy of `spec` with the first block of `path` (in the runtime's pack) cut to half its compressed bytes,
// the manifest naming the cut bytes' length and hash so that the cache takes them: a block whose
// deflate stream ends early. Object-form manifests only.
// (These edits keep an edit_manifest already in the release description, run first, so damages combine.)
ReleaseSpec with_cut_first_block(ReleaseSpec spec, const std::string& runtime, const std::string& path);
// The parts of two blocks (a path of `runtime` and a block index each) trade their block hashes;
// bytes, lengths and compressed hashes stay, so the cache accepts them and the ranges still
// ascend, but each block's bytes inflate to the other block's content and length.
struct BlockAt {
  std::string path;
  std::size_t index = 0;
};
ReleaseSpec with_swapped_blocks(ReleaseSpec spec, const std::string& runtime, const BlockAt& a, const BlockAt& b);

// The release of the demo and of the tests that need a whole product: the layout of a product
// release over three runtimes ("desktop", "client", "host" with engine "bun-v1", in this archive
// order): desktop/QEL Torvel.exe and under desktop/resources QEL.Torvel.Launcher.exe,
// QEL.Torvel.Uninstall.exe, QEL.Torvel.Connector.Install.exe,
// QEL.Torvel.OverlayHost/QEL.Torvel.OverlayHost.exe, a licence text and a client file longer than
// a block; the host pack holds QEL.Torvel.Host/QEL.Torvel.Host.exe, its first file. One copy, and
// the literal files "VERSION.txt", "connector/version.txt" and "connector/QEL.Torvel.Connector.dll".
// With `product_program` every program of the release is that file (the fake product: the build's
// demo and the tests that start the product), else a short text.
ReleaseSpec demo_release_spec(std::string version = "0.7.4", const std::optional<fs::path>& product_program = std::nullopt);

// Reads a release spec from JSON (the release-builder command's input). Relative "source" and
// "tree" paths are taken from `base`. Shape:
//   {"version": "0.7.4",
//    "runtimes": [{"name": "host", "engine": "bun-v1",
//                  "files": [{"path": "desktop/x", "text": "..."} | {"path": ..., "source": "file"}
//                            | {"path": ..., "generated": 3000000, "seed": 1}],
//                  "tree": {"folder": "dir", "prefix": "desktop/"}}],
//    "copies": [{"source": ..., "path": ...}],
//    "literals": [{"path": "VERSION.txt", "text": "..."} | {"path": ..., "source": "file"}]}
// A "demo": true spec starts from demo_release_spec() and adds what follows.
ReleaseSpec read_release_spec(const json::Value& value, const fs::path& base);

// C++ source that defines torvel::bootstrap::seed_payload() over the given archive bytes.
std::string embedded_payload_source(std::string_view archive);
std::string read_file_bytes(const fs::path& path);
// Writes `text` to `path` unless the file holds it already (keeps the build from redoing work).
void write_if_changed(const fs::path& path, std::string_view text);

}  // namespace torvel::testkit
