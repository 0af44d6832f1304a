#include "platform/system.h"

#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <locale.h>
#include <wctype.h>

#include "common/encoding.h"
#include "common/error.h"
#include "common/tempfile.h"
#include "platform/linux/internal.h"
#include "platform/root.h"

namespace torvel::platform {

using Json = nlohmann::json;

namespace {

fs::path settings_file() { return detail::root_dir("") / "system.json"; }

// These names are the keys stored in the table, so renaming one loses the entries already written
// under the old name.
const char* folder_key(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::LocalAppData:
      return "LocalAppData";
    case KnownFolder::RoamingAppData:
      return "RoamingAppData";
    case KnownFolder::Programs:
      return "Programs";
    case KnownFolder::Documents:
      return "Documents";
  }
  return "";
}

const char* type_name(DriveType t) {
  switch (t) {
    case DriveType::Unknown:
      return "Unknown";
    case DriveType::NoRootDir:
      return "NoRootDir";
    case DriveType::Removable:
      return "Removable";
    case DriveType::Fixed:
      return "Fixed";
    case DriveType::Remote:
      return "Remote";
    case DriveType::CdRom:
      return "CdRom";
    case DriveType::RamDisk:
      return "RamDisk";
  }
  return "Unknown";
}

// Searches with the same names type_name() writes, so the two directions cannot drift apart.
// Unknown is not in the list because it is also the answer for an empty or unrecognised name.
DriveType type_of(const std::string& name) {
  for (DriveType t : {DriveType::NoRootDir, DriveType::Removable, DriveType::Fixed, DriveType::Remote, DriveType::CdRom,
                      DriveType::RamDisk})
    if (name == type_name(t)) return t;
  return DriveType::Unknown;
}

// A folder that already exists is not an error, so calling this again for the same path is
// harmless.
void make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) fail_os("cannot create " + dir.string(), ec.value());
}

// A missing member passes; only a member of the wrong type is refused. {"letter": "D"} is accepted
// without a root, {"letter": 4} is not.
bool string_members(const Json& object, std::initializer_list<const char*> names) {
  if (!object.is_object()) return false;
  for (const char* name : names)
    if (auto it = object.find(name); it != object.end() && !it->is_string()) return false;
  return true;
}

// The shape the lookups rely on; a table edited into another one is refused whole.
const Json& checked(const Json& s, const fs::path& file) {
  // Absent members are accepted throughout, since a new table has none of them. Where a member has
  // the wrong type, the loop runs over an empty container instead, so ok keeps its false.
  bool ok = true;
  if (auto folders = s.find("known_folders"); folders != s.end()) {
    ok = folders->is_object();
    for (const auto& f : ok ? *folders : Json::object()) ok = ok && f.is_string();
  }
  if (auto list = s.find("drives"); ok && list != s.end()) {
    ok = list->is_array();
    for (const auto& d : ok ? *list : Json::array()) ok = ok && string_members(d, {"letter", "root", "type", "file_system"});
  }
  if (auto system = s.find("system_folder"); ok && system != s.end()) ok = system->is_string();
  if (auto admin = s.find("admin"); ok && admin != s.end()) ok = admin->is_boolean();
  if (!ok) fail("damaged platform state: " + file.string());
  return s;
}

// Writes the defaults when the table is new; returns the table.
Json settings() {
  fs::path file = settings_file();
  Json s = detail::load_state(file);
  checked(s, file);
  if (s.contains("known_folders")) return s;
  detail::update_state(file, [](Json& table) {
    if (table.contains("known_folders")) return;
    fs::path root = platform_root();
    fs::path c = root / "drives" / "C";
    fs::path local = c / "Users" / "user" / "AppData" / "Local";
    fs::path roaming = c / "Users" / "user" / "AppData" / "Roaming";
    fs::path documents = c / "Users" / "user" / "Documents";
    fs::path system = c / "Windows" / "System32";
    for (const auto& dir : {local, roaming, documents, system}) make_dirs(dir);
    table["known_folders"] = {{"LocalAppData", local.string()},
                              {"RoamingAppData", roaming.string()},
                              // The Start menu's programs folder, as on Windows (not the
                              // per-user programs folder the installation lives in).
                              {"Programs", (roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs").string()},
                              {"Documents", documents.string()}};
    table["drives"] = Json::array({{{"letter", "C"}, {"root", c.string()}, {"type", "Fixed"}, {"file_system", "NTFS"}}});
    table["system_folder"] = system.string();
    if (!table.contains("admin")) table["admin"] = false;
  });
  Json table = detail::load_state(file);
  checked(table, file);
  return table;
}

void change_settings(const std::function<void(Json&)>& change) {
  settings();  // defaults first, so a change is never overwritten by them
  fs::path file = settings_file();
  detail::update_state(file, [&](Json& s) {
    // The file may have changed since settings() looked at it. Checking again here means the
    // change works on members of the expected types.
    checked(s, file);
    change(s);
  });
}

// Missing members get defaults, and a missing or empty letter becomes C. Case is not changed here:
// set_drive() stores capitals, and drive() compares against a capital.
DriveInfo drive_from(const Json& j) {
  DriveInfo d;
  std::string letter = j.value("letter", std::string("C"));
  d.letter = letter.empty() ? 'C' : letter[0];
  d.root = j.value("root", std::string());
  d.type = type_of(j.value("type", std::string()));
  d.file_system = j.value("file_system", std::string());
  return d;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

fs::path known_folder(KnownFolder folder) {
  Json s = settings();
  const Json& folders = s["known_folders"];
  auto it = folders.find(folder_key(folder));
  if (it == folders.end() || !it->is_string())
    throw Error(std::string("known folder not set: ") + folder_key(folder), ErrorKind::NotFound, ENOENT);
  return fs::path(it->get<std::string>());
}

void set_known_folder(KnownFolder folder, const fs::path& path) {
  change_settings([&](Json& s) { s["known_folders"][folder_key(folder)] = path.string(); });
}

// Removing a folder that is not set changes nothing. Afterwards known_folder() reports NotFound
// for it instead of going back to the default.
void remove_known_folder(KnownFolder folder) {
  change_settings([&](Json& s) { s["known_folders"].erase(folder_key(folder)); });
}

std::vector<DriveInfo> drives() {
  Json s = settings();
  std::vector<DriveInfo> out;
  for (const auto& d : s["drives"]) out.push_back(drive_from(d));
  std::sort(out.begin(), out.end(), [](const DriveInfo& a, const DriveInfo& b) { return a.letter < b.letter; });
  return out;
}

std::optional<DriveInfo> drive(char letter) {
  for (const auto& d : drives())
    if (d.letter == upper(letter)) return d;
  return std::nullopt;
}

// Works on the text of the paths alone, without resolving symbolic links. With C at /x/drives/C (4
// components, counting the leading slash) and D at /x/drives/C/mnt (5), the path /x/drives/C/mnt/a
// belongs to D, because the longest root wins.
std::optional<DriveInfo> drive_of(const fs::path& path) {
  fs::path p = path.lexically_normal();
  std::optional<DriveInfo> best;
  std::size_t best_len = 0;
  for (const auto& d : drives()) {
    fs::path root = d.root.lexically_normal();
    // Component-wise prefix: /x/drives/C holds /x/drives/C/a, not /x/drives/CD.
    auto r = root.begin(), q = p.begin();
    std::size_t n = 0;
    for (; r != root.end() && q != p.end() && *r == *q; ++r, ++q) ++n;
    while (r != root.end() && r->empty()) ++r;  // a trailing separator
    // An empty root reaches its end with n at 0 and so never matches. On equal lengths the earlier
    // letter is kept, as drives() is sorted.
    if (r == root.end() && n > best_len) {
      best = d;
      best_len = n;
    }
  }
  return best;
}

// Turns C:\Users\a into Users/a below the folder of drive C, and passes a path starting with a
// slash through unchanged. Drive-relative text such as C:a, a bare C: and a letter with no drive
// all give nullopt.
std::optional<fs::path> native_path(std::string_view text) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (text.size() >= 3 && letter(text[0]) && text[1] == ':' && (text[2] == '\\' || text[2] == '/')) {
    std::optional<DriveInfo> d = drive(text[0]);
    if (!d) return std::nullopt;
    std::string rest(text.substr(3));
    std::replace(rest.begin(), rest.end(), '\\', '/');
    // Appended as text: a rest that starts with another separator stays under the drive's folder.
    return rest.empty() ? d->root : fs::path((d->root / "").string() + rest);
  }
  if (!text.empty() && text[0] == '/') return fs::path(text);
  return std::nullopt;
}

std::string windows_path_text(const fs::path& path) {
  std::optional<DriveInfo> d = drive_of(path);
  if (!d) return path.string();
  std::string out = std::string(1, d->letter) + ":\\";
  bool first = true;
  for (const fs::path& part : path.lexically_normal().lexically_relative(d->root.lexically_normal())) {
    if (part.empty() || part == ".") continue;
    if (!first) out += '\\';
    out += part.string();
    first = false;
  }
  return out;
}

// The temporary files' errors reach the user's pages and logs: a folder on a drive is named there
// as Windows names it, like every other path the user sees.
[[maybe_unused]] const bool temp_messages_use_windows_text = (set_message_path_text(&windows_path_text), true);

// The letter is checked before the table is touched, and stored as a capital whatever case was
// given.
void set_drive(const DriveInfo& info) {
  char letter = upper(info.letter);
  if (letter < 'A' || letter > 'Z') fail("drive letter must be a letter");
  change_settings([&](Json& s) {
    Json& list = s["drives"];
    Json entry = {{"letter", std::string(1, letter)},
                  {"root", info.root.string()},
                  {"type", type_name(info.type)},
                  {"file_system", info.file_system}};
    for (auto& d : list)
      if (d.value("letter", std::string()) == std::string(1, letter)) {
        // The whole entry is replaced, so a file system left empty in info also clears the stored
        // one.
        d = entry;
        return;
      }
    list.push_back(entry);
  });
}

// Removes every entry with this letter, not just the first; a letter that is not there is no
// error.
void remove_drive(char letter) {
  std::string l(1, upper(letter));
  change_settings([&](Json& s) {
    Json& list = s["drives"];
    for (auto it = list.begin(); it != list.end();)
      it = it->value("letter", std::string()) == l ? list.erase(it) : it + 1;
  });
}

fs::path system_folder() {
  Json s = settings();
  // On this local copy the lookup inserts a null when the member is absent, so one test covers
  // both missing and wrong type.
  if (!s["system_folder"].is_string()) throw Error("system folder not set", ErrorKind::NotFound, ENOENT);
  return fs::path(s["system_folder"].get<std::string>());
}

fs::path powershell_exe() { return system_folder() / "WindowsPowerShell" / "v1.0" / "powershell.exe"; }

bool is_user_an_admin() {
  // A process started elevated (the fake elevation launcher marks its child so) is an
  // administrator whatever the session's table says.
  if (auto elevated = get_env(ELEVATED_PROCESS_VARIABLE); elevated && *elevated == "1") return true;
  Json s = settings();
  return s.value("admin", false);
}

void set_user_is_admin(bool admin) {
  change_settings([&](Json& s) { s["admin"] = admin; });
}

// ---- message boxes ----

BoxAnswer default_box_answer(BoxStyle style) {
  // The low four bits choose the buttons and the 0xF00 bits the default button. 0x104 is Yes/No
  // with the second button as default and gives No; 0x4 gives Yes.
  auto bits = static_cast<std::uint32_t>(style);
  bool yes_no = (bits & 0xF) == 0x4 || (bits & 0xF) == 0x3;  // MB_YESNO, MB_YESNOCANCEL
  if (!yes_no) return BoxAnswer::Ok;
  return (bits & 0xF00) == 0x100 ? BoxAnswer::No : BoxAnswer::Yes;
}

std::string box_answer_name(BoxAnswer answer) {
  switch (answer) {
    case BoxAnswer::Ok:
      return "Ok";
    case BoxAnswer::Yes:
      return "Yes";
    case BoxAnswer::No:
      return "No";
  }
  return "Ok";
}

std::optional<BoxAnswer> parse_box_answer(const std::string& name) {
  for (BoxAnswer a : {BoxAnswer::Ok, BoxAnswer::Yes, BoxAnswer::No})
    if (equals_ignore_ascii_case(name, box_answer_name(a))) return a;
  return std::nullopt;
}

// Without a script the user is asked, and if no dialog answers, the text goes to standard error
// and the default is returned. With a script, the number of boxes recorded so far is the index of
// the next answer: two lines in the record select answers[2].
BoxAnswer message_box(const std::string& text, const std::string& caption, BoxStyle style) {
  fs::path root = platform_root();
  fs::path script = root / "message-box-script.json";
  std::error_code ec;
  if (!fs::exists(script, ec)) {
    if (auto answer = detail::show_dialog(text, caption, style)) return *answer;
    std::cerr << "[Torvel message box] " << caption << ": " << text << std::endl;
    return default_box_answer(style);
  }
  fs::path record = root / "message-boxes.jsonl";
  // Held from counting the record to appending to it, so that two processes sharing the lock do
  // not take the same answer.
  detail::ScopedFileLock lock(root / "message-boxes.lock", true);
  std::size_t shown = 0;
  try {
    std::string existing = detail::read_file(record);
    shown = static_cast<std::size_t>(std::count(existing.begin(), existing.end(), '\n'));
  } catch (const Error& e) {
    // No record yet means that no box has been shown; any other read error is passed on.
    if (!e.has(ErrorKind::NotFound)) throw;
  }
  Json plan = Json::parse(detail::read_file(script), nullptr, false);
  if (plan.is_discarded() || !plan.is_object()) fail("damaged message box script");
  BoxAnswer answer = default_box_answer(style);
  // Once the script has run out of answers, the style's default is used, and the box is still
  // recorded.
  if (auto answers = plan.find("answers"); answers != plan.end() && answers->is_array() && shown < answers->size()) {
    const Json& a = (*answers)[shown];
    auto parsed = a.is_string() ? parse_box_answer(a.get<std::string>()) : std::nullopt;
    if (!parsed) fail("damaged message box script");
    answer = *parsed;
  }
  Json line = {{"answer", box_answer_name(answer)},
               {"caption", caption},
               {"style", static_cast<std::uint32_t>(style)},
               {"text", text}};
  // The dump escapes line breaks inside the text, so each box takes exactly one line and the count
  // above stays right. Invalid UTF-8 is replaced rather than making the dump throw.
  std::string bytes = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  detail::append_file(record, bytes);
  return answer;
}

// Compares UTF-16 units one to one, so strings of different length are unequal even where full
// case folding would match them, as with "ß" and "SS".
bool ordinal_equals_ignore_case(std::string_view a, std::string_view b) {
  // The C.UTF-8 locale holds the Unicode simple case mappings; the process's own locale is not touched.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u16string x = utf8_to_utf16(a), y = utf8_to_utf16(b);
  if (x.size() != y.size()) return false;
  auto upper = [](char16_t unit) -> wint_t {
    if (unit >= 0xD800 && unit <= 0xDFFF) return unit;  // halves of a pair stay as they are
    // If the locale could not be created, the mapping falls back to the process's own locale.
    return utf8 ? ::towupper_l(unit, utf8) : ::towupper(unit);
  };
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i] != y[i] && upper(x[i]) != upper(y[i])) return false;
  return true;
}

}  // namespace torvel::platform
