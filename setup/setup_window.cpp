#include "setup/setup_window.h"

#include "setup/setup_worker.h"

#include <charconv>
#include <system_error>
#include <thread>

#include "bootstrap/seed.h"
#include "common/encoding.h"
#include "common/error.h"
#include "common/tempfile.h"
#include "engine/integrations.h"
#include "engine/simhub.h"
#include "engine/versions.h"
#include "installation/roots.h"
#include "pages/pages.h"
#include "platform/system.h"
#include "setup/args.h"
#include "setup/page_shell.h"
#include "setup/page_webview.h"

namespace torvel::setup {

namespace {

using nlohmann::json;

// The error_code overload does not throw, so a path that cannot be queried counts as no file.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // a link is followed
}

// Any failure to read the metadata counts as absent.
bool exists_no_error(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

fs::path uninstaller_of(const InstallContext& context) { return context.root / "Uninstall.exe"; }

// The saved integration choices for the page, or null when there are none to show.
json saved_choices(const fs::path& updates);

}  // namespace

void report_progress(const platform::EventProxy& proxy, const std::string& text) {
  proxy.post(SetupEvent{setup_event::Progress{text}});
}
void send_progress(const platform::EventProxy& proxy, const std::string& text) { report_progress(proxy, text); }

std::string up_to_date_text() { return UP_TO_DATE_TEXT; }

std::string offer_text(const std::string& version, std::uint64_t size) {
  // One decimal of the quotient as a double, correctly rounded from its exact binary value
  // (1,250,000 gives 1.2 and 1,350,000 gives 1.4), as float formatting does.
  char digits[64];
  // The largest 64-bit size gives 18446744073709.6, which is 16 characters, so the buffer cannot
  // overflow and the error code needs no check. to_chars also ignores the locale, so the decimal
  // sign stays a point.
  auto end = std::to_chars(digits, digits + sizeof digits, static_cast<double>(size) / 1000000.0,
                           std::chars_format::fixed, 1)
                 .ptr;
  return "Version " + version + " is available. Setup is " + std::string(digits, end) + " MB.";
}

bool is_drive_candidate(const fs::path& default_root, char letter) {
  fs::path root;
  try {
    // A letter without a usable installation root is reported by an Error, which only drops that
    // letter from the scan.
    root = installation::drive_install_root(letter);
  } catch (const Error&) {
    return false;
  }
  if (exists_no_error(root)) return false;
  auto default_drive = platform::drive_of(default_root);
  if (!default_drive) return true;  // another kind of prefix
  // Letters are compared without regard to case: a default root on "c:" still rules out 'C'.
  auto upper = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); };
  return upper(default_drive->letter) != upper(letter);
}

SetupStart decide_setup_start(const InstallContext& context) {
  SetupStart start;
  start.installed = engine::find_installed_version(context.root).has_value();
  std::optional<fs::path> explicit_root;
  if (has_flag("--root")) explicit_root = decode_path_option("--root");
  start.ready = has_flag("--ready");
  const bool require_migration = has_flag("--require-migration");

  // With --root and --ready but no --require-migration, the given folder is used only when nothing
  // is installed and it holds the SimHub program. Otherwise simhub_root stays empty, with no error
  // and no search for another one. Each other combination goes through the normal discovery.
  if (explicit_root && start.ready && !require_migration) {
    if (!start.installed && engine::has_simhub_exe(*explicit_root))
      start.simhub_root = engine::find_simhub_root(false, explicit_root);
  } else {
    start.simhub_root = engine::find_simhub_root(start.installed, explicit_root);
  }
  // Legacy detection looks inside the SimHub root, so without a root there is no legacy folder
  // either.
  if (start.simhub_root) start.legacy_folder = engine::detect_legacy_installation(context, *start.simhub_root);
  start.legacy = start.legacy_folder.has_value();
  // Tested only after detection, because it needs the result: a requested migration must have both
  // --root and a legacy folder found. Throwing here ends start-up before a window exists.
  if (require_migration && !(explicit_root && start.legacy))
    throw Error("missing requested migration")
        .context("selected SimHub installation is no longer available", ErrorKind::SimHubSelectionUnavailable);

  // These flags build on installed, ready and legacy, which must be final by now. For example, a
  // legacy folder found with --ready gives update true but browse false.
  start.check = has_flag("--update");
  start.update = start.check || start.legacy || start.installed;
  start.browse = start.legacy && !start.check && !start.ready;
  // Drives are scanned only for a first installation with no drive recorded yet. Otherwise drives
  // stays nullopt, which differs from a scan that found nothing: the page gets null for the first
  // and [] for the second.
  if (!start.update && !start.ready && !exists_no_error(context.default_root / "install-drive.txt")) {
    std::vector<char> drives;
    for (char letter = 'A'; letter <= 'Z'; ++letter)
      if (is_drive_candidate(context.default_root, letter)) drives.push_back(letter);
    start.drives = std::move(drives);
  }
  start.uninstall = is_file(uninstaller_of(context));
  start.choices = saved_choices(context.updates);
  return start;
}

namespace {

// The page shows a folder as Windows names it.
std::string page_folder_text(const fs::path& folder) { return utf8_lenient(platform::windows_path_text(folder)); }

}  // namespace

json setup_page_config(const SetupStart& start) {
  json drives = nullptr;
  if (start.drives) {
    drives = json::array();
    for (char letter : *start.drives) drives.push_back(std::string(1, letter));
  }
  json folder = nullptr;
  if (start.legacy_folder) folder = page_folder_text(*start.legacy_folder);
  return json{{"browse", start.browse},   {"check", start.check},         {"choices", start.choices},
              {"drives", drives},         {"folder", folder},             {"legacy", start.legacy},
              {"uninstall", start.uninstall}, {"update", start.update},
              {"version", std::string(bootstrap::SETUP_VERSION)}};
}

std::string setup_page_config_text(const SetupStart& start) { return setup_page_config(start).dump(); }

platform::WindowOptions setup_window_options(const SetupStart& start) {
  std::uint32_t height = 425;
  // The order matters because update is also true for check and legacy; tested first, it would
  // hide both. A run with --update and a legacy folder gets 385, not 730.
  if (start.check) {
    height = 385;
  } else if (start.legacy) {
    height = 730;
  } else if (start.update) {
    height = 620;
  }
  return {start.update ? "Torvel \u00B7 Update" : "Torvel \u00B7 Setup", {640, height}, {460, 350}};
}

WindowPlacement fit_and_centre(const platform::MonitorArea& monitor, platform::PhysicalSize outer,
                               platform::PhysicalSize inner) {
  // Example: a 1920x1080 monitor at (0,0) with outer size 656x1200 and inner 640x1160 has a frame
  // of 16 and room for 1904, so the inner size becomes 640x984. The position is (632,0), as the
  // height leaves no room to centre in. The sizes are unsigned, so each subtraction is guarded
  // against wrapping.
  WindowPlacement placement;
  if (outer.height > monitor.size.height) {
    const std::uint32_t frame = outer.width > inner.width ? outer.width - inner.width : 0;
    const std::uint32_t room = monitor.size.width > frame ? monitor.size.width - frame : 0;
    placement.inner_size = platform::PhysicalSize{std::min(inner.width, room),
                                                  monitor.size.height > 96 ? monitor.size.height - 96 : 0};
  }
  auto centred = [](std::int32_t origin, std::uint32_t space, std::uint32_t size) {
    const std::uint32_t room = space > size ? space - size : 0;
    // The sum is done in 64 bits because a monitor's origin can be negative, and mixing it with an
    // unsigned 32-bit value would wrap. Origin -1920 with space 1920 and size 640 gives -1280.
    return static_cast<std::int32_t>(static_cast<std::int64_t>(origin) + room / 2);
  };
  placement.position = {centred(monitor.origin.x, monitor.size.width, outer.width),
                        centred(monitor.origin.y, monitor.size.height, outer.height)};
  return placement;
}

// The job must own its data: the worker thread is detached and may still run after the window's
// state is gone.
InstallContext clone_install_context(const InstallContext& context) { return context; }
std::optional<Release> clone_release_offer(const std::optional<Release>& offer) { return offer; }

StartSetupWorker start_on_thread(SetupWorkerBody body) {
  // The body is copied into each thread, so one starter serves repeated runs, while the job is
  // moved. Only a failure to create the thread is caught here; an exception that escapes the body
  // on its own thread would end the process, so the body must handle its errors.
  return [body = std::move(body)](SetupWorkerJob job) {
    try {
      std::thread(body, std::move(job)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
}

// busy and pending_offer keep their defaults: no run is active and no offer is known until a
// worker posts one.
SetupWindowState make_setup_window_state(const InstallContext& context, const SetupStart& start,
                                         platform::EventProxy proxy, StartSetupWorker start_worker) {
  SetupWindowState state;
  state.context = context;
  state.legacy = start.legacy;
  state.check = start.check;
  state.ready = start.ready;
  state.legacy_folder = start.legacy_folder;
  state.simhub_root = start.simhub_root;
  state.proxy = std::move(proxy);
  state.start_worker = std::move(start_worker);
  return state;
}

std::string setup_progress_script(const std::string& status, const std::string& message, bool uninstall) {
  // The JSON text doubles as a JavaScript object literal, and dump() escapes quotes and line
  // breaks, so a message cannot end its string early.
  const json detail{{"message", message}, {"status", status}, {"uninstall", uninstall}};
  return "window.dispatchEvent(new CustomEvent('setup-progress',{detail:" + detail.dump() + "}))";
}

std::string format_setup_folder_script(const fs::path& folder) {
  return "window.dispatchEvent(new CustomEvent('setup-folder',{detail:" +
         json(page_folder_text(folder)).dump() + "}))";
}

void push_setup_progress(const SetupWindowState& state, PageHost& page, const std::string& status,
                         const std::string& message) {
  // The uninstaller is looked up again for each push, so the page follows the disk rather than the
  // state at start-up.
  page.evaluate_script(setup_progress_script(status, message, is_file(uninstaller_of(state.context))));
}

// The command is taken by value because the file is appended to its arguments. An empty command
// gives false, the same answer as a failed start.
bool open_in_notepad(std::optional<platform::SpawnOptions> notepad, const fs::path& file) {
  if (!notepad) return false;
  notepad->args.push_back(file.string());
  notepad->detached = true;
  try {
    platform::Process::spawn(*notepad);
    return true;
  } catch (const Error&) {
    return false;
  }
}

bool start_uninstaller(const fs::path& file) {
  platform::SpawnOptions options;
  options.program = file;
  options.args = {"--uninstall"};
  options.detached = true;
  try {
    platform::Process::spawn(options);
    return true;
  } catch (const Error&) {
    return false;
  }
}

namespace {

std::optional<platform::SpawnOptions> notepad_command() {
  try {
    return installation::system_command("notepad.exe");
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Runs the text as a worker job. Once started, busy is cleared only by Offer, Failed,
// SimHubNotClosed, SimHubMissing or Done, so a body has to finish with one of these or with Close.
// The offer is copied and stays pending, so a retry after a failure still carries it.
void start_worker_run(SetupWindowState& state, PageHost& page, std::string text) {
  state.busy = true;
  SetupWorkerJob job{state.proxy,         clone_install_context(state.context), std::move(text),
                     clone_release_offer(state.pending_offer), state.simhub_root, state.legacy_folder,
                     state.check};
  // No thread, no run: busy would never clear and the window could never close.
  if (!state.start_worker || !state.start_worker(std::move(job))) {
    state.busy = false;
    push_setup_progress(state, page, "failed", FAILED_TEXT);
  }
}

// Serves one page message; the caller has already made sure that no run is active. Text that
// matches no command here, including a browse that the state does not allow, becomes the message
// of a worker run.
platform::ControlFlow handle_page_message(SetupWindowState& state, PageHost& page, std::string text) {
  using platform::ControlFlow;
  if (text == "logs") {
    const fs::path log = state.context.local / "Logs" / "setup-error.log";
    if (!is_file(log) || !open_in_notepad(notepad_command(), log))
      push_setup_progress(state, page, "failed", LOG_NOT_OPENED_TEXT);
    return ControlFlow::Wait;
  }
  if (text == "close") return ControlFlow::Exit;
  if (text == "browse" && state.legacy && !state.check && !state.ready) {
    std::optional<fs::path> chosen = page.choose_simhub_folder();
    // A cancelled picker changes nothing and sends nothing to the page.
    if (!chosen) return ControlFlow::Wait;
    std::optional<fs::path> found;
    // A failed detection is treated like a folder without previous files: the page gets the hint
    // and the earlier legacy folder stays in place.
    try {
      found = engine::detect_legacy_installation(state.context, *chosen);
    } catch (const Error&) {
    }
    if (found) {
      // Later worker jobs take their legacy folder from the state, so the choice has to be stored
      // here as well as shown on the page.
      state.legacy_folder = *found;
      page.evaluate_script(format_setup_folder_script(*found));
    } else {
      push_setup_progress(state, page, "idle", NO_PREVIOUS_INSTALLATION_TEXT);
    }
    return ControlFlow::Wait;
  }
  if (text == "uninstall") {
    const fs::path uninstaller = uninstaller_of(state.context);
    // The file is checked again because it may have gone since start-up. The window closes only
    // when the uninstaller really started; otherwise it stays open to show the failure.
    if (is_file(uninstaller) && start_uninstaller(uninstaller)) return ControlFlow::Exit;
    push_setup_progress(state, page, "failed", UNINSTALLER_NOT_OPENED_TEXT);
    return ControlFlow::Wait;
  }
  start_worker_run(state, page, std::move(text));
  return ControlFlow::Wait;
}

}  // namespace

platform::ControlFlow handle_setup_window_event(SetupWindowState& state, PageHost& page, platform::LoopEvent event) {
  using platform::ControlFlow;
  // A close request during a run is dropped, not remembered, so the user has to close again once
  // the run has ended.
  if (std::holds_alternative<platform::CloseRequested>(event)) return state.busy ? ControlFlow::Wait : ControlFlow::Exit;
  // The pointer form of any_cast gives null for another type, so foreign user events are ignored
  // instead of throwing.
  auto* setup = std::any_cast<SetupEvent>(&std::get<std::any>(event));
  if (!setup) return ControlFlow::Wait;
  return std::visit(
      [&](auto& e) -> ControlFlow {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, setup_event::PageMessage>) {
          // Page messages that arrive during a run are discarded, not queued, "logs" and "close"
          // included. This is what keeps runs from overlapping.
          if (state.busy) return ControlFlow::Wait;
          return handle_page_message(state, page, std::move(e.text));
        } else if constexpr (std::is_same_v<E, setup_event::Progress>) {
          push_setup_progress(state, page, "working", e.text);
        } else if constexpr (std::is_same_v<E, setup_event::Offer>) {
          state.busy = false;
          // The text must be built before the release is moved into the state, since the move may
          // leave its version empty.
          push_setup_progress(state, page, "offer", offer_text(e.release.version, e.release.size));
          state.pending_offer = std::move(e.release);
        } else if constexpr (std::is_same_v<E, setup_event::Failed>) {
          state.busy = false;
          push_setup_progress(state, page, "failed", FAILED_TEXT);
        } else if constexpr (std::is_same_v<E, setup_event::SimHubNotClosed>) {
          state.busy = false;
          push_setup_progress(state, page, "failed", SIMHUB_NOT_CLOSED_TEXT);
        } else if constexpr (std::is_same_v<E, setup_event::SimHubMissing>) {
          state.busy = false;
          push_setup_progress(state, page, "failed", SIMHUB_MISSING_TEXT);
        } else if constexpr (std::is_same_v<E, setup_event::Done>) {
          state.busy = false;
          // An empty text means there is nothing left to show, so the window closes; with a text
          // it stays open and accepts commands again.
          if (e.text.empty()) return ControlFlow::Exit;
          push_setup_progress(state, page, "done", e.text);
        } else if constexpr (std::is_same_v<E, setup_event::Close>) {
          // Ends the loop without looking at busy, unlike a close request from the user.
          return ControlFlow::Exit;
        }
        return ControlFlow::Wait;
      },
      *setup);
}

namespace {

json saved_choices(const fs::path& updates) {
  try {
    return engine::encode_integrations(engine::load_integrations(updates));
  } catch (const Error&) {
    return nullptr;  // unreadable choices: the page starts from its own
  }
}

class WindowPageHost final : public PageHost {
 public:
  // Holds references only, so the window and the view must outlive this host.
  WindowPageHost(platform::Window& window, platform::WebView& view) : window_(window), view_(view) {}
  void evaluate_script(const std::string& script) override { view_.evaluate_script(script); }
  std::optional<fs::path> choose_simhub_folder() override {
    return platform::pick_folder(window_, SIMHUB_FOLDER_PICKER_TITLE);
  }

 private:
  platform::Window& window_;
  platform::WebView& view_;
};

}  // namespace

// Only the worker is set; the empty hooks are skipped by the checks in run_setup_window.
SetupWindowParts default_setup_window_parts() { return {run_setup_worker}; }

void run_setup_window(const InstallContext& context, const SetupWindowParts& parts) {
  const SetupStart start = decide_setup_start(context);
  std::string html = render_page_html(setup_page_start_script(setup_page_config_text(start)),
                                      pages::setup_page().style);
  // Declared before the loop, window and view, so it is destroyed after them and the folder handed
  // to the WebView lasts as long as the view does.
  TempDir data(system_temp_dir(), ".tmp");

  platform::EventLoop loop;
  platform::Window window(loop, setup_window_options(start));
  // Size and position are settled before show(), so the window does not visibly jump. The outer
  // size is read here, before any shrinking.
  WindowPlacement placement = fit_and_centre(window.current_monitor(), window.outer_size(), window.inner_size());
  if (placement.inner_size) window.set_inner_size(*placement.inner_size);
  window.set_outer_position(placement.position);

  platform::WebViewSettings settings = build_page_webview(data.path(), std::move(html));
  const platform::EventProxy proxy = loop.proxy();
  // The handler holds its own proxy and only posts, so a command is served by the loop and not
  // inside the WebView's callback.
  settings.ipc_handler = [proxy](std::string body) {
    forward_setup_ipc_message(body, [&proxy](std::string text) {
      proxy.post(SetupEvent{setup_event::PageMessage{std::move(text)}});
    });
  };
  platform::WebView view(window, std::move(settings));
  window.show();

  SetupWindowState state = make_setup_window_state(context, start, proxy, start_on_thread(parts.worker));
  WindowPageHost page(window, view);
  SetupWindowView seen{loop, window, page, proxy};
  if (parts.on_shown) parts.on_shown(seen);
  loop.run([&](platform::LoopEvent event) {
    // The hook comes first because the handler then takes the event by move.
    if (parts.before_event) parts.before_event(seen, event);
    return handle_setup_window_event(state, page, std::move(event));
  });
}

}  // namespace torvel::setup
