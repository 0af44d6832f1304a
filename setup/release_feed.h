#pragma once
// The release feed of setup programs and the self-update: read the feed, offer a newer setup
// program, download it, verify size, SHA-256 and signature, and start it from the very file that
// was verified.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bootstrap/http_agent.h"
#include "common/seam.h"
#include "installation/context.h"
#include "platform/process.h"

namespace torvel::setup {

namespace fs = std::filesystem;
using installation::InstallContext;

struct Release {
  std::uint32_t schema_version = 0;
  std::string version;
  std::uint64_t size = 0;
  std::string url;
  std::string sha256;
};

inline constexpr std::size_t FEED_BODY_LIMIT = 65536;
inline constexpr std::uint64_t RELEASE_SIZE_LIMIT = 536'870'912;
inline constexpr std::size_t DOWNLOAD_ROUND = 1'048'576;

struct FeedTimings {
  std::chrono::milliseconds signature_check{std::chrono::seconds(60)};
};
inline Seam<FeedTimings> feed_timings_seam;
inline FeedTimings feed_timings() { return feed_timings_seam.get(); }
using ScopedFeedTimings = ScopedSeam<FeedTimings, feed_timings_seam>;

// The expected signer of downloaded setup programs (a build setting), and the check script.
extern const char* const EXPECTED_SIGNER;
std::string signature_check_script();

// "https://<RELEASE_HOST>/torvel/releases", the feed and a version's setup program address.
std::string release_base();
std::string feed_address();
std::string setup_program_address(std::string_view version);

std::string_view expect_release();  // "struct Release"
Release read_release(std::string_view text);
void validate_release(const Release& release);

// The outcome of a feed check: an offer, or the text of a finished check.
using FeedOutcome = std::variant<Release, std::string>;
// The installed version, else the SimHub integration's version file, else the setup version,
// compared with the feed's release.
FeedOutcome check_release_feed(const InstallContext& context, bootstrap::HttpAgent& agent,
                               const std::optional<fs::path>& simhub_root);

// "--ready", then the SimHub choice ("--require-migration" "--root" <legacy folder> or "--root"
// <SimHub root>), paths in Base64.
platform::SpawnOptions build_relaunch_command(const fs::path& program, const std::optional<fs::path>& simhub_root,
                                              const std::optional<fs::path>& legacy_folder);

using ProgressSink = std::function<void(std::string)>;
// Confirms a legacy folder again before the new program starts (its failure ends the update).
using LegacyCheck = std::function<void(const fs::path&)>;

// Downloads the offer into a new folder in `updates`, verifies it and starts it; the folder is
// kept only when the new program started.
void run_self_update(const InstallContext& context, bootstrap::HttpAgent& agent, const Release& offer,
                     const std::optional<fs::path>& simhub_root, const std::optional<fs::path>& legacy_folder,
                     const ProgressSink& progress, const LegacyCheck& confirm_legacy);

}  // namespace torvel::setup
