#pragma once
// The iRacing key-line expression as documented, run through PCRE2 as written (lazy value, no
// possessive parts): the reference the editor's own form of it must agree with, match for match.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/iracing.h"

namespace torvel::testkit {

// The key lines of the documented expression (every one, or the first), as find_all of the
// editor steps through them; nullopt when PCRE2 gives up (its match limit) or the text is not
// UTF-8.
inline std::optional<std::vector<engine::IracingKeyLine>> reference_key_lines(std::string_view text,
                                                                              std::string_view key, bool all) {
  const std::string pattern =
      "(?mi)^[ \\t]*" + std::string(key) + "[ \\t]*=[ \\t]*([^;\\r\\n]*?)[ \\t]*(?:;[^\\r\\n]*)?\\r?$";
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> cc(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  pcre2_set_newline(cc.get(), PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &error, &offset,
                    cc.get()),
      &pcre2_code_free);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code.get(), nullptr), &pcre2_match_data_free);
  std::vector<engine::IracingKeyLine> out;
  for (std::size_t from = 0; from <= text.size();) {
    // The text is checked for UTF-8 on the first call only: a check on every call costs the square
    // of a long text.
    int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                         out.empty() ? 0 : PCRE2_NO_UTF_CHECK, data.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* v = pcre2_get_ovector_pointer(data.get());
    out.push_back({v[0], v[1], v[2], v[3]});
    if (!all) break;
    from = v[1] > v[0] ? v[1] : v[1] + 1;
  }
  return out;
}

// Whether PCRE2 itself takes the text as UTF-8: the check the editor makes once in its place.
inline bool pcre2_accepts_utf8(std::string_view text) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(""), 0, PCRE2_UTF, &error, &offset, nullptr), &pcre2_code_free);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code.get(), nullptr), &pcre2_match_data_free);
  return pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr) >=
         0;
}

}  // namespace torvel::testkit
