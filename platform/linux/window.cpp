// The window, event loop, web view and folder picker on GTK 3 and WebKitGTK 4.1.
//
// Neither library is linked: the first event loop loads the web view library with dlopen (it
// brings GTK with it) and resolves every call used here into one table, so silent modes never
// map them. The headers are used for the types only; a call written without the table would
// fail to link, which keeps it that way. GTK's cast and signal macros call into the library,
// so plain casts and the table's g_signal_connect_data are used instead.
#include <dlfcn.h>
#include <unistd.h>

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "common/encoding.h"
#include "common/error.h"
#include "platform/process.h"
#include "platform/window.h"

namespace torvel::platform {

namespace {

#define TORVEL_WINDOW_CALLS(X)                                                                                      \
  X(g_free)                                                                                                      \
  X(g_object_unref)                                                                                              \
  X(g_object_ref_sink)                                                                                           \
  X(g_signal_handlers_disconnect_matched)                                                                        \
  X(g_object_new)                                                                                                \
  X(g_signal_connect_data)                                                                                       \
  X(g_main_context_wakeup)                                                                                       \
  X(g_main_context_iteration)                                                                                    \
  X(g_bytes_get_data)                                                                                            \
  X(g_bytes_unref)                                                                                               \
  X(g_error_free)                                                                                                \
  X(gtk_init_check)                                                                                              \
  X(gtk_window_new)                                                                                              \
  X(gtk_window_set_title)                                                                                        \
  X(gtk_window_get_title)                                                                                        \
  X(gtk_window_set_default_size)                                                                                 \
  X(gtk_window_set_geometry_hints)                                                                               \
  X(gtk_window_resize)                                                                                           \
  X(gtk_window_get_size)                                                                                         \
  X(gtk_window_move)                                                                                             \
  X(gtk_window_get_position)                                                                                     \
  X(gtk_window_close)                                                                                            \
  X(gtk_widget_realize)                                                                                          \
  X(gtk_widget_get_window)                                                                                       \
  X(gtk_widget_get_scale_factor)                                                                                 \
  X(gtk_widget_show_all)                                                                                         \
  X(gtk_widget_get_visible)                                                                                      \
  X(gtk_widget_destroy)                                                                                          \
  X(gtk_container_add)                                                                                           \
  X(gtk_events_pending)                                                                                          \
  X(gtk_main_iteration_do)                                                                                       \
  X(gtk_file_chooser_dialog_new)                                                                                 \
  X(gtk_file_chooser_set_local_only)                                                                             \
  X(gtk_file_chooser_set_create_folders)                                                                         \
  X(gtk_file_chooser_get_filename)                                                                               \
  X(gtk_dialog_run)                                                                                              \
  X(gdk_display_get_default)                                                                                     \
  X(gdk_display_sync)                                                                                            \
  X(gdk_display_get_monitor_at_window)                                                                           \
  X(gdk_display_get_primary_monitor)                                                                             \
  X(gdk_display_get_monitor)                                                                                     \
  X(gdk_monitor_get_geometry)                                                                                    \
  X(gdk_monitor_get_scale_factor)                                                                                \
  X(gdk_window_get_frame_extents)                                                                                \
  X(gdk_pixbuf_get_from_window)                                                                                  \
  X(gdk_pixbuf_save)                                                                                             \
  X(gdk_pixbuf_get_pixels)                                                                                       \
  X(gdk_pixbuf_get_rowstride)                                                                                    \
  X(gdk_pixbuf_get_n_channels)                                                                                   \
  X(gdk_pixbuf_get_width)                                                                                        \
  X(gdk_pixbuf_get_height)                                                                                       \
  X(webkit_website_data_manager_new)                                                                             \
  X(webkit_web_context_new_with_website_data_manager)                                                            \
  X(webkit_user_content_manager_new)                                                                             \
  X(webkit_user_content_manager_add_script)                                                                      \
  X(webkit_user_content_manager_register_script_message_handler)                                                 \
  X(webkit_user_script_new)                                                                                      \
  X(webkit_user_script_unref)                                                                                    \
  X(webkit_web_view_get_type)                                                                                    \
  X(webkit_web_view_get_settings)                                                                                \
  X(webkit_web_view_load_html)                                                                                   \
  X(webkit_web_view_evaluate_javascript)                                                                         \
  X(webkit_settings_set_javascript_can_open_windows_automatically)                                               \
  X(webkit_settings_set_enable_developer_extras)                                                                 \
  X(webkit_javascript_result_get_js_value)                                                                       \
  X(jsc_value_to_string_as_bytes)                                                                                \
  X(webkit_navigation_policy_decision_get_navigation_action)                                                     \
  X(webkit_navigation_action_get_request)                                                                        \
  X(webkit_uri_request_get_uri)                                                                                  \
  X(webkit_policy_decision_ignore)

struct Calls {
// The type is taken from the header's declaration, so a call through the table is checked by the
// compiler just like a direct one, variadic calls included.
#define TORVEL_SLOT(name) decltype(&::name) name = nullptr;
  TORVEL_WINDOW_CALLS(TORVEL_SLOT)
#undef TORVEL_SLOT
};

// The table, loaded and initialised once per process; nullptr when the library or a call is
// missing or the display refuses us. Never unloaded: GTK cannot be unloaded safely.
const Calls* load_calls() {
  // A local static is initialised once even when several threads arrive together. A failure is
  // remembered as well: after one nullptr, later calls do not try again.
  static const Calls* const calls = []() -> const Calls* {
    // The library name is read on the first call only, so a replacement has to be in place before
    // then. dlsym on this handle also searches the libraries it depends on, which is how the GTK,
    // GDK and GLib names are found through the web view library.
    void* library = dlopen(window_library_seam.get().file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static Calls table;
    bool complete = true;
#define TORVEL_RESOLVE(name)                                                       \
  table.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name));         \
  complete = complete && table.name != nullptr;
    TORVEL_WINDOW_CALLS(TORVEL_RESOLVE)
#undef TORVEL_RESOLVE
    if (!complete || !table.gtk_init_check(nullptr, nullptr)) return nullptr;
    // Reached only with every slot filled and GTK initialised. The test above stops at the first
    // failure, so gtk_init_check is never called through an empty slot.
    return &table;
  }();
  return calls;
}

// The reference stays valid for the rest of the process, so callers may keep it for as long as
// they like. Where load_calls() gives nullptr, this throws.
const Calls& calls() {
  const Calls* c = load_calls();
  if (!c) fail("window system not available");
  return *c;
}

// The cast hides the handler's type from the compiler, so its parameters and return type must
// match the signal's by hand. No destroy callback is given for data: the caller keeps it alive for
// as long as the signal can fire.
template <class F>
void connect(gpointer instance, const char* signal, F handler, gpointer data) {
  calls().g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data, nullptr,
                                static_cast<GConnectFlags>(0));
}

// The sync waits until the display server has dealt with the requests sent so far, so that the
// events they cause can be handled in the loop below. The loop stops when nothing is pending
// instead of waiting for more. Signal handlers can run in here, before the caller continues.
void pump_pending() {
  const Calls& c = calls();
  c.gdk_display_sync(c.gdk_display_get_default());
  while (c.gtk_events_pending()) c.gtk_main_iteration_do(FALSE);
}

// An unchecked cast: the widget must be one that gtk_window_new made.
GtkWindow* as_window(GtkWidget* widget) { return reinterpret_cast<GtkWindow*>(widget); }

// GTK 3 measures in logical pixels while the public interface uses physical ones; these two
// helpers convert between them.
std::int32_t scaled(int logical, double scale) { return static_cast<std::int32_t>(logical * scale); }
// Adding half the scale before dividing rounds a size to the nearest logical pixel: at scale 2,
// 301 becomes 302 / 2 = 151, and 300 becomes 150.5, cut to 150.
int unscaled(std::int64_t physical, double scale) {
  return static_cast<int>((static_cast<double>(physical) + scale / 2) / scale);
}

}  // namespace

// Shared by the loop, its windows and the proxies that post to it, so it can outlive the loop
// itself. The mutex guards both the queue and the closed flag; once set, closed is not cleared
// again.
struct LoopState {
  std::mutex mutex;
  std::deque<LoopEvent> queue;
  bool closed = false;
};

// A proxy of this kind has no loop behind it: the sink runs at once on the posting thread, and its
// result becomes the result of post().
EventProxy EventProxy::to_sink(std::function<bool(std::any)> sink) {
  EventProxy proxy;
  proxy.sink_ = std::make_shared<std::function<bool(std::any)>>(std::move(sink));
  return proxy;
}

// True means that the event was queued, or accepted by the sink, not that it has been handled: a
// loop destroyed before its next round drops what is queued. A proxy with neither sink nor loop
// returns false.
bool EventProxy::post(std::any event) const {
  if (sink_) return (*sink_)(std::move(event));
  if (!state_) return false;
  {
    // The closed test and the insertion share one lock, so the loop's destructor cannot slip in
    // between and leave an event in a dead queue. The lock is released before the wake-up, so the
    // woken loop does not have to wait for it.
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    state_->queue.emplace_back(std::move(event));
  }
  // Thread-safe; a wake-up that arrives before the loop sleeps is kept until it does.
  calls().g_main_context_wakeup(nullptr);
  return true;
}

EventLoop::EventLoop() {
  // On Linux the thread id equals the process id only in the main thread.
  if (gettid() != getpid()) fail("the event loop must run on the main thread");
  // Called for its failure: without a usable window system the constructor throws here, before any
  // state exists.
  calls();
  state_ = std::make_shared<LoopState>();
}

namespace {

// Children of this process that are web view helpers and still running.
bool web_helpers_running() {
  try {
    const std::uint32_t self = current_pid();
    for (const ProcessEntry& p : process_snapshot())
      if (p.parent_pid == self && p.name.starts_with("WebKit")) return true;
  } catch (const Error&) {
    // No process list: nothing left to wait for that could be seen.
  }
  return false;
}

}  // namespace

EventLoop::~EventLoop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->queue.clear();
  }
  const WindowTimings timing = window_timings_seam.get();
  const auto deadline = std::chrono::steady_clock::now() + timing.helpers_exit_wait;
  for (;;) {
    pump_pending();
    if (!web_helpers_running() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(timing.poll);
  }
}

// Runs until the handler answers Exit. Events of the same batch behind that one are dropped,
// because they have already been taken out of the queue.
void EventLoop::run(const std::function<ControlFlow(LoopEvent)>& handler) {
  const Calls& c = calls();
  for (;;) {
    // What is queued now, then one turn of the window system: events posted meanwhile wait for
    // the next round, so a steady stream of posts cannot starve drawing and input.
    std::deque<LoopEvent> batch;
    {
      // The lock covers only the swap. The handler runs without it and may therefore post events
      // itself without blocking on its own loop.
      std::lock_guard lock(state_->mutex);
      batch.swap(state_->queue);
    }
    for (LoopEvent& event : batch)
      if (handler(std::move(event)) == ControlFlow::Exit) return;
    // Handlers may have posted while the batch ran. With something queued, the iteration below
    // only polls; with an empty queue it sleeps. An event posted between this check and the sleep
    // is not missed, because its wake-up makes the iteration return.
    bool more = false;
    {
      std::lock_guard lock(state_->mutex);
      more = !state_->queue.empty();
    }
    c.g_main_context_iteration(nullptr, more ? FALSE : TRUE);
  }
}

// Handles window system events only. Events posted by proxies, and close requests that arrive
// during this call, stay queued until run() takes them.
void EventLoop::process_pending() { pump_pending(); }

// Holding the loop's state here keeps it valid for a close request that arrives after the
// EventLoop object is gone.
struct WindowImpl {
  GtkWidget* widget = nullptr;
  std::shared_ptr<LoopState> loop;
};

namespace {

// Close requests join the user events in one queue, so the handler sees them in order.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  // No wake-up is needed: the signal is delivered inside a turn of the window system on the loop's
  // own thread, and run() looks at the queue again before it sleeps.
  auto* impl = static_cast<WindowImpl*>(data);
  std::lock_guard lock(impl->loop->mutex);
  if (!impl->loop->closed) impl->loop->queue.emplace_back(CloseRequested{});
  return TRUE;  // the window stays; the handler decides
}

}  // namespace

// The signal handler gets the address of the heap-allocated WindowImpl, not of the Window, so the
// pointer does not depend on where the Window object itself lives.
Window::Window(EventLoop& loop, const WindowOptions& options) : impl_(std::make_unique<WindowImpl>()) {
  const Calls& c = calls();
  impl_->loop = loop.state_;
  impl_->widget = c.gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!impl_->widget) fail("window could not be created");
  GtkWindow* window = as_window(impl_->widget);
  c.gtk_window_set_title(window, utf8_lenient(options.title).c_str());
  // The sizes in the options go to GTK as logical pixels, without the conversion that
  // set_inner_size() makes for physical ones.
  c.gtk_window_set_default_size(window, static_cast<gint>(options.inner_size.width),
                                static_cast<gint>(options.inner_size.height));
  GdkGeometry geometry{};
  geometry.min_width = static_cast<gint>(options.min_inner_size.width);
  geometry.min_height = static_cast<gint>(options.min_inner_size.height);
  // The flag names the only fields GTK reads from the structure, so the remaining zeros set no
  // limits.
  c.gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  connect(impl_->widget, "delete-event", on_delete_event, impl_.get());
  // Realised but not mapped: hidden, with a native window whose monitor and frame can be asked.
  c.gtk_widget_realize(impl_->widget);
}

// Destroying a top-level window also destroys the widgets inside it. The events are pumped before
// impl_ is released, so the removal reaches the display and a signal raised on the way still finds
// its WindowImpl.
Window::~Window() {
  calls().gtk_widget_destroy(impl_->widget);
  pump_pending();
}

double Window::scale_factor() const { return calls().gtk_widget_get_scale_factor(impl_->widget); }

// A window that is not on any monitor yet falls back to the primary one, and a display that names
// no primary to its first.
MonitorArea Window::current_monitor() const {
  const Calls& c = calls();
  GdkDisplay* display = c.gdk_display_get_default();
  GdkMonitor* monitor = c.gdk_display_get_monitor_at_window(display, c.gtk_widget_get_window(impl_->widget));
  if (!monitor) monitor = c.gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = c.gdk_display_get_monitor(display, 0);
  if (!monitor) fail("no monitor");
  GdkRectangle area{};
  // The geometry is in logical pixels and is multiplied by the monitor's own factor. A monitor of
  // 1920x1080 at (1920, 0) with factor 2 is reported as 3840x2160 at (3840, 0).
  c.gdk_monitor_get_geometry(monitor, &area);
  const double scale = c.gdk_monitor_get_scale_factor(monitor);
  return MonitorArea{{scaled(area.x, scale), scaled(area.y, scale)},
                     {static_cast<std::uint32_t>(scaled(area.width, scale)),
                      static_cast<std::uint32_t>(scaled(area.height, scale))},
                     scale};
}

PhysicalSize Window::inner_size() const {
  gint width = 0, height = 0;
  calls().gtk_window_get_size(as_window(impl_->widget), &width, &height);
  const double scale = scale_factor();
  return {static_cast<std::uint32_t>(scaled(width, scale)), static_cast<std::uint32_t>(scaled(height, scale))};
}

PhysicalSize Window::outer_size() const {
  const Calls& c = calls();
  PhysicalSize inner = inner_size();
  if (!visible()) return inner;  // no frame before the window manager has framed it
  GdkRectangle frame{};
  c.gdk_window_get_frame_extents(c.gtk_widget_get_window(impl_->widget), &frame);
  const double scale = scale_factor();
  PhysicalSize outer{static_cast<std::uint32_t>(scaled(frame.width, scale)),
                     static_cast<std::uint32_t>(scaled(frame.height, scale))};
  // Taking the larger value on each axis keeps the outer size from falling below the inner one,
  // even if the reported frame is smaller.
  return {std::max(outer.width, inner.width), std::max(outer.height, inner.height)};
}

// Uses the window's scale factor, the same one set_outer_position() divides by, so both sides
// agree on the unit.
PhysicalPosition Window::outer_position() const {
  gint x = 0, y = 0;
  calls().gtk_window_get_position(as_window(impl_->widget), &x, &y);
  const double scale = scale_factor();
  return {scaled(x, scale), scaled(y, scale)};
}

// GTK accepts only positive sizes, so each side is at least 1: a width of 0 at scale 2 comes out
// as 0 and is raised to 1.
void Window::set_inner_size(PhysicalSize size) {
  const double scale = scale_factor();
  calls().gtk_window_resize(as_window(impl_->widget), std::max(1, unscaled(size.width, scale)),
                            std::max(1, unscaled(size.height, scale)));
}

// This is a request to the window manager, which may place the window elsewhere or ignore it. Read
// outer_position() afterwards instead of assuming the given value.
void Window::set_outer_position(PhysicalPosition position) {
  const double scale = scale_factor();
  calls().gtk_window_move(as_window(impl_->widget), unscaled(position.x, scale), unscaled(position.y, scale));
}

// Shows the child widgets too, so a web view added beforehand appears with its window. Pumping
// gives the window system a first turn before the caller goes on.
void Window::show() {
  calls().gtk_widget_show_all(impl_->widget);
  pump_pending();
}

// This is GTK's own flag, set by showing the widget. It does not tell whether the window is
// covered or minimised.
bool Window::visible() const { return calls().gtk_widget_get_visible(impl_->widget); }

std::string Window::title() const {
  const char* title = calls().gtk_window_get_title(as_window(impl_->widget));
  // GTK returns null when no title was set, and a std::string must not be built from null. The
  // text is copied, so it does not depend on GTK's buffer afterwards.
  return title ? title : "";
}

// Takes the same path as the user's close button: GTK raises delete-event on a later turn,
// on_delete_event() queues CloseRequested, and the window stays until the handler decides.
void Window::request_close() { calls().gtk_window_close(as_window(impl_->widget)); }

namespace {

// A window whose web view has not drawn yet is one flat colour.
bool one_colour(const Calls& c, GdkPixbuf* pixels) {
  const guchar* data = c.gdk_pixbuf_get_pixels(pixels);
  const int stride = c.gdk_pixbuf_get_rowstride(pixels), channels = c.gdk_pixbuf_get_n_channels(pixels);
  const int width = c.gdk_pixbuf_get_width(pixels), height = c.gdk_pixbuf_get_height(pixels);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (std::memcmp(data + y * stride + x * channels, data, static_cast<std::size_t>(channels)) != 0) return false;
  return true;
}

}  // namespace

void Window::save_screenshot(const fs::path& png) const {
  const Calls& c = calls();
  const WindowTimings timing = window_timings_seam.get();
  const auto deadline = std::chrono::steady_clock::now() + timing.drawn_wait;
  GdkPixbuf* pixels = nullptr;
  for (;;) {
    pump_pending();
    gint width = 0, height = 0;
    c.gtk_window_get_size(as_window(impl_->widget), &width, &height);
    pixels = c.gdk_pixbuf_get_from_window(c.gtk_widget_get_window(impl_->widget), 0, 0, width, height);
    if (!pixels) fail("screenshot failed");
    // The page paints in its own process: give it until the deadline to reach the screen.
    if (!one_colour(c, pixels) || std::chrono::steady_clock::now() >= deadline) break;
    c.g_object_unref(pixels);
    std::this_thread::sleep_for(timing.poll);
  }
  GError* error = nullptr;
  const bool saved = c.gdk_pixbuf_save(pixels, png.c_str(), "png", &error, nullptr);
  c.g_object_unref(pixels);
  if (!saved) {
    std::string text = error ? error->message : "screenshot not saved";
    if (error) c.g_error_free(error);
    fail(text);
  }
}

// The page's only way to the host: a frozen `window.ipc` defined before any page script runs,
// which keeps its own reference to the message handler and hands on text only.
constexpr const char* kIpcScript =
    "(function(){var h=window.webkit.messageHandlers.ipc;var post=h.postMessage.bind(h);"
    "var ipc=Object.freeze({postMessage:function(m){post(String(m));}});"
    "Object.defineProperty(window,'ipc',{value:ipc,writable:false,configurable:false,enumerable:false});})();";

// The view and its content manager are held here, so both stay valid objects until ~WebView
// has cut their signals off from this data, whichever of web view and window goes first.
struct WebViewImpl {
  WebViewSettings settings;
  GtkWidget* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

namespace {

// Any missing link in the chain from action to address gives an empty string, so the callbacks
// must be ready for one.
std::string request_url(WebKitNavigationAction* action) {
  const Calls& c = calls();
  WebKitURIRequest* request = action ? c.webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? c.webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// FALSE leaves the decision to WebKit's default, TRUE says that it has been made here.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<WebViewImpl*>(data);
  const Calls& c = calls();
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: the default
  auto* navigation = reinterpret_cast<WebKitNavigationPolicyDecision*>(decision);
  const std::string url = request_url(c.webkit_navigation_policy_decision_get_navigation_action(navigation));
  // A callback that was not set counts as a refusal, so without a filter every navigation that
  // asks here is ignored. Allowing a new window still opens none, because on_create() returns
  // null.
  const bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                           ? impl->settings.new_window && impl->settings.new_window(url)
                           : impl->settings.navigation_filter && impl->settings.navigation_filter(url);
  if (allowed) return FALSE;
  c.webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open asks here; the handler is told, and no window is made whatever it answers.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* impl = static_cast<WebViewImpl*>(data);
  if (impl->settings.new_window) impl->settings.new_window(request_url(action));
  return nullptr;
}

// Runs for each message the page sends through window.ipc. A value that cannot be turned into text
// gives no bytes, and the message is dropped.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* impl = static_cast<WebViewImpl*>(data);
  const Calls& c = calls();
  GBytes* bytes = c.jsc_value_to_string_as_bytes(c.webkit_javascript_result_get_js_value(result));
  if (!bytes) return;
  gsize size = 0;
  const auto* text = static_cast<const char*>(c.g_bytes_get_data(bytes, &size));
  // Built from the length, so zero bytes inside the message survive. An empty message may come
  // with a null data pointer; it becomes an empty string and still reaches the handler. The copy
  // has to be made before the bytes are released.
  std::string body(text ? text : "", text ? size : 0);
  c.g_bytes_unref(bytes);
  if (impl->settings.ipc_handler) impl->settings.ipc_handler(std::move(body));
}

}  // namespace

WebView::WebView(Window& window, WebViewSettings settings) : impl_(std::make_unique<WebViewImpl>()) {
  const Calls& c = calls();
  impl_->settings = std::move(settings);
  const std::string folder = impl_->settings.data_folder.string();
  const std::string cache = (impl_->settings.data_folder / "cache").string();
  WebKitWebsiteDataManager* data = c.webkit_website_data_manager_new(
      "base-data-directory", folder.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = c.webkit_web_context_new_with_website_data_manager(data);
  c.g_object_unref(data);
  WebKitUserContentManager* content = c.webkit_user_content_manager_new();
  WebKitUserScript* script = c.webkit_user_script_new(kIpcScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  c.webkit_user_content_manager_add_script(content, script);
  c.webkit_user_script_unref(script);
  connect(content, "script-message-received::ipc", on_script_message, impl_.get());
  if (!c.webkit_user_content_manager_register_script_message_handler(content, "ipc")) {
    c.g_object_unref(content);
    c.g_object_unref(context);
    fail("web view could not be created");
  }
  impl_->view = static_cast<GtkWidget*>(
      c.g_object_new(c.webkit_web_view_get_type(), "web-context", context, "user-content-manager", content, nullptr));
  c.g_object_unref(context);  // the view holds it from here on
  if (!impl_->view) {
    c.g_object_unref(content);
    fail("web view could not be created");
  }
  impl_->content = content;
  (c.g_object_ref_sink)(impl_->view);  // parenthesised: glib makes the name a macro
  WebKitWebView* view = reinterpret_cast<WebKitWebView*>(impl_->view);
  WebKitSettings* view_settings = c.webkit_web_view_get_settings(view);
  // Every window.open reaches the new-window handler, which decides (rather than a pop-up rule).
  c.webkit_settings_set_javascript_can_open_windows_automatically(view_settings, TRUE);
  c.webkit_settings_set_enable_developer_extras(view_settings, FALSE);
  connect(impl_->view, "decide-policy", on_decide_policy, impl_.get());
  connect(impl_->view, "create", on_create, impl_.get());
  c.gtk_container_add(reinterpret_cast<GtkContainer*>(window.impl().widget), impl_->view);
  c.webkit_web_view_load_html(view, impl_->settings.html.c_str(), nullptr);
}

// The handlers get this object's data: cut them off, then take the view out of its window, before
// the data goes. Pending events (a post, a navigation, a window.open) then reach no handler.
WebView::~WebView() {
  const Calls& c = calls();
  for (gpointer instance : {static_cast<gpointer>(impl_->view), static_cast<gpointer>(impl_->content)})
    c.g_signal_handlers_disconnect_matched(instance, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, impl_.get());
  c.gtk_widget_destroy(impl_->view);
  c.g_object_unref(impl_->view);
  c.g_object_unref(impl_->content);
}

// The length is passed along, so the text needs no terminating zero. The call returns before the
// script has run, and without a callback its result and any script error are discarded.
void WebView::evaluate_script(const std::string& script) {
  calls().webkit_web_view_evaluate_javascript(reinterpret_cast<WebKitWebView*>(impl_->view), script.data(),
                                              static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
}

// Blocks until the user answers. gtk_dialog_run() turns the window system meanwhile, so drawing
// goes on and close requests are queued, but when called from the loop's handler no queued event
// is handled until this returns.
std::optional<fs::path> pick_folder(Window& owner, const std::string& title) {
  const Calls& c = calls();
  GtkWidget* dialog = c.gtk_file_chooser_dialog_new(utf8_lenient(title).c_str(), as_window(owner.impl().widget),
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = reinterpret_cast<GtkFileChooser*>(dialog);
  c.gtk_file_chooser_set_local_only(chooser, TRUE);
  c.gtk_file_chooser_set_create_folders(chooser, TRUE);
  std::optional<fs::path> folder;
  // Cancelling, pressing Escape and closing the dialog all give another response and leave the
  // result empty.
  if (c.gtk_dialog_run(reinterpret_cast<GtkDialog*>(dialog)) == GTK_RESPONSE_ACCEPT) {
    // The returned name belongs to the caller, so it is copied and then freed with GLib's own
    // function.
    if (char* name = c.gtk_file_chooser_get_filename(chooser)) {
      std::string path(name);
      c.g_free(name);
      // A folder whose name is not valid UTF-8 gives nullopt, which the caller cannot tell from a
      // cancelled dialog.
      if (is_valid_utf8(path)) folder = fs::path(path);
    }
  }
  // gtk_dialog_run() leaves the dialog in place after the answer. It is destroyed here and the
  // events are pumped, so that it leaves the screen before the caller starts on the result.
  c.gtk_widget_destroy(dialog);
  pump_pending();
  return folder;
}

}  // namespace torvel::platform
