/*
 * The helpers start from a fresh small_spec(), set at most one hook on it and return the built
 * payload as a string of bytes, so a test changes one thing and the rest of the release stays as
 * it was. parse_error() hands such a string to the reader and returns the error text. bytes_of()
 * only views the string, which must therefore outlive the span.
 */
#pragma once
// Small releases for the payload reader's tests, built with the release builder and bent by its
// hooks.
#include <functional>
#include <span>
#include <string>

#include "bootstrap/payload.h"
#include "tests/support/error_text.h"
#include "tests/support/release_builder.h"

namespace torvel::bootstrap::test {

using testkit::ReleaseFile;
using testkit::ReleaseSpec;
using testkit::ZipEntrySpec;

inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Two runtimes in archive order desktop, host; one copy; literal files VERSION.txt and
// connector/version.txt.
inline ReleaseSpec small_spec() {
  ReleaseSpec spec;
  spec.runtimes.push_back({"desktop",
                           std::nullopt,
                           {ReleaseFile::text("desktop/QEL Torvel.exe", "app"),
                            ReleaseFile::text("desktop/resources/a.dll", "library a")}});
  spec.runtimes.push_back({"host", std::string("bun-v1"), {ReleaseFile::text(std::string(HOST_ENGINE_PATH), "engine")}});
  // No runtime above lists b.dll: it exists only as a copy of a.dll, so its size and hash are
  // those of the 9 bytes "library a".
  spec.copies.push_back({"desktop/resources/a.dll", "desktop/resources/b.dll"});
  spec.literals.push_back({"connector/version.txt", "0.5.38\r\n"});
  return spec;
}

inline std::string build(const ReleaseSpec& spec) { return testkit::build_release(spec).payload; }

// The small release with one hook set.
inline std::string with_manifest(const std::string& runtime, std::function<void(json::Value&)> edit) {
  ReleaseSpec spec = small_spec();
  // The hook gets the runtime's name with its manifest. A name that fits no runtime leaves the
  // release unedited and raises no error.
  spec.edit_manifest = [runtime, edit](const std::string& r, json::Value& m) {
    if (r == runtime) edit(m);
  };
  return build(spec);
}
inline std::string with_copy_list(std::function<void(json::Value&)> edit) {
  ReleaseSpec spec = small_spec();
  spec.edit_copy_list = std::move(edit);
  return build(spec);
}
inline std::string with_entries(std::function<void(std::vector<ZipEntrySpec>&)> edit) {
  ReleaseSpec spec = small_spec();
  spec.edit_entries = std::move(edit);
  return build(spec);
}
inline std::string with_entry(ZipEntrySpec extra) {
  return with_entries([extra](std::vector<ZipEntrySpec>& entries) { entries.push_back(extra); });
}

// Returns the first entry of that name, or null. The pointer goes stale once entries are added to
// or removed from the vector.
inline ZipEntrySpec* find_entry(std::vector<ZipEntrySpec>& entries, std::string_view name) {
  for (auto& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

inline std::string parse_error(const std::string& archive, const std::optional<fs::path>& installation = std::nullopt) {
  return testkit::error_of([&] { parse_payload(bytes_of(archive), installation); });
}

}  // namespace torvel::bootstrap::test
