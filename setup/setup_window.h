#pragma once
// The setup window: what it offers (decided once at start-up and handed to the page as its start
// configuration), its size and place on the screen, and the handler that serves the page's
// commands, starts one setup worker run at a time and turns the worker's events into page events.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/window.h"
#include "setup/profile.h"
#include "setup/release_feed.h"

namespace torvel::setup {

namespace fs = std::filesystem;

// The user events of the setup window's loop, posted as std::any through its proxy.
namespace setup_event {
struct PageMessage {
  std::string text;
};
struct Progress {
  std::string text;
};
struct Offer {
  Release release;
};
struct Failed {};
struct SimHubNotClosed {};
struct SimHubMissing {};
struct Done {
  std::string text;
};
struct Close {};
}  // namespace setup_event
using SetupEvent = std::variant<setup_event::PageMessage, setup_event::Progress, setup_event::Offer,
                                setup_event::Failed, setup_event::SimHubNotClosed, setup_event::SimHubMissing,
                                setup_event::Done, setup_event::Close>;

// Posts Progress with the text; dropped silently once the loop has ended. `send_progress` is the
// same, under the name the legacy import is handed.
void report_progress(const platform::EventProxy& proxy, const std::string& text);
void send_progress(const platform::EventProxy& proxy, const std::string& text);

inline constexpr const char* FAILED_TEXT =
    "Close Torvel and try again. Check the installation drive and your connection. View logs for details.";
inline constexpr const char* SIMHUB_NOT_CLOSED_TEXT = "Setup couldn\u2019t close SimHub. Exit SimHub and try again.";
inline constexpr const char* SIMHUB_MISSING_TEXT =
    "Setup couldn\u2019t find the selected SimHub installation. Check the folder and reopen Setup.";
inline constexpr const char* LOG_NOT_OPENED_TEXT =
    "Setup couldn\u2019t open the log. Open the Logs folder in %LOCALAPPDATA%\\QEL Torvel to check for setup-error.log.";
inline constexpr const char* UNINSTALLER_NOT_OPENED_TEXT =
    "Setup couldn\u2019t open the uninstaller. Open Installed apps in Windows Settings and select QEL Torvel.";
inline constexpr const char* NO_PREVIOUS_INSTALLATION_TEXT =
    "Choose a SimHub installation with your previous Torvel files.";
inline constexpr const char* UP_TO_DATE_TEXT = "You\u2019re up to date.";
inline constexpr const char* SIMHUB_FOLDER_PICKER_TITLE = "Choose the SimHub installation folder";

std::string up_to_date_text();
// "Version {} is available. Setup is {:.1} MB." with the size in bytes / 1,000,000.
std::string offer_text(const std::string& version, std::uint64_t size);

// Start-up decisions (everything the window offers), from the process's command line.
struct SetupStart {
  bool installed = false;  // a version is installed in root
  bool check = false;      // --update
  bool update = false;     // check, legacy, or installed
  bool legacy = false;     // a legacy SimHub folder was found
  bool ready = false;      // --ready
  bool browse = false;     // legacy, not check, not ready
  bool uninstall = false;  // Uninstall.exe in root is a file
  std::optional<fs::path> simhub_root;
  std::optional<fs::path> legacy_folder;
  std::optional<std::vector<char>> drives;  // scanned letters, or no scan
  nlohmann::json choices;                   // the saved integration choices, or null
};
// Errors of the installed-version check, the explicit root and SimHub discovery are returned;
// --require-migration without --root and a legacy folder fails with "missing requested
// migration" under SimHubSelectionUnavailable.
SetupStart decide_setup_start(const InstallContext& context);
// The page's start configuration (`window.torvelSetup`), compact with sorted keys.
nlohmann::json setup_page_config(const SetupStart& start);
std::string setup_page_config_text(const SetupStart& start);

// Whether the drive may be offered: it has an installation root (fixed, NTFS, no link) that does
// not exist yet, on another drive than the default root.
bool is_drive_candidate(const fs::path& default_root, char letter);

// The window as created: title, inner size and minimum in logical pixels.
platform::WindowOptions setup_window_options(const SetupStart& start);

// Fit and centre on the monitor, in physical pixels: a window taller than the monitor gets an
// inner height of the monitor height less 96 (its inner width only shrinks when the monitor
// cannot hold it with its frame); the outer top-left corner is centred with the outer size
// measured before any change, negative room counting as none.
struct WindowPlacement {
  std::optional<platform::PhysicalSize> inner_size;  // only when the window must shrink
  platform::PhysicalPosition position;
};
WindowPlacement fit_and_centre(const platform::MonitorArea& monitor, platform::PhysicalSize outer,
                               platform::PhysicalSize inner);

// The input of one setup worker run.
struct SetupWorkerJob {
  platform::EventProxy proxy;
  InstallContext context;
  std::string message;
  std::optional<Release> offer;
  std::optional<fs::path> simhub_root;
  std::optional<fs::path> legacy_folder;
  bool check = false;
};
InstallContext clone_install_context(const InstallContext& context);
std::optional<Release> clone_release_offer(const std::optional<Release>& offer);

// What the handler needs of the window and its page.
class PageHost {
 public:
  virtual ~PageHost() = default;
  virtual void evaluate_script(const std::string& script) = 0;  // result ignored
  virtual std::optional<fs::path> choose_simhub_folder() = 0;
};

// The body of a worker run, on a thread of its own.
using SetupWorkerBody = std::function<void(SetupWorkerJob)>;
// Starts the body on a new detached thread; false when no thread could be started.
using StartSetupWorker = std::function<bool(SetupWorkerJob)>;
StartSetupWorker start_on_thread(SetupWorkerBody body);

// The window's state, held for the life of the window.
struct SetupWindowState {
  InstallContext context;
  bool legacy = false;
  bool check = false;
  bool ready = false;
  std::optional<fs::path> legacy_folder;
  std::optional<fs::path> simhub_root;
  std::optional<Release> pending_offer;
  bool busy = false;
  platform::EventProxy proxy;
  StartSetupWorker start_worker;
};
SetupWindowState make_setup_window_state(const InstallContext& context, const SetupStart& start,
                                         platform::EventProxy proxy, StartSetupWorker start_worker);

platform::ControlFlow handle_setup_window_event(SetupWindowState& state, PageHost& page, platform::LoopEvent event);

// Sends one ProgressDetail ({"message","status","uninstall"}) to the page.
void push_setup_progress(const SetupWindowState& state, PageHost& page, const std::string& status,
                         const std::string& message);
std::string setup_progress_script(const std::string& status, const std::string& message, bool uninstall);
std::string format_setup_folder_script(const fs::path& folder);

// Starts notepad (a system command) on the file without waiting; false when it did not start.
bool open_in_notepad(std::optional<platform::SpawnOptions> notepad, const fs::path& file);
// Starts the file with the single argument "--uninstall" without waiting.
bool start_uninstaller(const fs::path& file);

// The open window as the display tests' hooks see it.
struct SetupWindowView {
  platform::EventLoop& loop;
  platform::Window& window;
  PageHost& page;
  platform::EventProxy proxy;
};

// What run_setup_window needs beyond the context: the worker body, and hooks that the program
// leaves empty (display tests watch and drive the real window through them).
struct SetupWindowParts {
  SetupWorkerBody worker;
  std::function<void(SetupWindowView&)> on_shown;
  std::function<void(SetupWindowView&, const platform::LoopEvent&)> before_event;
};
SetupWindowParts default_setup_window_parts();

// Decides, opens the window with the setup page, and runs its loop until it ends. Start-up
// errors are returned before any window is shown.
void run_setup_window(const InstallContext& context, const SetupWindowParts& parts);

}  // namespace torvel::setup
