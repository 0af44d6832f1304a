#pragma once
// The uninstall window: the uninstall page in a web view, one uninstall thread per confirmed
// request, and native boxes in its place when the window or its web view cannot be made.
#include <filesystem>
#include <functional>
#include <string>

#include "platform/window.h"
#include "setup/uninstall_event.h"

namespace torvel::setup {

inline constexpr const char* UNINSTALL_WINDOW_TITLE = "Torvel \u00b7 Uninstall";
inline constexpr unsigned UNINSTALL_WINDOW_WIDTH = 640;
inline constexpr unsigned UNINSTALL_WINDOW_HEIGHT = 365;
inline constexpr unsigned UNINSTALL_WINDOW_MIN_WIDTH = 460;
inline constexpr unsigned UNINSTALL_WINDOW_MIN_HEIGHT = 360;

inline constexpr const char* REMOVED_PAGE_EVENT = "window.dispatchEvent(new Event('removed'))";
inline constexpr const char* FAILED_PAGE_EVENT = "window.dispatchEvent(new Event('failed'))";

inline constexpr const char* UNINSTALL_QUESTION_TEXT =
    "Uninstall Torvel? Torvel will close. Your dashboards, settings, recordings, backups, installed integrations "
    "and subscription will stay unchanged.";
inline constexpr const char* UNINSTALL_QUESTION_CAPTION = "Torvel \u00b7 Uninstall";
inline constexpr const char* UNINSTALL_FAILURE_TEXT = "Torvel could not finish uninstalling. Close Torvel and try again.";

// Owned by the event handler on the main thread.
struct UninstallWindowState {
  bool busy = false;     // an uninstall thread runs
  bool removed = false;  // the last run succeeded
};

// What the handler does to the window and the world.
struct UninstallWindowHost {
  std::function<void(const std::string& script)> evaluate_script;  // its outcome is ignored
  // Starts one detached thread running run_uninstall_thread with a new proxy; throws when the
  // thread cannot be started.
  std::function<void()> start_uninstall_thread;
};

// One event of the loop; the window's close request is handled as Close. True: exit the loop.
bool handle_uninstall_window_event(UninstallEvent event, UninstallWindowState& state, const UninstallWindowHost& host);

// The thread body: runs the routine once and posts Removed or Failed (a failed post is ignored).
void run_uninstall_thread(const std::function<bool()>& uninstall_product, const std::function<void(UninstallEvent)>& post);

// The boxes in the window's place: the question, and on Yes the routine (its failure box when it
// returns false). Any other answer removes nothing.
void run_uninstall_fallback(const std::function<bool()>& uninstall_product);

// The window's title and sizes (logical pixels).
platform::WindowOptions uninstall_window_options();

// Steps of the window itself: the loop, the window centred on its monitor, the page in a web
// view whose data goes to `data_folder`, the loop with handle_uninstall_window_event until it
// exits. False when the loop, window or web view could not be made (nothing was shown).
bool show_uninstall_window(const std::filesystem::path& data_folder, const std::function<bool()>& uninstall_product);

// The pieces run_uninstall_window puts together (the window and the routine live elsewhere).
struct UninstallWindowParts {
  std::function<bool()> uninstall_product;  // true when the product was removed
  // Shows the window with the page until it closes. False when the window or its web view
  // could not be made (nothing was shown; the boxes take over).
  std::function<bool(const std::filesystem::path& data_folder, const std::function<bool()>& uninstall_product)> show_window;
};

// The --uninstall-worker mode: the setup lock (on failure the launcher's box and 1), a fresh web
// view data folder, the window or else the boxes; 0 whatever the removal's outcome.
int run_uninstall_window(const UninstallWindowParts& parts);

}  // namespace torvel::setup
