#pragma once
// JSON layer. Values are nlohmann::json, whose objects keep their keys sorted, so writing a value
// compactly gives the sorted-key form. Reading is strict (see parse_strict) and records are read
// through RecordReader in either their object form or their array form.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace torvel::json {

using Value = nlohmann::json;

inline constexpr int kMaxDepth = 128;

// Parses UTF-8 JSON text strictly: a key given twice, nesting deeper than kMaxDepth, a byte-order
// mark, invalid UTF-8, or anything but space, tab, LF and CR around the value is an error.
// Numbers keep their exact form: unsigned integers stay unsigned; negatives, fractions, exponents
// and integers beyond 64 bits are kept so that the typed reads below refuse them as type errors.
Value parse_strict(std::string_view text);

// The text of every number of a parsed text as it stands there, by JSON pointer ("/a/0/b").
using NumberTexts = std::map<std::string, std::string>;
// parse_strict that also records the number texts, so that a value read and written back keeps
// numbers the value alone would write otherwise ("1e2", "-0", integers beyond 64 bits).
Value parse_strict(std::string_view text, NumberTexts& numbers);

// Compact text with keys in sorted order. Invalid UTF-8 inside a string is an error.
std::string write_compact(const Value& value);
// The same, writing a floating-point number as its recorded text when `numbers` holds one at its
// place that reads as the same value (a member changed since the parse is written as it is now).
std::string write_compact(const Value& value, const NumberTexts& numbers);

// Writes an object member by member in the order the members are added, compactly.
class OrderedObjectWriter {
 public:
  OrderedObjectWriter& add(std::string_view key, const Value& value);
  std::string finish() const;  // "{...}"
 private:
  std::string body_;
};

enum class UnknownKeys { Ignore, Refuse };

struct RecordSpec {
  std::string_view name;                 // "Pack": errors say "struct Pack"
  std::vector<std::string_view> fields;  // declaration order, which is also the array form's order
  UnknownKeys unknown = UnknownKeys::Ignore;
  std::vector<std::string_view> optional = {};  // fields that may be absent in object form
  // Array form: 0 takes exactly fields.size() values; otherwise from this many up to all, the
  // missing trailing fields absent (find answers nullptr), and more than all is
  // "invalid length N, expected fewer elements in array".
  std::size_t min_array_length = 0;
};

// Reads one record from a parsed value, in object form (keys in any order; unknown keys by the
// spec's policy; missing required fields refused) or array form (exactly fields.size() values,
// "invalid length N, expected struct Pack with 7 elements"). Any other value type is refused with
// "invalid type: ..., expected struct Pack".
class RecordReader {
 public:
  RecordReader(const Value& value, const RecordSpec& spec);

  // The field's value; nullptr when an optional field is absent.
  const Value* find(std::string_view field) const;
  const Value& get(std::string_view field) const;

  std::uint32_t u32(std::string_view field) const;
  std::uint64_t u64(std::string_view field) const;
  bool boolean(std::string_view field) const;
  std::string string(std::string_view field) const;
  // Absent (object form only) or null: nullopt.
  std::optional<std::string> optional_string(std::string_view field) const;
  std::vector<std::string> strings(std::string_view field) const;
  // A list of records: each element handed to `each`.
  template <class T>
  std::vector<T> list(std::string_view field, const std::function<T(const Value&)>& each) const {
    const Value& v = get(field);
    expect_array(v, field);
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) out.push_back(each(element));
    return out;
  }

 private:
  void expect_array(const Value& v, std::string_view field) const;
  const Value& value_;
  RecordSpec spec_;  // a copy, so a spec built in the call's arguments stays valid
};

// Typed reads of a bare value, with the same error texts.
std::uint32_t as_u32(const Value& v);
std::uint64_t as_u64(const Value& v);
std::string as_string(const Value& v);
bool as_bool(const Value& v);
std::vector<std::string> as_strings(const Value& v);  // an array of strings

}  // namespace torvel::json
