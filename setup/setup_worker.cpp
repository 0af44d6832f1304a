/*
 * Carries a setup job from its input to one closing event. A check job either applies the offer it
 * came with or asks the release feed, and any other job parses the page's message and runs an
 * install. Both paths return their event to run_setup_worker, which posts it through the job's
 * proxy, the same one that carries progress while the work runs. An exception from either path
 * ends in a single handler there, which logs it and picks the event for it.
 */
#include "setup/setup_worker.h"

#include "bootstrap/http_agent.h"
#include "common/json.h"
#include "engine/files.h"
#include "engine/simhub.h"

namespace torvel::setup {

namespace {

const json::RecordSpec kChoicesSpec{"Choices", {"drive", "integrations"}, json::UnknownKeys::Refuse, {"integrations"}};

SetupEvent run_check(const SetupWorkerJob& job) {
  auto agent = bootstrap::build_release_agent(bootstrap::RELEASE_AGENT_TIMEOUT);
  // A job with an offer never reaches the feed check below: the update runs and the result is
  // Close.
  if (job.offer) {
    run_self_update(
        job.context, agent, *job.offer, job.simhub_root, job.legacy_folder,
        [&](std::string text) { report_progress_owned(job.proxy, std::move(text)); },
        [&](const fs::path& folder) { engine::require_legacy_installation(job.context, folder); });
    return setup_event::Close{};
  }
  FeedOutcome outcome = check_release_feed(job.context, agent, job.simhub_root);
  if (auto* release = std::get_if<Release>(&outcome)) return setup_event::Offer{std::move(*release)};
  return setup_event::Done{std::get<std::string>(std::move(outcome))};
}

SetupEvent run_install(const SetupWorkerJob& job) {
  Choices choices;
  // Only the reading is inside this try, so a failure of the install itself keeps its own error
  // chain without the input context.
  try {
    choices = read_choices(job.message);
  } catch (...) {
    throw unexpected_setup_input_error(current_exception_as_error());
  }
  const engine::UpdateRequest request = build_update_request(job, std::move(choices));
  // The notes become the final page's text; none closes the window.
  return setup_event::Done{engine::run_automatic_update(clone_install_context(job.context), request)};
}

}  // namespace

void report_progress_owned(const platform::EventProxy& proxy, std::string text) {
  proxy.post(SetupEvent{setup_event::Progress{std::move(text)}});
}

std::string_view expect_choices() { return "struct Choices"; }

Choices read_choices(std::string_view text) {
  json::Value value = json::parse_strict(text);
  json::RecordReader r(value, kChoicesSpec);
  Choices choices;
  choices.drive = r.string("drive");
  // An absent key leaves the optional empty; a key that is present, even as null, goes to the
  // engine's reader.
  if (const json::Value* integrations = r.find("integrations"))
    choices.integrations = engine::read_optional_integrations(*integrations);
  return choices;
}

Error unexpected_setup_input_error(Error reader_error) {
  return std::move(reader_error).context("unexpected setup input");
}

engine::UpdateRequest build_update_request(const SetupWorkerJob& job, Choices choices) {
  // The callback holds its own copy of the proxy, so it does not depend on the job staying alive.
  return {std::move(choices.drive), job.legacy_folder, choices.integrations,
          [proxy = job.proxy](const std::string& text) { report_progress(proxy, text); }};
}

SetupEvent failure_event(const Error& error) {
  // The order matters for a chain holding both kinds: SimHubNotClosed wins.
  if (error.has(ErrorKind::SimHubNotClosed)) return setup_event::SimHubNotClosed{};
  if (error.has(ErrorKind::SimHubSelectionUnavailable)) return setup_event::SimHubMissing{};
  return setup_event::Failed{};
}

void run_setup_worker(SetupWorkerJob job) {
  SetupEvent event;
  try {
    event = job.check ? run_check(job) : run_install(job);
  } catch (...) {
    Error error = current_exception_as_error();
    // A log that cannot be written must not escape, or the window would never get its final event.
    try {
      engine::write_file_checked(job.context.local / "Logs/setup-error.log", error.render());
    } catch (...) {
    }
    event = failure_event(error);
  }
  job.proxy.post(std::move(event));
}

}  // namespace torvel::setup
