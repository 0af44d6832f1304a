#pragma once
// iRacing's settings files: telemetry switched on in app.ini and, on a first installation, the
// full-screen mode and window border switched off. Only value texts change and missing keys are
// added; the file as it was before the first edit is kept once beside it; links are refused.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::engine {

namespace fs = std::filesystem;

enum class IracingGroup { Telemetry, Display };

inline constexpr const char* IRACING_RUNNING_SCRIPT =
    "if(Get-Process -Name iRacingSim64DX11 -ErrorAction SilentlyContinue){exit 1};exit 0";
inline constexpr std::string_view kIracingBackupExtension = "ini.qel-torvel.backup";

// Runs the iRacing process check; while iRacing runs, nothing is touched ("iRacing running" when
// the display group was asked for). The telemetry edit's failure is one line on standard error,
// "Cannot update iRacing telemetry settings: {}"; the display edit's failure is returned.
void update_iracing_settings(bool include_display);

// Edits one settings file for its group; a missing file is no change. Nothing is written when
// the text does not change; otherwise the one-time backup first, then the new text atomically,
// without a leading byte-order mark.
void edit_iracing_ini(const fs::path& path, IracingGroup group);

// The group's edit of a text (without byte-order mark); the same text when nothing changes.
// Text that is not valid UTF-8 fails with "pattern match failed".
std::string apply_iracing_group(std::string text, IracingGroup group);

// One line that the key-line expression matches: the match and its value text (capture group 1).
struct IracingKeyLine {
  std::size_t start = 0, end = 0;
  std::size_t value_start = 0, value_end = 0;
  bool operator==(const IracingKeyLine&) const = default;
};
// The key lines for `key` in the text, the first only or every one, as the edit finds them.
std::vector<IracingKeyLine> find_iracing_key_lines(std::string_view text, std::string_view key, bool all);

// Whether a file exists at the path, never following a link: a cloud-files placeholder counts as a
// file, any other reparse point is "unexpected settings link".
bool check_settings_file(const fs::path& path);

}  // namespace torvel::engine
