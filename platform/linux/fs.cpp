#include "platform/fs.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "common/encoding.h"
#include "common/error.h"
#include "platform/linux/internal.h"
#include "platform/mutation.h"

namespace torvel::platform {

static constexpr const char* kTagAttribute = "user.torvel.reparse_tag";

namespace {

// The tag a special file (which Windows has only as a reparse point) reports; 0 for any other entry.
std::uint32_t special_file_tag(mode_t mode) {
  if (S_ISFIFO(mode)) return kReparseTagLxFifo;
  if (S_ISSOCK(mode)) return kReparseTagAfUnix;
  if (S_ISCHR(mode)) return kReparseTagLxChr;
  if (S_ISBLK(mode)) return kReparseTagLxBlk;
  return 0;
}

// What the entry's own metadata says; `path` reads a link's target kind and a marked tag.
EntryInfo entry_info(const fs::path& path, const struct stat& st) {
  EntryInfo info;
  info.exists = true;
  info.reparse_point = S_ISLNK(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.read_only = !(st.st_mode & S_IWUSR);
  if (std::uint32_t special = special_file_tag(st.st_mode)) {
    info.reparse_point = true;
    info.reparse_tag = special;
  } else if (info.reparse_point) {
    struct stat target {};
    bool to_folder = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    info.reparse_tag = to_folder ? kReparseTagMountPoint : kReparseTagSymlink;
  } else if (std::uint32_t tag = 0; ::lgetxattr(path.c_str(), kTagAttribute, &tag, sizeof tag) == sizeof tag) {
    info.reparse_point = true;
    info.reparse_tag = tag;
  }
  return info;
}

}  // namespace

EntryInfo stat_no_follow(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryInfo{};
    fail_os(errno);
  }
  return entry_info(path, st);
}

EntryInfo attribute_tag_info(const fs::path& path) {
  detail::Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) fail_os(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_os(errno);
  return entry_info(path, st);
}

void mark_reparse_point(const fs::path& path, std::uint32_t tag) {
  if (::lsetxattr(path.c_str(), kTagAttribute, &tag, sizeof tag, 0) != 0) fail_os(errno);
}

void set_read_only(const fs::path& path, bool read_only) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail_os(errno);
  mode_t mode = st.st_mode & 07777;
  mode = read_only ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
  if (::chmod(path.c_str(), mode) != 0) fail_os(errno);
}

static void fail_not_junction() { fail("not a junction"); }

[[noreturn]] static void fail_sharing(int err) {
  throw Error("the file is being used by another process", ErrorKind::SharingViolation, err);
}

// What Windows checks before it replaces or deletes a file: an open handle without sharing and
// the read-only attribute. Only regular files; links and missing entries pass.
static void check_replaceable(const fs::path& path, bool check_read_only) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (check_read_only && !(st.st_mode & S_IWUSR)) fail_os(EACCES);
  detail::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return;
  // A shared lock is granted unless an exclusive handle holds the file; it goes with the probe.
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) fail_sharing(errno);
    return;
  }
}

void create_junction(const fs::path& link, const fs::path& target) {
  observe_mutation(Mutation::Junction);
  if (!target.is_absolute()) fail("junction target must be absolute");
  // One temporary name per link: what a call killed halfway left there (a link, or the emptied
  // folder) is ours, and goes before this call uses the name.
  fs::path temp = link.parent_path() / (".junction-" + link.filename().string());
  if (::unlink(temp.c_str()) != 0 && errno == EISDIR) ::rmdir(temp.c_str());
  EntryInfo info = stat_no_follow(link);
  if (!info.exists) {
    if (::symlink(target.c_str(), link.c_str()) != 0) fail_os(errno);
    return;
  }
  if (!info.directory && !info.reparse_point) fail_os(EEXIST);
  if (info.directory) {
    // An empty folder becomes the junction; one with content is refused.
    std::error_code ec;
    if (!fs::is_empty(link, ec) || ec) fail_os(ec ? ec.value() : EEXIST);
  }
  // The new link is made beside the entry and put in its place in one step, so there is no
  // moment without it: renamed over an old link, swapped with a folder (then removed).
  if (::symlink(target.c_str(), temp.c_str()) != 0) fail_os(errno);
  if (!info.directory) {
    if (::rename(temp.c_str(), link.c_str()) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      fail_os(err);
    }
    return;
  }
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    fail_os(err);
  }
  if (::rmdir(temp.c_str()) != 0) {
    // Something arrived in the folder meanwhile: it is put back and kept.
    int err = errno;
    ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    ::unlink(temp.c_str());
    fail_os(err == ENOTEMPTY ? EEXIST : err);
  }
}

fs::path read_junction(const fs::path& link) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) fail_os(errno);
  if (!S_ISLNK(st.st_mode)) fail_not_junction();
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) fail_os(errno);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

void remove_junction(const fs::path& link) {
  observe_mutation(Mutation::Remove);
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) fail_os(errno);
  if (!S_ISLNK(st.st_mode)) fail_not_junction();
  if (::unlink(link.c_str()) != 0) fail_os(errno);
}

fs::path canonical_path(const fs::path& path) {
  // A marked name surrogate (a link of a kind other than junction or symbolic link) names an entry
  // this machine cannot follow, so it does not resolve.
  if (std::uint32_t tag = 0; ::lgetxattr(path.c_str(), kTagAttribute, &tag, sizeof tag) == sizeof tag &&
                             (tag & kReparseNameSurrogate) != 0)
    fail_os(ENOENT);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) fail_os(errno);
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

void rename_no_replace(const fs::path& from, const fs::path& to) {
  observe_mutation(Mutation::Rename);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) fail_os(errno);
}

void rename_replace(const fs::path& from, const fs::path& to) {
  observe_mutation(Mutation::Rename);
  check_replaceable(from, false);
  check_replaceable(to, true);
  if (::rename(from.c_str(), to.c_str()) != 0) fail_os(errno);
}

void remove_file(const fs::path& path, ReadOnly read_only) {
  observe_mutation(Mutation::Remove);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail_os(errno);
  if (S_ISDIR(st.st_mode)) fail_os(EISDIR);
  check_replaceable(path, read_only == ReadOnly::Refuse);
  if (::unlink(path.c_str()) != 0) fail_os(errno);
}

void create_hard_link(const fs::path& existing, const fs::path& link) {
  observe_mutation(Mutation::Link);
  if (::link(existing.c_str(), link.c_str()) != 0) fail_os(errno);
}

void flush_folder(const fs::path& folder) {
  observe_mutation(Mutation::Flush);
  detail::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail_os(errno);
  if (::fsync(fd.get()) != 0) fail_os(errno);
}

bool create_directory(const fs::path& path) {
  observe_mutation(Mutation::Create);
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  int err = errno;
  if (err == EEXIST && stat_no_follow(path).directory) return false;
  fail_os(err);
}

void remove_directory(const fs::path& path) {
  observe_mutation(Mutation::Remove);
  if (::rmdir(path.c_str()) != 0) fail_os(errno);
}

// ---- File ----

File::~File() { close(); }

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

static int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::Read:
      return O_RDONLY;
    case OpenMode::ReadWrite:
      return O_RDWR;
    case OpenMode::CreateNew:
      return O_RDWR | O_CREAT | O_EXCL;
    case OpenMode::CreateOrTruncate:
      // Truncated only once the open's lock is granted, never under an exclusive holder.
      return O_WRONLY | O_CREAT;
    case OpenMode::CreateOrOpen:
      return O_RDWR | O_CREAT;
  }
  return O_RDONLY;
}

[[noreturn]] static void fail_cannot_access() { fail("the file cannot be accessed by the system", ErrorKind::Io); }

// A new file that is locked before its name appears, as a Windows create without sharing is: made
// unnamed in its folder, locked, then linked under its name (which fails when the name exists).
// Otherwise another opener could lock the file between its creation and the maker's lock and take
// it for one nobody holds. -1 where the file system makes no unnamed files: the caller creates it
// by name.
static int create_new_locked(const fs::path& path, int lock) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  detail::Fd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -1;
    fail_os(errno);
  }
  // A new file nobody else can name yet: the lock is granted at once.
  while (::flock(fd.get(), lock) != 0)
    if (errno != EINTR) fail_os(errno);
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    const int err = errno;
    std::error_code ec;
    if (err == ENOENT && !fs::exists("/proc/self/fd", ec)) return -1;
    fail_os(err);
  }
  return fd.release();
}

// Every handle holds a whole-file flock taken at once: shared for a plain open, exclusive for an
// open without sharing. So an exclusive open fails while any other handle is open, and a plain
// open fails while an exclusive one is, both as a sharing violation. Returns the descriptor.
static int open_locked(const fs::path& path, OpenMode mode, bool exclusive) {
  if (mode != OpenMode::Read && mode != OpenMode::ReadWrite) observe_mutation(Mutation::Create);
  // Like Windows with a reparse point it does not handle, no special file (or link to one) is
  // opened; non-blocking, so one put there after this look answers at once instead of waiting
  // for a writer.
  if (struct stat seen {}; ::stat(path.c_str(), &seen) == 0 && special_file_tag(seen.st_mode) != 0)
    fail_cannot_access();
  const int lock = exclusive ? LOCK_EX : LOCK_SH;
  if (mode == OpenMode::CreateNew) {
    if (int fd = create_new_locked(path, lock); fd >= 0) return fd;
  }
  detail::Fd fd(::open(path.c_str(), open_flags(mode) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    if (errno == ENXIO) fail_cannot_access();
    fail_os(errno);
  }
  {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail_os(errno);
    if (special_file_tag(st.st_mode) != 0) fail_cannot_access();
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) fail_os(errno);
  }
  while (::flock(fd.get(), lock | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    if (err == EWOULDBLOCK) fail_sharing(err);
    fail_os(err);
  }
  // The read-only attribute holds for every opener, root included.
  if (mode != OpenMode::Read) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail_os(errno);
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) fail_os(EACCES);
  }
  if (mode == OpenMode::CreateOrTruncate) {
    while (::ftruncate(fd.get(), 0) != 0)
      if (errno != EINTR) fail_os(errno);
  }
  return fd.release();
}

File File::open(const fs::path& path, OpenMode mode) {
  File file;
  file.fd_ = open_locked(path, mode, false);
  file.path_ = path;
  return file;
}

File File::open_exclusive(const fs::path& path, OpenMode mode) {
  File file;
  file.fd_ = open_locked(path, mode, true);
  file.path_ = path;
  return file;
}

std::uint64_t File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail_os(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

std::int64_t nanoseconds(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::int64_t file_time_step_ns() {
  if (std::int64_t step = file_times_seam.get().step_ns) return step;
  // File times come from the kernel's coarse clock, which moves once a tick (file systems that
  // take fine times when a stamp was read since the last change only do better).
  static const std::int64_t tick = [] {
    struct timespec res {};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return std::int64_t{10'000'000};
    return std::max<std::int64_t>(nanoseconds(res), 1);
  }();
  return tick;
}

FileStamp File::stamp() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail_os(errno);
  std::int64_t modified = nanoseconds(st.st_mtim), changed = nanoseconds(st.st_ctim);
  const FileTimes times = file_times_seam.get();
  if (std::int64_t step = times.kept_ns > 1 ? times.kept_ns : times.step_ns; step > 1) {
    modified -= modified % step;
    changed -= changed % step;
  }
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), modified, changed};
}

FileStamp File::touch() {
  if (::futimens(fd_, nullptr) != 0) fail_os(errno);
  return stamp();
}

std::size_t File::read_at(std::uint64_t offset, void* data, std::size_t n) const {
  for (;;) {
    ssize_t got = ::pread(fd_, data, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) fail_os(errno);
  }
}

std::size_t File::read(void* data, std::size_t n) { return detail::read_fd(fd_, data, n); }

void File::write_all(const void* data, std::size_t n) {
  observe_mutation(Mutation::Write);
  detail::write_all_fd(fd_, data, n);
}

void File::write_all_at(std::uint64_t offset, const void* data, std::size_t n) {
  observe_mutation(Mutation::Write);
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t put = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      fail_os(errno);
    }
    p += put;
    n -= static_cast<std::size_t>(put);
    offset += static_cast<std::uint64_t>(put);
  }
}

void File::set_size(std::uint64_t size) {
  observe_mutation(Mutation::Write);
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
    if (errno != EINTR) fail_os(errno);
}

void File::flush() {
  observe_mutation(Mutation::Flush);
  if (::fsync(fd_) != 0) fail_os(errno);
}

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- byte-range locks: open-file-description locks, owned by the handle, not the process ----

static constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

static struct flock lock_spec(std::uint64_t offset, std::uint64_t length, short type) {
  if (offset > kMaxOffset) fail("lock offset too large");
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  // Past the largest offset: to the end of any file (length 0 for the system).
  fl.l_len = length > kMaxOffset - offset ? 0 : static_cast<off_t>(length);
  fl.l_pid = 0;
  return fl;
}

[[noreturn]] static void fail_lock(int err) {
  if (err == EAGAIN || err == EACCES)
    throw Error("the file range is locked by another handle", ErrorKind::LockViolation, err);
  fail_os(err);
}

void File::try_lock_range(std::uint64_t offset, std::uint64_t length, bool exclusive) {
  if (length == 0) return;
  struct flock fl = lock_spec(offset, length, exclusive ? F_WRLCK : F_RDLCK);
  while (::fcntl(fd_, F_OFD_SETLK, &fl) != 0)
    if (errno != EINTR) fail_lock(errno);
}

void File::lock_range(std::uint64_t offset, std::uint64_t length, bool exclusive) {
  if (length == 0) return;
  struct flock fl = lock_spec(offset, length, exclusive ? F_WRLCK : F_RDLCK);
  while (::fcntl(fd_, F_OFD_SETLKW, &fl) != 0)
    if (errno != EINTR) fail_os(errno);
}

void File::unlock_range(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  // Unlocking a range that holds no lock succeeds, as the second unlock of a probe expects.
  struct flock fl = lock_spec(offset, length, F_UNLCK);
  while (::fcntl(fd_, F_OFD_SETLK, &fl) != 0)
    if (errno != EINTR) fail_os(errno);
}

bool File::range_is_free(std::uint64_t offset, std::uint64_t length, bool exclusive) const {
  if (length == 0) return true;
  struct flock fl = lock_spec(offset, length, exclusive ? F_WRLCK : F_RDLCK);
  while (::fcntl(fd_, F_OFD_GETLK, &fl) != 0)
    if (errno != EINTR) fail_os(errno);
  return fl.l_type == F_UNLCK;
}

}  // namespace torvel::platform

namespace torvel::platform {

fs::path File::held_path() const {
  if (fd_ < 0) fail("file not open");
  return fs::path("/proc") / std::to_string(::getpid()) / "fd" / std::to_string(fd_);
}

}  // namespace torvel::platform
