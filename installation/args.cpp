/*
 * Keeps the process's command line and looks options up in it. The overloads without an argument
 * list pass the stored one to the explicit forms, so the entry has to store it before they can
 * find anything. A path option goes through four stages: lookup, Base64 decoding, a UTF-8 check
 * and a check of its form. The text is judged before it is turned into a native path, so the same
 * spelling is refused on every machine.
 */
#include "installation/args.h"

#include <algorithm>
#include <optional>

#include "common/encoding.h"
#include "common/error.h"
#include "platform/system.h"

namespace torvel::installation {

namespace {

Arguments& stored_arguments() {
  static Arguments args;
  return args;
}

std::vector<std::string> split_components(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes the end position, and the last pass moves start beyond it, which ends the
  // loop. Empty pieces are dropped: "a//b\" gives "a" and "b".
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Absolute, rooted at a plain drive letter (or this machine's "/"), and free of "..".
void check_absolute_path(const std::string& text) {
  // A NUL would end the path early wherever it is handed on as a C string, after the whole text
  // had been checked.
  if (text.find('\0') != std::string::npos) fail("invalid path");
  std::string_view rest;
  if (text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && (text[2] == '\\' || text[2] == '/')) {
    rest = std::string_view(text).substr(3);
  } else if (!text.empty() && text[0] == '/' && (text.size() < 2 || (text[1] != '/' && text[1] != '\\'))) {
    // Not "//server" or "/\": those stand for a share or device on Windows.
    rest = std::string_view(text).substr(1);
  } else {
    fail("invalid path");  // relative, drive-relative, UNC, verbatim or device form
  }
  auto parts = split_components(rest);
  // Just a whole component counts, so "C:\a\..\b" fails while "C:\a..b" passes.
  if (std::ranges::find(parts, "..") != parts.end()) fail("invalid path");
}

}  // namespace

void set_process_arguments(Arguments args) { stored_arguments() = std::move(args); }
const Arguments& process_arguments() { return stored_arguments(); }

bool has_flag(const Arguments& args, std::string_view flag) {
  return args.size() > 1 && std::find(args.begin() + 1, args.end(), flag) != args.end();
}

std::string option_value(const Arguments& args, std::string_view name) {
  if (args.size() > 1) {
    auto it = std::find(args.begin() + 1, args.end(), name);
    if (it != args.end()) {
      // Whatever follows is the value, even if it looks like another option.
      ++it;
      if (it == args.end() || !is_valid_utf8(*it)) fail("missing value");
      return *it;
    }
  }
  fail("missing " + std::string(name));
}

std::string decode_path_text(const Arguments& args, std::string_view name) {
  std::string value = option_value(args, name);
  auto bytes = base64_decode(value);
  if (!bytes) fail("invalid base64");
  if (!is_valid_utf8(*bytes)) fail("non-unicode path");
  check_absolute_path(*bytes);
  return std::move(*bytes);
}

fs::path decode_path_option(const Arguments& args, std::string_view name) {
  std::optional<fs::path> path = platform::native_path(decode_path_text(args, name));
  if (!path) fail("invalid path");  // a drive this machine does not have
  return std::move(*path);
}

bool has_flag(std::string_view flag) { return has_flag(process_arguments(), flag); }
std::string option_value(std::string_view name) { return option_value(process_arguments(), name); }
fs::path decode_path_option(std::string_view name) { return decode_path_option(process_arguments(), name); }

}  // namespace torvel::installation
