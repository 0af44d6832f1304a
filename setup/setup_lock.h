#pragma once
// The single-instance lock of setup runs in one logon session. Taking it tells a running
// background preparation to stop.
#include "platform/named.h"

namespace torvel::setup {

inline constexpr const char* SETUP_UI_MUTEX = "Local\\QEL.Torvel.Setup.UI";

// The owned setup mutex ("missing setup mutex", "setup busy"). The caller releases it (release(),
// or by letting the handle go).
platform::NamedMutex acquire_setup_lock();

}  // namespace torvel::setup
