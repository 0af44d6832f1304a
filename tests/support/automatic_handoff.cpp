/*
 * Builds the arguments of an automatic setup run and starts real helper processes for the
 * conditions around it: a parent that has already ended and a lock held by someone else.
 */
#include "tests/support/automatic_handoff.h"

#include <stdexcept>

#include "common/hash.h"
#include "tests/support/platform_fixture.h"

namespace torvel::testkit {

std::string ended_process_id() {
  platform::SpawnOptions command;
  command.program = test_program("platform_helper");
  command.args = {"exit", "0"};
  platform::Process parent = platform::Process::spawn(command);
  parent.wait();
  return std::to_string(parent.pid());
}

InstallerIdentity installer_identity(const fs::path& program) {
  // Both values are read from the file at call time, so a program changed afterwards no longer
  // matches them.
  return {std::to_string(fs::file_size(program)), sha256_file_hex_plain(program)};
}

std::vector<std::string> automatic_handoff(const std::string& parent_pid, const InstallerIdentity& identity) {
  return {"--automatic",   "--parent-pid", parent_pid, "--expected-size", identity.size, "--expected-sha256",
          identity.sha256};
}

std::vector<std::string> automatic_handoff(const fs::path& program) {
  return automatic_handoff(ended_process_id(), installer_identity(program));
}

platform::SpawnOptions component_lock_holder(const fs::path& local) {
  platform::SpawnOptions command;
  command.program = test_program("engine_helper");
  command.args = {"component-lock", local.string()};
  command.stdout_mode = platform::Stdio::Pipe;
  return command;
}

platform::Process hold_component_lock(const fs::path& local) {
  platform::Process holder = platform::Process::spawn(component_lock_holder(local));
  // Five bytes are exactly "held" plus its newline, so the read can finish while the child lives
  // on.
  const std::string said = read_bytes(holder.stdout_pipe(), 5);
  if (said != "held\n") {
    // Kill precedes wait because a child keeping the lock would not end by itself.
    holder.kill();
    holder.wait();
    throw std::runtime_error("the component lock holder said \"" + said + "\" first, not \"held\"");
  }
  return holder;
}

}  // namespace torvel::testkit
