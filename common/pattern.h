#pragma once
// Regular expressions (PCRE2, UTF mode) matched against a whole text.
#include <memory>
#include <string_view>

namespace torvel {

class Pattern {
 public:
  enum class Case { Sensitive, Insensitive };
  // "invalid pattern" when it does not compile.
  explicit Pattern(std::string_view expression, Case letter_case = Case::Sensitive);
  ~Pattern();
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The whole text matches (anchored at both ends, whatever the expression says). Text that is
  // not valid UTF-8 matches nothing.
  bool matches_whole(std::string_view text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace torvel
