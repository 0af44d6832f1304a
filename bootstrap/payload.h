#pragma once
// The release payload: one zip archive held in memory with a block manifest per runtime (Pack), an
// optional copy list, literal files and zero-length placeholders for the product files.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.h"
#include "common/json.h"

namespace torvel::bootstrap {

namespace fs = std::filesystem;

inline constexpr std::uint64_t BLOCK_SIZE = 0x200000;
inline constexpr std::uint64_t PAYLOAD_BYTE_BUDGET = 0x60000000;
inline constexpr std::uint64_t PAYLOAD_ENTRY_LIMIT = 0x2000000;
inline constexpr std::uint64_t MANIFEST_ENTRY_LIMIT = 0x400000;
inline constexpr std::uint64_t COPY_LIST_ENTRY_LIMIT = 0x80000;
inline constexpr std::size_t MAX_PACKS = 32;
inline constexpr std::size_t MAX_COPIES = 4096;
inline constexpr std::uint64_t MAX_PART_LENGTH = 0x210000;

inline constexpr std::string_view HOST_ENGINE_PATH = "desktop/resources/QEL.Torvel.Host/QEL.Torvel.Host.exe";

// One compressed block inside a pack archive.
struct Part {
  std::string hash;        // SHA-256 of the uncompressed block
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string compressed;  // SHA-256 of the compressed bytes; the block's cache file name
};

// One product file.
struct FilePlan {
  std::string path;  // payload path, "desktop/..."
  std::uint64_t size = 0;
  std::string hash;
  std::vector<std::string> blocks;
  std::optional<fs::path> installed;  // set by binding only, never read from JSON
};

// The block manifest of one runtime.
struct Pack {
  std::uint32_t format = 0;
  std::string runtime;
  std::string sha256;
  std::uint64_t size = 0;
  std::vector<FilePlan> files;
  std::vector<Part> ranges;
  std::optional<std::string> engine;
};

struct CopyEntry {
  std::string source;
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};

struct Copies {
  std::uint32_t schemaVersion = 0;
  std::vector<CopyEntry> copies;
};

struct Payload {
  std::vector<Pack> packs;   // packs with an engine first, otherwise archive order
  std::vector<CopyEntry> copies;
  std::map<std::string, std::string> files;  // literal files: payload path -> bytes
};

// The SHA-256 of bytes as 64 lower-case hexadecimal digits.
using ::torvel::sha256_hex;

// The archive is read in place, never copied as a whole. With an installation folder, every
// product file is bound to the file of the same path there (`installed`); a file the installation
// lacks stays unbound, a link anywhere on the way is refused.
Payload parse_payload(std::span<const std::uint8_t> archive, const std::optional<fs::path>& installation);
std::map<std::string, std::string> load_embedded_payload_files();
bool is_valid_payload_path(std::string_view path);
// Whether the entry exists, never following a link; "redirected path" for a reparse point.
bool check_not_redirected(const fs::path& path);

// JSON reading of the records (object or array form).
Pack read_pack(const json::Value& v);
FilePlan read_file_plan(const json::Value& v);
Part read_part(const json::Value& v);
Copies read_copies(const json::Value& v);
CopyEntry read_copy_entry(const json::Value& v);

// The installer worker request's form of a FilePlan, with "installed" (path or null).
json::Value serialize_file_plan(const FilePlan& plan);
void serialize_installed_field(const FilePlan& plan, json::Value& object);

// Test seam: the byte budget parse_payload enforces on the calling thread, PAYLOAD_BYTE_BUDGET
// unless a test lowers it to cross the budget without a gigabyte of entries.
std::uint64_t payload_byte_budget() noexcept;
class ScopedPayloadBudget {
 public:
  explicit ScopedPayloadBudget(std::uint64_t budget) noexcept;
  ~ScopedPayloadBudget();
  ScopedPayloadBudget(const ScopedPayloadBudget&) = delete;
  ScopedPayloadBudget& operator=(const ScopedPayloadBudget&) = delete;

 private:
  std::uint64_t saved_;
};

}  // namespace torvel::bootstrap
