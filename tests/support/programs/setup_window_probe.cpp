// Runs the real setup window (decisions, window, the built-in setup page in the web view, the
// handler) on a display and prints what it saw, one JSON object per line. The rest of the
// command line is the setup program's.
//   setup_window_probe session <screenshot.png> [options...]
//       the page posts (and tries to replace window.ipc and to leave), the first state is saved
//       as a picture, a worker run refuses a close request, another thread's events reach the
//       loop, and a close after the run ends the window
//   setup_window_probe browse [options...]
//       "browse" from the page: the folder picker opens, and the loop goes on once it is closed
//   setup_window_probe geometry [options...]
//       the window's size and place once shown, then the smallest size it takes
//   setup_window_probe drive-list <screenshot.png> [options...]
//       the install drive field opened with the keys and walked through option by option: where
//       the list and the highlighted option are at each step; the list with its last option
//       highlighted is saved as a picture
#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "setup/args.h"
#include "setup/profile.h"
#include "setup/setup_window.h"

using namespace torvel;
using namespace torvel::setup;
using nlohmann::json;

namespace {

void emit(json line) { std::cout << line.dump() << std::endl; }

json geometry(const platform::Window& window, const std::string& event) {
  platform::MonitorArea monitor = window.current_monitor();
  return {{"event", event},
          {"visible", window.visible()},
          {"title", window.title()},
          {"scale", window.scale_factor()},
          {"monitor", {monitor.origin.x, monitor.origin.y, monitor.size.width, monitor.size.height}},
          {"inner", {window.inner_size().width, window.inner_size().height}},
          {"outer", {window.outer_size().width, window.outer_size().height}},
          {"position", {window.outer_position().x, window.outer_position().y}}};
}

// The display answers a resize some frames later; wait for it, bounded.
template <class Done>
void settle(platform::EventLoop& loop, Done done) {
  for (int i = 0; i < 300 && !done(); ++i) {
    loop.process_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  loop.process_pending();
}

// Run in the page once it has rendered (and only once: the host asks again until it has).
constexpr const char* kPageProbe = R"js((function(){
var dialog = document.getElementById('dialog');
if (!dialog || dialog.childElementCount === 0 || window.probeRan) return;
window.probeRan = true;
var r = [];
try { window.ipc = null; } catch (e) { r.push('assign'); }
try { window.ipc.postMessage = function(){}; } catch (e) { r.push('member'); }
try { Object.defineProperty(window, 'ipc', {value: {postMessage: function(){}}}); } catch (e) { r.push('define'); }
window.ipc.postMessage('probe:overwrite:' + typeof window.ipc.postMessage + ':' + r.join(','));
window.ipc.postMessage('x'.repeat(4096));
window.ipc.postMessage('y'.repeat(4095));
window.ipc.postMessage('\u20ac'.repeat(1366));
window.open('https://example.com/popup');
var a = document.createElement('a');
a.href = 'data:text/html,<script>window.ipc.postMessage("probe:navigated")<\/script>';
document.body.appendChild(a); a.click();
location.href = 'https://example.com/';
requestAnimationFrame(function(){ requestAnimationFrame(function(){ window.ipc.postMessage('probe:painted'); }); });
})();)js";

constexpr const char* kStillHere =
    "window.ipc.postMessage('probe:still:' + location.href + ':' + (document.getElementById('dialog') !== null))";

int session(const fs::path& screenshot, const InstallContext& context) {
  std::promise<void> shot, refused, still;
  auto shot_taken = shot.get_future().share();
  auto close_refused = refused.get_future().share();
  auto still_seen = still.get_future().share();
  int closes = 0;
  bool screenshot_done = false, still_done = false, page_ran = false;

  SetupWindowParts parts;
  parts.worker = [=](SetupWorkerJob job) {
    emit({{"event", "worker"}, {"message", job.message}, {"check", job.check}});
    if (!job.message.starts_with("probe:overwrite:")) return;
    shot_taken.wait();
    job.proxy.post(std::string("probe:close-now"));
    close_refused.wait();
    still_seen.wait();
    report_progress(job.proxy, "Working\u2026");
    job.proxy.post(SetupEvent{setup_event::Failed{}});
  };
  parts.on_shown = [&](SetupWindowView& view) {
    emit(geometry(view.window, "shown"));
    view.proxy.post(std::string("probe:poll"));
  };
  parts.before_event = [&](SetupWindowView& view, const platform::LoopEvent& event) {
    if (std::holds_alternative<platform::CloseRequested>(event)) {
      emit({{"event", "close-requested"}, {"n", ++closes}});
      if (closes == 1) {
        view.page.evaluate_script(kStillHere);
        refused.set_value();
      }
      return;
    }
    const std::any& any = std::get<std::any>(event);
    if (const auto* text = std::any_cast<std::string>(&any)) {
      if (*text == "probe:poll") {
        // A script sent before the page's document exists runs in the blank one before it.
        if (page_ran) return;
        view.page.evaluate_script(kPageProbe);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        view.proxy.post(std::string("probe:poll"));
        return;
      }
      emit({{"event", "probe"}, {"text", *text}});
      if (*text == "probe:close-now") view.window.request_close();
      return;
    }
    const auto* setup = std::any_cast<SetupEvent>(&any);
    if (!setup) return;
    if (const auto* message = std::get_if<setup_event::PageMessage>(setup)) {
      const std::string& body = message->text;
      page_ran = true;
      emit({{"event", "page-message"}, {"size", body.size()}, {"text", body.size() > 64 ? body.substr(0, 8) : body}});
      if (body == "probe:painted" && !screenshot_done) {
        screenshot_done = true;
        view.window.save_screenshot(screenshot);
        emit({{"event", "screenshot"}, {"file", screenshot.string()}});
        shot.set_value();
      }
      if (body.starts_with("probe:still:") && !still_done) {
        still_done = true;
        still.set_value();
      }
    } else if (std::holds_alternative<setup_event::Progress>(*setup)) {
      emit({{"event", "progress"}});
    } else if (std::holds_alternative<setup_event::Failed>(*setup)) {
      emit({{"event", "failed"}});
      view.window.request_close();
    }
  };
  run_setup_window(context, parts);
  emit({{"event", "ended"}});
  return 0;
}

// "browse" as the page would post it: the folder picker opens over the window (the test closes
// it from outside), and the handler carries on once it is gone.
int browse(const InstallContext& context) {
  SetupWindowParts parts;
  parts.worker = [](SetupWorkerJob job) { emit({{"event", "worker"}, {"message", job.message}}); };
  parts.on_shown = [](SetupWindowView& view) {
    view.proxy.post(SetupEvent{setup_event::PageMessage{"browse"}});
    view.proxy.post(std::string("probe:after-browse"));
  };
  parts.before_event = [](SetupWindowView& view, const platform::LoopEvent& event) {
    if (!std::holds_alternative<std::any>(event)) return;
    const auto* text = std::any_cast<std::string>(&std::get<std::any>(event));
    if (!text) return;
    emit({{"event", "after-browse"}});
    view.window.request_close();
  };
  run_setup_window(context, parts);
  emit({{"event", "ended"}});
  return 0;
}

// Walks the open drive list with the keys, as a person at the keyboard does, and reports after two
// frames (laid out and painted) where the window, the list, its visible part and the highlighted
// option are. "probe:shot" waits for the host's picture; window.probeGoOn carries on from there.
constexpr const char* kDriveListProbe = R"js((function(){
var dialog = document.getElementById('dialog');
if (!dialog || dialog.childElementCount === 0 || window.probeRan) return;
window.probeRan = true;
var box = document.querySelector('[role=combobox]');
function frames() { return new Promise(function(done){ requestAnimationFrame(function(){ requestAnimationFrame(done); }); }); }
function press(key) {
  box.dispatchEvent(new KeyboardEvent('keydown', {key: key, bubbles: true, cancelable: true}));
  return frames();
}
function look(step) {
  var out = {step: step, viewport: [window.innerWidth, window.innerHeight], expanded: box.getAttribute('aria-expanded')};
  var t = box.getBoundingClientRect();
  out.trigger = [t.top, t.bottom];
  var list = document.querySelector('[role=listbox]');
  if (list) {
    var l = list.getBoundingClientRect();
    var top = l.top + list.clientTop;
    out.list = [l.left, l.top, l.right, l.bottom];
    out.shown = [top, top + list.clientHeight];
    var options = list.querySelectorAll('[role=option]');
    out.count = options.length;
    for (var i = 0; i < options.length; ++i) {
      if (options[i].getAttribute('data-active') !== 'true') continue;
      var r = options[i].getBoundingClientRect();
      out.active = i;
      out.option = [r.top, r.bottom];
      out.label = options[i].textContent;
    }
  }
  window.ipc.postMessage('probe:' + JSON.stringify(out));
  return out;
}
(async function(){
  box.focus();
  await press('ArrowDown');
  var seen = look('open');
  for (var i = 1; i < seen.count; ++i) { await press('ArrowDown'); look('down'); }
  await new Promise(function(done){ window.probeGoOn = done; window.ipc.postMessage('probe:shot'); });
  for (var j = 1; j < seen.count; ++j) { await press('ArrowUp'); look('up'); }
  await press('End'); look('end');
  await press('Home'); look('home');
  await press('Escape'); look('closed');
  window.ipc.postMessage('probe:done');
})();
})();)js";

int drive_list(const fs::path& screenshot, const InstallContext& context) {
  bool page_ran = false;
  SetupWindowParts parts;
  parts.worker = [](SetupWorkerJob) {};  // the page's first post makes the window busy; nothing runs
  parts.on_shown = [](SetupWindowView& view) {
    emit(geometry(view.window, "shown"));
    view.proxy.post(std::string("probe:poll"));
  };
  parts.before_event = [&](SetupWindowView& view, const platform::LoopEvent& event) {
    if (!std::holds_alternative<std::any>(event)) return;
    const std::any& any = std::get<std::any>(event);
    if (const auto* text = std::any_cast<std::string>(&any); text && *text == "probe:poll") {
      if (page_ran) return;
      view.page.evaluate_script(kDriveListProbe);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      view.proxy.post(std::string("probe:poll"));
      return;
    }
    const auto* setup = std::any_cast<SetupEvent>(&any);
    const auto* message = setup ? std::get_if<setup_event::PageMessage>(setup) : nullptr;
    if (!message || !message->text.starts_with("probe:")) return;
    page_ran = true;
    const std::string body = message->text.substr(6);
    if (body == "shot") {
      view.window.save_screenshot(screenshot);
      emit({{"event", "screenshot"}, {"file", screenshot.string()}});
      view.page.evaluate_script("window.probeGoOn()");
    } else if (body == "done") {
      view.proxy.post(SetupEvent{setup_event::Close{}});
    } else {
      json step = json::parse(body);
      step["event"] = "step";
      emit(step);
    }
  };
  run_setup_window(context, parts);
  emit({{"event", "ended"}});
  return 0;
}

int geometry_only(const InstallContext& context) {
  SetupWindowParts parts;
  parts.worker = [](SetupWorkerJob job) { job.proxy.post(SetupEvent{setup_event::Done{""}}); };  // a check page posts at once
  parts.on_shown = [](SetupWindowView& view) {
    emit(geometry(view.window, "shown"));
    view.window.set_inner_size({10, 10});
    const platform::PhysicalSize before = view.window.inner_size();
    settle(view.loop, [&] { return view.window.inner_size() != before; });
    emit(geometry(view.window, "shrunk"));
    view.window.request_close();
  };
  run_setup_window(context, parts);
  emit({{"event", "ended"}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    const int first_option = mode == "session" || mode == "drive-list" ? 3 : 2;
    if (argc < first_option) {
      std::cerr << "usage: setup_window_probe session|drive-list <screenshot.png> [options...] | browse|geometry "
                   "[options...]\n";
      return 2;
    }
    Arguments args{argv[0]};
    for (int i = first_option; i < argc; ++i) args.emplace_back(argv[i]);
    set_process_arguments(args);
    const InstallContext context = resolve_profile();
    if (mode == "session") return session(argv[2], context);
    if (mode == "geometry") return geometry_only(context);
    if (mode == "browse") return browse(context);
    if (mode == "drive-list") return drive_list(argv[2], context);
    return 2;
  } catch (const Error& error) {
    emit({{"event", "error"}, {"message", error.render()}});
    return 1;
  }
}
