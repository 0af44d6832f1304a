#include "setup/uninstall_window.h"

#include <optional>

#include "common/tempfile.h"
#include "platform/named.h"
#include "platform/system.h"
#include "setup/entry.h"
#include "setup/setup_lock.h"

namespace torvel::setup {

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

}  // namespace torvel::setup
