#pragma once
// The file primitives every engine step writes, copies, hashes and removes through. Writes and
// copies go to a temporary file ".tmp" + six random characters beside the target, flushed to disk
// before it is hashed or renamed over the target; the folder is flushed after the rename. So the
// target holds the old bytes or the complete new ones at any moment, and a failed call leaves the
// old target and no temporary file behind. Removals refuse links anywhere they look.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace torvel::engine {

namespace fs = std::filesystem;

// The prefix of the temporary files of writes and copies (six random letters or digits follow).
inline constexpr const char* WRITER_TEMP_PREFIX = ".tmp";

// Creates the target's folder chain when missing. "missing directory" when the target has no parent.
void write_file_atomic(const fs::path& target, std::string_view bytes);
// write_file_atomic after probing the target: a link there fails with "unexpected link".
void write_file_checked(const fs::path& target, std::string_view bytes);
// Copies through a temporary file in the destination's (existing) folder and compares the SHA-256
// of source and copy, both read back from disk, before the copy replaces the destination.
// "missing source", "copy destination" (no parent), "copy mismatch".
void copy_file_verified(const fs::path& source, const fs::path& destination);
// SHA-256 of the file's content (links followed) as 64 lower-case hex digits.
std::string sha256_file_hex(const fs::path& path);
// 16 bytes of the system's generator as 32 lower-case hex digits; "randomness unavailable".
std::string random_hex_id();

// Each missing folder from the top down, through the platform layer.
void create_folder_chain(const fs::path& folder);

// Removes a file when it exists; a link at the path fails with "unexpected link".
void remove_file_if_present(const fs::path& path);
// Walks the tree and fails at the first link ("unexpected link") or vanished entry ("missing
// entry"); "missing tree" when the folder does not exist.
void check_tree_without_links(const fs::path& folder);
// Removes the folder with everything in it after check_tree_without_links found no link, so a
// junction inside never leads the removal outside the tree. An absent folder is fine.
void remove_tree_checked(const fs::path& folder);
// Removes the folder only when it exists and is empty.
void remove_dir_if_empty(const fs::path& folder);

// Whether another handle (of any process, this one included) holds a lock on the file; takes and
// releases a probe lock over the whole file, leaving none behind.
bool probe_file_locked(const platform::File& file);

// Whether the path's metadata can be read with links followed (it exists; any failure is absence).
bool exists_following_links(const fs::path& path);

// The entries of a folder in the order the file system gives them.
std::vector<fs::path> list_folder(const fs::path& folder);

// The whole content of a file (links followed), without a bound: for files of the release or the
// program itself, and for the other programs' own files edited whole (SimHub's plugin list, the
// iRacing settings). Our state files, which others may put in place, go through
// installation::read_at_most or installation::read_state_file.
std::string read_file_bytes(const fs::path& path);

}  // namespace torvel::engine
