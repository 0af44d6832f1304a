#pragma once
// File-system facilities that differ between Windows and this machine: reparse points and
// junctions, exclusive opens, byte-range locks, renames that never replace a folder, hard links,
// canonical paths and flushing to disk. Errors are torvel::Error with kinds NotFound,
// AlreadyExists, SharingViolation, LockViolation or Io.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/seam.h"

namespace torvel::platform {

namespace fs = std::filesystem;

struct EntryInfo {
  bool exists = false;
  bool reparse_point = false;  // junction, symbolic link or any other reparse point
  bool directory = false;      // of the entry itself (a link is neither directory nor file)
  bool regular = false;
  std::uint64_t size = 0;
  bool read_only = false;       // the read-only attribute (here: no write permission for the owner)
  // For a reparse point: kReparseTagMountPoint for a junction (a link to a folder),
  // kReparseTagSymlink for any other link, kReparseTagLxFifo, kReparseTagAfUnix, kReparseTagLxChr
  // or kReparseTagLxBlk for a FIFO, socket or device node, the marked tag for a path marked by
  // mark_reparse_point; 0 otherwise.
  std::uint32_t reparse_tag = 0;
};

inline constexpr std::uint32_t kReparseTagMountPoint = 0xA0000003;
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000C;
inline constexpr std::uint32_t kReparseTagCloud = 0x9000001A;  // cloud-files placeholder (bits 12-15 vary)

inline constexpr std::uint32_t kReparseNameSurrogate = 0x20000000;  // the tag names another entry
inline constexpr std::uint32_t kReparseTagLxSymlink = 0xA000001D;    // a link of another kind
// What Windows records for a Unix socket, FIFO or device node made on its volumes: reparse points
// no program but their maker opens. This machine's special files report as these.
inline constexpr std::uint32_t kReparseTagAfUnix = 0x80000023;
inline constexpr std::uint32_t kReparseTagLxFifo = 0x80000024;
inline constexpr std::uint32_t kReparseTagLxChr = 0x80000025;
inline constexpr std::uint32_t kReparseTagLxBlk = 0x80000026;

// Test set-up: makes a plain file or folder report as a reparse point with the given tag (such as
// a cloud-files placeholder), which this machine has no other way to produce. Kept in an extended
// attribute of the entry, so it goes with the entry when it is renamed. A marked entry whose tag is
// a name surrogate does not resolve (canonical_path: NotFound), as a link this machine cannot follow.
void mark_reparse_point(const fs::path& path, std::uint32_t tag);

// Sets or clears the read-only attribute (here: the owner's write permission). It is honoured by
// this layer itself, so also for a process running as root: a read-only file cannot be opened
// for writing, replaced by rename_replace or removed by remove_file (AccessDenied).
void set_read_only(const fs::path& path, bool read_only);

// Metadata of the path itself, never following a link. A missing entry (or parent) gives
// exists = false; other failures throw.
EntryInfo stat_no_follow(const fs::path& path);

// The attribute and reparse-tag information of the path itself, read through a handle opened
// without following its reparse point and with no read or write access: a missing entry is an
// open failure (NotFound), unlike stat_no_follow.
EntryInfo attribute_tag_info(const fs::path& path);

// Directory junction (a directory symbolic link here). The target must be absolute; it need not
// exist. The link may be absent (created), an empty folder (the folder becomes the junction, as a
// reparse point written onto it does) or a junction (rewritten in place, atomically); anything else
// fails with AlreadyExists.
void create_junction(const fs::path& link, const fs::path& target);
// The junction's target; throws when the path is no junction.
fs::path read_junction(const fs::path& link);
// Removes the junction itself, never its target's content.
void remove_junction(const fs::path& link);

// The final path through every link and junction.
fs::path canonical_path(const fs::path& path);

// Renames a file or folder; never replaces an existing entry (AlreadyExists).
void rename_no_replace(const fs::path& from, const fs::path& to);
// Renames a file over an existing file (atomic replace). Fails with AccessDenied when the target
// is read-only and with SharingViolation while an exclusive handle of the source or the target is
// open.
void rename_replace(const fs::path& from, const fs::path& to);
enum class ReadOnly { Refuse, Ignore };
// Removes a file, or a link itself. Fails with SharingViolation while an exclusive handle of the
// file is open, with AccessDenied when it is read-only (unless told to ignore the attribute), with
// NotFound when it is absent; a folder is refused.
void remove_file(const fs::path& path, ReadOnly read_only = ReadOnly::Refuse);
void create_hard_link(const fs::path& existing, const fs::path& link);
// Flushes a folder's entries to disk (after a rename in it).
void flush_folder(const fs::path& folder);
// One level: true when made, false when a folder is already there; anything else at the path, or
// a missing parent, fails.
bool create_directory(const fs::path& path);
// An empty folder.
void remove_directory(const fs::path& path);

enum class OpenMode {
  Read,              // existing file, read only, shared
  ReadWrite,         // existing file
  CreateNew,         // new file, read and write; AlreadyExists when it exists
  CreateOrTruncate,  // write
  CreateOrOpen,      // read and write, created when missing, content kept
};

// What identifies a file's state without reading it: which file it is, its size and the times of
// its last content and attribute changes (nanoseconds since 1970). The change time cannot be set
// back, but file times move in steps (the kernel's clock tick, or coarser where the file system
// keeps coarse times): two equal stamps mean nothing wrote to the file in between only when the
// earlier one's change time is before that of a file on the same file system touched (`touch`)
// before the earlier stamp was taken.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// Test hook: file times that move in steps of `step_ns` (stamps' times rounded down to them), as
// under a kernel whose clock keeps coarse times; 1 stands for exact times. `kept_ns`: a file
// system that keeps its times coarser than that clock's steps (stamps rounded down to it).
struct FileTimes {
  std::int64_t step_ns = 0;  // 0: this system's own
  std::int64_t kept_ns = 0;  // 0: as the clock gives them
};
inline Seam<FileTimes> file_times_seam;
using ScopedFileTimes = ScopedSeam<FileTimes, file_times_seam>;

// How long file times can stay as they were at the least: the clock tick they are taken from
// (a file system may keep them coarser still).
std::int64_t file_time_step_ns();

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opened with read and write sharing: fails with SharingViolation while an exclusive handle of
  // the file is open (here every handle holds a whole-file flock, shared or exclusive, taken at
  // once or refused). CreateOrTruncate truncates only once the open is granted.
  static File open(const fs::path& path, OpenMode mode);
  // Opened without sharing: fails with SharingViolation while any other handle of the file is
  // open, and while it is open every other open of the file fails so.
  static File open_exclusive(const fs::path& path, OpenMode mode);

  bool is_open() const noexcept { return fd_ >= 0; }
  const fs::path& path() const noexcept { return path_; }
  std::uint64_t size() const;
  FileStamp stamp() const;
  // Sets the file's modification time to now and returns its stamp: a reading of the clock of the
  // file system that holds it, in the steps its times keep. Needs a handle open for writing.
  FileStamp touch();

  // Reads up to n bytes at offset; returns the count (0 at the end). Interrupted reads repeat.
  std::size_t read_at(std::uint64_t offset, void* data, std::size_t n) const;
  // Sequential read from the current position; 0 at the end.
  std::size_t read(void* data, std::size_t n);
  void write_all(const void* data, std::size_t n);
  void write_all_at(std::uint64_t offset, const void* data, std::size_t n);
  void set_size(std::uint64_t size);
  void flush();  // data and metadata to disk
  void close();

  // Byte-range locks conflict between two handles even of one process (as on Windows).
  // try_lock_range fails at once with LockViolation when another handle holds a conflicting lock.
  void try_lock_range(std::uint64_t offset, std::uint64_t length, bool exclusive);
  void lock_range(std::uint64_t offset, std::uint64_t length, bool exclusive);  // blocks
  void unlock_range(std::uint64_t offset, std::uint64_t length);
  // A length that reaches past the largest offset means "to the end of any file"; a zero length
  // locks nothing and always succeeds. Exclusive locks need a handle open for writing here.
  // Whether the range could be locked now by this handle, i.e. no other handle holds a
  // conflicting lock. Tests without taking a lock, so it leaves none behind and never disturbs a
  // lock this handle holds itself.
  bool range_is_free(std::uint64_t offset, std::uint64_t length, bool exclusive) const;

  int native_handle() const noexcept { return fd_; }
  // A path that names the very file this handle holds, for as long as it is open, whatever is put
  // under its name meanwhile: reading it or starting it reaches this file. This process and its
  // children can use it.
  fs::path held_path() const;

 private:
  int fd_ = -1;
  fs::path path_;
};

}  // namespace torvel::platform
