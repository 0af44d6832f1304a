/*
 * Checks rights and folder first, then takes a lock file in the SimHub folder, passes the optional
 * gate and only then changes plugin files. The inner function fills in the gate folder through a
 * reference as it goes, so that the outer one can leave the error text there before rethrowing.
 */
#include "setup/connector_worker.h"

#include "bootstrap/payload.h"
#include "common/error.h"
#include "common/numbers.h"
#include "engine/connector.h"
#include "engine/connector_gate.h"
#include "engine/files.h"
#include "engine/legacy.h"
#include "engine/simhub.h"
#include "installation/probe.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "setup/args.h"

namespace torvel::setup {

namespace {

using installation::probe_path;

void pass_activation_gate(const fs::path& simhub, const fs::path& gate) {
  // Tested before SimHub is closed, so a run cancelled by then leaves SimHub running.
  if (!probe_path(gate / "waiting")) fail("cancelled migration");
  engine::close_simhub_processes(simhub);
  std::uint32_t parent = parse_u32(option_value("--approval-parent"));
  engine::await_gate_activation(gate, parent);
}

void run_worker(std::optional<fs::path>& gate) {
  if (!platform::is_user_an_admin()) fail("requires elevation");
  fs::path simhub = decode_path_option("--root");
  fs::path base = decode_path_option("--local-data");
  if (!engine::has_simhub_exe(simhub)) fail("missing SimHub");
  if (!probe_path(simhub) || !probe_path(simhub / std::string(engine::SIMHUB_EXE))) fail("missing SimHub");
  // An unelevated process named this folder: no link anywhere on its path.
  auto validated = engine::validate_simhub_root(simhub);
  if (!validated) fail("missing SimHub");
  simhub = *validated;

  fs::path lock_path = simhub / engine::WORKER_LOCK_FILE;
  probe_path(lock_path);
  platform::File lock = platform::File::open_exclusive(lock_path, platform::OpenMode::CreateOrOpen);

  if (has_flag("--activation-gate")) {
    // Set before the gate is awaited, so a failure during the wait is also written into it.
    gate = decode_path_option("--activation-gate");
    pass_activation_gate(simhub, *gate);
  }
  std::string binding = engine::read_connector_binding(base);
  auto seed_files = bootstrap::load_embedded_payload_files();
  engine::check_integration_version(simhub);
  // Needed even after the gate, which closed SimHub before its wait: it may have been started
  // again since.
  engine::close_simhub_processes(simhub);
  // Where the changes begin (gate passed, SimHub closed, the lock held): what a killed run left
  // half done is undone first, and the list is read after that.
  engine::recover_plugin_transactions(simhub);
  std::string activation_list = engine::update_plugins_activation(simhub);
  std::string own_program = engine::read_file_bytes(platform::current_executable());
  engine::apply_plugin_file_changes(simhub, engine::connector_changes(seed_files, binding, activation_list, own_program));
  lock.close();
}

}  // namespace

void run_connector_worker() {
  std::optional<fs::path> gate;
  try {
    run_worker(gate);
  } catch (const Error& e) {
    // An early failure, such as missing elevation, leaves `gate` empty, so the option is decoded
    // here. If that fails too, its error is swallowed and the bare `throw` still passes on the
    // first one.
    if (!gate && has_flag("--activation-gate")) {
      try {
        gate = decode_path_option("--activation-gate");
      } catch (const Error&) {
      }
    }
    if (gate) engine::leave_worker_error(*gate, e.render());
    throw;
  }
}

}  // namespace torvel::setup
