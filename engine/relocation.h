#pragma once
// Moving the installation root of a profile that never held an installation to another fixed NTFS
// drive, and undoing such a move while the new root is still empty.
#include <string_view>

#include "installation/context.h"

namespace torvel::engine {

// The script that creates the folder named by TORVEL_NEW_ROOT with protected access rules (no
// inherited rule; full control for the user, the local system and the Administrators group).
extern const char* const RELOCATION_SCRIPT;

// Creates `X:\Programs\QEL Torvel` for the drive letter (through a staging folder renamed into
// place), ties it to the default root with install-id.txt and install-drive.txt, and points
// context.root at it. "installation exists", "destination occupied", "programs", "drive
// unavailable"; drive_install_root's failures pass through. A failure leaves no staging folder.
void relocate_install_root(installation::InstallContext& context, std::string_view drive);

// Removes a relocation whose root holds nothing but its install-id.txt (both markers, then the
// root); anything else is left alone.
void undo_empty_relocation(const installation::InstallContext& context);

}  // namespace torvel::engine
