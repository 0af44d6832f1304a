// Drives the platform window layer under a real display and prints what it saw, one JSON object
// per line on standard output.
//   window_probe geometry <title>   window sizes, minimum, position, hidden then shown
//   window_probe webview <folder>   a page that posts, tries to replace window.ipc, navigates away,
//                                   opens windows; a post from another thread; a close request
//   window_probe no-library         an event loop whose library cannot be loaded
//   window_probe drop-webview <folder>
//                                   a web view dropped from its living window while its page keeps
//                                   posting, navigating and opening windows; then events are pumped
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "platform/window.h"

using namespace torvel;
using namespace torvel::platform;
using nlohmann::json;

namespace {

// std::endl flushes every line, so a test reading through a pipe sees an event as it happens and
// keeps what was printed if the probe is killed.
void emit(json line) { std::cout << line.dump() << std::endl; }

// Two numbers in braces become a JSON array, so a 640 by 730 size prints as [640,730].
json size_json(PhysicalSize s) { return {s.width, s.height}; }
json position_json(PhysicalPosition p) { return {p.x, p.y}; }

// Reads everything back from the window instead of echoing what was asked for. The object has no
// "event" key; callers add it before printing.
json window_state(const Window& window) {
  MonitorArea monitor = window.current_monitor();
  return {{"visible", window.visible()},
          {"title", window.title()},
          {"scale", window.scale_factor()},
          {"monitor", {monitor.origin.x, monitor.origin.y, monitor.size.width, monitor.size.height}},
          {"inner", size_json(window.inner_size())},
          {"outer", size_json(window.outer_size())},
          {"position", position_json(window.outer_position())}};
}

// The display answers a resize a few frames later; wait for it (bounded) before reading back.
template <class Done>
void settle(EventLoop& loop, Done done) {
  // At most 300 passes of 10 ms, about 3 seconds. Running out of passes is not reported: the
  // caller reads back whatever state the window has by then.
  for (int i = 0; i < 300 && !done(); ++i) {
    loop.process_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more pass handles what arrived during the last sleep, or what was still queued when done()
  // turned true.
  loop.process_pending();
}

int geometry(const std::string& title) {
  EventLoop loop;
  Window window(loop, {title, {640, 730}, {460, 350}});
  // Read before show(), so this line records the window while it is still hidden.
  json created = window_state(window);
  created["event"] = "created";
  emit(created);

  window.set_outer_position({120, 60});
  window.show();
  loop.process_pending();
  json shown = window_state(window);
  shown["event"] = "shown";
  emit(shown);

  const double scale = window.scale_factor();
  // Sizes here are physical pixels: at scale 1.5, 800 by 500 becomes 1200 by 750. The cast drops
  // any fraction, and settle compares against this truncated value.
  const PhysicalSize wanted{static_cast<std::uint32_t>(800 * scale), static_cast<std::uint32_t>(500 * scale)};
  window.set_inner_size(wanted);
  settle(loop, [&] { return window.inner_size() == wanted; });
  json resized = window_state(window);
  resized["event"] = "resized";
  emit(resized);

  window.set_inner_size({10, 10});  // below the minimum
  // Waits for any change from the earlier size, not for 10 by 10, because the minimum decides
  // where the window ends up. The printed size shows the result.
  settle(loop, [&] { return window.inner_size() != wanted; });
  json shrunk = window_state(window);
  shrunk["event"] = "shrunk";
  emit(shrunk);
  return 0;
}

// The page: posts through window.ipc, tries to replace it, then asks to go elsewhere.
constexpr const char* kPage = R"html(<!doctype html><html><head><meta charset="utf-8"><title>probe</title></head>
<body><p id="p">probe page</p><script>
window.ipc.postMessage('hello');
window.ipc.postMessage('\u20ac');
window.ipc.postMessage('x'.repeat(4096));
var results = [];
try { window.ipc = {postMessage: function(){}}; } catch (e) { results.push('assign-threw'); }
try { window.ipc.postMessage = function(){}; } catch (e) { results.push('member-threw'); }
try { Object.defineProperty(window, 'ipc', {value: 1}); } catch (e) { results.push('define-threw'); }
try { delete window.ipc; } catch (e) { results.push('delete-threw'); }
window.ipc.postMessage('after-overwrite:' + typeof window.ipc.postMessage + ':' + results.join(','));
window.open('https://example.com/popup');
var b = document.createElement('a'); b.href = 'https://example.com/tab'; b.target = '_blank'; document.body.appendChild(b); b.click();
var a = document.createElement('a'); a.href = 'data:text/html,other'; a.target = '_self'; document.body.appendChild(a); a.click();
window.ipc.postMessage('attempted');
location.href = 'https://example.com/';
</script></body></html>)html";

// The callbacks only post JSON to the loop; the handler passed to run() prints each event and
// decides the next step from it. Page attempts lead to the still-here script, its answer to the
// thread's post, and that post to the close request.
int webview(const std::string& folder) {
  EventLoop loop;
  Window window(loop, {"Probe", {640, 480}, {460, 350}});
  EventProxy proxy = loop.proxy();
  WebViewSettings settings;
  settings.html = kPage;
  settings.data_folder = folder;
  settings.navigation_filter = [proxy](const std::string& url) {
    const bool allow = url == "about:blank";
    proxy.post(json{{"event", "navigation"}, {"url", url.substr(0, 40)}, {"allowed", allow}});
    return allow;
  };
  settings.new_window = [proxy](const std::string& url) {
    proxy.post(json{{"event", "new-window"}, {"url", url}});
    return false;
  };
  // "size" keeps the full length in bytes while a body over 64 is cut to its first 8: the euro
  // sign counts as 3.
  settings.ipc_handler = [proxy](std::string body) {
    proxy.post(json{{"event", "ipc"}, {"size", body.size()}, {"body", body.size() > 64 ? body.substr(0, 8) : body}});
  };
  WebView view(window, settings);
  window.show();

  // The three page outcomes can arrive in any order, so each sets its own flag.
  bool attempted = false, refused_web = false, refused_data = false, checked = false, closing = false;
  std::thread poster;
  loop.run([&](LoopEvent event) {
    if (std::holds_alternative<CloseRequested>(event)) {
      emit({{"event", "close-requested"}});
      return ControlFlow::Exit;
    }
    json line = std::any_cast<json>(std::get<std::any>(event));
    emit(line);
    const std::string kind = line["event"];
    if (kind == "ipc" && line["body"] == "attempted") attempted = true;
    if (kind == "navigation" && line["url"] == "https://example.com/") refused_web = true;
    if (kind == "navigation" && line["url"].get<std::string>().starts_with("data:")) refused_data = true;
    // This answer shows that the original document is still loaded and its messages still get
    // through after the refused navigations.
    if (kind == "ipc" && line["body"].get<std::string>().starts_with("still-here:")) {
      // The loop now sleeps until a post from another thread wakes it.
      poster = std::thread([proxy] {
        // The pause lets the handler return Wait and the loop go idle before the post.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        proxy.post(json{{"event", "from-thread"}});
      });
    }
    if (kind == "from-thread") {
      closing = true;
      // This does not end the loop itself; the request comes back as CloseRequested, which returns
      // Exit.
      window.request_close();
    }
    if (attempted && refused_web && refused_data && !checked) {
      // Set first so that later events do not run the script again.
      checked = true;
      view.evaluate_script("window.ipc.postMessage('still-here:' + document.getElementById('p').textContent)");
    }
    return ControlFlow::Wait;
  });
  // A std::thread destroyed while still joinable terminates the program, so it is joined before
  // leaving the function.
  poster.join();
  (void)closing;
  emit({{"event", "loop-ended"}, {"post-while-open", true}});
  return 0;
}

// Busy without end: every turn posts, asks for a window (both ways) and tries to navigate away.
constexpr const char* kBusyPage = R"html(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
var n = 0;
function turn() {
  for (var i = 0; i < 20; ++i) {
    window.ipc.postMessage('busy ' + (n++));
    window.open('https://example.com/popup');
    var a = document.createElement('a'); a.href = 'https://example.com/tab'; a.target = '_blank'; a.click();
    var b = document.createElement('a'); b.href = 'data:text/html,other'; b.click();
  }
  setTimeout(turn, 0);
}
turn();
</script></body></html>)html";

int drop_webview(const std::string& folder) {
  EventLoop loop;
  Window window(loop, {"Probe", {640, 480}, {460, 350}});
  EventProxy proxy = loop.proxy();
  WebViewSettings settings;
  settings.html = kBusyPage;
  settings.data_folder = folder;
  settings.navigation_filter = [](const std::string& url) { return url == "about:blank"; };
  settings.new_window = [](const std::string&) { return false; };
  settings.ipc_handler = [proxy](std::string body) { proxy.post(body); };
  std::optional<WebView> view(std::in_place, window, settings);
  window.show();
  int posts = 0;
  loop.run([&](LoopEvent event) {
    if (std::holds_alternative<CloseRequested>(event)) return ControlFlow::Wait;
    return ++posts >= 50 ? ControlFlow::Exit : ControlFlow::Wait;
  });
  // The page is in full swing; the view goes while the window stays, and its page's pending
  // messages, navigations and window requests are delivered now.
  view.reset();
  emit({{"event", "dropped"}, {"posts", posts}});
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    loop.process_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  emit({{"event", "pumped"}});
  return 0;
}

int late_post() {
  // Declared outside the block so that it outlives the loop it came from; the second post then has
  // no loop behind it.
  EventProxy proxy;
  {
    EventLoop loop;
    proxy = loop.proxy();
    emit({{"event", "post-before-end"}, {"accepted", proxy.post(json{})}});
  }
  emit({{"event", "post-after-end"}, {"accepted", proxy.post(json{})}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "geometry" && argc > 2) return geometry(argv[2]);
    if (mode == "webview" && argc > 2) return webview(argv[2]);
    if (mode == "drop-webview" && argc > 2) return drop_webview(argv[2]);
    if (mode == "late-post") return late_post();
    if (mode == "no-library") {
      ScopedWindowLibrary missing({"libtorvel-no-such-library.so.0"});
      EventLoop loop;
      return 0;
    }
    std::cerr << "usage: window_probe geometry <title> | webview <folder> | drop-webview <folder> | late-post | "
                 "no-library\n";
    return 2;
  } catch (const Error& error) {
    emit({{"event", "error"}, {"message", error.render()}});
    return 1;
  }
}
