/*
 * Parses JSON text strictly, writes it compactly and reads records with checked field types.
 * parse_with feeds the parser's events to a StrictBuilder, which builds the tree and stops at a
 * duplicate key or too deep a nesting. On request it also records a text for each number under its
 * JSON pointer, and write_compact can put such a text back while the value still matches it.
 * RecordReader checks an object or array against a RecordSpec in its constructor; its typed
 * getters then look up single fields and convert them. Failures leave as Error, thrown through
 * fail.
 */
#include "common/json.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/encoding.h"

namespace torvel::json {

namespace {

// A key or string shown inside a message: escaped like JSON (so control characters and quotes
// stay visible and harmless) and cut short, since the text may come from outside.
std::string shown(std::string_view text, std::size_t limit = 64) {
  bool cut = false;
  if (text.size() > limit) {
    // Moves the cut back to the start of a character so that none is split: with a three-byte
    // character in bytes 63 to 65, end goes from 64 to 63.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
    cut = true;
  }
  // The replace handler turns malformed bytes into U+FFFD; the default one would throw while a
  // message is being put together.
  std::string out = Value(std::string(text)).dump(-1, ' ', false, Value::error_handler_t::replace);
  out = out.substr(1, out.size() - 2);
  if (cut) out += "...";
  return out;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Value::value_t::string:
      return "string \"" + shown(v.get_ref<const std::string&>()) + "\"";
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
    case Value::value_t::discarded:
      break;
  }
  return "discarded value";
}

[[noreturn]] void invalid_type(const Value& v, std::string_view expected) {
  fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// A float is refused as a wrong type even when it is whole, so neither 1.0 nor a parsed "-0"
// passes as an integer.
std::uint64_t unsigned_in_range(const Value& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    std::uint64_t x = v.get<std::uint64_t>();
    if (x > max) fail("invalid value: integer `" + std::to_string(x) + "`, expected " + std::string(expected));
    return x;
  }
  // Signed integers arrive from values built in code (an int literal); the parser keeps every
  // non-negative integer unsigned.
  if (v.is_number_integer()) {
    std::int64_t x = v.get<std::int64_t>();
    // The sign is tested before the cast, because -1 as unsigned is the largest 64-bit number and
    // would pass the u64 limit.
    if (x < 0 || static_cast<std::uint64_t>(x) > max)
      fail("invalid value: integer `" + std::to_string(x) + "`, expected " + std::string(expected));
    return static_cast<std::uint64_t>(x);
  }
  invalid_type(v, expected);
}

// "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..." becomes
// "syntax error ... at line 1 column 5".
std::string parse_error_text(const std::string& what) {
  std::string text = what;
  if (text.starts_with("[json.exception.")) {
    auto close = text.find("] ");
    if (close != std::string::npos) text = text.substr(close + 2);
  }
  // The last-read token can be as long as the input: keep its start only.
  static constexpr std::string_view kToken = "; last read: '";
  if (auto start = text.find(kToken); start != std::string::npos) {
    start += kToken.size();
    // Searching from the back passes over quotes inside the token itself; without an "expected"
    // part, the last quote in the text closes it.
    auto end = text.rfind("'; expected");
    if (end == std::string::npos || end < start) end = text.rfind('\'');
    if (end != std::string::npos && end >= start && end - start > 64) {
      std::size_t cut = start + 64;
      while (cut > start && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text.replace(cut, end - cut, "...");
    }
  }
  static constexpr std::string_view kHead = "parse error at line ";
  if (text.starts_with(kHead)) {
    auto colon = text.find(": ");
    if (colon != std::string::npos) {
      std::string where = text.substr(kHead.size(), colon - kHead.size());  // "1, column 5"
      auto comma = where.find(", column ");
      // The 9 is the length of ", column ", so "1, column 5" becomes "1 column 5".
      if (comma != std::string::npos) where = where.substr(0, comma) + " column " + where.substr(comma + 9);
      text = text.substr(colon + 2) + " at line " + where;
    }
  }
  // The last-read token may hold the offending bytes.
  return utf8_lenient(text);
}

std::string pointer_token(std::string_view key);

// Builds the value from the parser's events and stops at the first thing the strict form refuses.
class StrictBuilder {
 public:
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  Value root;
  // Set before a callback returns false, which makes the parser stop; parse_with then throws this
  // text.
  std::optional<std::string> error;

  explicit StrictBuilder(NumberTexts* numbers = nullptr) : numbers_(numbers) {}

  bool null() { return put(Value(nullptr)) != nullptr; }
  bool boolean(bool b) { return put(Value(b)) != nullptr; }
  bool number_integer(Value::number_integer_t n) {
    // Every non-negative integer comes as unsigned, so a signed 0 is "-0": keep it a float so
    // that it is not read as an unsigned number.
    if (n == 0) return number(Value(-0.0), "-0");
    return number(Value(n), std::to_string(n));
  }
  bool number_unsigned(Value::number_unsigned_t n) { return number(Value(n), std::to_string(n)); }
  bool number_float(Value::number_float_t x, const string_t& text) { return number(Value(x), text); }
  bool string(string_t& s) { return put(Value(std::move(s))) != nullptr; }
  bool binary(binary_t&) {
    error = "unexpected binary value";
    return false;
  }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Duplicates have to be caught here, because emplace in put would keep the first value and
  // silently drop the second. The accepted key waits in key_ until its value arrives.
  bool key(string_t& k) {
    Value& object = *stack_.back();
    if (object.contains(k)) {
      error = "duplicate key `" + shown(k) + "`";
      return false;
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = parse_error_text(e.what());
    return false;
  }

 private:
  // Stores v as the root, as the next array element or as the member named by key_, and returns
  // its address. key_ is moved from here, so whatever needs it must run earlier.
  Value* put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    auto [it, inserted] = parent.get_ref<Value::object_t&>().emplace(std::move(key_), std::move(v));
    return &it->second;
  }

  bool open(Value container) {
    // stack_ holds the open containers, so the one that would exceed kMaxDepth is refused before
    // it is stored.
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      error = "json nested deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    // The pointer must be taken before put, which uses up key_ and makes a parent array longer.
    if (numbers_) pointers_.push_back(next_pointer());
    // The stored address stays valid while the container is open: new values go into the innermost
    // container, so a parent cannot grow and move its children until this one is popped.
    stack_.push_back(put(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (numbers_) pointers_.pop_back();
    return true;
  }

  bool number(Value v, std::string text) {
    // In {"a":[1,2.50]} the array holds one element when 2.50 arrives, so its text is recorded
    // under "/a/1".
    if (numbers_) (*numbers_)[next_pointer()] = std::move(text);
    return put(std::move(v)) != nullptr;
  }

  // The pointer of the value about to be put.
  std::string next_pointer() const {
    // The empty pointer names the whole document. Past this line pointers_ must have an entry,
    // which holds because open fills it whenever numbers_ is set.
    if (stack_.empty()) return "";
    const Value& parent = *stack_.back();
    return pointers_.back() + "/" + (parent.is_array() ? std::to_string(parent.size()) : pointer_token(key_));
  }

  std::vector<Value*> stack_;
  std::string key_;
  NumberTexts* numbers_;
  std::vector<std::string> pointers_;  // of the open containers, while numbers are recorded
};

// A key as one reference token of a JSON pointer.
std::string pointer_token(std::string_view key) {
  // One pass over the key, so the tilde of an inserted "~1" is not escaped again: "a/b~c" becomes
  // "a~1b~0c".
  std::string out;
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

// Whether a recorded number text reads as this value, the sign of a zero included. Read by the
// same parser that read it first, so a text beyond the range of a double (read as 0 or as the
// nearest denormal) compares as it was read.
bool reads_as(const std::string& text, double value) {
  try {
    const Value read = parse_strict(text);
    // The == comparison takes 0.0 and -0.0 as equal, hence the sign test. A recorded "1" reads as
    // an integer and so does not match a float 1.0.
    return read.is_number_float() && read.get<double>() == value &&
           std::signbit(read.get<double>()) == std::signbit(value);
  } catch (const Error&) {
    return false;
  }
}

// Writes the value recursively. `pointer` is one buffer shared by all levels: each call appends a
// token for a child and cuts back to `length` afterwards, otherwise the next sibling would be
// looked up under a wrong path.
void write_kept(const Value& value, const NumberTexts& numbers, std::string& pointer, std::string& out) {
  const std::size_t length = pointer.size();
  switch (value.type()) {
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
        if (!first) out += ',';
        first = false;
        out += write_compact(Value(key));
        out += ':';
        pointer += "/" + pointer_token(key);
        write_kept(member, numbers, pointer, out);
        pointer.resize(length);
      }
      out += '}';
      return;
    }
    case Value::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) out += ',';
        pointer += "/" + std::to_string(i);
        write_kept(value[i], numbers, pointer, out);
        pointer.resize(length);
      }
      out += ']';
      return;
    }
    case Value::value_t::number_float:
      // Integers are not looked up, since they print as the same digits anyway. With "2.50"
      // recorded, 2.5 is written as 2.50; if the value has become 3.0 since, the text no longer
      // matches and 3.0 is written. An integer too large for 64 bits is parsed as a float, so its
      // digits are kept this way as well.
      if (auto it = numbers.find(pointer); it != numbers.end() && reads_as(it->second, value.get<double>())) {
        out += it->second;
        return;
      }
      break;
    default:
      break;
  }
  out += write_compact(value);
}

bool is_optional(const RecordSpec& spec, std::string_view field) {
  return std::find(spec.optional.begin(), spec.optional.end(), field) != spec.optional.end();
}

std::string field_list(const RecordSpec& spec) {
  std::string out;
  for (auto f : spec.fields) {
    if (!out.empty()) out += ", ";
    out += "`" + std::string(f) + "`";
  }
  return out;
}

}  // namespace

namespace {

Value parse_with(std::string_view text, NumberTexts* numbers) {
  // The parser would skip a byte-order mark silently.
  if (text.starts_with("\xEF\xBB\xBF")) fail("unexpected byte-order mark at line 1 column 1");
  StrictBuilder builder(numbers);
  bool ok = false;
  try {
    // The last two arguments make the parser refuse further text after the value, and comments.
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception& e) {
    fail(parse_error_text(e.what()));
  }
  if (!ok) fail(builder.error.value_or("invalid json"));
  return std::move(builder.root);
}

}  // namespace

Value parse_strict(std::string_view text) { return parse_with(text, nullptr); }

Value parse_strict(std::string_view text, NumberTexts& numbers) {
  // Entries of an earlier parse would supply wrong texts for equal pointers. When the parse
  // throws, the map can be left partly filled.
  numbers.clear();
  return parse_with(text, &numbers);
}

std::string write_compact(const Value& value) {
  try {
    // Values built in code can hold malformed UTF-8, on which dump throws; callers get an Error in
    // place of the library's own type.
    return value.dump();
  } catch (const nlohmann::json::type_error&) {
    fail("invalid utf-8 in json string");
  }
}

std::string write_compact(const Value& value, const NumberTexts& numbers) {
  std::string pointer, out;
  write_kept(value, numbers, pointer, out);
  return out;
}

// Members appear in the order of the calls. Each is built apart first, so body_ is unchanged if
// write_compact throws.
OrderedObjectWriter& OrderedObjectWriter::add(std::string_view key, const Value& value) {
  std::string member = write_compact(Value(std::string(key)));
  member += ':';
  member += write_compact(value);
  if (!body_.empty()) body_ += ',';
  body_ += member;
  return *this;
}

std::string OrderedObjectWriter::finish() const { return "{" + body_ + "}"; }

RecordReader::RecordReader(const Value& value, const RecordSpec& spec) : value_(value), spec_(spec) {
  const std::string name = "struct " + std::string(spec_.name);
  if (value_.is_array()) {
    // A min_array_length of 0 asks for exactly as many elements as there are fields. With four
    // fields and a minimum of 3, two elements are refused here, three or four pass, and five are
    // refused by the next check.
    const std::size_t least = spec_.min_array_length ? spec_.min_array_length : spec_.fields.size();
    if (value_.size() < least || (!spec_.min_array_length && value_.size() != least))
      fail("invalid length " + std::to_string(value_.size()) + ", expected " + name + " with " +
           std::to_string(spec_.fields.size()) + " elements");
    if (value_.size() > spec_.fields.size())
      fail("invalid length " + std::to_string(value_.size()) + ", expected fewer elements in array");
    // Elements are matched to fields by position, so the checks on key names below do not apply.
    return;
  }
  if (!value_.is_object()) invalid_type(value_, name);
  if (spec_.unknown == UnknownKeys::Refuse) {
    for (const auto& [key, member] : value_.items()) {
      if (std::find(spec_.fields.begin(), spec_.fields.end(), key) == spec_.fields.end())
        fail("unknown field `" + shown(key) + "`, expected one of " + field_list(spec_));
    }
  }
  for (auto field : spec_.fields) {
    // Presence is enough here; a null or a wrong type comes to light when the field is read.
    if (!is_optional(spec_, field) && !value_.contains(field)) fail("missing field `" + std::string(field) + "`");
  }
}

const Value* RecordReader::find(std::string_view field) const {
  auto at = std::find(spec_.fields.begin(), spec_.fields.end(), field);
  // Asking for a name outside the spec throws even when the document has such a key, so a misspelt
  // field in calling code is not taken for an absent one.
  if (at == spec_.fields.end())
    fail("no field `" + std::string(field) + "` in struct " + std::string(spec_.name));
  if (value_.is_array()) {
    auto index = static_cast<std::size_t>(at - spec_.fields.begin());
    // An array shortened within min_array_length lacks its last fields; they give nullptr, just
    // like a missing key in an object.
    return index < value_.size() ? &value_[index] : nullptr;
  }
  auto it = value_.find(field);
  return it == value_.end() ? nullptr : &*it;
}

const Value& RecordReader::get(std::string_view field) const {
  const Value* v = find(field);
  if (!v) fail("missing field `" + std::string(field) + "`");
  return *v;
}

std::uint32_t RecordReader::u32(std::string_view field) const { return as_u32(get(field)); }
std::uint64_t RecordReader::u64(std::string_view field) const { return as_u64(get(field)); }
bool RecordReader::boolean(std::string_view field) const { return as_bool(get(field)); }
std::string RecordReader::string(std::string_view field) const { return as_string(get(field)); }

std::optional<std::string> RecordReader::optional_string(std::string_view field) const {
  const Value* v = find(field);
  // A missing field and an explicit null both count as no value; any other type than a string
  // still throws.
  if (!v || v->is_null()) return std::nullopt;
  return as_string(*v);
}

std::vector<std::string> RecordReader::strings(std::string_view field) const { return as_strings(get(field)); }

void RecordReader::expect_array(const Value& v, std::string_view) const {
  if (!v.is_array()) invalid_type(v, "a sequence");
}

std::vector<std::string> as_strings(const Value& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  // The first element that is not a string throws, so a shortened list is never returned.
  for (const auto& element : v) out.push_back(as_string(element));
  return out;
}

std::uint32_t as_u32(const Value& v) {
  // The limit passed in is the largest u32, so the narrowing cast loses nothing.
  return static_cast<std::uint32_t>(unsigned_in_range(v, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::uint64_t as_u64(const Value& v) {
  return unsigned_in_range(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

std::string as_string(const Value& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

bool as_bool(const Value& v) {
  // Nothing is converted: 0, 1 and "true" are all refused.
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

}  // namespace torvel::json
