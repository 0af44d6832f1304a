#pragma once
// The record of a failed install or update run: marker files and a log that the product reads,
// and the decision whether the installed product is started again.
#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "engine/journal.h"  // kFailedVersionFile, which the recovery writes too
#include "installation/context.h"

namespace torvel::engine {

namespace fs = std::filesystem;
using installation::InstallContext;

inline constexpr std::string_view kAutomaticErrorFile = "automatic-error.txt";
inline constexpr std::string_view kDownloadRetryFile = "automatic-download-retry.txt";
inline constexpr std::string_view kSetupErrorLog = "Logs/setup-error.log";

// Writes the markers (automatic runs: the error, and for a first transient download failure of
// this version only the retry marker; every run: the failed version), the setup error log when the
// Logs folder exists, then starts the installed product again where the rules allow it. Never
// fails: every file error and every relaunch failure is dropped.
void record_update_failure(const InstallContext& context, const Error& error, bool automatic) noexcept;

// Removes the retry marker when present; any error is ignored.
void clear_download_retry_marker(const fs::path& updates) noexcept;

}  // namespace torvel::engine
