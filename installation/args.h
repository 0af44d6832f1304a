#pragma once
// The command line as the process received it. An option is a whole argument compared byte for
// byte (no prefixes, no "=" form); a valued option takes the argument after its first occurrence.
// The first argument, the program's own path, is never an option.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::installation {

namespace fs = std::filesystem;

using Arguments = std::vector<std::string>;  // with the program path first

// Set once by the entry before any mode runs.
void set_process_arguments(Arguments args);
const Arguments& process_arguments();

bool has_flag(const Arguments& args, std::string_view flag);
// "missing {name}" when absent; "missing value" when last or not valid UTF-8.
std::string option_value(const Arguments& args, std::string_view name);
// A path given as padded standard Base64 of its UTF-8 text ("invalid base64", "non-unicode path",
// "invalid path"): absolute on a drive ("X:\..." or "X:/...") or this machine's own "/...", free
// of "..". The text as written, for the rules that compare paths as text.
std::string decode_path_text(const Arguments& args, std::string_view name);
// The same path on this machine (platform::native_path of that text), for the file system.
fs::path decode_path_option(const Arguments& args, std::string_view name);

// The same on the process's command line.
bool has_flag(std::string_view flag);
std::string option_value(std::string_view name);
fs::path decode_path_option(std::string_view name);

}  // namespace torvel::installation
