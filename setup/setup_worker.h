#pragma once
// The body of one setup worker run: the release feed check, the self-update of a pending offer, or
// the user's install request; it posts progress and exactly one final event.
#include <string>
#include <string_view>

#include "common/error.h"
#include "setup/setup_window.h"

namespace torvel::setup {

void run_setup_worker(SetupWorkerJob job);

// Posts Progress with the text; dropped silently once the loop has ended.
void report_progress_owned(const platform::EventProxy& proxy, std::string text);
// The final event a failed run posts, by the kinds in its chain.
SetupEvent failure_event(const Error& error);

}  // namespace torvel::setup
