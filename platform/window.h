#pragma once
// The native window, its event loop, the web view that fills it and the folder picker.
//
// Everything here runs on the main thread except `EventProxy::post`, which any thread may call.
// Sizes are logical pixels where they say so and physical pixels otherwise (logical x scale).
// The window system is loaded at the first `EventLoop`, never before: a process that shows no
// window maps none of it.
#include <any>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/seam.h"

namespace torvel::platform {

namespace fs = std::filesystem;

struct LogicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
// A monitor's full rectangle (not its work area) in physical pixels, and its scale.
struct MonitorArea {
  PhysicalPosition origin;
  PhysicalSize size;
  double scale = 1.0;
};

// What the loop hands its handler: a close request of the window, or a user event posted
// through a proxy.
struct CloseRequested {};
using LoopEvent = std::variant<CloseRequested, std::any>;
enum class ControlFlow { Wait, Exit };

struct LoopState;

// Posts user events to the loop from any thread: a queue plus a wake-up of the main loop.
// Copies share the queue. Posts after the loop has ended are dropped (false).
class EventProxy {
 public:
  EventProxy() = default;
  explicit EventProxy(std::shared_ptr<LoopState> state) : state_(std::move(state)) {}
  // A proxy that hands every post to `sink` instead of a loop (for code that only posts, such as
  // a worker run, tested without a display); the sink answers like post.
  static EventProxy to_sink(std::function<bool(std::any)> sink);
  bool post(std::any event) const;

 private:
  std::shared_ptr<LoopState> state_;
  std::shared_ptr<std::function<bool(std::any)>> sink_;
};

class Window;

class EventLoop {
 public:
  // Loads the window system and opens the display; fails when either is missing, or when called
  // from a thread other than the main thread.
  EventLoop();
  // Drops every later post, then waits (a bounded while) until the web views' helper processes
  // have ended.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  EventProxy proxy() const { return EventProxy(state_); }
  // Delivers events to the handler until it answers Exit. Close requests of every window of the
  // loop come here; the window stays open unless the handler closes it.
  void run(const std::function<ControlFlow(LoopEvent)>& handler);
  // Handles every window-system event already waiting, after a round trip to the display, so
  // that sizes and positions asked next are the display's.
  void process_pending();

 private:
  friend class Window;
  std::shared_ptr<LoopState> state_;
};

struct WindowOptions {
  std::string title;
  LogicalSize inner_size;
  LogicalSize min_inner_size;
};

struct WindowImpl;

// A top-level window, created hidden; resizable, minimisable, maximisable and decorated.
class Window {
 public:
  Window(EventLoop& loop, const WindowOptions& options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The monitor nearest to the window (the primary one when it is on none).
  MonitorArea current_monitor() const;
  double scale_factor() const;
  PhysicalSize inner_size() const;
  PhysicalSize outer_size() const;  // frame included
  PhysicalPosition outer_position() const;
  void set_inner_size(PhysicalSize size);
  // Moves only: no resize, no activation, no change of stacking order.
  void set_outer_position(PhysicalPosition position);
  void show();
  bool visible() const;
  std::string title() const;
  // As a window manager's close button does: the loop's handler gets CloseRequested.
  void request_close();
  // The window's pixels as a PNG file (for people looking at test runs), once it has been drawn.
  void save_screenshot(const fs::path& png) const;

  WindowImpl& impl() const { return *impl_; }

 private:
  std::unique_ptr<WindowImpl> impl_;
};

// How the web view is set up; the web view fills its window.
struct WebViewSettings {
  std::string html;       // the document, given as text
  fs::path data_folder;   // the web view's own data (cache, storage) goes here
  // Every address the view is about to load; false cancels the navigation.
  std::function<bool(const std::string& url)> navigation_filter;
  // A request for a new window; false refuses it (nothing is opened or created).
  std::function<bool(const std::string& url)> new_window;
  // Each text the page hands to `window.ipc.postMessage`, as its UTF-8 bytes.
  std::function<void(std::string body)> ipc_handler;
};

struct WebViewImpl;

class WebView {
 public:
  WebView(Window& window, WebViewSettings settings);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Runs a script in the page; its result and errors are ignored.
  void evaluate_script(const std::string& script);

 private:
  std::unique_ptr<WebViewImpl> impl_;
};

// The system folder picker, modal to the owner: file-system folders only. Nothing when cancelled
// or when the chosen path is not valid text.
std::optional<fs::path> pick_folder(Window& owner, const std::string& title);

struct WindowTimings {
  // How long a screenshot waits for a window that is still one flat colour to be drawn.
  std::chrono::milliseconds drawn_wait{5000};
  // How long a closing event loop waits for the web views' helper processes to end, so that
  // nothing writes into a data folder after its owner removed it.
  std::chrono::milliseconds helpers_exit_wait{5000};
  std::chrono::milliseconds poll{20};
};
inline Seam<WindowTimings> window_timings_seam;

// The web view library the first event loop loads (it brings the window system with it).
struct WindowLibrary {
  std::string file = "libwebkit2gtk-4.1.so.0";
};
inline Seam<WindowLibrary> window_library_seam;
// Test hook: another library (a missing one, say) for the first event loop of this process.
using ScopedWindowLibrary = ScopedSeam<WindowLibrary, window_library_seam>;

}  // namespace torvel::platform
