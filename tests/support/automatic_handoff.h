#pragma once
// What the running product hands an automatic run of the setup program: the id of a parent that
// has ended and the setup program's identity; and a second process holding the component lock,
// as the running product does while it is busy.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace torvel::testkit {

namespace fs = std::filesystem;

// The id of a child that has ended and been waited for.
std::string ended_process_id();

// The setup program's size and SHA-256 as the handoff options spell them.
struct InstallerIdentity {
  std::string size;
  std::string sha256;
};
InstallerIdentity installer_identity(const fs::path& program);

// --automatic --parent-pid <parent> --expected-size <size> --expected-sha256 <digest>
std::vector<std::string> automatic_handoff(const std::string& parent_pid, const InstallerIdentity& identity);
// The same from a parent that has ended, for `program`.
std::vector<std::string> automatic_handoff(const fs::path& program);

// The command of a child that takes the component lock of `local`, says "held" and keeps it
// until killed (or prints the refusal and exits 3).
platform::SpawnOptions component_lock_holder(const fs::path& local);
// That child, once it holds the lock; throws when it does not.
platform::Process hold_component_lock(const fs::path& local);

}  // namespace torvel::testkit
