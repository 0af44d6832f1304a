#include "setup/uninstall_window.h"

#include <optional>
#include <thread>
#include <variant>

#include "common/tempfile.h"
#include "pages/pages.h"
#include "platform/named.h"
#include "platform/system.h"
#include "platform/window.h"
#include "setup/entry.h"
#include "setup/page_shell.h"
#include "setup/page_webview.h"
#include "setup/setup_lock.h"
#include "setup/setup_window.h"

namespace torvel::setup {

namespace fs = std::filesystem;

platform::WindowOptions uninstall_window_options() {
  return {UNINSTALL_WINDOW_TITLE, {UNINSTALL_WINDOW_WIDTH, UNINSTALL_WINDOW_HEIGHT}, {UNINSTALL_WINDOW_MIN_WIDTH, UNINSTALL_WINDOW_MIN_HEIGHT}};
}

bool handle_uninstall_window_event(UninstallEvent event, UninstallWindowState& state, const UninstallWindowHost& host) {
  switch (event) {
    case UninstallEvent::Remove:
      if (state.busy || state.removed) return false;
      state.busy = true;
      try {
        host.start_uninstall_thread();
      } catch (...) {
        // No thread will ever report: leave busy again and show the failure, so the window can
        // still be closed or the removal tried again.
        state.busy = false;
        host.evaluate_script(FAILED_PAGE_EVENT);
      }
      return false;
    case UninstallEvent::Close:
      return !state.busy;
    case UninstallEvent::Removed:
    case UninstallEvent::Failed:
      state.busy = false;
      state.removed = event == UninstallEvent::Removed;
      host.evaluate_script(state.removed ? REMOVED_PAGE_EVENT : FAILED_PAGE_EVENT);
      return false;
  }
  return false;
}

void run_uninstall_thread(const std::function<bool()>& uninstall_product, const std::function<void(UninstallEvent)>& post) {
  bool removed = false;
  try {
    removed = uninstall_product();
  } catch (...) {
    removed = false;  // the routine reports its own failures; an escape is a failure too
  }
  try {
    post(removed ? UninstallEvent::Removed : UninstallEvent::Failed);
  } catch (...) {
    // The loop has ended: nobody is left to tell.
  }
}

void run_uninstall_fallback(const std::function<bool()>& uninstall_product) {
  const auto answer =
      platform::message_box(UNINSTALL_QUESTION_TEXT, UNINSTALL_QUESTION_CAPTION, platform::BoxStyle::YesNoQuestionDefaultNo);
  if (answer != platform::BoxAnswer::Yes) return;
  bool removed = false;
  try {
    removed = uninstall_product();
  } catch (...) {
    removed = false;
  }
  if (!removed) platform::message_box(UNINSTALL_FAILURE_TEXT, "Torvel", platform::BoxStyle::Error);
}

int run_uninstall_window(const UninstallWindowParts& parts) {
  std::optional<platform::NamedMutex> lock;
  try {
    lock.emplace(acquire_setup_lock());
  } catch (...) {
    // Like the launcher: nothing on standard error, only its box.
    try {
      platform::message_box(UNINSTALL_BOX_TEXT, BOX_CAPTION, platform::BoxStyle::Error);
    } catch (...) {
    }
    return 1;
  }
  std::optional<TempDir> data_folder;
  try {
    data_folder.emplace(system_temp_dir(), ".tmp");
  } catch (...) {
    // No folder for the web view: the boxes take over.
  }
  bool shown = false;
  if (data_folder) {
    try {
      shown = parts.show_window(data_folder->path(), parts.uninstall_product);
    } catch (...) {
      shown = false;  // the window could not be made; the failure is reported nowhere
    }
  }
  if (!shown) run_uninstall_fallback(parts.uninstall_product);
  data_folder.reset();
  try {
    lock->release();
  } catch (...) {
    // The handle still closes as it goes.
  }
  return 0;
}

bool show_uninstall_window(const fs::path& data_folder, const std::function<bool()>& uninstall_product) {
  std::optional<platform::EventLoop> loop;
  std::optional<platform::Window> window;
  std::optional<platform::WebView> view;
  try {
    loop.emplace();
    window.emplace(*loop, uninstall_window_options());
    platform::MonitorArea monitor;  // all zero when it cannot be read
    try {
      monitor = window->current_monitor();
    } catch (...) {
    }
    // Centred with the outer size (the same rule as the setup window's, which this window's
    // size never makes shrink); the window keeps its size.
    window->set_outer_position(fit_and_centre(monitor, window->outer_size(), window->inner_size()).position);
    const pages::Page page = pages::uninstall_page();
    platform::WebViewSettings settings = build_page_webview(data_folder, render_page_html(page.script, page.style));
    settings.ipc_handler = [proxy = loop->proxy()](std::string body) {
      forward_uninstall_ipc_message(body, [&proxy](UninstallEvent event) { proxy.post(event); });
    };
    view.emplace(*window, std::move(settings));
    window->show();
  } catch (...) {
    return false;  // what was built goes in reverse order; the boxes take over
  }
  UninstallWindowState state;
  const platform::EventProxy proxy = loop->proxy();
  UninstallWindowHost host{
      [&view](const std::string& script) {
        try {
          view->evaluate_script(script);
        } catch (...) {
        }
      },
      [&proxy, &uninstall_product] {
        std::thread([proxy, uninstall_product] {
          run_uninstall_thread(uninstall_product, [&proxy](UninstallEvent event) { proxy.post(event); });
        }).detach();
      }};
  try {
    loop->run([&](platform::LoopEvent event) {
      std::optional<UninstallEvent> input;
      if (std::holds_alternative<platform::CloseRequested>(event)) {
        input = UninstallEvent::Close;
      } else if (const auto* posted = std::any_cast<UninstallEvent>(&std::get<std::any>(event))) {
        input = *posted;
      }
      if (input && handle_uninstall_window_event(*input, state, host)) return platform::ControlFlow::Exit;
      return platform::ControlFlow::Wait;
    });
  } catch (...) {
    // The window was shown; whatever ended the loop, the mode ends as after a close.
  }
  return true;
}

}  // namespace torvel::setup
