/*
 * Turns a release description into the bytes a release consists of, either directly or from JSON.
 * build_release first packs the runtimes in order, splitting files into blocks and recording path
 * sizes and hashes in a shared map; literals join that map, and copies are then resolved against
 * it. The manifests, copy list, literals and empty placeholders become the payload zip, with the
 * edit hooks run on the JSON and the entry list just before they are written. The damage helpers
 * build the release once to learn its hashes, then chain a manifest hook that takes effect in the
 * next build.
 */
#include "tests/support/release_builder.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

#include "common/error.h"
#include "common/hash.h"

namespace torvel::testkit {

namespace {

void write_whole_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check flushes the buffer, so a write that fails only at the flush is
  // reported too.
  out.close();
  if (!out) fail("release builder: cannot write " + path.string());
}

// Deterministic bytes from a small alphabet: they compress about as well as program code does.
std::string generate_bytes(std::uint64_t size, std::uint64_t seed) {
  std::string out(static_cast<std::size_t>(size), '\0');
  // Adding 1 makes seed 0 start from state 1; a zero state would stay zero through all three
  // shifts and give one repeated letter.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < out.size(); ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The low four bits, 0 to 15, pick one of the 16 letters.
    out[i] = static_cast<char>("etaoinshrdlucmfw"[state & 15]);
  }
  return out;
}

}  // namespace

// The optionals are tested for presence, not content, so an empty text is a valid zero-byte file.
// Given bytes win over a source path, and that wins over a generated size.
std::string release_file_bytes(const ReleaseFile& f) {
  if (f.bytes) return *f.bytes;
  if (f.source) return read_file_bytes(*f.source);
  if (f.generated_size) return generate_bytes(*f.generated_size, f.seed);
  fail("release builder: no content for " + f.path);
}

namespace {

struct Known {
  std::uint64_t size;
  std::string hash;
};

// Builds one runtime's archive and the manifest that describes it. known is shared by the whole
// release and receives the size and hash of the files packed here, so copies can refer to files of
// any runtime.
BuiltPack build_pack(const ReleaseRuntime& runtime, const ReleaseSpec& spec, const BuildOptions& options,
                     std::map<std::string, Known>& known) {
  BuiltPack built;
  built.runtime = runtime.name;
  bootstrap::Pack& pack = built.manifest;
  pack.format = 1;
  pack.runtime = runtime.name;
  pack.engine = runtime.engine;

  std::string archive;
  ZipWriter writer([&archive](std::string_view bytes) { archive.append(bytes); });
  std::unordered_map<std::string, std::size_t> parts;  // block hash -> index in ranges
  for (const ReleaseFile& file : runtime.files) {
    const std::string content = release_file_bytes(file);
    bootstrap::FilePlan plan;
    plan.path = file.path;
    plan.size = content.size();
    plan.hash = sha256_hex(content);
    // The last block is shorter when the size is no multiple of BLOCK_SIZE: a file of BLOCK_SIZE +
    // 4096 bytes gives one full block and one of 4096 bytes. An empty file gives no blocks but
    // still gets a plan with the hash of zero bytes.
    for (std::uint64_t off = 0; off < content.size(); off += bootstrap::BLOCK_SIZE) {
      std::string_view block = std::string_view(content).substr(off, bootstrap::BLOCK_SIZE);
      std::string hash = sha256_hex(block);
      // A block seen before in this pack is not stored again; the plan just names its hash.
      // Contents A, B, A therefore give two ranges and three entries in plan.blocks.
      if (!parts.contains(hash)) {
        std::string compressed = deflate_raw(block, spec.level);
        ZipEntryLayout at = writer.add_compressed(hash, compressed, crc32_of(block),
                                                  static_cast<std::uint32_t>(block.size()));
        // The index is taken before the push, so it is the position the new range is about to get.
        parts.emplace(hash, pack.ranges.size());
        // A range carries two hashes: that of the plain block, which the file plans refer to, and
        // that of the compressed bytes found at the offset.
        pack.ranges.push_back(bootstrap::Part{hash, at.data_offset, compressed.size(), sha256_hex(compressed)});
      }
      plan.blocks.push_back(std::move(hash));
    }
    // Must come before plan is moved away. A path that occurs again in a later runtime replaces
    // the earlier record.
    known[plan.path] = Known{plan.size, plan.hash};
    pack.files.push_back(std::move(plan));
  }
  // Finishing appends the zip's closing directory to archive, so size and hash are taken after it.
  writer.finish();
  pack.size = archive.size();
  pack.sha256 = sha256_hex(archive);
  built.sha256 = pack.sha256;
  built.size = pack.size;
  if (options.pack_folder) {
    built.archive_path = *options.pack_folder / (pack.sha256 + ".zip");
    write_whole_file(*built.archive_path, archive);
  }
  // The move empties archive, so it follows the hashing and the write to the pack folder.
  if (options.keep_archives) built.archive = std::move(archive);
  return built;
}

// In array form the position is the only key, so the order path, size, hash, blocks is part of the
// format.
json::Value file_plan_json(const bootstrap::FilePlan& f, ManifestForm form) {
  if (form == ManifestForm::Array) return json::Value::array({f.path, f.size, f.hash, f.blocks});
  return json::Value{{"path", f.path}, {"size", f.size}, {"hash", f.hash}, {"blocks", f.blocks}};
}

json::Value part_json(const bootstrap::Part& p, ManifestForm form) {
  if (form == ManifestForm::Array) return json::Value::array({p.hash, p.offset, p.length, p.compressed});
  return json::Value{{"hash", p.hash}, {"offset", p.offset}, {"length", p.length}, {"compressed", p.compressed}};
}

}  // namespace

std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("release builder: cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

ReleaseFile ReleaseFile::text(std::string path, std::string bytes) {
  ReleaseFile f;
  f.path = std::move(path);
  f.bytes = std::move(bytes);
  return f;
}

ReleaseFile ReleaseFile::from_file(std::string path, fs::path source) {
  ReleaseFile f;
  f.path = std::move(path);
  f.source = std::move(source);
  return f;
}

ReleaseFile ReleaseFile::generated(std::string path, std::uint64_t size, std::uint64_t seed) {
  ReleaseFile f;
  f.path = std::move(path);
  f.generated_size = size;
  f.seed = seed;
  return f;
}

ReleaseSpec with_cut_first_block(ReleaseSpec spec, const std::string& runtime, const std::string& path) {
  // The default options keep the archive bytes, which block_bytes needs below.
  BuiltRelease plain = build_release(spec);
  const BuiltPack& pack = plain.pack(runtime);
  auto plan = std::find_if(pack.manifest.files.begin(), pack.manifest.files.end(),
                           [&](const bootstrap::FilePlan& f) { return f.path == path; });
  if (plan == pack.manifest.files.end()) fail("release builder: no file " + path);
  // The result needs no check, as build_pack adds a range for each hash it puts in a plan. An
  // empty file has no first block, and at(0) throws for it.
  auto part = std::find_if(pack.manifest.ranges.begin(), pack.manifest.ranges.end(),
                           [&](const bootstrap::Part& p) { return p.hash == plan->blocks.at(0); });
  // Halving rounds down: a block of 1001 compressed bytes is cut to 500.
  std::string cut = pack.block_bytes(*part).substr(0, part->length / 2);
  std::string hash = part->hash;
  std::string compressed = sha256_hex(cut);
  std::uint64_t length = cut.size();
  // Captures values, since plain and its pack are gone when the hook runs. The earlier hook is
  // copied into before ahead of the assignment that replaces it.
  spec.edit_manifest = [runtime, hash, compressed, length, before = spec.edit_manifest](const std::string& name,
                                                                                       json::Value& manifest) {
    if (before) before(name, manifest);
    if (name != runtime) return;
    // The offset and the archive stay as built, so the range now covers the front half of the
    // stored bytes. Other files of this pack that share the block are damaged with it.
    for (json::Value& range : manifest["ranges"])
      if (range["hash"] == hash) {
        range["length"] = length;
        range["compressed"] = compressed;
      }
  };
  return spec;
}

ReleaseSpec with_swapped_blocks(ReleaseSpec spec, const std::string& runtime, const BlockAt& a, const BlockAt& b) {
  BuiltRelease plain = build_release(spec);
  const BuiltPack& pack = plain.pack(runtime);
  auto hash_of = [&](const BlockAt& at) {
    auto plan = std::find_if(pack.manifest.files.begin(), pack.manifest.files.end(),
                             [&](const bootstrap::FilePlan& f) { return f.path == at.path; });
    if (plan == pack.manifest.files.end()) fail("release builder: no file " + at.path);
    return plan->blocks.at(at.index);
  };
  std::string hash_a = hash_of(a), hash_b = hash_of(b);
  // File plans keep their hashes; only the ranges change, so a lookup by hash_a lands on the bytes
  // of block b and the reverse.
  spec.edit_manifest = [runtime, hash_a, hash_b, before = spec.edit_manifest](const std::string& name,
                                                                             json::Value& manifest) {
    if (before) before(name, manifest);
    if (name != runtime) return;
    for (json::Value& range : manifest["ranges"]) {
      // The else matters: without it a range just renamed from hash_a to hash_b would be renamed
      // straight back. If both blocks have the same content, the hashes are equal and nothing
      // changes.
      if (range["hash"] == hash_a)
        range["hash"] = hash_b;
      else if (range["hash"] == hash_b)
        range["hash"] = hash_a;
    }
  };
  return spec;
}

std::string BuiltPack::block_bytes(const bootstrap::Part& part) const {
  // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that could
  // overflow. With 100 archive bytes, offset 90 and length 20, 20 exceeds the remaining 10 and the
  // call fails.
  if (part.offset > archive.size() || part.length > archive.size() - part.offset)
    fail("release builder: block outside the kept archive");
  return archive.substr(part.offset, part.length);
}

// The reference points into packs, so it lives no longer than this release. With repeated names
// the first pack is returned.
const BuiltPack& BuiltRelease::pack(std::string_view runtime) const {
  for (const BuiltPack& p : packs)
    if (p.runtime == runtime) return p;
  fail("release builder: no pack " + std::string(runtime));
}

std::string manifest_entry_name(std::string_view sha256, std::string_view runtime) {
  return "TORVEL_BLOCKS_" + std::string(sha256) + "_" + std::string(runtime) + ".json";
}

json::Value manifest_json(const bootstrap::Pack& pack, ManifestForm form, bool write_null_engine) {
  json::Value files = json::Value::array();
  for (const auto& f : pack.files) files.push_back(file_plan_json(f, form));
  json::Value ranges = json::Value::array();
  for (const auto& p : pack.ranges) ranges.push_back(part_json(p, form));
  json::Value engine = pack.engine ? json::Value(*pack.engine) : json::Value(nullptr);
  // The array form keeps a seventh slot for the engine, null when there is none, whatever
  // write_null_engine says.
  if (form == ManifestForm::Array)
    return json::Value::array({pack.format, pack.runtime, pack.sha256, pack.size, files, ranges, engine});
  json::Value v{{"format", pack.format}, {"runtime", pack.runtime}, {"sha256", pack.sha256},
                {"size", pack.size},     {"files", files},           {"ranges", ranges}};
  if (pack.engine || write_null_engine) v["engine"] = engine;
  return v;
}

json::Value copy_list_json(const std::vector<bootstrap::CopyEntry>& copies, ManifestForm form) {
  json::Value list = json::Value::array();
  for (const auto& c : copies) {
    if (form == ManifestForm::Array)
      list.push_back(json::Value::array({c.source, c.path, c.size, c.sha256}));
    else
      list.push_back(json::Value{{"source", c.source}, {"path", c.path}, {"size", c.size}, {"sha256", c.sha256}});
  }
  if (form == ManifestForm::Array) return json::Value::array({1, list});
  return json::Value{{"schemaVersion", 1}, {"copies", list}};
}

BuiltRelease build_release(const ReleaseSpec& spec, const BuildOptions& options) {
  if (options.pack_folder) fs::create_directories(*options.pack_folder);
  BuiltRelease release;
  // Size and hash by payload path, filled by packs and literals before the copies look up their
  // sources.
  std::map<std::string, Known> known;
  for (const ReleaseRuntime& runtime : spec.runtimes) release.packs.push_back(build_pack(runtime, spec, options, known));

  std::vector<ReleaseLiteral> literals = spec.literals;
  bool has_version = std::any_of(literals.begin(), literals.end(), [](const auto& l) { return l.path == "VERSION.txt"; });
  // The version literal goes in front, so it is the first literal in the payload.
  if (!has_version && !spec.version.empty()) literals.insert(literals.begin(), {"VERSION.txt", spec.version + "\r\n"});
  // Runs after the packs, so a literal with the path of a product file decides what a copy of that
  // path records.
  for (const ReleaseLiteral& l : literals) known[l.path] = Known{l.bytes.size(), sha256_hex(l.bytes)};

  for (const ReleaseCopy& c : spec.copies) {
    auto it = known.find(c.source);
    // Copies are not entered in known, so a copy cannot name the target of another copy as its
    // source.
    if (it == known.end()) fail("release builder: copy source is no payload file: " + c.source);
    release.copies.push_back(bootstrap::CopyEntry{c.source, c.path, it->second.size, it->second.hash});
  }

  std::vector<ZipEntrySpec> entries;
  auto add = [&](std::string name, std::string data) {
    ZipEntrySpec e = zip_entry(std::move(name), std::move(data), spec.payload_method);
    entries.push_back(std::move(e));
  };
  for (const BuiltPack& p : release.packs) {
    json::Value manifest = manifest_json(p.manifest, spec.form, spec.write_null_engine);
    // The hook changes the JSON alone; the entry name below still uses the runtime and archive
    // hash as built.
    if (spec.edit_manifest) spec.edit_manifest(p.runtime, manifest);
    add(manifest_entry_name(p.sha256, p.runtime), json::write_compact(manifest));
  }
  if (!release.copies.empty() || spec.always_write_copy_list) {
    json::Value list = copy_list_json(release.copies, spec.form);
    if (spec.edit_copy_list) spec.edit_copy_list(list);
    add("TORVEL_PAYLOAD_COPIES.json", json::write_compact(list));
  }
  for (const ReleaseLiteral& l : literals) add(l.path, l.bytes);
  // Product files are listed with no content, because their bytes are in the pack archives.
  for (const BuiltPack& p : release.packs)
    for (const auto& f : p.manifest.files) add(f.path, "");
  // Runs last, when the list is complete, so the hook sees manifests, copy list, literals and
  // placeholders in that order.
  if (spec.edit_entries) spec.edit_entries(entries);
  release.payload = build_zip(entries);
  return release;
}

ReleaseSpec demo_release_spec(std::string version, const std::optional<fs::path>& product_program) {
  ReleaseSpec spec;
  spec.version = version;
  // With a product program, the desktop programs share identical content and so the same blocks in
  // the pack.
  auto program = [&](const std::string& path) {
    if (product_program) return ReleaseFile::from_file(path, *product_program);
    return ReleaseFile::text(path, "demo program " + fs::path(path).filename().string() + "\n");
  };
  spec.runtimes.push_back(ReleaseRuntime{
      "desktop",
      std::nullopt,
      {program("desktop/QEL Torvel.exe"), program("desktop/resources/QEL.Torvel.Launcher.exe"),
       program("desktop/resources/QEL.Torvel.Uninstall.exe"), program("desktop/resources/QEL.Torvel.Connector.Install.exe"),
       program("desktop/resources/QEL.Torvel.OverlayHost/QEL.Torvel.OverlayHost.exe"),
       ReleaseFile::text("desktop/resources/licenses/LICENSE.txt", "Demo release of QEL Torvel.\r\n")}});
  // The generated file is 4096 bytes longer than a block, so the demo covers a file that spans two
  // blocks.
  spec.runtimes.push_back(ReleaseRuntime{
      "client",
      std::nullopt,
      {ReleaseFile::generated("desktop/resources/client/app.bin", bootstrap::BLOCK_SIZE + 4096, 7),
       ReleaseFile::text("desktop/resources/client/index.html", "<!doctype html><title>QEL Torvel</title>\n")}});
  // The host engine is the first file of its pack.
  spec.runtimes.push_back(ReleaseRuntime{"host", std::string("bun-v1"), {program(std::string(bootstrap::HOST_ENGINE_PATH))}});
  spec.copies.push_back({"desktop/resources/licenses/LICENSE.txt", "desktop/LICENSE.txt"});
  // Because this literal is present, build_release adds none of its own from spec.version.
  spec.literals.push_back({"VERSION.txt", version + "\r\n"});
  spec.literals.push_back({"connector/version.txt", "0.5.38\r\n"});
  spec.literals.push_back({"connector/QEL.Torvel.Connector.dll", "demo connector plugin\n"});
  return spec;
}

namespace {

// The first key found wins, in the order text, source, generated. An absolute source path replaces
// base when joined to it.
ReleaseFile read_release_file(const json::Value& v, const fs::path& base) {
  std::string path = v.at("path").get<std::string>();
  if (v.contains("text")) return ReleaseFile::text(path, v.at("text").get<std::string>());
  if (v.contains("source")) return ReleaseFile::from_file(path, base / v.at("source").get<std::string>());
  if (v.contains("generated"))
    return ReleaseFile::generated(path, v.at("generated").get<std::uint64_t>(), v.value("seed", std::uint64_t{0}));
  fail("release spec: file " + path + " has no text, source or generated size");
}

}  // namespace

ReleaseSpec read_release_spec(const json::Value& value, const fs::path& base) {
  try {
    // The version is passed in here as well because the demo writes it into its VERSION.txt
    // literal; setting spec.version afterwards does not reach that text.
    ReleaseSpec spec = value.value("demo", false) ? demo_release_spec(value.value("version", std::string("0.7.4")))
                                                  : ReleaseSpec{};
    if (value.contains("version")) spec.version = value.at("version").get<std::string>();
    for (const auto& r : value.value("runtimes", json::Value::array())) {
      ReleaseRuntime runtime;
      runtime.name = r.at("name").get<std::string>();
      // A null engine counts as absent; reading it as a string would throw.
      if (r.contains("engine") && !r.at("engine").is_null()) runtime.engine = r.at("engine").get<std::string>();
      for (const auto& f : r.value("files", json::Value::array())) runtime.files.push_back(read_release_file(f, base));
      if (r.contains("tree")) {
        fs::path folder = base / r.at("tree").at("folder").get<std::string>();
        std::string prefix = r.at("tree").value("prefix", std::string("desktop/"));
        std::vector<fs::path> found;
        for (const auto& e : fs::recursive_directory_iterator(folder))
          if (e.is_regular_file()) found.push_back(e.path());
        // Directory iteration has no fixed order. Sorting keeps the file order, and with it the
        // archive's bytes and hash, the same from run to run.
        std::sort(found.begin(), found.end());
        // With folder "dir" and prefix "desktop/", dir/a/b.txt becomes "desktop/a/b.txt". The
        // prefix is joined as plain text, so it must bring its own slash.
        for (const auto& p : found)
          runtime.files.push_back(ReleaseFile::from_file(prefix + p.lexically_relative(folder).generic_string(), p));
      }
      spec.runtimes.push_back(std::move(runtime));
    }
    for (const auto& c : value.value("copies", json::Value::array()))
      spec.copies.push_back({c.at("source").get<std::string>(), c.at("path").get<std::string>()});
    for (const auto& l : value.value("literals", json::Value::array())) {
      // Literals are read into memory here, while source files of a runtime are read when the
      // release is built.
      ReleaseFile f = read_release_file(l, base);
      spec.literals.push_back({f.path, release_file_bytes(f)});
    }
    return spec;
  } catch (const json::Value::exception& e) {
    fail(std::string("release spec: ") + e.what());
  }
}

std::string embedded_payload_source(std::string_view archive) {
  std::string out;
  out.reserve(archive.size() * 2 + 512);
  out += "// Generated by the release builder: the payload archive built into the program.\n";
  out += "#include \"bootstrap/seed.h\"\n\nnamespace torvel::bootstrap {\n\nnamespace {\n";
  // The extra element holds the terminating zero of the string literal, which C++ requires room
  // for.
  out += "alignas(16) const unsigned char kSeedPayload[" + std::to_string(archive.size() + 1) + "] =\n\"";
  static constexpr char kOctal[] = "01234567";
  for (std::size_t i = 0; i < archive.size(); ++i) {
    // Closes and reopens the literal after 96 archive bytes to keep lines short; the compiler
    // joins adjacent literals.
    if (i > 0 && i % 96 == 0) out += "\"\n\"";
    auto c = static_cast<unsigned char>(archive[i]);
    // Quote and backslash would break the literal, and question marks could form trigraphs, so
    // these are escaped like unprintable bytes.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      // An octal escape ends after three digits, so a digit that follows stays separate: byte 0x0A
      // and then '1' give \0121, read as \012 and '1'. A hex escape would swallow the next digit.
      out.push_back('\\');
      out.push_back(kOctal[(c >> 6) & 7]);
      out.push_back(kOctal[(c >> 3) & 7]);
      out.push_back(kOctal[c & 7]);
    }
  }
  out += "\";\n}  // namespace\n\n";
  // The span uses the archive size without the terminating zero.
  out += "std::span<const std::uint8_t> seed_payload() { return {kSeedPayload, " + std::to_string(archive.size()) +
         "}; }\n\n}  // namespace torvel::bootstrap\n";
  return out;
}

void write_if_changed(const fs::path& path, std::string_view text) {
  std::error_code ec;
  // The cheap size comparison comes before reading the file. With ec, a missing file makes the
  // test false instead of throwing, and the write goes ahead.
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == text.size() && read_file_bytes(path) == text) return;
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  write_whole_file(path, text);
}

}  // namespace torvel::testkit
