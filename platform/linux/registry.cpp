/*
 * Keeps registry keys and typed values in JSON files and offers them through RegistryKey. A
 * RegistryKey is built from a hive, a view and a normalized path; its methods load the file again
 * and look the path up anew, so a key deleted in the meantime is reported as not found. Keys lie
 * side by side in the file, and parent and child are related only by their path text. Reads go
 * through load and writes through update, and both check the store's shape first. The RegistryKey
 * writers refuse every hive but the current user's; registry_seed_local_machine is the way to fill
 * the other one.
 */
#include "platform/registry.h"
#include "platform/mutation.h"

#include <algorithm>
#include <cerrno>

#include "common/encoding.h"
#include "common/error.h"
#include "platform/linux/internal.h"

// The store: one JSON file per hive (and, for local machine, per view):
//   {"keys": {"<key path in lower case>": {"path": "<key path as created>",
//             "values": {"<name in lower case>": {"name": "...", "type": "string"|"dword", "data": ...}}}}}
// The current user's software keys are one tree for both views, as on 64-bit Windows; the local
// machine's views are separate trees. The root key ("") always exists.

namespace torvel::platform {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

fs::path store_file(Hive hive, View view) {
  fs::path dir = detail::root_dir("registry");
  if (hive == Hive::CurrentUser) return dir / "current-user.json";
  return dir / (view == View::Bits64 ? "local-machine-64.json" : "local-machine-32.json");
}

// Components joined by single backslashes; empty components (doubled or outer separators) dropped.
std::string normalize(const std::string& path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      if (!out.empty()) out += '\\';
      out.append(path, start, end - start);
    }
    // When no separator is left, end is the path's size, so this moves start past it and ends the
    // loop.
    start = end + 1;
  }
  return out;
}

// Lookups ignore case because keys are filed under this form. The path must be normalized first,
// or a doubled separator would name a different key.
std::string key_id(const std::string& normalized) { return ascii_lower(normalized); }

[[noreturn]] void fail_key_missing(const std::string& path) {
  throw Error("registry key not found: " + path, ErrorKind::NotFound, ENOENT);
}
[[noreturn]] void fail_value_missing(const std::string& name) {
  throw Error("registry value not found: " + name, ErrorKind::NotFound, ENOENT);
}
// Used both for writes outside the current user's hive and for deleting a key that still has
// subkeys.
[[noreturn]] void fail_read_only() { throw Error("access is denied", ErrorKind::Io, EACCES); }

Json& keys_of(Json& store) {
  if (!store.contains("keys") || !store["keys"].is_object()) store["keys"] = Json::object();
  return store["keys"];
}

// The result points into store, or to a shared empty root when the file has no entry for "", so
// store must outlive it. Nothing is added to the store.
const Json* find_key(const Json& store, const std::string& normalized) {
  if (normalized.empty()) {
    static const Json root = Json{{"path", ""}, {"values", Json::object()}};
    if (auto it = store.find("keys"); it != store.end()) {
      if (auto k = it->find(""); k != it->end()) return &*k;
    }
    return &root;
  }
  auto it = store.find("keys");
  if (it == store.end()) return nullptr;
  auto k = it->find(key_id(normalized));
  return k == it->end() ? nullptr : &*k;
}

// Creates the key and every missing ancestor.
Json& ensure_key(Json& store, const std::string& normalized) {
  Json& keys = keys_of(store);
  std::string prefix;
  std::size_t start = 0;
  Json* last = nullptr;
  for (;;) {
    std::size_t end = normalized.find('\\', start);
    prefix = normalized.substr(0, end);
    std::string id = key_id(prefix);
    if (!keys.contains(id)) keys[id] = Json{{"path", prefix}, {"values", Json::object()}};
    last = &keys[id];
    if (end == std::string::npos || normalized.empty()) break;
    start = end + 1;
  }
  return *last;
}

// The shape every reader relies on; a store edited into another shape is refused whole rather than
// read in part or overwritten by the next write.
void check_store(const Json& store, const fs::path& file) {
  auto keys = store.find("keys");
  if (keys == store.end()) return;
  bool ok = keys->is_object();
  for (auto k = keys->begin(); ok && k != keys->end(); ++k) {
    // The contains tests have to come first, since [] on a const JSON object requires the member
    // to exist.
    ok = k->is_object() && k->contains("path") && (*k)["path"].is_string() && k->contains("values") &&
         (*k)["values"].is_object();
    if (ok)
      for (const auto& v : (*k)["values"]) ok = ok && v.is_object() && v.contains("name") && v["name"].is_string();
  }
  if (!ok) fail("damaged platform state: " + file.string());
}

Json load(Hive hive, View view) {
  fs::path file = store_file(hive, view);
  Json store = detail::load_state(file);
  check_store(store, file);
  return store;
}

// The check runs inside the callback, on the very store that change is about to edit, so change
// can rely on the shape.
void update(Hive hive, View view, const std::function<void(Json&)>& change) {
  fs::path file = store_file(hive, view);
  detail::update_state(file, [&](Json& store) {
    check_store(store, file);
    change(store);
  });
}

void set_value(Hive hive, View view, const std::string& path, const std::string& name, const RegistryValue& value,
               bool create_key) {
  std::string normalized = normalize(path);
  update(hive, view, [&](Json& store) {
    Json* key = nullptr;
    if (create_key) {
      key = &ensure_key(store, normalized);
    } else {
      // Without create_key a missing key is an error, and it must be tested before ensure_key,
      // which would create it. The second call is still needed: find_key gives a const pointer,
      // and for the root perhaps one outside the store.
      if (!find_key(store, normalized)) fail_key_missing(path);
      key = &ensure_key(store, normalized);
    }
    // The entry is replaced as a whole, so type and spelling follow the last write: setting "Port"
    // after "port" leaves one value, named "Port".
    Json entry = {{"name", name}};
    if (const auto* s = std::get_if<std::string>(&value)) {
      entry["type"] = "string";
      entry["data"] = *s;
    } else {
      entry["type"] = "dword";
      entry["data"] = std::get<std::uint32_t>(value);
    }
    (*key)["values"][ascii_lower(name)] = std::move(entry);
  });
}

}  // namespace

RegistryKey RegistryKey::open(Hive hive, View view, const std::string& path) {
  std::string normalized = normalize(path);
  if (!find_key(load(hive, view), normalized)) fail_key_missing(path);
  return RegistryKey(hive, view, normalized);
}

RegistryKey RegistryKey::create(Hive hive, View view, const std::string& path) {
  // Comes before the hive test, so an attempt that is then refused is reported too.
  observe_mutation(Mutation::RegistrySet);
  if (hive != Hive::CurrentUser) fail_read_only();
  std::string normalized = normalize(path);
  // The root exists without an entry, so nothing is written for it.
  if (!normalized.empty())
    update(hive, view, [&](Json& store) { ensure_key(store, normalized); });
  return RegistryKey(hive, view, normalized);
}

namespace {

// Both ids must be in lower case. The separator test keeps siblings apart: software\torvel is
// below software, but software2 is not, as its character at index 8 is 2. A key is not below
// itself.
bool is_below(const std::string& id, const std::string& ancestor) {
  return id.size() > ancestor.size() && id.compare(0, ancestor.size(), ancestor) == 0 && id[ancestor.size()] == '\\';
}

void erase_key(Hive hive, View view, const std::string& path, bool with_subkeys) {
  observe_mutation(Mutation::RegistryDelete);
  if (hive != Hive::CurrentUser) fail_read_only();
  std::string normalized = normalize(path);
  // Besides protecting the root, this keeps an empty ancestor out of is_below.
  if (normalized.empty()) fail("the root key cannot be deleted");
  std::string id = key_id(normalized);
  update(hive, view, [&](Json& store) {
    Json& keys = keys_of(store);
    if (!keys.contains(id)) fail_key_missing(path);
    // Looks through the keys before the first erase, so a refused deletion has changed nothing.
    for (auto it = keys.begin(); it != keys.end(); ++it)
      if (!with_subkeys && is_below(it.key(), id)) fail_read_only();  // as the system refuses it
    // erase returns the next position, so the iterator moves on only when nothing was removed.
    for (auto it = keys.begin(); it != keys.end();) {
      if (it.key() == id || is_below(it.key(), id))
        it = keys.erase(it);
      else
        ++it;
    }
  });
}

}  // namespace

void RegistryKey::delete_tree(Hive hive, View view, const std::string& path) { erase_key(hive, view, path, true); }

void RegistryKey::delete_key(Hive hive, View view, const std::string& path) { erase_key(hive, view, path, false); }

// False means the key is absent; a damaged store throws instead.
bool RegistryKey::exists(Hive hive, View view, const std::string& path) {
  return find_key(load(hive, view), normalize(path)) != nullptr;
}

std::vector<std::string> RegistryKey::subkeys() const {
  Json store = load(hive_, view_);
  if (!find_key(store, path_)) fail_key_missing(path_);
  // The trailing separator limits matches to real descendants. For the root the prefix is empty
  // and every id matches, so the root's own empty id is skipped below.
  std::string prefix = path_.empty() ? "" : key_id(path_) + "\\";
  std::vector<std::string> names;
  if (auto keys = store.find("keys"); keys != store.end()) {
    for (auto it = keys->begin(); it != keys->end(); ++it) {
      const std::string& id = it.key();
      if (id.empty() || id.size() <= prefix.size() || id.compare(0, prefix.size(), prefix) != 0) continue;
      if (id.find('\\', prefix.size()) != std::string::npos) continue;
      // The name comes from the stored path and not from the id, which has lost its case. Only the
      // last component is taken, so Software\Torvel gives Torvel.
      std::string stored = it->value("path", std::string());
      names.push_back(stored.substr(stored.rfind('\\') == std::string::npos ? 0 : stored.rfind('\\') + 1));
    }
  }
  // Stable: ordered by name ignoring case (the store's keys already are).
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return ascii_lower(a) < ascii_lower(b); });
  return names;
}

// Gives the names as last written, in the order of their lower-case forms, because the JSON object
// sorts its members.
std::vector<std::string> RegistryKey::value_names() const {
  Json store = load(hive_, view_);
  const Json* key = find_key(store, path_);
  if (!key) fail_key_missing(path_);
  std::vector<std::string> names;
  if (auto values = key->find("values"); values != key->end())
    for (const auto& v : *values) names.push_back(v.value("name", std::string()));
  return names;
}

// No result means the key exists but has no such value; a missing key throws NotFound, and an
// entry whose type and data disagree throws as damaged.
std::optional<RegistryValue> RegistryKey::value(const std::string& name) const {
  Json store = load(hive_, view_);
  const Json* key = find_key(store, path_);
  if (!key) fail_key_missing(path_);
  auto values = key->find("values");
  if (values == key->end()) return std::nullopt;
  auto v = values->find(ascii_lower(name));
  if (v == values->end()) return std::nullopt;
  // A damaged store (hand-edited, say) must give an error, not a lookup of a missing member.
  if (!v->is_object()) fail("damaged registry value: " + name);
  // A missing or non-text type becomes "", which matches neither kind below and so ends in the
  // error.
  std::string type = v->contains("type") && (*v)["type"].is_string() ? (*v)["type"].get<std::string>() : "";
  auto data = v->find("data");
  if (data == v->end()) fail("damaged registry value: " + name);
  if (type == "string" && data->is_string()) return RegistryValue(data->get<std::string>());
  // The range test precedes the cast, which would otherwise turn 4294967296 into 0 unnoticed.
  // Negative and fractional numbers fail the unsigned test.
  if (type == "dword" && data->is_number_unsigned() && data->get<std::uint64_t>() <= 0xFFFFFFFFu)
    return RegistryValue(static_cast<std::uint32_t>(data->get<std::uint64_t>()));
  fail("damaged registry value: " + name);
}

// Nothing is converted: an absent value throws NotFound, while a dword throws an error of another
// sort, so callers can fall back to a default for the first alone.
std::string RegistryKey::string_value(const std::string& name) const {
  auto v = value(name);
  if (!v) fail_value_missing(name);
  if (const auto* s = std::get_if<std::string>(&*v)) return *s;
  fail("registry value is not a string: " + name);
}

std::uint32_t RegistryKey::dword_value(const std::string& name) const {
  auto v = value(name);
  if (!v) fail_value_missing(name);
  if (const auto* d = std::get_if<std::uint32_t>(&*v)) return *d;
  fail("registry value is not a dword: " + name);
}

// Does not bring back a key that was deleted after this object was opened; set_value then throws
// NotFound.
void RegistryKey::set_string(const std::string& name, const std::string& value) {
  observe_mutation(Mutation::RegistrySet);
  if (hive_ != Hive::CurrentUser) fail_read_only();
  set_value(hive_, view_, path_, name, value, false);
}

void RegistryKey::set_dword(const std::string& name, std::uint32_t value) {
  observe_mutation(Mutation::RegistrySet);
  if (hive_ != Hive::CurrentUser) fail_read_only();
  set_value(hive_, view_, path_, name, value, false);
}

void RegistryKey::delete_value(const std::string& name) {
  observe_mutation(Mutation::RegistryDelete);
  if (hive_ != Hive::CurrentUser) fail_read_only();
  update(hive_, view_, [&](Json& store) {
    if (!find_key(store, path_)) fail_key_missing(path_);
    Json& key = ensure_key(store, path_);
    // Tested explicitly because erase by name does nothing, without an error, when the member is
    // absent.
    if (!key["values"].contains(ascii_lower(name))) fail_value_missing(name);
    key["values"].erase(ascii_lower(name));
  });
}

// Skips both the read-only test and observe_mutation, and creates the key with its ancestors. The
// value goes only into the given view's file, so the other view does not see it.
void registry_seed_local_machine(View view, const std::string& path, const std::string& name, const RegistryValue& value) {
  set_value(Hive::LocalMachine, view, path, name, value, true);
}

}  // namespace torvel::platform
