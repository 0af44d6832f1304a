#pragma once
// Where the product lives: the default root in the profile or a root on another fixed NTFS drive
// tied to it by two markers; the user's known folders; the one way system programs and Windows
// PowerShell are started.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "common/seam.h"
#include "platform/process.h"
#include "platform/system.h"

namespace torvel::installation {

namespace fs = std::filesystem;

inline constexpr std::size_t RECEIPT_SIZE_LIMIT = 256;
inline constexpr const char* INSTALL_DRIVE_FILE = "install-drive.txt";
inline constexpr const char* INSTALL_ID_FILE = "install-id.txt";
// The drive marker as the uninstall renames it just before it takes the relocated root away: from
// then on the setup program sees the default root, while a rerun of the uninstall still finds
// what is left on the drive.
inline constexpr const char* REMOVED_DRIVE_FILE = "install-drive.removing";

// `X:\Programs\QEL Torvel` for an upper-case letter of a fixed NTFS drive ("drive",
// "drive unavailable", "requires NTFS"; "unexpected link" for a link on the way).
fs::path drive_install_root(char letter);

// The installation root of a profile: the default root itself, or the drive root named by its
// `install-drive.txt` when that drive root holds the same id ("invalid drive", "drive changed").
fs::path resolve_install_root(const fs::path& default_root);
// The same for a removal: without the drive marker the renamed one (REMOVED_DRIVE_FILE) names the
// drive, and a drive root whose `install-id.txt` is already gone is still the root, so an
// uninstall stopped anywhere can finish. An id that differs is still "drive changed".
fs::path resolve_install_root_for_removal(const fs::path& default_root);
// The drive root the renamed marker names, as the removal reads it; nullopt when there is no
// renamed marker or the root there now holds another id (nothing of that removal is left there).
std::optional<fs::path> removal_drive_root(const fs::path& default_root);

// A small marker file read whole as lenient UTF-8; absent or above 256 bytes:
// "missing or oversized receipt".
std::string read_receipt_text(const fs::path& path);

// The bytes of a file of at most `limit` bytes, read through one byte past the limit so that a
// size read beforehand need not be trusted; nullopt when it holds more. Open failures are thrown.
// Memory grows with what is read, never past the limit: every file that the product or anyone
// else may have put in place is read through here.
std::optional<std::string> read_at_most(const fs::path& path, std::size_t limit);

// The bound of a state file read whole (versions, markers, receipts, records), far above anything
// valid, so that a huge sparse file or an endless device costs no more than that.
struct ReadLimits {
  std::size_t state_file = std::size_t{1} << 20;
};
inline Seam<ReadLimits> read_limits_seam;
inline ReadLimits read_limits() { return read_limits_seam.get(); }
using ScopedReadLimits = ScopedSeam<ReadLimits, read_limits_seam>;

// A state file read whole; more than the bound: "oversized file".
std::string read_state_file(const fs::path& path);

enum class KnownFolderFlags { Default, DontVerify };
// The user's known folder; "profile unavailable" when it cannot be obtained.
fs::path known_folder_path(platform::KnownFolder folder, KnownFolderFlags flags = KnownFolderFlags::Default);

// A program under the Windows system folder (relative path with backslashes), without console
// window and with PSModulePath removed from its environment; "missing Windows folder".
platform::SpawnOptions system_command(const std::string& relative_program);

// Windows PowerShell with -NoProfile -NonInteractive -Command; the caller adds the script as the
// last argument and passes every input through TORVEL_* environment variables.
platform::SpawnOptions powershell_command();

}  // namespace torvel::installation
