// Compiles an expression once and tests whole texts against it through PCRE2. The width has to be
// defined before pcre2.h is included, because that header chooses its 8-bit functions by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/pattern.h"

#include <pcre2.h>

#include "common/error.h"

namespace torvel {

struct Pattern::Compiled {
  pcre2_code* code = nullptr;
  ~Compiled() { pcre2_code_free(code); }
};

Pattern::Pattern(std::string_view expression, Case letter_case) : compiled_(std::make_unique<Compiled>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // With DOLLAR_ENDONLY a "$" does not match before a final line feed; with DOTALL a "." matches
  // line feeds too.
  std::uint32_t options = PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_DOTALL;
  if (letter_case == Case::Insensitive) options |= PCRE2_CASELESS;
  compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), options, &error,
                                  &offset, nullptr);
  if (!compiled_->code) fail("invalid pattern");
}

// Defaulted here because unique_ptr needs the complete Compiled type to delete it.
Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

bool Pattern::matches_whole(std::string_view text) const {
  // Match data per call: one Pattern may be shared by threads.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(compiled_->code, nullptr), &pcre2_match_data_free);
  if (!match) return false;
  int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                       PCRE2_ANCHORED | PCRE2_ENDANCHORED, match.get(), nullptr);
  // PCRE2 returns negative codes both for no match and for errors such as invalid UTF-8.
  return rc >= 0;
}

}  // namespace torvel
