// Junction data written in place. A junction is a directory symbolic link here, so "setting the
// reparse data" of an entry means: replace an existing link atomically, or turn an empty folder
// into a link.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/encoding.h"
#include "common/error.h"
#include "platform/fs.h"

namespace torvel::platform {

namespace {

constexpr std::uint32_t kMountPointTag = 0xA0000003;

std::uint32_t le(std::string_view data, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
  return v;
}

// The print name of mount-point data: the target path as the system shows it.
fs::path mount_point_target(std::string_view data) {
  if (data.size() < 16 || le(data, 0, 4) != kMountPointTag) fail_os(EINVAL);
  std::size_t offset = le(data, 12, 2), length = le(data, 14, 2);
  if (length % 2 || 16 + offset + length > data.size()) fail_os(EINVAL);
  std::u16string units;
  for (std::size_t i = 0; i < length; i += 2)
    units += static_cast<char16_t>(le(data, 16 + offset + i, 2));
  fs::path target = utf16_to_utf8_lenient(units);
  if (!target.is_absolute()) fail_os(EINVAL);
  return target;
}

}  // namespace

void set_reparse_point(const fs::path& link, std::string_view reparse_data) {
  const fs::path target = mount_point_target(reparse_data);
  struct stat st;
  if (::lstat(link.c_str(), &st) != 0) fail_os(errno);
  if (S_ISLNK(st.st_mode)) {
    // A fresh link beside the old one, renamed over it: the junction is never absent meanwhile.
    for (int attempt = 0;; ++attempt) {
      fs::path fresh = link.parent_path() / ("." + link.filename().string() + ".link" + random_alnum(6));
      if (::symlink(target.c_str(), fresh.c_str()) != 0) {
        if (errno == EEXIST && attempt < 16) continue;
        fail_os(errno);
      }
      if (::rename(fresh.c_str(), link.c_str()) != 0) {
        int err = errno;
        ::unlink(fresh.c_str());
        fail_os(err);
      }
      return;
    }
  }
  if (!S_ISDIR(st.st_mode)) fail_os(ENOTDIR);
  if (::rmdir(link.c_str()) != 0) fail_os(errno == EEXIST ? ENOTEMPTY : errno);
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    int err = errno;
    ::mkdir(link.c_str(), st.st_mode & 07777);  // the folder stays as it was found
    fail_os(err);
  }
}

}  // namespace torvel::platform
