#define PCRE2_CODE_UNIT_WIDTH 8
#include "engine/iracing.h"

#include <pcre2.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "engine/files.h"
#include "installation/probe.h"
#include "installation/roots.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace torvel::engine {

namespace {

struct Setting {
  std::string_view key;
  int value;
};
constexpr Setting kTelemetry[] = {{"irsdkLogAllCars", 1}, {"serverTransmitMaxCars", 64}, {"irsdkEnableMem", 1}};
constexpr Setting kDisplay[] = {{"fullScreen", 0}, {"border", 0}};

struct Match {
  std::size_t start = 0, end = 0;
  std::size_t group_start = 0, group_end = 0;
};

// One compiled PCRE2 expression over UTF-8, lines ending at LF (so `$` stands before a line feed),
// JIT-compiled where the library can. Subjects are valid UTF-8, checked once by the caller: PCRE2
// would check the rest of the text again on every call, which made many matches cost the square
// of the text.
class Regex {
 public:
  explicit Regex(const std::string& pattern) {
    std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> cc(
        pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
    if (!cc || pcre2_set_newline(cc.get(), PCRE2_NEWLINE_LF) != 0) fail("cannot compile pattern");
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &error,
                              &offset, cc.get()));
    if (!code_) fail("cannot compile pattern");
    (void)pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);  // the interpreter serves without it
    data_.reset(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    if (!data_) fail("cannot compile pattern");
  }

  // The first match in subject at or after `from`.
  std::optional<Match> find(std::string_view subject, std::size_t from = 0) const {
    int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                         PCRE2_NO_UTF_CHECK, data_.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) fail("pattern match failed");
    PCRE2_SIZE* v = pcre2_get_ovector_pointer(data_.get());
    Match m{v[0], v[1], v[0], v[0]};
    if (rc > 1 && v[2] != PCRE2_UNSET) {
      m.group_start = v[2];
      m.group_end = v[3];
    }
    return m;
  }

  std::vector<Match> find_all(std::string_view subject) const {
    std::vector<Match> out;
    for (std::size_t from = 0; from <= subject.size();) {
      auto m = find(subject, from);
      if (!m) break;
      out.push_back(*m);
      from = m->end > m->start ? m->end : m->end + 1;
    }
    return out;
  }

 private:
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code_{nullptr, &pcre2_code_free};
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data_{nullptr, &pcre2_match_data_free};
};

Regex header_pattern(std::string_view section) {
  return Regex(R"((?mi)^[ \t]*\[)" + std::string(section) + R"(\][ \t]*\r?$)");
}

// The key-line expression "^[ \t]*KEY[ \t]*=[ \t]*([^;\r\n]*?)[ \t]*(?:;[^\r\n]*)?\r?$" (multi-line,
// caseless) in a form that never backtracks: its lazy value followed by blanks tried every split
// of a run of blanks, so a line with a few thousand of them exceeded PCRE2's match limit. Here
// the value runs possessively up to the first ';', CR or LF, and the blanks at its end are given
// back by `key_lines`; the matches and values are the same.
Regex key_pattern(std::string_view key) {
  return Regex(R"((?mi)^[ \t]*+)" + std::string(key) + R"([ \t]*+=[ \t]*+([^;\r\n]*+)(?:;[^\r\n]*+)?\r?$)");
}

std::vector<Match> key_lines(const Regex& key, std::string_view range, bool all) {
  std::vector<Match> matches;
  if (all) {
    matches = key.find_all(range);
  } else if (auto m = key.find(range)) {
    matches.push_back(*m);
  }
  for (Match& m : matches)
    while (m.group_end > m.group_start && (range[m.group_end - 1] == ' ' || range[m.group_end - 1] == '\t'))
      --m.group_end;
  return matches;
}

// The text with each match's value replaced, built in one pass.
std::string replace_values(std::string_view text, std::size_t offset, const std::vector<Match>& matches,
                           std::string_view value) {
  std::string out;
  out.reserve(text.size() + matches.size() * value.size());
  std::size_t done = 0;
  for (const Match& m : matches) {
    out.append(text.substr(done, offset + m.group_start - done));
    out.append(value);
    done = offset + m.group_end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace

std::vector<IracingKeyLine> find_iracing_key_lines(std::string_view text, std::string_view key, bool all) {
  if (!is_valid_utf8(text)) fail("pattern match failed");
  std::vector<IracingKeyLine> out;
  for (const Match& m : key_lines(key_pattern(key), text, all))
    out.push_back({m.start, m.end, m.group_start, m.group_end});
  return out;
}

std::string apply_iracing_group(std::string text, IracingGroup group) {
  // Checked once; every edit keeps it valid (ASCII at character boundaries).
  if (!is_valid_utf8(text)) fail("pattern match failed");
  const bool display = group == IracingGroup::Display;
  const std::string nl = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  const Regex header = header_pattern(display ? "Display" : "Misc");
  const Regex next_section(R"((?m)^[ \t]*\[)");
  const std::string original = text;
  const auto* settings = display ? std::begin(kDisplay) : std::begin(kTelemetry);
  const auto* settings_end = display ? std::end(kDisplay) : std::end(kTelemetry);
  for (const auto* s = settings; s != settings_end; ++s) {
    std::size_t from = 0, to = text.size();
    if (display) {
      auto h = header.find(text);
      if (!h) return original;
      from = h->end;
      if (auto next = next_section.find(text, from)) to = next->start;
    }
    const std::vector<Match> matches =
        key_lines(key_pattern(s->key), std::string_view(text).substr(from, to - from), display);
    const std::string value = std::to_string(s->value);
    if (!matches.empty()) {
      text = replace_values(text, from, matches, value);
      continue;
    }
    const std::string line = std::string(s->key) + "=" + value;
    // A last line ending in a lone CR gets the LF that completes its line end; CR CR LF would
    // break that line, and the next edit would no longer find the key or header on it.
    const std::string end_of_text = nl == "\r\n" && text.ends_with('\r') ? "\n" : nl;
    if (auto h = header.find(text)) {
      if (h->end == text.size())
        text += end_of_text + line + nl;
      else
        text.insert(h->end + 1, line + nl);
    } else {
      text += end_of_text + "[Misc]" + nl + line + nl;
    }
  }
  return text;
}

bool check_settings_file(const fs::path& path) {
  try {
    return installation::probe_path(path);
  } catch (const Error& e) {
    // Only the link refusal leads on to the tag; any other failure of the probe is the answer.
    if (e.layers().size() != 1 || e.root_message() != "unexpected link") throw;
  }
  platform::EntryInfo info = platform::attribute_tag_info(path);
  if ((info.reparse_tag & ~0xF000u) == platform::kReparseTagCloud) return true;
  fail("unexpected settings link");
}

void edit_iracing_ini(const fs::path& path, IracingGroup group) {
  if (!check_settings_file(path)) return;
  const std::string bytes = read_file_bytes(path);
  std::string_view text = bytes;
  if (!is_valid_utf8(bytes)) fail("invalid utf-8");
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  std::string edited = apply_iracing_group(std::string(text), group);
  if (edited == text) return;
  fs::path backup = path;
  backup.replace_extension(kIracingBackupExtension);
  if (!check_settings_file(backup)) write_file_checked(backup, bytes);
  write_file_atomic(path, edited);
}

void update_iracing_settings(bool include_display) {
  auto command = installation::powershell_command();
  command.args.emplace_back(IRACING_RUNNING_SCRIPT);
  auto check = platform::Process::spawn(command);
  if (!check.wait().success()) {
    if (include_display) fail("iRacing running");
    return;
  }
  fs::path folder = installation::known_folder_path(platform::KnownFolder::Documents) / "iRacing";
  try {
    edit_iracing_ini(folder / "app.ini", IracingGroup::Telemetry);
  } catch (const Error& e) {
    std::string line = "Cannot update iRacing telemetry settings: " + e.render() + "\n";
    std::fputs(line.c_str(), stderr);
  }
  if (!include_display) return;
  fs::path monitor = folder / "rendererDX11Monitor.ini";
  std::error_code ec;
  fs::path display = fs::is_regular_file(monitor, ec) ? monitor : folder / "rendererDX11.ini";
  edit_iracing_ini(display, IracingGroup::Display);
}

}  // namespace torvel::engine
