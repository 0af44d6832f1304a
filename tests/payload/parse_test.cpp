// parse_payload against crafted archives: one failure per row, with its message.
#include <gtest/gtest.h>

#include "bootstrap/zip.h"
#include "tests/payload/payload_fixture.h"

namespace torvel::bootstrap::test {
namespace {

using testkit::build_zip;
using testkit::zip_entry;
using testkit::zip_zeros_entry;
using testkit::kZipStored;

// Feeds parse_payload a table of archives, most of them a small valid release with one thing
// changed, and compares the resulting message, or kOk where the parse must succeed. A row holds a
// function instead of an archive, so the bytes are made inside the test that needs them. Edits
// work at different levels: on the ReleaseSpec before the build, on a manifest or the copy list as
// JSON, or on the finished zip entries. The level matters, because an edit before the build keeps
// the dependent data in step, while a later one leaves a mismatch on purpose. Accepted rows often
// sit beside refused ones to pin down the exact limit.
constexpr const char* kOk = "<no error>";

// name is a bare pointer and is not copied, so it has to point at something that outlives the
// table; the rows pass string literals, also in the loops. message is compared in full, not as a
// part of the error text.
struct Case {
  const char* name;
  std::function<std::string()> archive;
  std::string message;
};

ZipEntrySpec named(std::string name, std::string data = "x") { return zip_entry(std::move(name), std::move(data)); }

// The name is captured by value because the function runs long after cases() has returned.
std::function<std::string()> literal_named(std::string name) {
  return [name] { return with_entry(named(name)); };
}

// A manifest entry renamed; the manifest itself is left as it is.
std::function<std::string()> manifest_renamed(std::function<std::string(const std::string& sha)> name) {
  return [name] {
    return with_entries([name](std::vector<ZipEntrySpec>& entries) {
      // An entry name is TORVEL_BLOCKS_ (14 characters), then 64 hex digits, then the runtime, so
      // substr(14, 64) cuts out the sha256.
      for (auto& e : entries)
        if (e.name.ends_with("_desktop.json")) e.name = name(e.name.substr(14, 64));
    });
  };
}

std::function<std::string()> desktop_manifest(std::function<void(json::Value&)> edit) {
  return [edit] { return with_manifest("desktop", edit); };
}
std::function<std::string()> host_manifest(std::function<void(json::Value&)> edit) {
  return [edit] { return with_manifest("host", edit); };
}
std::function<std::string()> copy_list(std::function<void(json::Value&)> edit) {
  return [edit] { return with_copy_list(edit); };
}
// Edit the first copy entry.
std::function<std::string()> first_copy(std::function<void(json::Value&)> edit) {
  // Goes by the key "copies", so it needs the list in its object form; in the array form the
  // copies are element 1.
  return copy_list([edit](json::Value& list) { edit(list["copies"][0]); });
}

// Raises just the first letter from a to f, so the hash keeps its value and differs only in case:
// 3fa0 becomes 3Fa0. A string of digits alone comes back unchanged.
std::string upper_first_letter(std::string hex) {
  for (char& c : hex)
    if (c >= 'a' && c <= 'f') {
      c = static_cast<char>(c - 'a' + 'A');
      break;
    }
  return hex;
}

const std::string kSize = "size";

std::vector<Case> cases() {
  std::vector<Case> c;
  auto add = [&](const char* name, std::function<std::string()> archive, std::string message) {
    c.push_back({name, std::move(archive), std::move(message)});
  };

  // The unedited release has to parse, or the refusals below would say nothing about their edits.
  add("the small release", [] { return build(small_spec()); }, kOk);

  // --- the zip reader
  add("not a zip archive", [] { return std::string("just text, no archive"); },
      "invalid zip archive: missing end of central directory");
  add("encrypted entry", [] {
    ZipEntrySpec e = named("secret.txt");
    e.flags = testkit::kZipFlagEncrypted;
    return with_entry(e);
  }, "encrypted zip entry");
  // The number in the message is the method field of the entry, which is 12 for bzip2.
  add("bzip2 entry", [] {
    ZipEntrySpec e = named("packed.txt");
    e.method = 12;
    e.raw_data = "BZh9";
    return with_entry(e);
  }, "unsupported compression method: 12");
  add("damaged local header", [] {
    ZipEntrySpec e = named("broken.txt");
    e.damage_local_header = true;
    return with_entry(e);
  }, "damaged local header");
  // Both words have five letters, so the size check passes and only the checksum can tell them
  // apart.
  add("crc-32 mismatch", [] {
    ZipEntrySpec e = named("bent.txt", "hello");
    e.crc = testkit::crc32_of("hellp");
    return with_entry(e);
  }, "crc-32 mismatch");
  // Read from the lowest bit, 0xff announces a final block of type 3, which deflate reserves, so
  // decoding fails on the first byte.
  add("broken deflate stream", [] {
    ZipEntrySpec e = named("noise.txt", "hello");
    e.raw_data = std::string("\xff\xff\xff\xff", 4);
    return with_entry(e);
  }, "invalid deflate stream");
  // The byte 0xff cannot occur in UTF-8. The flag matters, since a name may also come in code page
  // 437, as a row below shows.
  add("name flagged UTF-8 that is not", [] {
    ZipEntrySpec e = named("bad\xff");
    e.flags = testkit::kZipFlagUtf8;
    return with_entry(e);
  }, "invalid zip archive: entry name is not valid utf-8");

  // --- the path rule and repeated names
  add("a/ beside a", [] {
    // The slash at the end does not make a different path: the folder a/ and the file a claim the
    // same name.
    return with_entries([](auto& entries) {
      entries.push_back(named("a/", ""));
      entries.push_back(named("a"));
    });
  }, "ambiguous payload path");
  add("a name given twice", literal_named("connector/version.txt"), "ambiguous payload path");
  // Windows device names are refused in upper and lower case, with extensions after them, and as a
  // folder on the way. The superscript digits one to three count like plain digits after COM and
  // LPT.
  for (const char* reserved : {"Con.txt", "con", "aux.txt", "NUL", "prn.a.b", "Com1", "lpt9", "COM\u00B9", "lpt\u00B2",
                               "LPT\u00B3.log", "CONIN$", "conout$.txt", "Clock$", "desktop/AUX/x.dll"})
    add(reserved, literal_named(reserved), "ambiguous payload path");
  // The raw byte 0xFD says nothing by itself, so the name has to be checked after it is decoded.
  add("lpt\xFD in code page 437 is lpt\u00B2", [] {
    ZipEntrySpec e = named("lpt\xFD");
    e.cp437_name = true;
    return with_entry(e);
  }, "ambiguous payload path");
  // Windows drops a dot or space at the end of a name, so "a." would land on "a". Empty, "." and
  // ".." segments would give one file several spellings or lead out of the folder.
  for (const char* bad : {"a.", "a ", "desktop/./x", "desktop/../x", ".", "a//b", "/a", ""})
    add(bad, literal_named(bad), "ambiguous payload path");
  for (const char* bad : {"a\\b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b"})
    add(bad, literal_named(bad), "ambiguous payload path");
  for (const char* bad : {"a\x01" "b", "a\x1f" "b", "a\x7f" "b", "a\u0085b", "a\u009fb", "tab\tname"})
    add("control character", literal_named(bad), "ambiguous payload path");
  // Near misses of the rules above. COM0 and LPT0 lack a digit from 1 to 9, COM10 has one digit
  // too many, U+00B4 is not a superscript digit, and U+00A0 comes right after the last control
  // character, U+009F. In nul-device.txt the part before the dot is longer than the device name.
  for (const char* good : {"COM0", "LPT0", "COM10", "CONX", "CON_", "lpt\u00B4", "a\u00A0b", "nul-device.txt", "a.b"})
    add(good, literal_named(good), kOk);
  add("directory entry alone", [] { return with_entry(named("desktop/x/", "")); }, kOk);

  // --- sizes: declared against read, the entry limit
  add("deflate entry yields one byte more than declared", [] {
    ZipEntrySpec e = named("long.txt", "123456");
    e.declared_size = 5;
    return with_entry(e);
  }, "invalid entry");
  add("deflate entry yields one byte less than declared", [] {
    ZipEntrySpec e = named("short.txt", "123456");
    e.declared_size = 7;
    return with_entry(e);
  }, "invalid entry");
  add("stored entry shorter than declared", [] {
    ZipEntrySpec e = zip_entry("stored.txt", "123456", kZipStored);
    e.declared_size = 7;
    return with_entry(e);
  }, "invalid entry");
  // The checksum belongs to 12345, the five declared bytes. A reader that stopped there would find
  // size and CRC-32 in order, so the sixth byte itself has to be noticed.
  for (std::uint16_t method : {kZipStored, testkit::kZipDeflate})
    add(method == kZipStored ? "stored entry one byte longer, CRC-32 of the declared bytes"
                             : "deflate entry one byte longer, CRC-32 of the declared bytes",
        [method] {
          ZipEntrySpec e = zip_entry("long.txt", "123456", method);
          e.declared_size = 5;
          e.crc = testkit::crc32_of("12345");
          return with_entry(e);
        },
        "invalid entry");
  add("stored entry", [] { return with_entry(zip_entry("stored.txt", "123456", kZipStored)); }, kOk);
  add("entry of exactly the entry limit", [] { return with_entry(zip_zeros_entry("big.bin", PAYLOAD_ENTRY_LIMIT)); },
      kOk);
  // The entry holds a single byte, so reading it would give "invalid entry". The other message
  // shows that the declared size is checked before the contents.
  add("entry declaring one byte over the entry limit", [] {
    ZipEntrySpec e = named("big.bin");
    e.declared_size = PAYLOAD_ENTRY_LIMIT + 1;
    return with_entry(e);
  }, "oversized entry");

  // --- manifests
  add("no manifest", [] { return build_zip({named("VERSION.txt", "0.7.4\r\n")}); }, "missing inventory");
  add("empty archive", [] { return build_zip({}); }, "missing inventory");
  // Gives each pack its own runtime and its own file, since a repeat of either is refused. Names
  // use letters only because a digit is invalid: 0 to 25 become a to z, and 26 to 32 become za to
  // zg.
  auto packs = [](int count) {
    return [count] {
      ReleaseSpec spec;
      for (int i = 0; i < count; ++i) {
        std::string runtime = i < 26 ? std::string(1, static_cast<char>('a' + i))
                                     : "z" + std::string(1, static_cast<char>('a' + i - 26));
        spec.runtimes.push_back({runtime, std::nullopt, {ReleaseFile::text("desktop/" + runtime, runtime)}});
      }
      return build(spec);
    };
  };
  add("33rd manifest", packs(33), "oversized inventory");
  add("32 manifests", packs(32), kOk);
  // The padding alone fills the limit, so the rest of the manifest takes it over. An extra key is
  // no error in a manifest, so the size is what fails here.
  add("manifest over its entry limit", desktop_manifest([](json::Value& m) {
    m["padding"] = std::string(MANIFEST_ENTRY_LIMIT, 'p');
  }), "oversized inventory");
  // The text is 13 characters long, so its end is reported at column 14.
  add("manifest that is no JSON", [] {
    return with_entries([](auto& entries) {
      for (auto& e : entries)
        if (e.name.ends_with("_desktop.json")) e.data = "{\"format\": 1,";
    });
  }, "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 14");
  // A pack may also be an array with its fields by position. The engine is left out here: the
  // object form may omit that key, but the array has to have its full length.
  add("manifest array form one short", desktop_manifest([](json::Value& m) {
    json::Value a = json::Value::array({m["format"], m["runtime"], m["sha256"], m["size"], m["files"], m["ranges"]});
    m = a;
  }), "invalid length 6, expected struct Pack with 7 elements");
  add("manifest without ranges", desktop_manifest([](json::Value& m) { m.erase("ranges"); }), "missing field `ranges`");
  add("format 2", desktop_manifest([](json::Value& m) { m["format"] = 2; }), "invalid runtime");
  // 4294967297 is 2^32 + 1. Cut down to 32 bits it would become 1, the accepted format, so the
  // range has to be checked before the number is narrowed.
  add("format beyond 32 bits", desktop_manifest([](json::Value& m) { m["format"] = 4294967297ull; }),
      "invalid value: integer `4294967297`, expected u32");
  add("sha256 with an upper-case digit", desktop_manifest([](json::Value& m) {
    m["sha256"] = upper_first_letter(m["sha256"].get<std::string>());
  }), "invalid runtime");
  add("pack size 0", desktop_manifest([](json::Value& m) { m[kSize] = 0; }), "invalid runtime");
  add("pack size 2^31", desktop_manifest([](json::Value& m) { m[kSize] = 0x80000000ull; }), "invalid runtime");
  add("no files", desktop_manifest([](json::Value& m) { m["files"] = json::Value::array(); }), "invalid runtime");
  add("runtime with a digit", desktop_manifest([](json::Value& m) { m["runtime"] = "desktop2"; }), "invalid runtime");
  add("runtime of 33 letters", desktop_manifest([](json::Value& m) { m["runtime"] = std::string(33, 'd'); }),
      "invalid runtime");
  add("runtime repeated", [] {
    return with_entries([](std::vector<ZipEntrySpec>& entries) {
      ZipEntrySpec copy;
      for (auto& e : entries)
        if (e.name.ends_with("_desktop.json")) copy = e;
      json::Value m = json::parse_strict(copy.data);
      // The copy gets a new sha256 both here and in its entry name, so name and content agree and
      // no entry name repeats. What is left to refuse is the second use of the runtime desktop.
      m["sha256"] = std::string(64, '0');
      copy.data = json::write_compact(m);
      copy.name = testkit::manifest_entry_name(std::string(64, '0'), "desktop");
      entries.insert(entries.begin() + 1, copy);
    });
  }, "invalid runtime");
  add("runtime in upper case in the entry name",
      manifest_renamed([](const std::string& sha) { return testkit::manifest_entry_name(sha, "Desktop"); }),
      "invalid runtime");
  // The JSON inside still holds the real sha256, so the name and the content contradict each
  // other.
  add("another sha256 in the entry name",
      manifest_renamed([](const std::string&) { return testkit::manifest_entry_name(std::string(64, 'a'), "desktop"); }),
      "invalid runtime");
  add("manifest name without its parts", manifest_renamed([](const std::string&) { return "TORVEL_BLOCKS_x.json"; }),
      "invalid runtime");

  // --- engine
  add("engine other than bun-v1", host_manifest([](json::Value& m) { m["engine"] = "bun-v2"; }), "invalid engine");
  add("engine on a pack that is not host", desktop_manifest([](json::Value& m) { m["engine"] = "bun-v1"; }),
      "invalid engine");
  add("host pack with two files", [] {
    // runtimes[1] is the host pack. The file is added before the build, so the manifest and the
    // entries agree and the number of files is the only thing wrong.
    ReleaseSpec spec = small_spec();
    spec.runtimes[1].files.push_back(ReleaseFile::text("desktop/resources/QEL.Torvel.Host/extra.dll", "x"));
    return build(spec);
  }, "invalid engine");
  add("host engine under another path", [] {
    ReleaseSpec spec = small_spec();
    spec.runtimes[1].files[0].path = "desktop/resources/QEL.Torvel.Host/host.exe";
    return build(spec);
  }, "invalid engine");
  // Null and an absent key both mean no engine, which is allowed even for the host pack.
  add("engine null on the host pack", host_manifest([](json::Value& m) { m["engine"] = nullptr; }), kOk);
  add("engine absent on the host pack", host_manifest([](json::Value& m) { m.erase("engine"); }), kOk);
  add("engine null on another pack", desktop_manifest([](json::Value& m) { m["engine"] = nullptr; }), kOk);

  // --- ranges (the desktop pack has two Parts)
  auto ranges = [](std::function<void(json::Value& ranges, json::Value& manifest)> edit) {
    // The edit gets the whole manifest besides the ranges, because moving the end of a Part may
    // call for a new pack size as well.
    return desktop_manifest([edit](json::Value& m) { edit(m["ranges"], m); });
  };
  // The pack size moves along with the Part, so offset + length equals it exactly, which is still
  // allowed. The next row moves it too, which leaves the length limit of 2,162,688 bytes as the
  // rule that is broken.
  add("Part of the longest length, ending at the pack's end", ranges([](json::Value& r, json::Value& m) {
    r[1]["length"] = MAX_PART_LENGTH;
    m[kSize] = r[1]["offset"].get<std::uint64_t>() + MAX_PART_LENGTH;
  }), kOk);
  add("Part one byte longer than the limit", ranges([](json::Value& r, json::Value& m) {
    r[1]["length"] = MAX_PART_LENGTH + 1;
    m[kSize] = r[1]["offset"].get<std::uint64_t>() + MAX_PART_LENGTH + 1;
  }), "invalid range");
  add("Part of length 0", ranges([](json::Value& r, json::Value&) { r[1]["length"] = 0; }), "invalid range");
  // With a pack of 100 bytes and an offset of 60, the length becomes 41 and the Part ends at 101.
  add("Part one byte past the pack's end", ranges([](json::Value& r, json::Value& m) {
    r[1]["length"] = m[kSize].get<std::uint64_t>() - r[1]["offset"].get<std::uint64_t>() + 1;
  }), "invalid range");
  // In unsigned arithmetic size minus offset would wrap round to a huge number here, so the offset
  // has to be compared before it is subtracted.
  add("Part starting past the pack's end", ranges([](json::Value& r, json::Value& m) {
    r[1]["offset"] = m[kSize].get<std::uint64_t>() + 1;
  }), "invalid range");
  // Parts may touch but not overlap. If the first starts at 10 and is 5 long, the second may start
  // at 15; the next row tries 14.
  add("Part starting where the previous ends", ranges([](json::Value& r, json::Value&) {
    r[1]["offset"] = r[0]["offset"].get<std::uint64_t>() + r[0]["length"].get<std::uint64_t>();
  }), kOk);
  add("Parts overlapping by one byte", ranges([](json::Value& r, json::Value&) {
    r[1]["offset"] = r[0]["offset"].get<std::uint64_t>() + r[0]["length"].get<std::uint64_t>() - 1;
  }), "invalid range");
  // Whole entries change places, so each Part still lies within the pack and only the order is
  // wrong.
  add("Parts in descending order", ranges([](json::Value& r, json::Value&) { std::swap(r[0], r[1]); }),
      "invalid range");
  add("a hash given twice", ranges([](json::Value& r, json::Value&) { r[1]["hash"] = r[0]["hash"]; }),
      "invalid range");
  add("hash with an upper-case digit", ranges([](json::Value& r, json::Value&) {
    r[0]["hash"] = upper_first_letter(r[0]["hash"].get<std::string>());
  }), "invalid range");
  add("compressed hash too short", ranges([](json::Value& r, json::Value&) { r[0]["compressed"] = "abc"; }),
      "invalid range");
  add("offset negative", ranges([](json::Value& r, json::Value&) { r[0]["offset"] = -1; }),
      "invalid value: integer `-1`, expected u64");

  // --- files
  auto plan = [](std::function<void(json::Value& plan)> edit) {
    return desktop_manifest([edit](json::Value& m) { edit(m["files"][0]); });
  };
  // The archive does contain this entry, so what fails is the missing desktop/ prefix.
  add("file outside desktop/", plan([](json::Value& f) { f["path"] = "connector/version.txt"; }), "unexpected file");
  add("placeholder missing", [] {
    // A product file needs an empty entry under its own path in the archive, the placeholder. Its
    // real bytes are in the pack.
    return with_entries([](std::vector<ZipEntrySpec>& entries) {
      std::erase_if(entries, [](const ZipEntrySpec& e) { return e.name == "desktop/QEL Torvel.exe"; });
    });
  }, "invalid file");
  add("placeholder of one byte", [] {
    return with_entries([](std::vector<ZipEntrySpec>& entries) { find_entry(entries, "desktop/QEL Torvel.exe")->data = "x"; });
  }, "invalid file");
  add("one path in two packs", [] {
    ReleaseSpec spec = small_spec();
    spec.runtimes.push_back({"extra", std::nullopt, {ReleaseFile::text("desktop/resources/a.dll", "other bytes")}});
    spec.edit_entries = [](std::vector<ZipEntrySpec>& entries) {
      // Both packs bring a placeholder for a.dll, and a name given twice would already fail as an
      // ambiguous path. One is taken out so that the parse gets as far as the file check.
      auto last = std::find_if(entries.rbegin(), entries.rend(),
                               [](const ZipEntrySpec& e) { return e.name == "desktop/resources/a.dll"; });
      // The base of a reverse iterator points one past its element, so the base of the next one is
      // the element that was found.
      entries.erase(std::next(last).base());
    };
    return build(spec);
  }, "invalid file");
  add("hash with an upper-case digit", plan([](json::Value& f) {
    f["hash"] = upper_first_letter(f["hash"].get<std::string>());
  }), "invalid file");
  add("file size 0", plan([](json::Value& f) { f[kSize] = 0; }), "invalid file");
  // The number of blocks has to be the size divided by 2,097,152, rounded up: this size needs one
  // block, and one byte more needs two.
  add("2,097,152 bytes in one block", plan([](json::Value& f) { f[kSize] = BLOCK_SIZE; }), kOk);
  add("2,097,153 bytes in one block", plan([](json::Value& f) { f[kSize] = BLOCK_SIZE + 1; }), "invalid file");
  add("2,097,153 bytes in two blocks", plan([](json::Value& f) {
    f[kSize] = BLOCK_SIZE + 1;
    // The same block may appear twice in a file, so repeating the first is enough to get the count
    // right.
    f["blocks"].push_back(f["blocks"][0]);
  }), kOk);
  // The hash is well formed, but no range of this pack has it.
  add("block of another pack", plan([](json::Value& f) { f["blocks"][0] = std::string(64, 'e'); }), "invalid file");
  add("blocks not strings", plan([](json::Value& f) { f["blocks"][0] = 1; }),
      "invalid type: integer `1`, expected a string");
  // Unknown keys pass in a manifest, whereas the copy list below refuses them by name.
  add("extra keys in pack, file and block objects", desktop_manifest([](json::Value& m) {
    m["note"] = json::Value::array({1, 2});
    m["files"][0]["installed"] = "C:/elsewhere/QEL Torvel.exe";
    m["ranges"][0]["extra"] = json::Value::object();
  }), kOk);

  // --- the copy list
  add("copy list schema 2", copy_list([](json::Value& l) { l["schemaVersion"] = 2; }), "invalid copies");
  add("4,097 copies", [] {
    ReleaseSpec spec = small_spec();
    spec.form = testkit::ManifestForm::Array;  // short enough to stay within the entry limit
    spec.edit_copy_list = [](json::Value& l) {
      json::Value one = json::Value::array({"s", "p", 1, "h"});
      // small_spec brings one copy and the loop adds 4,096, one more than allowed in total. The
      // added copies are nonsense, yet the error is about the list as a whole, so the count is
      // checked before the single copies.
      for (int i = 0; i < 4096; ++i) l[1].push_back(one);
    };
    return build(spec);
  }, "invalid copies");
  add("copy list over its entry limit", copy_list([](json::Value& l) {
    l["copies"][0]["source"] = std::string(COPY_LIST_ENTRY_LIMIT, 's');
  }), "oversized copies");
  add("extra key in the copy list", copy_list([](json::Value& l) { l["note"] = 1; }),
      "unknown field `note`, expected one of `schemaVersion`, `copies`");
  add("extra key in a copy", first_copy([](json::Value& e) { e["note"] = 1; }),
      "unknown field `note`, expected one of `source`, `path`, `size`, `sha256`");
  add("copy target breaking the path rule", first_copy([](json::Value& e) { e["path"] = "desktop/b:c.dll"; }),
      "invalid payload copy");
  add("copy target beginning with TORVEL_", first_copy([](json::Value& e) { e["path"] = "TORVEL_b.dll"; }),
      "invalid payload copy");
  add("copy of size 0", first_copy([](json::Value& e) { e[kSize] = 0; }), "invalid payload copy");
  add("copy onto VERSION.txt", first_copy([](json::Value& e) { e["path"] = "VERSION.txt"; }), "invalid payload copy");
  add("copy onto a placeholder", first_copy([](json::Value& e) { e["path"] = "desktop/QEL Torvel.exe"; }),
      "invalid payload copy");
  add("copy onto a manifest", [] {
    // The manifest's name contains its sha256, so it has to be looked up in the finished entries
    // before the copy can be aimed at it.
    return with_entries([](std::vector<ZipEntrySpec>& entries) {
      std::string manifest;
      for (auto& e : entries)
        if (e.name.ends_with("_host.json")) manifest = e.name;
      ZipEntrySpec* list = find_entry(entries, "TORVEL_PAYLOAD_COPIES.json");
      json::Value l = json::parse_strict(list->data);
      l["copies"][0]["path"] = manifest;
      list->data = json::write_compact(l);
    });
  }, "invalid payload copy");
  // A directory entry takes its name without the slash too, so desktop/lib cannot also become a
  // file.
  add("copy onto a directory name", [] {
    ReleaseSpec spec = small_spec();
    spec.edit_entries = [](std::vector<ZipEntrySpec>& entries) { entries.push_back(named("desktop/lib/", "")); };
    spec.edit_copy_list = [](json::Value& l) { l["copies"][0]["path"] = "desktop/lib"; };
    return build(spec);
  }, "invalid payload copy");
  // The second copy is identical to the first and is refused all the same, because its target is
  // already taken.
  add("two copies onto one target", copy_list([](json::Value& l) { l["copies"].push_back(l["copies"][0]); }),
      "invalid payload copy");
  add("copy of an unknown source", first_copy([](json::Value& e) { e["source"] = "desktop/none.dll"; }),
      "invalid payload copy");
  // Size and sha256 of the second copy are right, since the bytes would be the same. Only its
  // source is wrong: the target of another copy does not count as one.
  add("copy of a copy", copy_list([](json::Value& l) {
    json::Value second = l["copies"][0];
    second["source"] = second["path"];
    second["path"] = "desktop/resources/c.dll";
    l["copies"].push_back(second);
  }), "invalid payload copy");
  add("copy with another size", first_copy([](json::Value& e) { e[kSize] = e[kSize].get<std::uint64_t>() + 1; }),
      "invalid payload copy");
  add("copy with its sha256 in upper case", first_copy([](json::Value& e) {
    e["sha256"] = upper_first_letter(e["sha256"].get<std::string>());
  }), "invalid payload copy");
  // Literal files may be copied as well as product files. The size is 8: six characters of 0.5.38
  // plus CR and LF.
  add("copy of a literal file", first_copy([](json::Value& e) {
    e["source"] = "connector/version.txt";
    e[kSize] = 8;
    e["sha256"] = sha256_hex(std::string_view("0.5.38\r\n"));
  }), kOk);
  return c;
}

// GoogleTest finds this by argument type and uses it to show a failing parameter; without it the
// struct would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Crafted : public ::testing::TestWithParam<Case> {};

TEST_P(Crafted, FailsWithItsMessage) {
  const Case& c = GetParam();
  EXPECT_EQ(parse_error(c.archive()), c.message);
}

// Test names have to be unique and may hold only letters, digits and underscores here. The index
// keeps rows apart whose names are equal, such as "control character", or become equal, as "a."
// and "a " both turn into a_. Adding a row in the middle therefore renames the tests after it.
INSTANTIATE_TEST_SUITE_P(Payload, Crafted, ::testing::ValuesIn(cases()), [](const auto& info) {
  std::string name = std::to_string(info.index) + "_";
  for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

}  // namespace
}  // namespace torvel::bootstrap::test
