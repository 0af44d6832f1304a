#pragma once
// A private X server for display tests: Xvfb on a free display number, one screen of the given
// size, stopped when the object goes. Children get its DISPLAY through `display_env`.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"

namespace torvel::testkit {

class Xvfb {
 public:
  // Nothing when no X server can be had here (Xvfb missing, or it would not start): the reason
  // goes to `why`, for the test's skip message.
  static std::unique_ptr<Xvfb> start(std::string& why, const std::string& screen = "1920x1080x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  // What a child needs to show windows here: the display, the X11 backend, software rendering,
  // no accessibility bus, and no leak report from a sanitized child (GTK keeps its allocations to
  // the end on purpose).
  std::map<std::string, std::optional<std::string>> display_env() const;

 private:
  Xvfb() = default;
  platform::Process server_;
  std::string display_;
};

}  // namespace torvel::testkit
