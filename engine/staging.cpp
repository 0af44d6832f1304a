/*
 * Fills one PreparationRequest with the seed payload, the block cache, the offline folder and,
 * when a version is installed, that version's folder, then hands it to prepare_payload in one of
 * two modes. Prepare-only first prunes the packs the seed does not name and returns nothing.
 * Staging mode gets a temporary folder under `updates`, checks it and passes its ownership to the
 * caller. A newer installed version is refused before the cache is touched.
 */
#include "engine/staging.h"

#include "bootstrap/payload.h"
#include "bootstrap/preparation.h"
#include "bootstrap/seed.h"
#include "common/encoding.h"
#include "common/error.h"
#include "engine/files.h"
#include "engine/uninstall.h"
#include "engine/versions.h"
#include "installation/probe.h"
#include "platform/process.h"

namespace torvel::engine {

namespace {

// An installed version newer than the setup's is a downgrade; equal (repair) and older pass.
void refuse_downgrade(const std::string& installed) {
  Version have = parse_version(installed);
  Version setup = parse_version(bootstrap::SETUP_VERSION);
  // The first differing number decides. With a setup of 0.7.4, an installed 0.8.0 fails at the
  // minor, while 0.6.9 returns there and its larger patch is not compared.
  for (auto [a, b] : {std::pair{have.major, setup.major}, {have.minor, setup.minor}, {have.patch, setup.patch}}) {
    if (a > b) fail("downgrade");
    if (a < b) return;
  }
}

fs::path block_cache_folder(const installation::InstallContext& context) {
  fs::path blocks = context.updates / "blocks";
  if (!installation::probe_path(blocks)) {
    std::error_code ec;
    // create_directory gives false without an error when the folder is already there, so one that
    // appeared since the probe is reported as file_exists.
    if (!fs::create_directory(blocks, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
    if (ec) throw os_error(ec.value());
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is refused too.
  if (!fs::is_directory(fs::symlink_status(blocks, ec))) fail("invalid block cache");
  return blocks;
}

void check_staged_release(const fs::path& stage) {
  std::string version(trim_white_space(utf8_strict(read_file_bytes(stage / "VERSION.txt"))));
  if (version != bootstrap::SETUP_VERSION) fail("payload version");
  for (std::string_view required : REQUIRED_RELEASE_FILES) {
    std::error_code ec;
    if (!fs::is_regular_file(stage / fs::path(required), ec)) fail("incomplete release");
  }
}

}  // namespace

fs::path offline_payload_folder(const installation::InstallContext& context) {
  fs::path program;
  // In the default profile the variable is not even read.
  std::optional<std::string> smoke = context.default_profile ? std::nullopt : platform::get_env("QEL_UPDATE_SMOKE_SETUP_PATH");
  program = smoke ? fs::path(*smoke) : platform::current_executable();
  // A bare file name would make the payload folder relative to the working directory.
  if (!program.has_parent_path()) fail("installer path");
  return program.parent_path() / ("QEL-Torvel-" + std::string(bootstrap::SETUP_VERSION) + "-Payload");
}

std::optional<StagedPayload> stage_release_payload(const installation::InstallContext& context, bool prepare_only,
                                                   const CancelTest& cancel) {
  std::optional<std::string> installed = find_installed_version(context.root);
  bootstrap::PreparationRequest request;
  if (installed) {
    refuse_downgrade(*installed);
    request.installation = context.root / *installed;
  }
  request.cache_root = block_cache_folder(context);
  request.offline_root = offline_payload_folder(context);
  request.payload_bytes = bootstrap::seed_payload();
  request.network = true;
  request.worker_errors_final = false;

  if (prepare_only) {
    // Parsed here only for the pack hashes, which are the folder names to keep in the store.
    bootstrap::Payload seed = bootstrap::parse_payload(request.payload_bytes, std::nullopt);
    std::vector<std::string> keep;
    for (const bootstrap::Pack& pack : seed.packs) keep.push_back(pack.sha256);
    try {
      prune_block_store(context.local, keep);
    } catch (const Error&) {
      // Stale packs only cost space; the preparation goes on.
    }
    bootstrap::prepare_payload(request, std::nullopt, cancel);
    return std::nullopt;
  }

  std::optional<TempDir> staged = bootstrap::prepare_payload(request, context.updates, cancel);
  if (!staged) fail("payload preparation staged nothing");
  check_staged_release(staged->path());  // on failure the guard removes the stage
  return staged;
}

}  // namespace torvel::engine
