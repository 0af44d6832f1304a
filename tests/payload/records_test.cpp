// What a parsed payload holds: the records in both JSON forms, the literal files, the worker
// request's form of a FilePlan.
#include <gtest/gtest.h>

#include "tests/payload/payload_fixture.h"

namespace torvel::bootstrap::test {
namespace {

// File plans are compared in their serialized JSON form and ranges as tuples of their four fields,
// both in order, so the same blocks in another order make two packs differ. A pack without an
// engine equals only another without one.
bool same(const Pack& a, const Pack& b) {
  auto plans = [](const Pack& p) {
    json::Value v = json::Value::array();
    for (const auto& f : p.files) v.push_back(serialize_file_plan(f));
    return v;
  };
  auto parts = [](const Pack& p) {
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>> v;
    for (const auto& r : p.ranges) v.emplace_back(r.hash, r.offset, r.length, r.compressed);
    return v;
  };
  return a.format == b.format && a.runtime == b.runtime && a.sha256 == b.sha256 && a.size == b.size &&
         a.engine == b.engine && plans(a) == plans(b) && parts(a) == parts(b);
}

// Both payloads come from one spec with only the manifest form switched, so a difference between
// them can only come from how the two forms are written or read.
TEST(Records, ArrayFormReadsAsTheObjectForm) {
  ReleaseSpec spec = small_spec();
  Payload objects = parse_payload(bytes_of(build(spec)), std::nullopt);
  spec.form = testkit::ManifestForm::Array;
  Payload arrays = parse_payload(bytes_of(build(spec)), std::nullopt);
  ASSERT_EQ(objects.packs.size(), 2u);
  ASSERT_EQ(arrays.packs.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(same(objects.packs[i], arrays.packs[i])) << i;
  ASSERT_EQ(arrays.copies.size(), 1u);
  EXPECT_EQ(arrays.copies[0].path, "desktop/resources/b.dll");
  // The size is the length of "library a", the content of the copy's source a.dll.
  EXPECT_EQ(arrays.copies[0].size, 9u);
  EXPECT_EQ(arrays.copies[0].sha256, sha256_hex(std::string_view("library a")));
  EXPECT_EQ(arrays.files, objects.files);
}

TEST(Records, FilesHoldTheLiteralsAndUnclaimedEmptyEntries) {
  // The added entry is empty and no manifest, copy or literal names it, yet the reader keeps it as
  // a file with empty content.
  Payload payload = parse_payload(bytes_of(with_entry(testkit::zip_entry("desktop/empty.log", ""))), std::nullopt);
  std::vector<std::string> names;
  for (const auto& [path, bytes] : payload.files) names.push_back(path);
  // The expected names are in byte order, in which the uppercase V comes before the lowercase c.
  EXPECT_EQ(names, (std::vector<std::string>{"VERSION.txt", "connector/version.txt", "desktop/empty.log"}));
  EXPECT_EQ(payload.files.at("desktop/empty.log"), "");
  // An "installed" key in a manifest is ignored: without an installation nothing is bound.
  Payload extra = parse_payload(bytes_of(with_manifest("desktop", [](json::Value& m) {
                                  m["files"][0]["installed"] = "/somewhere/QEL Torvel.exe";
                                })),
                                std::nullopt);
  for (const Pack& p : extra.packs)
    for (const FilePlan& f : p.files) EXPECT_FALSE(f.installed) << f.path;
}

// The record readers are called directly on parsed JSON, with no archive around it. In array form
// the position gives an element its meaning, so the element count must be exact: three elements
// for a FilePlan fail on the length before a missing field could be mistaken for another.
TEST(Records, ReaderNamesTheRecord) {
  EXPECT_EQ(testkit::error_of([] { read_pack(json::parse_strict("\"x\"")); }),
            "invalid type: string \"x\", expected struct Pack");
  EXPECT_EQ(testkit::error_of([] { read_file_plan(json::parse_strict("[\"p\", 1, \"h\"]")); }),
            "invalid length 3, expected struct FilePlan with 4 elements");
  EXPECT_EQ(testkit::error_of([] { read_part(json::parse_strict("[]")); }),
            "invalid length 0, expected struct Part with 4 elements");
  EXPECT_EQ(testkit::error_of([] { read_copies(json::parse_strict("[1]")); }),
            "invalid length 1, expected struct Copies with 2 elements");
  EXPECT_EQ(testkit::error_of([] { read_copy_entry(json::parse_strict("[\"s\", \"p\", 1]")); }),
            "invalid length 3, expected struct CopyEntry with 4 elements");
  // Array form needs the engine (text or null); object form may leave it out.
  EXPECT_EQ(read_pack(json::parse_strict("[1, \"a\", \"h\", 1, [], [], null]")).engine, std::nullopt);
  EXPECT_EQ(read_pack(json::parse_strict("{\"format\":1,\"runtime\":\"a\",\"sha256\":\"h\",\"size\":1,\"files\":[],"
                                         "\"ranges\":[],\"engine\":\"bun-v1\"}"))
                .engine,
            std::optional<std::string>("bun-v1"));
  // Six elements leave out the engine at the end. That is a length error here and is not read as
  // null.
  EXPECT_EQ(testkit::error_of([] { read_pack(json::parse_strict("[1, \"a\", \"h\", 1, [], []]")); }),
            "invalid length 6, expected struct Pack with 7 elements");
  // The repeated key is refused even though both values are the same "h".
  EXPECT_EQ(testkit::error_of([] { read_copy_entry(json::parse_strict("{\"source\":\"a\",\"path\":\"b\",\"size\":1,"
                                                                       "\"sha256\":\"h\",\"sha256\":\"h\"}")); }),
            "duplicate key `sha256`");
}

TEST(Records, FilePlanForTheWorkerRequestHasSortedKeysAndItsInstalledPath) {
  // The fields are initialized in the order path, size, hash, blocks, installed, while the JSON
  // below has its keys in alphabetical order. A plan with no installed path still writes the key,
  // with null.
  FilePlan plan{"desktop/a.dll", 3, std::string(64, 'a'), {std::string(64, 'b')}, std::nullopt};
  EXPECT_EQ(json::write_compact(serialize_file_plan(plan)),
            "{\"blocks\":[\"" + std::string(64, 'b') + "\"],\"hash\":\"" + std::string(64, 'a') +
                "\",\"installed\":null,\"path\":\"desktop/a.dll\",\"size\":3}");
  plan.installed = fs::path("/inst/a \"b\".dll");
  EXPECT_EQ(serialize_file_plan(plan)["installed"], "/inst/a \"b\".dll");
  // The byte 0xFF occurs in no valid UTF-8 text, so this path has no JSON form and serializing it
  // throws instead of replacing the byte.
  plan.installed = fs::path("/inst/\xff.dll");
  EXPECT_EQ(testkit::error_of([&] { serialize_file_plan(plan); }), "path contains invalid UTF-8 characters");
}

TEST(Records, PathRule) {
  // Near misses that must stay allowed: device names count only with the digits 1 to 9, so COM0
  // and COM10 pass, and only as the whole name before a dot, so CONX passes. Dots at the start or
  // in the middle of a name are fine.
  for (const char* good : {"a", "desktop/QEL Torvel.exe", "COM0", "LPT0", "COM10", "CONX", "con_x", ".a", "a..b",
                           "desktop/\u00E9t\u00E9", "emoji\U0001F600"})
    EXPECT_TRUE(is_valid_payload_path(good)) << good;
  // Refused are empty path parts ("a//b" has one in the middle), device names in any letter case,
  // with an extension or with a superscript digit, and parts ending in a dot or a space. "a\x85"
  // is a stray continuation byte and "a\xc2" a sequence cut short, while U+0080 is well-formed
  // UTF-8 but a control character.
  for (const char* bad : {"", "/", "a/", "/a", "a//b", "con", "aux.txt", "Com1", "lpt\u00B2", "COM\u00B9", "a.", "a ",
                          "..", "a\\b", "a\x85", "a\xc2", "a\u0080b"})
    EXPECT_FALSE(is_valid_payload_path(bad)) << bad;
}

}  // namespace
}  // namespace torvel::bootstrap::test
