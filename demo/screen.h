#pragma once
// The screen the demo's windows open on. With a display of the person's own, the windows open
// there and the person clicks. Without one, a private X server (Xvfb) is started and the demo
// acts as the person: it finds the window by its title, presses keys in it (xdotool) and saves
// pictures of what it shows (xwd, netpbm).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/xvfb.h"

namespace torvel::demo {

namespace fs = std::filesystem;

class Screen {
 public:
  // `private_server`: an Xvfb even when a display is there. Pictures go to `pictures`. Keys
  // pressed in turn come `key_delay` apart.
  Screen(bool private_server, fs::path pictures, std::chrono::milliseconds key_delay);
  Screen(const Screen&) = delete;

  // True when the demo presses the keys itself (a private X server).
  bool driven() const { return xvfb_ != nullptr; }
  const fs::path& pictures() const { return pictures_; }
  const std::vector<fs::path>& saved() const { return saved_; }

  // The id of the mapped window with exactly this title, once it appears (within 30 s).
  std::string find_window(const std::string& title) const;
  bool window_gone(const std::string& title) const;
  // What the window shows now (an X window dump).
  std::string dump(const std::string& window) const;
  // The same, or nothing once the window has gone.
  std::optional<std::string> try_dump(const std::string& window) const;
  // The window's picture once it has drawn its page and holds still (two equal dumps in a row),
  // and, when `unlike` is given, differs from it.
  std::string settled(const std::string& window, const std::optional<std::string>& unlike = std::nullopt) const;
  // Saves a dump as PNG under `pictures` with that name.
  void save(const std::string& dump, const std::string& name);
  // Focuses the window and presses the keys in turn ("Return", "Tab", "Escape").
  void press(const std::string& window, const std::vector<std::string>& keys) const;

 private:
  std::unique_ptr<testkit::Xvfb> xvfb_;
  fs::path pictures_;
  std::chrono::milliseconds key_delay_;
  std::vector<fs::path> saved_;
};

}  // namespace torvel::demo
