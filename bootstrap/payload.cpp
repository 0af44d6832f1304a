/*
 * Turns the payload zip into a checked Payload and writes file plans back out as JSON.
 * parse_payload first walks the whole archive, sorting entries into packs, the copy list and
 * files, and then checks these against one another, since a manifest may come before the
 * placeholders it names. Paths, declared sizes, block hashes and copy sources must agree, and the
 * first mismatch ends the parse through fail. The byte budget is per thread, and
 * ScopedPayloadBudget must be in place before parse_payload starts, which reads it once.
 */
#include "bootstrap/payload.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "bootstrap/seed.h"
#include "bootstrap/zip.h"
#include "common/encoding.h"
#include "common/error.h"
#include "platform/fs.h"

namespace torvel::bootstrap {

namespace {

constexpr std::string_view kManifestPrefix = "TORVEL_BLOCKS_";
constexpr std::string_view kCopyListName = "TORVEL_PAYLOAD_COPIES.json";
constexpr std::string_view kProductPrefix = "desktop/";
// 2147483647, the largest signed 32-bit value.
constexpr std::uint64_t kMaxPackSize = 0x7FFFFFFF;

thread_local std::uint64_t t_budget = PAYLOAD_BYTE_BUDGET;

// Only the text before the first dot counts, in any letter case: "NUL.txt" and "com1.log" are
// reserved, while "com0" and "com10" pass.
bool is_reserved_device_name(std::string_view component) {
  std::string stem = ascii_lower(component.substr(0, component.find('.')));
  static const std::unordered_set<std::string_view> kNames = {"con", "prn", "aux", "nul", "conin$", "conout$", "clock$"};
  if (kNames.contains(stem)) return true;
  if (!stem.starts_with("com") && !stem.starts_with("lpt")) return false;
  std::string_view rest = std::string_view(stem).substr(3);
  if (rest.size() == 1) return rest[0] >= '1' && rest[0] <= '9';
  // The superscript digits one to three take two bytes each in UTF-8, so the one-character test
  // above cannot see them.
  return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

// One component of valid UTF-8 text. Code points beyond U+FFFF become surrogates here, which no
// check below concerns.
bool is_valid_component(std::string_view component) {
  if (component.empty()) return false;
  // Windows drops trailing dots and spaces, so "a." would land on the file "a". This also refuses
  // "." and "..", which keeps a path from climbing out of its root.
  if (component.back() == ' ' || component.back() == '.') return false;
  for (char16_t c : utf8_to_utf16(component)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    // The slash is absent from this set because callers split on it first; a colon would name a
    // drive or an alternate stream.
    if (c < 0x80 && std::u16string_view(u"\\:*?\"<>|").find(c) != std::u16string_view::npos) return false;
  }
  return !is_reserved_device_name(component);
}

// The entry's metadata without following a link; "redirected path" for a reparse point.
platform::EntryInfo probe_not_redirected(const fs::path& path) {
  platform::EntryInfo info = platform::stat_no_follow(path);
  if (info.exists && info.reparse_point) fail("redirected path");
  return info;
}

// The installed file for payload path "desktop/<rest>", or none when the installation lacks it.
std::optional<fs::path> bind_installed(const fs::path& installation, std::string_view path) {
  // A missing installation folder is an error, unlike a missing file below it, which leaves the
  // plan unbound.
  if (!probe_not_redirected(installation).exists) fail("missing installation");
  fs::path current = installation;
  std::string_view rest = path.substr(kProductPrefix.size());
  platform::EntryInfo info;
  // Probes one level at a time, so a link in a middle folder is refused before anything beneath it
  // is looked at. For "desktop/a/b.exe" the probes are "a", then "a/b.exe".
  for (std::size_t start = 0;;) {
    std::size_t slash = rest.find('/', start);
    // For the last component slash is npos; the length is then larger than what remains, and
    // substr stops at the end.
    current /= std::string(rest.substr(start, slash - start));
    info = probe_not_redirected(current);
    // An update may add files: a file the installation lacks is fetched rather than bound.
    if (!info.exists) return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!info.regular) fail("invalid source");
  return current;
}

bool is_runtime_name(std::string_view runtime) {
  return !runtime.empty() && runtime.size() <= 32 &&
         std::all_of(runtime.begin(), runtime.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

const json::RecordSpec kPackSpec{"Pack", {"format", "runtime", "sha256", "size", "files", "ranges", "engine"},
                                 json::UnknownKeys::Ignore, {"engine"}};
const json::RecordSpec kFilePlanSpec{"FilePlan", {"path", "size", "hash", "blocks"}, json::UnknownKeys::Ignore};
const json::RecordSpec kPartSpec{"Part", {"hash", "offset", "length", "compressed"}, json::UnknownKeys::Ignore};
const json::RecordSpec kCopiesSpec{"Copies", {"schemaVersion", "copies"}, json::UnknownKeys::Refuse};
const json::RecordSpec kCopyEntrySpec{"CopyEntry", {"source", "path", "size", "sha256"}, json::UnknownKeys::Refuse};

// What a copy entry must state about its source: declared values for a product file, computed ones
// for a literal file.
struct Expected {
  std::uint64_t size;
  std::string hash;
};

// Checks one manifest on its own and records its runtime in `runtimes`, so a second pack for the
// same runtime is refused.
void check_pack(const Pack& pack, const std::string& entry_name, std::unordered_set<std::string>& runtimes) {
  bool ok = pack.format == 1 && is_sha256_hex(pack.sha256) && pack.size >= 1 && pack.size <= kMaxPackSize &&
            !pack.files.empty() && is_runtime_name(pack.runtime) && runtimes.insert(pack.runtime).second;
  if (!ok) fail("invalid runtime");
  // The entry name has to repeat the manifest's own hash and runtime, as in "TORVEL_BLOCKS_<64
  // digits>_host.json".
  if (entry_name != std::string(kManifestPrefix) + pack.sha256 + "_" + pack.runtime + ".json") fail("invalid runtime");
  // An engine is accepted only on the "host" pack with its single file. As runtimes are unique, at
  // most one pack has an engine.
  if (pack.engine && (pack.runtime != "host" || *pack.engine != "bun-v1" || pack.files.size() != 1 ||
                      pack.files.front().path != HOST_ENGINE_PATH))
    fail("invalid engine");
}

// The block hashes of the pack's ranges, which must ascend without overlap and stay in the pack.
std::unordered_set<std::string_view> check_ranges(const Pack& pack) {
  // The views point into pack.ranges, so the set is valid only while the pack is neither moved nor
  // changed.
  std::unordered_set<std::string_view> hashes;
  hashes.reserve(pack.ranges.size());
  std::uint64_t end = 0;
  for (const Part& part : pack.ranges) {
    // The offset is held to the pack size before the subtraction, which therefore cannot wrap.
    // With size 100 and a previous end of 40, offset 40 with length 60 passes, while offset 39
    // overlaps and length 61 runs over. Gaps are allowed.
    bool ok = is_sha256_hex(part.hash) && is_sha256_hex(part.compressed) && hashes.insert(part.hash).second &&
              part.offset >= end && part.length >= 1 && part.length <= MAX_PART_LENGTH && part.offset <= pack.size &&
              part.length <= pack.size - part.offset;
    if (!ok) fail("invalid range");
    end = part.offset + part.length;
  }
  return hashes;
}

}  // namespace

std::uint64_t payload_byte_budget() noexcept { return t_budget; }

// The old value is saved before the body overwrites it, so nested scopes restore correctly when
// they end in reverse order on the same thread.
ScopedPayloadBudget::ScopedPayloadBudget(std::uint64_t budget) noexcept : saved_(t_budget) { t_budget = budget; }
ScopedPayloadBudget::~ScopedPayloadBudget() { t_budget = saved_; }

// Empty components are refused, and with them the empty path, "/a", "a//b" and "a/".
bool is_valid_payload_path(std::string_view path) {
  if (!is_valid_utf8(path)) return false;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    if (!is_valid_component(path.substr(start, slash == std::string_view::npos ? slash : slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool check_not_redirected(const fs::path& path) { return probe_not_redirected(path).exists; }

Part read_part(const json::Value& v) {
  json::RecordReader r(v, kPartSpec);
  return Part{r.string("hash"), r.u64("offset"), r.u64("length"), r.string("compressed")};
}

FilePlan read_file_plan(const json::Value& v) {
  json::RecordReader r(v, kFilePlanSpec);
  return FilePlan{r.string("path"), r.u64("size"), r.string("hash"), r.strings("blocks"), std::nullopt};
}

Pack read_pack(const json::Value& v) {
  json::RecordReader r(v, kPackSpec);
  Pack pack;
  pack.format = r.u32("format");
  pack.runtime = r.string("runtime");
  pack.sha256 = r.string("sha256");
  pack.size = r.u64("size");
  pack.files = r.list<FilePlan>("files", read_file_plan);
  pack.ranges = r.list<Part>("ranges", read_part);
  pack.engine = r.optional_string("engine");
  return pack;
}

CopyEntry read_copy_entry(const json::Value& v) {
  json::RecordReader r(v, kCopyEntrySpec);
  return CopyEntry{r.string("source"), r.string("path"), r.u64("size"), r.string("sha256")};
}

Copies read_copies(const json::Value& v) {
  json::RecordReader r(v, kCopiesSpec);
  Copies copies;
  copies.schemaVersion = r.u32("schemaVersion");
  copies.copies = r.list<CopyEntry>("copies", read_copy_entry);
  return copies;
}

Payload parse_payload(std::span<const std::uint8_t> archive, const std::optional<fs::path>& installation) {
  const std::uint64_t budget = payload_byte_budget();
  ZipReader zip(archive);
  // Bytes accounted for so far: entries, then product files, then copies. Each addition follows a
  // check against budget - used, so `used` stays within the budget and the subtraction cannot
  // wrap. With budget 100 and 70 used, 30 more pass and 31 fail.
  std::uint64_t used = 0;
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> runtimes;
  Payload payload;

  for (std::size_t i = 0; i < zip.size(); ++i) {
    zip.open(i);
    const ZipEntry& entry = zip.entry(i);
    std::string name = entry.name;
    while (!name.empty() && name.back() == '/') name.pop_back();
    // Trailing slashes are already gone, so a folder "a/" and a file "a" collide here.
    if (!is_valid_payload_path(name) || !names.insert(name).second) fail("ambiguous payload path");
    if (entry.is_directory()) continue;

    const std::uint64_t s = entry.size;
    if (s > PAYLOAD_ENTRY_LIMIT || s > budget - used) fail("oversized entry");
    // One byte more than declared is asked for, so longer content shows as a length mismatch
    // instead of being cut to fit.
    std::string data = zip.read(i, s + 1);
    if (data.size() != s) fail("invalid entry");

    if (name.starts_with(kManifestPrefix)) {
      if (s > MANIFEST_ENTRY_LIMIT || payload.packs.size() >= MAX_PACKS) fail("oversized inventory");
      Pack pack = read_pack(json::parse_strict(data));
      check_pack(pack, name, runtimes);
      payload.packs.push_back(std::move(pack));
    } else if (name == kCopyListName) {
      if (s > COPY_LIST_ENTRY_LIMIT) fail("oversized copies");
      Copies copies = read_copies(json::parse_strict(data));
      if (copies.schemaVersion != 1 || copies.copies.size() > MAX_COPIES) fail("invalid copies");
      // Assigned at most once, because entry names are unique.
      payload.copies = std::move(copies.copies);
    } else {
      payload.files.emplace(std::move(name), std::move(data));
    }
    used += s;
  }
  if (payload.packs.empty()) fail("missing inventory");

  // prepare_payload looks for the engine in the front pack only. This must precede check_ranges,
  // whose views a later move could break.
  std::stable_partition(payload.packs.begin(), payload.packs.end(), [](const Pack& p) { return p.engine.has_value(); });

  std::unordered_map<std::string, Expected> expected;
  for (Pack& pack : payload.packs) {
    const std::unordered_set<std::string_view> hashes = check_ranges(pack);
    for (FilePlan& plan : pack.files) {
      if (!plan.path.starts_with(kProductPrefix)) fail("unexpected file");
      auto placeholder = payload.files.find(plan.path);
      // The lookup also validates plan.path, as keys of payload.files have passed
      // is_valid_payload_path; bind_installed relies on that.
      if (placeholder == payload.files.end() || !placeholder->second.empty()) fail("invalid file");
      // Erasing makes a second plan for the same path fail, and leaves only literal files for
      // staging to write.
      payload.files.erase(placeholder);
      // The block count is the size rounded up to whole blocks: 5000000 bytes need 7097151 /
      // 2097152 = 3. Every block must name a range of this same pack, which part_by_hash relies on
      // during assembly.
      bool ok = is_sha256_hex(plan.hash) && plan.size >= 1 && plan.size <= budget - used &&
                plan.blocks.size() == (plan.size + BLOCK_SIZE - 1) / BLOCK_SIZE &&
                std::all_of(plan.blocks.begin(), plan.blocks.end(), [&](const std::string& b) { return hashes.contains(b); });
      if (!ok) fail("invalid file");
      expected.emplace(plan.path, Expected{plan.size, plan.hash});
      if (installation) plan.installed = bind_installed(*installation, plan.path);
      used += plan.size;
    }
  }
  for (const auto& [path, bytes] : payload.files) expected.emplace(path, Expected{bytes.size(), sha256_hex(bytes)});

  for (const CopyEntry& copy : payload.copies) {
    // The target may not reuse an archive entry's name or an earlier copy's target.
    bool ok = is_valid_payload_path(copy.path) && !copy.path.starts_with("TORVEL_") && copy.size >= 1 &&
              names.insert(copy.path).second && copy.size <= budget - used;
    if (ok) {
      // Copies are not added to `expected`, so one copy cannot be the source of another.
      auto source = expected.find(copy.source);
      ok = source != expected.end() && copy.size == source->second.size && copy.sha256 == source->second.hash;
    }
    if (!ok) fail("invalid payload copy");
    used += copy.size;
  }
  return payload;
}

std::map<std::string, std::string> load_embedded_payload_files() {
  Payload payload = parse_payload(seed_payload(), std::nullopt);
  for (const CopyEntry& copy : payload.copies) {
    if (!copy.path.starts_with("connector/")) continue;
    auto source = payload.files.find(copy.source);
    // Product files are no longer in payload.files, so a copy made from one is skipped here.
    if (source == payload.files.end()) continue;
    // Duplicated rather than moved, as the source stays in the map and may serve further copies.
    std::string bytes = source->second;
    payload.files.insert_or_assign(copy.path, std::move(bytes));
  }
  // A member of a local is not moved implicitly; without the move the whole map would be copied.
  return std::move(payload.files);
}

void serialize_installed_field(const FilePlan& plan, json::Value& object) {
  if (!plan.installed) {
    object["installed"] = nullptr;
    return;
  }
  const std::string text = plan.installed->string();
  // Checked before the assignment, so a path that is not valid UTF-8 never enters the JSON object.
  if (!is_valid_utf8(text)) fail("path contains invalid UTF-8 characters");
  object["installed"] = text;
}

json::Value serialize_file_plan(const FilePlan& plan) {
  json::Value object{{"path", plan.path}, {"size", plan.size}, {"hash", plan.hash}, {"blocks", plan.blocks}};
  serialize_installed_field(plan, object);
  return object;
}

}  // namespace torvel::bootstrap
