#pragma once
// Running a prepared command to its end within a limit.
#include <chrono>

#include "platform/process.h"

namespace torvel::setup {

// Starts the command and polls it until it exits: exit code 0 succeeds, any other status fails
// with "process failed: {status}". At the limit the process is killed and awaited, then
// "operation timed out".
void run_with_timeout(const platform::SpawnOptions& command, std::chrono::milliseconds limit);

}  // namespace torvel::setup
