/*
 * Pins down the JSON layer through its public calls: strict parsing, typed reads, record reading
 * and the two writers. Text goes through parse_strict into a Value, which the typed reads and
 * RecordReader then check, and write_compact turns it back into text. Small helpers catch Error
 * and return its rendered message, or an empty string when nothing was thrown, so the tables can
 * hold success and failure in the same column. Many messages are compared whole, so rewording an
 * error in the JSON code means changing the tables here too.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace torvel::json {
namespace {

// Returns the rendered message, or an empty string when the text was accepted. Only Error is
// caught, so an exception of another type escapes and fails the test instead of being taken for a
// refusal.
std::string parse_error(std::string_view text) {
  try {
    parse_strict(text);
  } catch (const Error& e) {
    return e.render();
  }
  return "";
}

// Builds arrays inside each other with nothing in the innermost: nested(2) is `[[]]`. The depth
// counts the innermost empty array too.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One refused input. Rows that give three values leave `contains` false and so pin the whole
// message; rows ending in true pin just a fragment, for messages whose remaining text is not fixed
// here.
struct BadJson {
  const char* what;
  std::string text;
  std::string error;  // the whole message, or a part of it when `contains`
  bool contains = false;
};

TEST(ParseStrict, RefusesWhatTheStrictFormForbids) {
  // The depth rows sit one past the limit. In the row with objects, 128 arrays surround one `{}`,
  // which makes level 129, so arrays and objects must count toward the same limit.
  const BadJson cases[] = {
      {"duplicate key at top level", R"({"a":1,"b":2,"a":3})", "duplicate key `a`"},
      {"duplicate key nested", R"({"a":{"x":[{"k":1,"k":1}]}})", "duplicate key `k`"},
      {"duplicate key inside an ignored value", R"({"a":1,"zz":{"q":0,"q":0}})", "duplicate key `q`"},
      {"depth 129", nested(129), "json nested deeper than 128 levels"},
      {"depth 129 of objects", std::string(128, '[') + "{}" + std::string(128, ']'),
       "json nested deeper than 128 levels"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "unexpected byte-order mark at line 1 column 1"},
      {"trailing text", "{} x", "expected end of input", true},
      {"second value", "{}{}", "expected end of input", true},
      {"form feed after the value", "{}\f", "expected end of input", true},
      {"no-break space after the value", "{}\xC2\xA0", "expected end of input", true},
      {"form feed before the value", "\f{}", "syntax error", true},
      {"invalid utf-8 in a string", "{\"a\":\"\xC3\x28\"}", "ill-formed UTF-8", true},
      {"overlong utf-8 in a string", "[\"\xC0\xAF\"]", "ill-formed UTF-8", true},
      {"utf-8 surrogate in a string", "[\"\xED\xA0\x80\"]", "ill-formed UTF-8", true},
      {"lone surrogate escape", R"(["\ud800"])", "surrogate", true},
      {"raw control character", "[\"a\nb\"]", "control character", true},
      {"comment", "[1] // x", "expected end of input", true},
      {"empty input", "", "unexpected end of input", true},
      {"number too large for a double", "[1e400]", "number overflow", true},
      {"long string with a bad byte", "[\"" + std::string(100000, 'a') + "\xFF\"]", "ill-formed UTF-8", true},
      {"position is given", "{\n  \"a\": x}", "at line 2 column", true},
  };
  // No row expects an empty error, so an input that is wrongly accepted fails in both branches:
  // the empty string neither equals the message nor contains the fragment.
  for (const auto& c : cases) {
    std::string error = parse_error(c.text);
    // Keeps messages short whatever the input. It matters for the row with 100000 letters before
    // the bad byte, where a message that echoed the text read so far would be huge.
    EXPECT_LT(error.size(), 200u) << c.what;
    if (c.contains)
      EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    else
      EXPECT_EQ(error, c.error) << c.what;
  }
}

TEST(ParseStrict, AcceptsTheLimitsAndPlainWhitespace) {
  // Exactly at the limit: 128 levels pass here, while 129 are refused in the test above.
  EXPECT_TRUE(parse_strict(nested(128)).is_array());
  // 127 arrays with an object inside reach level 128. The number in the object is a plain value
  // and adds no level.
  EXPECT_TRUE(parse_strict(std::string(127, '[') + "{\"a\":1}" + std::string(127, ']')).is_array());
  // Space, tab, carriage return and line feed are allowed before and after the value; the form
  // feed and the no-break space are refused above. The two bytes C3 A9 are well-formed UTF-8 and
  // must come through unchanged.
  Value v = parse_strict(" \t\r\n{\"a\" : [1, \"\xC3\xA9\"]} \t\r\n");
  EXPECT_EQ(v["a"][1], "\xC3\xA9");
  // The two escapes form a surrogate pair and must join into one code point: 0x10000 + (0x3D <<
  // 10) + 0x200 = 0x1F600, which is F0 9F 98 80 in UTF-8. Half of such a pair alone is refused
  // above.
  EXPECT_EQ(parse_strict("\"\\ud83d\\ude00\"").get<std::string>(), "\xF0\x9F\x98\x80");
  // Nested values of unknown keys are kept whole.
  EXPECT_EQ(write_compact(parse_strict(R"({"b":{"y":[true,null]},"a":0})")), R"({"a":0,"b":{"y":[true,null]}})");
}

// The function pointer has the return type of as_u32, so as_u64 does not fit it and the test below
// catches that error itself.
std::string read_error(const Value& v, std::uint32_t (*read)(const Value&)) {
  try {
    read(v);
  } catch (const Error& e) {
    return e.render();
  }
  return "";
}

// How a number is written decides its type: a fraction, an exponent or a negative zero makes it
// floating point, even when its value is whole, as with `1.0` and `1e2`. An integer too large for
// 64 bits becomes floating point as well, so 18446744073709551616 (2^64) gives a type error, while
// 4294967296 (2^32) is still an integer, out of range for u32 but fine for u64.
TEST(ParseStrict, NumbersKeepTheirFormSoTypedReadsRefuseThem) {
  const struct {
    const char* text;
    std::string u32_error;
    std::string u64_error;
  } cases[] = {
      {"-1", "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u64"},
      {"-0", "invalid type: floating point `-0.0`, expected u32", "invalid type: floating point `-0.0`, expected u64"},
      {"1.5", "invalid type: floating point `1.5`, expected u32", "invalid type: floating point `1.5`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u32", "invalid type: floating point `1.0`, expected u64"},
      {"1e2", "invalid type: floating point `100.0`, expected u32",
       "invalid type: floating point `100.0`, expected u64"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32", ""},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u32",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"\"7\"", "invalid type: string \"7\", expected u32", "invalid type: string \"7\", expected u64"},
      {"true", "invalid type: boolean `true`, expected u32", "invalid type: boolean `true`, expected u64"},
      {"null", "invalid type: null, expected u32", "invalid type: null, expected u64"},
      {"[]", "invalid type: sequence, expected u32", "invalid type: sequence, expected u64"},
      {"{}", "invalid type: map, expected u32", "invalid type: map, expected u64"},
  };
  for (const auto& c : cases) {
    Value v = parse_strict(c.text);
    EXPECT_EQ(read_error(v, as_u32), c.u32_error) << c.text;
    // Stays empty when as_u64 succeeds, which is what the row for 4294967296 expects.
    std::string u64_error;
    try {
      as_u64(v);
    } catch (const Error& e) {
      u64_error = e.render();
    }
    EXPECT_EQ(u64_error, c.u64_error) << c.text;
  }
  // The largest values of both types are accepted: 2^32 - 1 here and 2^64 - 1 on the next line.
  // One more is refused in the table.
  EXPECT_EQ(as_u32(parse_strict("4294967295")), 4294967295u);
  EXPECT_EQ(as_u64(parse_strict("18446744073709551615")), 18446744073709551615u);
  EXPECT_EQ(as_u64(parse_strict("0")), 0u);
  // Values built in code with signed literals read as well.
  EXPECT_EQ(as_u32(Value(5)), 5u);
}

TEST(TypedReads, StringAndBooleanErrorsSayWhatWasExpected) {
  EXPECT_EQ(as_string(Value("x")), "x");
  EXPECT_TRUE(as_bool(Value(true)));
  try {
    as_string(Value(3));
    // FAIL records the failure and returns from the test body, so the checks further down do not
    // run once a wrong type has been accepted.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "invalid type: integer `3`, expected a string");
  }
  try {
    as_bool(Value("yes"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "invalid type: string \"yes\", expected a boolean");
  }
  // A hostile string is shown escaped and cut short.
  try {
    as_bool(Value(std::string("a\nb") + std::string(200, 'z')));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.render().find('\n'), std::string::npos);
    // The input is 203 characters long, so a message under 120 can't hold it whole. The check
    // after this one makes sure that the start of the string survives the cut, with its newline
    // shown as a backslash and an n.
    EXPECT_LT(e.render().size(), 120u);
    EXPECT_NE(e.render().find("a\\nb"), std::string::npos);
  }
}

// The order of the names is also the order of the array form: format is element 0 and engine is
// element 6. Moving a name changes what the array rows below mean. The last list names the fields
// that may be absent or null.
const RecordSpec kPack{"Pack", {"format", "runtime", "sha256", "size", "files", "ranges", "engine"},
                       UnknownKeys::Ignore, {"engine"}};
// Names no optional field and refuses unknown keys, the opposite of kPack on both points.
const RecordSpec kCopies{"Copies", {"schemaVersion", "copies"}, UnknownKeys::Refuse};

// With the default `read`, which does nothing, the errors come from building the RecordReader
// alone: wrong shape, wrong length, unknown key or missing field. Pass a `read` to test an
// accessor too. The value is declared before the reader and so outlives it.
std::string record_error(const std::string& text, const RecordSpec& spec,
                         void (*read)(const RecordReader&) = [](const RecordReader&) {}) {
  try {
    Value v = parse_strict(text);
    RecordReader r(v, spec);
    read(r);
  } catch (const Error& e) {
    return e.render();
  }
  return "";
}

// A later test cuts off the last character and appends another member, so this text has to end
// with the closing brace.
const std::string kPackObject =
    R"({"engine":"bun-v1","files":[],"format":1,"ranges":[],"runtime":"host","sha256":"ab","size":5})";

TEST(RecordReader, ReadsObjectFormInAnyOrderAndArrayForm) {
  // The same record three times: as an object, as an object in another order with an unknown key
  // that kPack ignores, and as an array read by position. The literals are wrapped in std::string
  // because the elements of the braced list must share one type with kPackObject.
  for (const std::string& text :
       {kPackObject, std::string(R"({"size":5,"sha256":"ab","runtime":"host","ranges":[],"format":1,"files":[],"engine":"bun-v1","extra":{"x":1}})"),
        std::string(R"([1,"host","ab",5,[],[],"bun-v1"])")}) {
    Value v = parse_strict(text);
    RecordReader r(v, kPack);
    EXPECT_EQ(r.u32("format"), 1u) << text;
    EXPECT_EQ(r.string("runtime"), "host");
    EXPECT_EQ(r.u64("size"), 5u);
    EXPECT_EQ(r.optional_string("engine"), "bun-v1");
    // The list is empty, so the callback never runs and is there just to satisfy the call.
    EXPECT_TRUE(r.list<int>("files", [](const Value&) { return 0; }).empty());
  }
}

TEST(RecordReader, OptionalFieldMayBeNullOrAbsentInObjectFormButMustBePresentInArrayForm) {
  for (const std::string& text : {std::string(R"({"files":[],"format":1,"ranges":[],"runtime":"host","sha256":"ab","size":5})"),
                                 std::string(R"({"engine":null,"files":[],"format":1,"ranges":[],"runtime":"host","sha256":"ab","size":5})"),
                                 std::string(R"([1,"host","ab",5,[],[],null])")}) {
    Value v = parse_strict(text);
    RecordReader r(v, kPack);
    EXPECT_EQ(r.optional_string("engine"), std::nullopt) << text;
  }
  // Only the trailing engine is left out, yet the array is refused: the length must be 7 even
  // though that field is optional. An explicit null in its place is accepted above.
  EXPECT_EQ(record_error(R"([1,"host","ab",5,[],[]])", kPack), "invalid length 6, expected struct Pack with 7 elements");
}

TEST(RecordReader, RefusesBadShapesWithTheirErrors) {
  // An empty `error` means that the record is accepted, as in the last row. The text `{"extra":0}`
  // breaks two rules at once and fixes which is reported: the unknown key comes before the missing
  // field.
  const struct {
    const char* what;
    std::string text;
    // A reference, so the rows must name specs that outlive the table, as the two at namespace
    // scope do.
    const RecordSpec& spec;
    std::string error;
  } cases[] = {
      {"array too short", "[]", kPack, "invalid length 0, expected struct Pack with 7 elements"},
      {"array too long", R"([1,"host","ab",5,[],[],null,0])", kPack,
       "invalid length 8, expected struct Pack with 7 elements"},
      {"copies array too short", "[1]", kCopies, "invalid length 1, expected struct Copies with 2 elements"},
      {"not a record", R"("pack")", kPack, "invalid type: string \"pack\", expected struct Pack"},
      {"number for a record", "3", kPack, "invalid type: integer `3`, expected struct Pack"},
      {"null for a record", "null", kCopies, "invalid type: null, expected struct Copies"},
      {"missing required field", R"({"runtime":"host","sha256":"ab","size":5,"files":[],"ranges":[]})", kPack,
       "missing field `format`"},
      {"unknown key refused", R"({"schemaVersion":1,"copies":[],"extra":0})", kCopies,
       "unknown field `extra`, expected one of `schemaVersion`, `copies`"},
      {"unknown key refused before a missing field", R"({"extra":0})", kCopies,
       "unknown field `extra`, expected one of `schemaVersion`, `copies`"},
      {"missing field under refusal", R"({"copies":[]})", kCopies, "missing field `schemaVersion`"},
      {"unknown key ignored", kPackObject.substr(0, kPackObject.size() - 1) + R"(,"installed":"x"})", kPack, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(record_error(c.text, c.spec), c.error) << c.what;
}

TEST(RecordReader, TypedAccessorsRefuseWrongTypes) {
  const struct {
    const char* what;
    std::string text;
    // A plain function pointer, so the lambdas in the rows can't capture anything.
    void (*read)(const RecordReader&);
    std::string error;
  } cases[] = {
      {"format as string", R"(["1","host","ab",5,[],[],null])", [](const RecordReader& r) { r.u32("format"); },
       "invalid type: string \"1\", expected u32"},
      {"format beyond u32", R"([4294967296,"host","ab",5,[],[],null])",
       [](const RecordReader& r) { r.u32("format"); }, "invalid value: integer `4294967296`, expected u32"},
      {"size negative", R"([1,"host","ab",-5,[],[],null])", [](const RecordReader& r) { r.u64("size"); },
       "invalid value: integer `-5`, expected u64"},
      {"runtime as number", R"([1,7,"ab",5,[],[],null])", [](const RecordReader& r) { r.string("runtime"); },
       "invalid type: integer `7`, expected a string"},
      {"engine as number", R"([1,"host","ab",5,[],[],2])",
       [](const RecordReader& r) { r.optional_string("engine"); }, "invalid type: integer `2`, expected a string"},
      {"required field null", R"([1,null,"ab",5,[],[],null])", [](const RecordReader& r) { r.string("runtime"); },
       "invalid type: null, expected a string"},
      {"strings not an array", R"([1,"host","ab",5,{},[],null])", [](const RecordReader& r) { r.strings("files"); },
       "invalid type: map, expected a sequence"},
      {"strings with a number", R"([1,"host","ab",5,["a",1],[],null])",
       [](const RecordReader& r) { r.strings("files"); }, "invalid type: integer `1`, expected a string"},
      {"list not an array", R"([1,"host","ab",5,[],"x",null])",
       [](const RecordReader& r) { r.list<int>("ranges", [](const Value&) { return 0; }); },
       "invalid type: string \"x\", expected a sequence"},
      {"boolean", R"({"schemaVersion":1,"copies":1})", [](const RecordReader& r) { r.boolean("copies"); },
       "invalid type: integer `1`, expected a boolean"},
  };
  // The first character picks the spec: the one object row is read as Copies, the array rows as
  // Pack. A new object row meant for Pack would need another way to choose. The row with a null
  // runtime shows that null counts as present, so a required field holding it gives a type error
  // and not a missing field.
  for (const auto& c : cases)
    EXPECT_EQ(record_error(c.text, c.text[0] == '{' ? kCopies : kPack, c.read), c.error) << c.what;
  Value v = parse_strict(R"([1,"host","ab",5,["a","b"],[],null])");
  EXPECT_EQ(RecordReader(v, kPack).strings("files"), (std::vector<std::string>{"a", "b"}));
}

TEST(RecordReader, SpecMayBeATemporary) {
  Value v = parse_strict(R"({"a":3})");
  // The spec is destroyed at the end of this declaration, before u32 is called. A reader that kept
  // just a reference to it would use a dead object on the next line.
  RecordReader r(v, RecordSpec{"A", {"a"}});
  EXPECT_EQ(r.u32("a"), 3u);
}

TEST(WriteCompact, SortsKeysAndRefusesInvalidUtf8) {
  // The keys go in as size, blocks, installed, hash, path and must come out sorted. In the
  // strings, the quote, the newline and the control byte are escaped, while the two bytes of the
  // accented letter are written as they are.
  Value v = Value::object();
  v["size"] = 5;
  v["blocks"] = Value::array({"x", "y"});
  v["installed"] = nullptr;
  v["hash"] = "h\"\n\x01";
  v["path"] = "desktop/\xC3\xA9";
  EXPECT_EQ(write_compact(v), "{\"blocks\":[\"x\",\"y\"],\"hash\":\"h\\\"\\n\\u0001\",\"installed\":null,"
                              "\"path\":\"desktop/\xC3\xA9\",\"size\":5}");
  Value bad = Value::object();
  bad["path"] = "\xFF";
  try {
    // Storing the bad byte, outside the try, raises nothing; the refusal comes at writing.
    write_compact(bad);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "invalid utf-8 in json string");
  }
  // The compact text reads back to the same value.
  EXPECT_EQ(parse_strict(write_compact(v)), v);
}

// A value read with its number texts and written back keeps every number as written, in the
// compact sorted-key form; a number changed since (or put where another stood) is written as it is.
TEST(WriteCompact, NumberTextsAsReadAreWrittenBack) {
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"1e2", "1e2"},
      {"1E+2", "1E+2"},
      {"-0", "-0"},
      {"-0.0e5", "-0.0e5"},
      {"0.10", "0.10"},
      {"1.5", "1.5"},
      {"18446744073709551615", "18446744073709551615"},
      {"-7", "-7"},
      {"1E-6854775809", "1E-6854775809"},  // below the smallest double: read as 0
      {"-4.9e-325", "-4.9e-325"},
      {"2.4703282292062328e-324", "2.4703282292062328e-324"},  // the nearest denormal
      {" { \"z\" : [ 1e2 , { \"a/b~\" : -0 } ] , \"a\" : 2.50 } ", R"({"a":2.50,"z":[1e2,{"a/b~":-0}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NumberTexts numbers;
    Value v = parse_strict(c.text, numbers);
    // Collecting the texts must not change the value: 123456789012345678901234567890 has to read
    // the same with or without them.
    EXPECT_EQ(v, parse_strict(c.text)) << "the same value as without the texts";
    EXPECT_EQ(write_compact(v, numbers), c.written);
  }
  NumberTexts numbers;
  Value v = parse_strict(R"({"a":[1e2,-0,2.50],"b":1e2})", numbers);
  // The texts are keyed by the path of the number within the document, with array elements by
  // index. The last table row uses a key containing `/` and `~`, so a path built from such a key
  // must still lead back to its number.
  EXPECT_EQ(numbers, (NumberTexts{{"/a/0", "1e2"}, {"/a/1", "-0"}, {"/a/2", "2.50"}, {"/b", "1e2"}}));
  v["a"][0] = 3.5;
  // Zero compares equal to the -0 that stood here, so a plain comparison of values would see no
  // change and write the old text. The expected output is 0.0.
  v["a"][1] = 0.0;
  v["a"][2] = true;
  // The map still holds the three old texts for `a`; none of them may appear, while the untouched
  // `b` keeps `1e2`. Without the map, as on the next line, `b` is written from its value as 100.0.
  EXPECT_EQ(write_compact(v, numbers), R"({"a":[3.5,0.0,true],"b":1e2})");
  EXPECT_EQ(write_compact(v, {}), R"({"a":[3.5,0.0,true],"b":100.0})");
}

TEST(OrderedObjectWriter, KeepsTheOrderAndEscapesAsWriteCompact) {
  // Members at the top level come out in the order they were added. An object passed as a value is
  // still written with sorted keys, so z and b change places inside `a`.
  OrderedObjectWriter w;
  w.add("version", "1.2.3").add("had_target", true).add("a", Value::object({{"z", 1}, {"b", 2}}));
  w.add("text", "q\"\\\t");
  EXPECT_EQ(w.finish(), R"({"version":"1.2.3","had_target":true,"a":{"b":2,"z":1},"text":"q\"\\\t"})");
  EXPECT_EQ(OrderedObjectWriter().finish(), "{}");
  // Here and on the next line the throw has to come from add itself, since finish is never called:
  // once for a bad key, once for a value ending in an unfinished UTF-8 sequence.
  EXPECT_THROW(OrderedObjectWriter().add("\xFF", 1), Error);
  EXPECT_THROW(OrderedObjectWriter().add("k", "\xC3"), Error);
}

}  // namespace
}  // namespace torvel::json
