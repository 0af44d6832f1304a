#include "installation/roots.h"

#include <algorithm>
#include <array>
#include <limits>

#include "common/encoding.h"
#include "common/error.h"
#include "installation/probe.h"
#include "platform/fs.h"

namespace torvel::installation {

namespace {

[[noreturn]] void missing_receipt() { fail("missing or oversized receipt"); }

}  // namespace

fs::path drive_install_root(char letter) {
  if (letter < 'A' || letter > 'Z') fail("drive");
  auto info = platform::drive(letter);
  // An empty file system name counts as unavailable, so the NTFS error is kept for a drive that
  // reported some other system.
  if (!info || info->type != platform::DriveType::Fixed || info->file_system.empty()) fail("drive unavailable");
  if (info->file_system != "NTFS") fail("requires NTFS");
  fs::path programs = info->root / "Programs";
  fs::path root = programs / "QEL Torvel";
  // Called for the throw alone: a link at either level is refused, while a missing folder is fine
  // and its path is still returned.
  probe_path(programs);
  probe_path(root);
  return root;
}

namespace {

// The drive root a marker names; for a removal one whose id is already gone is still it. nullopt
// when the root there holds another id.
std::optional<fs::path> marked_root(const fs::path& marker, bool removal) {
  std::string text = read_receipt_text(marker);
  // Used exactly as written: a line end or an upper-case digit makes it another marker.
  const bool valid = text.size() == 34 && text[0] >= 'A' && text[0] <= 'Z' && text[1] == ':' &&
                     is_lower_hex(std::string_view(text).substr(2), 32);
  if (!valid) fail("invalid drive");
  fs::path root = drive_install_root(text[0]);
  fs::path id_file = root / INSTALL_ID_FILE;
  if (removal && !probe_path(id_file)) return root;
  std::string id = read_receipt_text(id_file);
  if (id.size() != 32 || id != std::string_view(text).substr(2)) return std::nullopt;
  return root;
}

fs::path resolve_root(const fs::path& default_root, bool removal) {
  fs::path marker = default_root / INSTALL_DRIVE_FILE;
  if (!probe_path(marker)) {
    if (!removal) return default_root;
    marker = default_root / REMOVED_DRIVE_FILE;
    if (!probe_path(marker)) return default_root;
  }
  std::optional<fs::path> root = marked_root(marker, removal);
  if (!root) fail("drive changed");
  return *root;
}

}  // namespace

fs::path resolve_install_root(const fs::path& default_root) { return resolve_root(default_root, false); }

fs::path resolve_install_root_for_removal(const fs::path& default_root) { return resolve_root(default_root, true); }

std::optional<fs::path> removal_drive_root(const fs::path& default_root) {
  const fs::path marker = default_root / REMOVED_DRIVE_FILE;
  if (!probe_path(marker)) return std::nullopt;
  return marked_root(marker, true);
}

std::string read_receipt_text(const fs::path& path) {
  if (!probe_path(path)) missing_receipt();
  std::optional<std::string> bytes;
  try {
    bytes = read_at_most(path, RECEIPT_SIZE_LIMIT);
  } catch (const Error& e) {
    // The file can vanish between the probe and the open, which then gives the same error as a
    // file that was never there. Other failures keep their own error.
    if (e.has(ErrorKind::NotFound)) missing_receipt();
    throw;
  }
  if (!bytes) missing_receipt();
  return utf8_lenient(*bytes);
}

std::optional<std::string> read_at_most(const fs::path& path, std::size_t limit) {
  platform::File file = platform::File::open(path, platform::OpenMode::Read);
  const std::size_t wanted = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  std::string bytes;
  std::array<char, 65536> buffer;
  while (bytes.size() < wanted) {
    std::size_t n = file.read(buffer.data(), std::min(buffer.size(), wanted - bytes.size()));
    if (n == 0) break;
    bytes.append(buffer.data(), n);
  }
  if (bytes.size() > limit) return std::nullopt;
  return bytes;
}

std::string read_state_file(const fs::path& path) {
  std::optional<std::string> bytes = read_at_most(path, read_limits().state_file);
  if (!bytes) fail("oversized file");
  return std::move(*bytes);
}

fs::path known_folder_path(platform::KnownFolder folder, KnownFolderFlags) {
  // The flags only matter to the system's own verification; the folder table here has none.
  fs::path path;
  try {
    path = platform::known_folder(folder);
  } catch (const Error&) {
    fail("profile unavailable");
  }
  if (path.empty()) fail("profile unavailable");
  return path;
}

platform::SpawnOptions system_command(const std::string& relative_program) {
  fs::path folder;
  try {
    folder = platform::system_folder();
  } catch (const Error&) {
    fail("missing Windows folder");
  }
  // The system answers into a buffer of 32768 UTF-16 units.
  if (folder.empty() || utf8_to_utf16(folder.string()).size() >= 32768) fail("missing Windows folder");
  platform::SpawnOptions command;
  command.program = folder;
  // Appended part by part, so the backslashes in the argument act as separators even where the
  // path type does not treat them so.
  std::size_t start = 0;
  while (start <= relative_program.size()) {
    std::size_t end = relative_program.find('\\', start);
    if (end == std::string::npos) end = relative_program.size();
    if (end > start) command.program /= relative_program.substr(start, end - start);
    start = end + 1;
  }
  command.no_console_window = true;
  command.env_changes["PSModulePath"] = std::nullopt;
  return command;
}

platform::SpawnOptions powershell_command() {
  platform::SpawnOptions command = system_command("WindowsPowerShell\\v1.0\\powershell.exe");
  // -Command has to stay last, because PowerShell takes everything after it as the script; the
  // caller appends that. -NoProfile keeps the user's profile scripts from running first.
  command.args = {"-NoProfile", "-NonInteractive", "-Command"};
  return command;
}

}  // namespace torvel::installation
