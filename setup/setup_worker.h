#pragma once
// The body of one setup worker run: the release feed check, the self-update of a pending offer, or
// the user's install request; it posts progress and exactly one final event.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "engine/integrations.h"
#include "engine/update.h"
#include "setup/setup_window.h"

namespace torvel::setup {

void run_setup_worker(SetupWorkerJob job);

// Posts Progress with the text; dropped silently once the loop has ended.
void report_progress_owned(const platform::EventProxy& proxy, std::string text);
// The final event a failed run posts, by the kinds in its chain.
SetupEvent failure_event(const Error& error);

// The page's install request: {"drive":"","integrations":null} or ["", null]; any other key is
// refused and `integrations` may be absent (no choice).
struct Choices {
  std::string drive;  // empty for the default location, else the drive letter
  std::optional<engine::Integrations> integrations;
};
std::string_view expect_choices();  // "struct Choices"
// The reader's own errors, without context.
Choices read_choices(std::string_view text);
// A reader failure as the run reports it: "unexpected setup input: ...".
Error unexpected_setup_input_error(Error reader_error);
// The request of the install run: the choices, the window's legacy folder (its SimHub root is not
// used) and progress posted to the window.
engine::UpdateRequest build_update_request(const SetupWorkerJob& job, Choices choices);

}  // namespace torvel::setup
