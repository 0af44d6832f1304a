// Fuzz target: the messages the pages post to their windows, through each window's ipc handler
// into its event handler. The first byte sets up the setup window (bit 0 a legacy folder, bit 1
// an update check, bit 2 --ready, bit 3 no worker thread can be started); the rest is the bodies,
// separated by "\0". A body "\x02" is no page message but the end of a worker or uninstall run
// (failed). Checked: a body of the size limit or more never reaches the setup window; a worker
// run starts only when none runs, never for one of the window's commands, and gets the
// message byte for byte; the uninstall starts only for exactly "remove", never twice at once;
// every script handed to a page is one of its events; a window that exits hears nothing more.
#include <any>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window.h"
#include "setup/page_shell.h"
#include "setup/setup_window.h"
#include "setup/uninstall_window.h"
#include "tests/fuzz/fuzz_support.h"

namespace fs = std::filesystem;
using namespace torvel;
using namespace torvel::setup;
using fuzz::finding;

namespace {

constexpr std::string_view kRunEnded = "\x02";

class RecordingPage final : public PageHost {
 public:
  void evaluate_script(const std::string& script) override {
    if (!script.starts_with("window.dispatchEvent(new CustomEvent('setup-progress',{detail:"))
      finding("a setup page script that is no page event");
  }
  std::optional<fs::path> choose_simhub_folder() override { return std::nullopt; }
};

// "browse" is a command only while the window offers the folder choice.
bool own_command(std::string_view body, const SetupStart& start) {
  return body == "logs" || body == "close" || body == "uninstall" ||
         (body == "browse" && start.legacy && !start.check && !start.ready);
}

// The same for every input: made once.
const InstallContext& scratch_context() {
  static const InstallContext context = [] {
    const fs::path base = fuzz::scratch_folder() / "base";
    InstallContext c;
    c.base = base;
    c.local = base / "QEL Torvel";
    c.root = base / "Programs" / "QEL Torvel";
    c.default_root = c.root;
    c.updates = c.local / "Updates";
    return c;
  }();
  return context;
}

void setup_window(std::uint8_t flags, const std::vector<std::string_view>& bodies) {
  SetupStart start;
  start.legacy = (flags & 1) != 0;
  start.check = (flags & 2) != 0;
  start.ready = (flags & 4) != 0;
  const bool no_thread = (flags & 8) != 0;
  std::vector<std::string> started;
  StartSetupWorker start_worker = [&](SetupWorkerJob job) {
    started.push_back(std::move(job.message));
    return !no_thread;
  };
  SetupWindowState state = make_setup_window_state(scratch_context(), start, platform::EventProxy(), start_worker);
  RecordingPage page;
  bool running = false;
  for (std::string_view body : bodies) {
    platform::ControlFlow flow = platform::ControlFlow::Wait;
    if (body == kRunEnded) {
      flow = handle_setup_window_event(state, page, std::any(SetupEvent{setup_event::Failed{}}));
      running = false;
    } else {
      std::optional<std::string> posted;
      forward_setup_ipc_message(body, [&](std::string text) { posted = std::move(text); });
      if (body.size() >= PAGE_MESSAGE_LIMIT) {
        if (posted) finding("a page message of the limit or more reached the window");
        continue;
      }
      if (!posted || *posted != body) finding("a page message changed on its way");
      const std::size_t before = started.size();
      flow = handle_setup_window_event(state, page, std::any(SetupEvent{setup_event::PageMessage{*posted}}));
      if (started.size() > before) {
        if (running) finding("a second worker run while one runs");
        if (own_command(body, start)) finding("a window command started a worker run");
        if (started.back() != body) finding("a worker run got another message");
        running = !no_thread;
      }
    }
    if (state.busy != running) finding("the window's busy state is not its worker's");
    if (flow == platform::ControlFlow::Exit) return;  // the loop has ended
  }
}

void uninstall_window(const std::vector<std::string_view>& bodies, bool no_thread) {
  UninstallWindowState state;
  int starts = 0;
  bool running = false;
  UninstallWindowHost host{
      [](const std::string& script) {
        if (script != REMOVED_PAGE_EVENT && script != FAILED_PAGE_EVENT) finding("an uninstall page script of its own");
      },
      [&] {
        ++starts;
        if (no_thread) throw std::runtime_error("no thread");
      }};
  for (std::string_view body : bodies) {
    bool exit = false;
    if (body == kRunEnded) {
      if (!running) continue;  // only a running uninstall ends
      running = false;
      exit = handle_uninstall_window_event(UninstallEvent::Failed, state, host);
    } else {
      std::vector<UninstallEvent> posted;
      forward_uninstall_ipc_message(body, [&](UninstallEvent e) { posted.push_back(e); });
      if (posted.size() > 1) finding("one body posted more than one event");
      if (posted.empty()) continue;
      if ((posted[0] == UninstallEvent::Remove) != (body == "remove") ||
          (posted[0] == UninstallEvent::Close) != (body == "close"))
        finding("a body posted another event than its own");
      const int before = starts;
      exit = handle_uninstall_window_event(posted[0], state, host);
      if (starts > before) {
        if (running) finding("a second uninstall while one runs");
        running = !no_thread;
      }
      if (exit && running) finding("the uninstall window closed while the uninstall runs");
    }
    if (state.busy != running) finding("the uninstall window's busy state is not its run's");
    if (exit) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  // A window hears a few messages in a row; more add time per input, not new paths.
  const std::vector<std::string_view> bodies =
      fuzz::split(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), '\0', 16);
  setup_window(flags, bodies);
  uninstall_window(bodies, (flags & 8) != 0);
  return 0;
}
