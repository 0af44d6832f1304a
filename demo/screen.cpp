/*
 * Drives windows by running command-line X tools and reading their output or exit status. The
 * constructor settles which display is used and, for a private one, puts its settings into this
 * process's environment, where the tools started later find them. From there a window id from
 * find_window goes to settled, which polls dump until the picture holds still; save turns such a
 * dump into a PNG, and press sends keys to the same id. A failed step leaves through step_failed
 * as an exception, so callers get no error codes.
 */
#include "demo/screen.h"

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "demo/session.h"
#include "platform/process.h"
#include "tests/support/file_bytes.h"

namespace torvel::demo {

namespace {

using namespace std::chrono_literals;

// The first match in PATH order wins, and empty entries are skipped. The function may end without
// a return because step_failed throws.
fs::path tool(const std::string& name) {
  std::stringstream path(platform::get_env("PATH").value_or("/usr/bin:/bin"));
  for (std::string folder; std::getline(path, folder, ':');)
    if (!folder.empty() && fs::exists(fs::path(folder) / name)) return fs::path(folder) / name;
  step_failed(name + " is not installed (./run demo installs it)");
}

// The exit status is left to the caller: try_dump and press test it, while the window searches
// look only at the output.
platform::CompletedProcess run_tool(const std::string& name, std::vector<std::string> args) {
  platform::SpawnOptions command;
  command.program = tool(name);
  command.args = std::move(args);
  return platform::run_captured(command, 30s);
}

// A window the page has drawn into shows more than a few colours.
bool drawn(const std::string& dump) {
  std::set<std::uint32_t> colours;
  // Sampling starts a quarter of the way in, past the header at the front of an xwd dump. The step
  // of 4 * 97 = 388 bytes is a multiple of four, so each sample sits at the same place within its
  // four-byte group. A 400,000-byte dump gives at most 774 samples; an empty one gives none and
  // counts as not drawn.
  for (std::size_t i = dump.size() / 4; i + 4 <= dump.size() && colours.size() < 32; i += 4 * 97)
    colours.insert(static_cast<std::uint32_t>(static_cast<unsigned char>(dump[i])) |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(dump[i + 1])) << 8 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(dump[i + 2])) << 16);
  return colours.size() >= 16;
}

}  // namespace

Screen::Screen(bool private_server, fs::path pictures, std::chrono::milliseconds key_delay)
    : pictures_(std::move(pictures)), key_delay_(key_delay) {
  // A variable that is set but empty counts as no display.
  const bool display = platform::get_env("DISPLAY").value_or("") != "" ||
                       platform::get_env("WAYLAND_DISPLAY").value_or("") != "";
  // Returning here leaves xvfb_ null, which is how driven() knows that the person does the
  // clicking.
  if (display && !private_server) return;
  std::string why;
  xvfb_ = testkit::Xvfb::start(why);
  if (!xvfb_) step_failed(why);
  // The windows and the tools started from here on find this display.
  for (const auto& [name, value] : xvfb_->display_env()) platform::set_env(name, value);
  fs::create_directories(pictures_);
}

std::string Screen::find_window(const std::string& title) const {
  std::string id;
  wait_until("a window \"" + title + "\"", 30s, [&] {
    // xdotool takes the name as a regular expression; the anchors keep a longer title that
    // contains this one from matching. If several windows match, the first id listed is used.
    auto found = run_tool("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
    std::istringstream lines(found.out);
    std::getline(lines, id);
    return !id.empty();
  });
  return id;
}

// Asks once, without waiting. A window that has not appeared yet also counts as gone, so call this
// after find_window.
bool Screen::window_gone(const std::string& title) const {
  return run_tool("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"}).out.empty();
}

std::string Screen::dump(const std::string& window) const {
  auto shot = try_dump(window);
  if (!shot) step_failed("no picture of the window: it has gone");
  return *shot;
}

std::optional<std::string> Screen::try_dump(const std::string& window) const {
  auto shot = run_tool("xwd", {"-id", window, "-silent"});
  if (!shot.status.success()) return std::nullopt;
  return shot.out;
}

std::string Screen::settled(const std::string& window, const std::optional<std::string>& unlike) const {
  std::string previous, now;
  wait_until("a settled picture of the window", 30s, [&] {
    // On the first pass previous is empty, and drawn refuses an empty picture, so success takes at
    // least two dumps, with the pause of wait_until between them. Passing the picture from before
    // a key press as unlike keeps a window that has not reacted yet from counting as settled.
    previous = std::move(now);
    now = dump(window);
    return now == previous && drawn(now) && (!unlike || now != *unlike);
  });
  return now;
}

void Screen::save(const std::string& dump, const std::string& name) {
  const fs::path raw = pictures_ / (name + ".xwd");
  const fs::path png = pictures_ / (name + ".png");
  testkit::write_all(raw, dump);
  platform::SpawnOptions convert;
  convert.program = "/bin/sh";
  // The paths travel as positional parameters ("sh" fills $0), so spaces or quotes in them are not
  // parsed by the shell.
  convert.args = {"-c", "\"$1\" \"$2\" 2>/dev/null | \"$3\" > \"$4\"", "sh", tool("xwdtopnm").string(), raw.string(),
                  tool("pnmtopng").string(), png.string()};
  auto done = platform::run_captured(convert, 30s);
  fs::remove(raw);
  // The redirection creates the PNG before pnmtopng writes anything, so its existence alone proves
  // nothing and the size is tested too. Only a picture that passes gets into saved_.
  if (!done.status.success() || !fs::exists(png) || fs::file_size(png) == 0)
    step_failed("the picture " + png.string() + " could not be saved");
  saved_.push_back(png);
}

void Screen::press(const std::string& window, const std::vector<std::string>& keys) const {
  // Focus and keys go in one xdotool call, and --sync waits for the focus to arrive before typing;
  // otherwise the first keys could land elsewhere. Pass at least one key, as the failure message
  // reads the first.
  std::vector<std::string> args{"windowfocus", "--sync", window, "key", "--delay", std::to_string(key_delay_.count())};
  args.insert(args.end(), keys.begin(), keys.end());
  auto done = run_tool("xdotool", args);
  if (!done.status.success()) step_failed("could not press " + keys.front() + " in the window: " + done.err);
}

}  // namespace torvel::demo
