#pragma once
// Known folders, drives, the system folder, the administrator test, message boxes.
//
// Here they come from "<platform root>/system.json", written with defaults on first use:
//   drive C: (fixed, NTFS) rooted at <root>/drives/C;
//   LocalAppData   <root>/drives/C/Users/user/AppData/Local
//   RoamingAppData <root>/drives/C/Users/user/AppData/Roaming
//   Programs       LocalAppData/Programs (not created, as the folder need not exist)
//   Documents      <root>/drives/C/Users/user/Documents
//   system folder  <root>/drives/C/Windows/System32
// The folders other than Programs are created with the defaults. The set_* calls change the table.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/seam.h"

namespace torvel::platform {

namespace fs = std::filesystem;

enum class KnownFolder { LocalAppData, RoamingAppData, Programs, Documents };
// The folder as the platform root's table says; NotFound when not set.
fs::path known_folder(KnownFolder folder);
void set_known_folder(KnownFolder folder, const fs::path& path);  // test set-up
void remove_known_folder(KnownFolder folder);                      // test set-up: lookups fail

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
// A Windows path text on this machine: "X:\..." or "X:/..." is the drive's folder with the rest
// appended (its "\" separators made "/" only here), this machine's own absolute "/..." is taken
// as it is; nullopt for a drive the table lacks and for every other form. Callers keep the text as
// written wherever text is compared, and map it only to reach the file system.
std::optional<fs::path> native_path(std::string_view text);
// The Windows text of a path on this machine: "X:\" and the rest joined with "\" for a path on a
// drive of the table, else the path's own text.
std::string windows_path_text(const fs::path& path);
void set_drive(const DriveInfo& info);  // test set-up; replaces the drive of that letter
void remove_drive(char letter);         // test set-up

// Holds WindowsPowerShell\v1.0\powershell.exe.
fs::path system_folder();
fs::path powershell_exe();

// False unless the table says so ("admin": true), or this process was started elevated: here,
// with TORVEL_PLATFORM_ELEVATED=1 in its environment (what the fake elevation launcher gives the
// program it starts with the verb RunAs).
inline constexpr const char* ELEVATED_PROCESS_VARIABLE = "TORVEL_PLATFORM_ELEVATED";
bool is_user_an_admin();
void set_user_is_admin(bool admin);  // test set-up

enum class BoxStyle : std::uint32_t { Error = 0x10, YesNoQuestionDefaultNo = 0x4 | 0x20 | 0x100 };
enum class BoxAnswer { Ok, Yes, No };
// Shown as a real dialog on Windows. Here:
// - when "<platform root>/message-box-script.json" exists ({"answers": ["Yes", "No", "Ok", ...]}),
//   each box is appended as one line of compact JSON to "<platform root>/message-boxes.jsonl":
//     {"answer":"Yes","caption":"Torvel","style":16,"text":"..."}
//   The n-th box (counting the lines already there) answers answers[n], or its default answer
//   once the list is used up;
// - otherwise, when the session has a display (DISPLAY or WAYLAND_DISPLAY), a GTK 3 dialog is
//   shown and its answer returned (closed without a button: the default answer). GTK is loaded
//   only then, at the first such box; when it is missing or the display refuses it, every box
//   of the process takes the next way;
// - otherwise "[Torvel message box] caption: text" goes to standard error and the default answer
//   is returned: No for a Yes/No box whose second button is the default, Yes for another Yes/No
//   box, Ok for the rest.
BoxAnswer message_box(const std::string& text, const std::string& caption, BoxStyle style);

// The GTK 3 library the first dialog loads.
struct DialogLibrary {
  std::string file = "libgtk-3.so.0";
};
inline Seam<DialogLibrary> dialog_library_seam;
// Test hook: another library (a missing one, say) for the first dialog of this process.
using ScopedDialogLibrary = ScopedSeam<DialogLibrary, dialog_library_seam>;
BoxAnswer default_box_answer(BoxStyle style);
std::string box_answer_name(BoxAnswer answer);  // "Ok", "Yes", "No"
std::optional<BoxAnswer> parse_box_answer(const std::string& name);

// The system's ordinal comparison ignoring case (CompareStringOrdinal with IgnoreCase): both UTF-8
// texts as UTF-16 units, each unit mapped to its simple upper case, then compared unit by unit.
bool ordinal_equals_ignore_case(std::string_view a, std::string_view b);

}  // namespace torvel::platform
