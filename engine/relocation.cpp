/*
 * Moves an installation root to another drive and takes such a move back. The new folder is built
 * under a staging name beside its destination, given its access rules and id, and only then
 * renamed into place. The drive marker in the default root is written last, so it does not name a
 * folder that is not there yet. Undoing deletes the two marker files before the folder, which has
 * to be empty to be removed.
 */
#include "engine/relocation.h"

#include "common/error.h"
#include "engine/files.h"
#include "engine/uninstall.h"
#include "installation/paths.h"
#include "installation/probe.h"
#include "installation/roots.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace torvel::engine {

namespace fs = std::filesystem;

// The rules are handed to CreateDirectory itself, so the folder has them from the moment it exists
// instead of inheriting others first.
const char* const RELOCATION_SCRIPT =
    "\n $ErrorActionPreference='Stop'"
    "\n $acl=New-Object System.Security.AccessControl.DirectorySecurity"
    "\n $acl.SetAccessRuleProtection($true,$false)"
    "\n foreach($sid in @([Security.Principal.WindowsIdentity]::GetCurrent().User,"
    "[Security.Principal.SecurityIdentifier]::new('S-1-5-18'),[Security.Principal.SecurityIdentifier]::new('S-1-5-32-544'))){"
    "\n $acl.AddAccessRule([Security.AccessControl.FileSystemAccessRule]::new($sid,'FullControl','ContainerInherit,ObjectInherit','None','Allow'))"
    "\n }"
    "\n [IO.Directory]::CreateDirectory($env:TORVEL_NEW_ROOT,$acl)|Out-Null"
    "\n ";

namespace {

// Existence as an attribute read that follows links.
bool attributes_readable(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

void create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw os_error(ec.value());
}

void remove_folder(const fs::path& folder) {
  std::error_code ec;
  // remove returns false without an error for a folder that is already gone, which counts as done;
  // a folder with content is an error.
  if (!fs::remove(folder, ec) && ec) throw os_error(ec.value());
}

void run_relocation_script(const fs::path& staging) {
  platform::SpawnOptions command = installation::powershell_command();
  // The path travels in the environment, so it needs no quoting inside the script text.
  command.env_changes["TORVEL_NEW_ROOT"] = staging.string();
  command.args.emplace_back(RELOCATION_SCRIPT);
  command.stdin_mode = platform::Stdio::Null;
  platform::Process script = platform::Process::spawn(command);
  if (!script.wait().success()) fail("drive unavailable");
}

}  // namespace

void relocate_install_root(installation::InstallContext& context, std::string_view drive) {
  const fs::path& default_root = context.default_root;
  // A drive that is not exactly one character, such as "" or "DE", ends in the same error as an
  // existing installation.
  if (drive.size() != 1 || attributes_readable(default_root / installation::INSTALL_DRIVE_FILE) ||
      attributes_readable(default_root / "QEL Torvel.exe"))
    fail("installation exists");
  fs::path drive_root = installation::drive_install_root(drive[0]);
  if (installation::probe_path(drive_root)) fail("destination occupied");
  create_folders(default_root);
  if (!drive_root.has_parent_path() || drive_root.parent_path() == drive_root) fail("programs");
  fs::path programs = drive_root.parent_path();
  create_folders(programs);
  const std::string id = random_hex_id();
  // A sibling of the destination is on the same volume, so the rename moves no file contents.
  const fs::path staging = programs / ("QEL Torvel." + id);

  // Whatever the script made is ours: a failure from here on leaves no staging folder behind.
  try {
    run_relocation_script(staging);
    if (!installation::probe_path(staging)) fail("drive unavailable");
    write_file_checked(staging / installation::INSTALL_ID_FILE, id);
    // Fails if something has taken the destination since the probe above, instead of replacing it.
    platform::rename_no_replace(staging, drive_root);
  } catch (const Error&) {
    try {
      if (installation::probe_path(staging)) remove_tree_checked(staging);
    } catch (const Error&) {
    }
    // Rethrows the failure that led here; an error of the cleanup was dropped inside.
    throw;
  }

  try {
    write_file_checked(default_root / installation::INSTALL_DRIVE_FILE, std::string(1, drive[0]) + ":" + id);
  } catch (const Error&) {
    // The id file goes first because remove_folder takes only an empty folder.
    remove_file_if_present(drive_root / installation::INSTALL_ID_FILE);
    remove_folder(drive_root);
    throw;
  }
  context.root = installation::resolve_install_root(default_root);
}

void undo_empty_relocation(const installation::InstallContext& context) {
  if (installation::paths_equal(context.root, context.default_root)) return;
  // The marker in the default root must still lead to this root; otherwise the move is no longer
  // this context's to undo.
  if (!installation::paths_equal(installation::resolve_install_root(context.default_root), context.root)) return;
  std::size_t entries = 0;
  std::error_code ec;
  for (fs::directory_iterator it(context.root, ec), end; !ec && it != end; it.increment(ec)) ++entries;
  if (ec) throw os_error(ec.value());
  // One entry is the id file of an unused root; more means something was installed, and none is
  // left alone too.
  if (entries != 1) return;
  delete_installation_files({context.default_root / installation::INSTALL_DRIVE_FILE,
                             context.root / installation::INSTALL_ID_FILE});
  // A file that arrived after the count makes this fail rather than be deleted with the folder.
  remove_folder(context.root);
}

}  // namespace torvel::engine
