#pragma once
// Known folders, drives, the system folder, the administrator test, message boxes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace torvel::platform {

namespace fs = std::filesystem;

enum class KnownFolder { LocalAppData, RoamingAppData, Programs, Documents };
// The folder as the platform root's table says; NotFound when not set.
fs::path known_folder(KnownFolder folder);
void set_known_folder(KnownFolder folder, const fs::path& path);  // test set-up

enum class DriveType { Unknown, NoRootDir, Removable, Fixed, Remote, CdRom, RamDisk };
struct DriveInfo {
  char letter = 'C';
  fs::path root;  // the folder that stands for "C:\"
  DriveType type = DriveType::Fixed;
  std::string file_system;  // "NTFS", "FAT32", ...
};
std::vector<DriveInfo> drives();
std::optional<DriveInfo> drive(char letter);  // letter in either case
// The drive whose root holds the path (longest root first); nullopt when none does.
std::optional<DriveInfo> drive_of(const fs::path& path);
void set_drive(const DriveInfo& info);  // test set-up

// Holds WindowsPowerShell\v1.0\powershell.exe.
fs::path system_folder();
fs::path powershell_exe();

bool is_user_an_admin();

enum class BoxStyle : std::uint32_t { Error = 0x10, YesNoQuestionDefaultNo = 0x4 | 0x20 | 0x100 };
enum class BoxAnswer { Ok, Yes, No };
// Shown as a real dialog; a test can have it recorded (a file in the platform root lists every
// box with its text, caption and style and gives the answer).
BoxAnswer message_box(const std::string& text, const std::string& caption, BoxStyle style);

}  // namespace torvel::platform
