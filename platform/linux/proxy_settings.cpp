/*
 * Answers questions about the user's proxy configuration and automatic proxy lookups from one JSON
 * file, so no network detection or script run takes place here. The set_ functions store the
 * configuration, the open failure and the canned answers, and the readers pick them up on their
 * next call because nothing is cached in memory. A lookup writes too: it appends its own arguments
 * to the file, where auto_proxy_queries reads them back. Changes go through update, which holds a
 * lock over the whole read, change and write; plain reads call load without that lock.
 */
#include "platform/proxy_settings.h"

#include "common/encoding.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/linux/internal.h"

namespace torvel::platform {

namespace {

// <platform root>/proxy/settings.json:
//   {"user": null (the call fails) | {"autoDetect", "autoConfigUrl", "proxy", "proxyBypass"},
//    "openFails": bool,
//    "answers": [{"script", "url", "proxy", "bypass"}],
//    "queries": [{"agent", "url", "configUrl", "script", "autoDetect", "dhcp", "dnsA", "autoLogon"}]}
// A wide text is a JSON string, or an array of UTF-16 code units when it is no valid UTF-16 (so a
// test can hand out broken text); null is a null pointer.

constexpr std::size_t kQueriesKept = 64;

std::filesystem::path store_dir() { return detail::root_dir("proxy"); }
std::filesystem::path store_file() { return store_dir() / "settings.json"; }

// A store that was not written yet reads as an empty object, which gives the defaults; any other
// failure goes on to the caller, so an unreadable file is not mistaken for an empty one.
json::Value load() {
  try {
    return json::parse_strict(detail::read_file(store_file()));
  } catch (const Error& e) {
    if (e.has(ErrorKind::NotFound)) return json::Value::object();
    throw;
  }
}

void save(const json::Value& v) { detail::write_file_atomic(store_file(), json::write_compact(v)); }

// Valid JSON of another shape (a hand-edited store) is damaged state, reported as an Error like
// text that does not parse, never as a JSON library exception.
template <class F>
decltype(auto) shape_checked(F&& read) {
  try {
    return std::forward<F>(read)();
  } catch (const json::Value::exception&) {
    fail("damaged platform state: " + store_file().string());
  }
}

// The lock must cover load as well as save, or two writers could start from the same state and the
// later one would drop the earlier one's change. If change throws, save is not reached and the
// file stays as it was.
template <class F>
void update(F&& change) {
  detail::ScopedFileLock lock(store_dir() / "settings.lock", true);
  json::Value v = load();
  shape_checked([&] { change(v); });
  save(v);
}

// A high surrogate must be followed at once by a low one, and a low one may not stand alone: D83D
// DE00 passes, while D83D at the end or DE00 by itself fails.
bool valid_utf16(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      // Steps over the low half, which would otherwise be taken for a lone surrogate on the next
      // round.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// Broken text keeps its exact units as numbers, since a conversion to UTF-8 could not bring them
// back: 0041 D800 becomes [65, 55296].
json::Value wide_to_json(const std::u16string& units) {
  if (valid_utf16(units)) return utf16_to_utf8_lenient(units);
  json::Value array = json::Value::array();
  for (char16_t c : units) array.push_back(static_cast<std::uint32_t>(c));
  return array;
}

json::Value wide_to_json(const WinHttpString& s) { return s ? wide_to_json(*s) : json::Value(nullptr); }

// Reverses wide_to_json. An absent member and null both give no text, which differs from an empty
// string. An element that is no number raises a JSON exception, so callers run this under
// shape_checked, directly or through update.
WinHttpString wide_from_json(const json::Value* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return utf8_to_utf16(v->get<std::string>());
  std::u16string out;
  for (const auto& unit : *v) out.push_back(static_cast<char16_t>(unit.get<std::uint32_t>()));
  return out;
}

// The result points into object, so the caller has to keep that value alive and in a variable
// while using it.
const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Anything but a JSON true, including an absent member or a number, counts as false.
bool flag(const json::Value& object, const char* key) {
  const json::Value* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

std::optional<IeProxyConfig> ie_proxy_config_for_current_user() {
  return shape_checked([]() -> std::optional<IeProxyConfig> {
    json::Value v = load();
    const json::Value* user = member(v, "user");
    // An explicit null means the call fails, while an absent "user" means an empty configuration,
    // so the two must be told apart before any field is read.
    if (user && user->is_null()) return std::nullopt;
    IeProxyConfig config;
    if (!user) return config;  // nothing configured: direct, no detection
    config.auto_detect = flag(*user, "autoDetect");
    config.auto_config_url = wide_from_json(member(*user, "autoConfigUrl"));
    config.proxy = wide_from_json(member(*user, "proxy"));
    config.proxy_bypass = wide_from_json(member(*user, "proxyBypass"));
    return config;
  });
}

std::optional<WinHttpSession> WinHttpSession::open(std::u16string_view agent) {
  // No shape_checked is needed, as flag tests the type of what it finds before reading it.
  if (flag(load(), "openFails")) return std::nullopt;
  return WinHttpSession(std::u16string(agent));
}

// Records the call and looks up its answer under one lock. The script address counts only when
// config_url is set; otherwise the search uses an empty script, which is how answers for detection
// are stored.
std::optional<ResolvedProxy> WinHttpSession::proxy_for_url(std::u16string_view url, const AutoProxyOptions& options) const {
  std::u16string script = options.config_url ? options.script : std::u16string();
  std::optional<ResolvedProxy> answer;
  update([&](json::Value& v) {
    json::Value query = {{"agent", wide_to_json(agent_)},
                         {"url", wide_to_json(std::u16string(url))},
                         {"configUrl", options.config_url},
                         {"script", wide_to_json(options.script)},
                         {"autoDetect", options.auto_detect},
                         {"dhcp", options.detect_dhcp},
                         {"dnsA", options.detect_dns_a},
                         {"autoLogon", options.auto_logon_if_challenged}};
    // Recorded before the checks below, so calls that get no answer show up as well. The returns
    // further down leave only the lambda, and update still saves the record.
    json::Value& queries = v["queries"];
    queries.push_back(std::move(query));
    // A record for tests, not a log: only the latest calls are kept.
    while (queries.size() > kQueriesKept) queries.erase(queries.begin());
    const json::Value* answers = member(v, "answers");
    if (!answers) return;
    // Detection needs at least one way of detecting; a script needs its address.
    if (!options.config_url && !(options.auto_detect && (options.detect_dhcp || options.detect_dns_a))) return;
    for (const auto& a : *answers) {
      // Both texts must match exactly, case included; an entry without "script" or "url" is
      // treated as having an empty one. The first match wins.
      if (wide_from_json(member(a, "script")).value_or(u"") == script &&
          wide_from_json(member(a, "url")).value_or(u"") == url) {
        answer = ResolvedProxy{wide_from_json(member(a, "proxy")), wide_from_json(member(a, "bypass"))};
        return;
      }
    }
  });
  return answer;
}

void set_ie_proxy_config(const std::optional<IeProxyConfig>& config) {
  update([&](json::Value& v) {
    if (!config) {
      // Stores null instead of erasing the member, because an absent "user" would read back as an
      // empty configuration and not as a failing call.
      v["user"] = nullptr;
      return;
    }
    v["user"] = {{"autoDetect", config->auto_detect},
                 {"autoConfigUrl", wide_to_json(config->auto_config_url)},
                 {"proxy", wide_to_json(config->proxy)},
                 {"proxyBypass", wide_to_json(config->proxy_bypass)}};
  });
}

// Affects later calls of open; a session that is already open does not look at this setting.
void set_winhttp_open_fails(bool fails) {
  update([&](json::Value& v) { v["openFails"] = fails; });
}

// Copies the entries for other script and URL pairs, then appends the new one, so setting a pair
// twice replaces its answer. Passing no answer just removes the pair. For detection, script has to
// be empty.
void set_auto_proxy_answer(const std::u16string& script, const std::u16string& url,
                           const std::optional<ResolvedProxy>& answer) {
  update([&](json::Value& v) {
    json::Value kept = json::Value::array();
    if (const json::Value* answers = member(v, "answers"))
      for (const auto& a : *answers)
        if (!(wide_from_json(member(a, "script")).value_or(u"") == script &&
              wide_from_json(member(a, "url")).value_or(u"") == url))
          kept.push_back(a);
    if (answer)
      kept.push_back({{"script", wide_to_json(script)},
                      {"url", wide_to_json(url)},
                      {"proxy", wide_to_json(answer->proxy)},
                      {"bypass", wide_to_json(answer->bypass)}});
    v["answers"] = std::move(kept);
  });
}

// Gives the kept calls oldest first. Texts stored as null or absent come back as empty strings.
std::vector<AutoProxyQuery> auto_proxy_queries() {
  return shape_checked([] {
    std::vector<AutoProxyQuery> out;
    json::Value v = load();
    const json::Value* queries = member(v, "queries");
    if (!queries) return out;
    for (const auto& q : *queries) {
      AutoProxyQuery query;
      query.agent = wide_from_json(member(q, "agent")).value_or(u"");
      query.url = wide_from_json(member(q, "url")).value_or(u"");
      query.options.config_url = flag(q, "configUrl");
      query.options.script = wide_from_json(member(q, "script")).value_or(u"");
      query.options.auto_detect = flag(q, "autoDetect");
      query.options.detect_dhcp = flag(q, "dhcp");
      query.options.detect_dns_a = flag(q, "dnsA");
      query.options.auto_logon_if_challenged = flag(q, "autoLogon");
      out.push_back(std::move(query));
    }
    return out;
  });
}

}  // namespace torvel::platform
