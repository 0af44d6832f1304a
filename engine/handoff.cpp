#include "engine/handoff.h"

#include <thread>

#include "bootstrap/seed.h"
#include "common/encoding.h"
#include "common/json.h"
#include "common/numbers.h"
#include "engine/component_lock.h"
#include "engine/failures.h"
#include "engine/files.h"
#include "engine/health.h"
#include "engine/shutdown.h"
#include "installation/args.h"
#include "installation/roots.h"
#include "platform/process.h"

namespace torvel::engine {

namespace {

const std::string kVersion(bootstrap::SETUP_VERSION);
// The approval holds exactly the version: a few bytes more tell a mismatch without reading on.
constexpr std::size_t kApprovalReadLimit = 16;

}  // namespace

void verify_update_handoff(const InstallContext& context) {
  const fs::path exe = platform::current_executable();
  const std::uint32_t parent = parse_u32(installation::option_value("--parent-pid"));
  if (parent == 0 || parent == platform::current_pid()) fail("invalid installer identity");
  std::error_code ec;
  const auto size = fs::file_size(exe, ec);
  if (ec) fail_os(ec.value());
  if (parse_u64(installation::option_value("--expected-size")) != size) fail("invalid installer identity");
  const std::string hash = sha256_file_hex(exe);
  if (!equals_ignore_ascii_case(installation::option_value("--expected-sha256"), hash))
    fail("invalid installer identity");

  const UpdateTimings timings = update_timings();
  auto parent_wait = timings.parent_wait;
  std::optional<std::string> approval_nonce;
  if (installation::has_flag("--component-lock-nonce")) {
    std::string nonce = installation::option_value("--component-lock-nonce");
    if (!is_lower_hex_64(nonce)) fail("invalid lock");
    write_file_checked(context.updates / ("installer-lock-" + nonce + ".json"), kVersion);
    parent_wait = timings.parent_wait_with_nonce;
    if (installation::has_flag("--require-handoff")) approval_nonce = nonce;
  }

  std::optional<platform::Process> process;
  try {
    process.emplace(platform::Process::open(parent));
  } catch (const Error& e) {
    // A parent that is gone already counts as ended.
    if (!e.has(ErrorKind::NotFound)) fail("cannot verify desktop");
  }
  if (process) {
    std::optional<platform::ExitStatus> ended;
    try {
      ended = process->wait_for(parent_wait);
    } catch (const Error&) {
    }
    if (!ended) fail("desktop busy");
  }

  if (approval_nonce) {
    const fs::path ready = context.updates / ("installer-ready-" + *approval_nonce + ".json");
    const std::optional<std::string> bytes = installation::read_at_most(ready, kApprovalReadLimit);
    if (!bytes || utf8_strict(*bytes) != kVersion) fail("desktop did not approve this update");
    remove_file_if_present(ready);
  }
  wait_for_product_exit(context.root, context.local);
}

bool record_busy_automatic_failure(const InstallContext& context, const Error& error) {
  try {
    // A product that announced a nonce waits for no recorder: the run's failure goes to the entry,
    // which writes the failure files at once.
    if (installation::has_flag("--component-lock-nonce")) return false;
    try {
      verify_update_handoff(context);
    } catch (const Error&) {
      return false;
    }
    const UpdateTimings timings = update_timings();
    for (int attempt = 0; attempt < timings.busy_attempts; ++attempt) {
      try {
        platform::File lock = acquire_component_lock(context.local);
        record_update_failure(context, error, true);
        return true;
      } catch (const Error&) {
      }
      std::this_thread::sleep_for(timings.busy_pause);
    }
    ignore_failure([&] { write_file_checked(context.updates / kFailedVersionFile, kVersion); });
    ignore_failure([&] { write_file_checked(context.updates / kAutomaticErrorFile, error.render()); });
    return true;
  } catch (...) {
    return false;
  }
}

void write_last_automatic_update(const fs::path& updates) {
  json::OrderedObjectWriter record;
  record.add("appVersion", kVersion)
      .add("completedAt", utc_timestamp_now())
      .add("id", random_hex_id())
      .add("kind", "app")
      .add("schemaVersion", 1)
      .add("version", kVersion);
  write_file_checked(updates / kLastAutomaticUpdateFile, record.finish());
  remove_file_if_present(updates / kFailedVersionFile);
}

}  // namespace torvel::engine
