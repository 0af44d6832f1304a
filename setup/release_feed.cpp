#include "setup/release_feed.h"

#include <array>

#include "bootstrap/seed.h"
#include "common/encoding.h"
#include "common/json.h"
#include "engine/files.h"
#include "engine/health.h"
#include "engine/versions.h"
#include "installation/probe.h"
#include "installation/roots.h"
#include "platform/fs.h"

#ifndef TORVEL_EXPECTED_SIGNER
#error "TORVEL_EXPECTED_SIGNER is a build setting of the setup program"
#endif

namespace torvel::setup {

const char* const EXPECTED_SIGNER = TORVEL_EXPECTED_SIGNER;

namespace {

const json::RecordSpec kReleaseSpec{"Release", {"schemaVersion", "version", "size", "url", "sha256"}};

// A PowerShell single-quoted string: quotes inside are doubled, nothing else is special.
std::string single_quoted(std::string_view text) {
  // For example "it's" becomes 'it''s'.
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string trim(std::string_view text) {
  const char* ws = " \t\r\n\f\v";
  auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(ws);
  return std::string(text.substr(first, last - first + 1));
}

// Ends a body read early without it counting as a failure.
struct BodyLimitReached {};

std::string current_version(const InstallContext& context, const std::optional<fs::path>& simhub_root) {
  if (auto installed = engine::find_installed_version(context.root)) return *installed;
  if (simhub_root) {
    const auto file = *simhub_root / "QEL.Torvel.version";
    if (installation::probe_path(file)) {
      std::error_code ec;
      auto size = fs::file_size(file, ec);
      if (ec) fail_os(ec.value());
      if (size > 256) fail("invalid legacy version");
      // The bound again in the read: the file may have grown since.
      std::optional<std::string> bytes = installation::read_at_most(file, 256);
      if (!bytes) fail("invalid legacy version");
      return trim(utf8_lenient(*bytes));
    }
  }
  return std::string(bootstrap::SETUP_VERSION);
}

// Removes the download folder unless the update got as far as starting the new program.
class DownloadFolder {
 public:
  // The destructor swallows errors because it can run while another exception is on its way out,
  // where a second throw would end the process.
  explicit DownloadFolder(fs::path path) : path_(std::move(path)) {}
  ~DownloadFolder() {
    if (keep_) return;
    try {
      engine::remove_tree_checked(path_);
    } catch (...) {
    }
  }
  DownloadFolder(const DownloadFolder&) = delete;
  const fs::path& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  fs::path path_;
  bool keep_ = false;
};

}  // namespace

// Exits with 1 unless the signature is valid, carries a timestamp and names the expected signer,
// compared with regard to letter case. The path arrives through the TORVEL_SETUP variable, so it
// needs no quoting in the script.
std::string signature_check_script() {
  return "\n $ErrorActionPreference='Stop'\n $s=Get-AuthenticodeSignature -LiteralPath $env:TORVEL_SETUP\n if ($s.Status "
         "-ne 'Valid' -or !$s.TimeStamperCertificate -or $s.SignerCertificate.GetNameInfo('SimpleName',$false) -cne " +
         single_quoted(EXPECTED_SIGNER) + "){exit 1}\n ";
}

std::string release_base() { return bootstrap::release_origin() + "/torvel/releases"; }
std::string feed_address() { return release_base() + "/stable.json"; }
std::string setup_program_address(std::string_view version) {
  return release_base() + "/QEL-Torvel-" + std::string(version) + "-Setup.exe";
}

std::string_view expect_release() { return "struct Release"; }

Release read_release(std::string_view text) {
  json::Value value = json::parse_strict(text);
  json::RecordReader r(value, kReleaseSpec);
  Release release;
  release.schema_version = r.u32("schemaVersion");
  release.version = r.string("version");
  release.size = r.u64("size");
  release.url = r.string("url");
  release.sha256 = r.string("sha256");
  return release;
}

void validate_release(const Release& release) {
  // The result is dropped; the call is here for its failure on a version that cannot be parsed.
  engine::parse_version(release.version);
  // The address must equal the one built from the version, so a feed cannot point the download
  // elsewhere. The lower size bound also keeps the percentage from dividing by zero.
  if (release.schema_version != 1 || release.url != setup_program_address(release.version) || release.size < 1 ||
      release.size > RELEASE_SIZE_LIMIT || !is_hex64(release.sha256)) {
    fail("invalid feed");
  }
}

FeedOutcome check_release_feed(const InstallContext& context, bootstrap::HttpAgent& agent,
                               const std::optional<fs::path>& simhub_root) {
  std::string body;
  agent.get(feed_address(), {}, [](const bootstrap::HttpHead&) {}, [&](std::string_view piece) {
    // Tested before the append, so the body never grows past the limit, however the pieces are
    // cut.
    if (body.size() + piece.size() > FEED_BODY_LIMIT) fail("feed too large");
    body.append(piece);
  });
  Release release = read_release(body);
  validate_release(release);
  auto current = engine::parse_version(current_version(context, simhub_root));
  auto offered = engine::parse_version(release.version);
  // Only a strictly newer version is offered; an equal or older one gives the text below.
  if (current < offered) return release;
  return std::string("You\u2019re up to date.");
}

platform::SpawnOptions build_relaunch_command(const fs::path& program, const std::optional<fs::path>& simhub_root,
                                              const std::optional<fs::path>& legacy_folder) {
  platform::SpawnOptions command;
  command.program = program;
  command.args = {"--ready"};
  // The legacy folder takes precedence: with both given, only it is passed as --root, together
  // with --require-migration.
  if (legacy_folder) {
    command.args.insert(command.args.end(), {"--require-migration", "--root", engine::encode_path_argument(*legacy_folder)});
  } else if (simhub_root) {
    command.args.insert(command.args.end(), {"--root", engine::encode_path_argument(*simhub_root)});
  }
  return command;
}

void run_self_update(const InstallContext& context, bootstrap::HttpAgent& agent, const Release& offer,
                     const std::optional<fs::path>& simhub_root, const std::optional<fs::path>& legacy_folder,
                     const ProgressSink& progress, const LegacyCheck& confirm_legacy) {
  validate_release(offer);
  std::optional<DownloadFolder> folder;
  platform::File out;
  fs::path file;
  std::uint64_t total = 0;
  std::uint64_t round = 0;
  std::uint64_t last_percent = 0;
  const std::uint64_t taken_at_most = offer.size + 1;
  auto report = [&] {
    total += round;
    round = 0;
    std::uint64_t percent = total * 100 / offer.size;
    if (percent > last_percent && percent <= 100) {
      last_percent = percent;
      progress("Downloading Setup for Torvel " + offer.version + "\u2026 " + std::to_string(percent) + "%");
    }
  };
  try {
    agent.get(
        offer.url, {},
        [&](const bootstrap::HttpHead&) {
          // The folder exists only once the server answered: a refused request leaves nothing.
          const auto path = context.updates / engine::random_hex_id();
          std::error_code ec;
          fs::create_directories(context.updates, ec);
          if (ec) fail_os(ec.value());
          if (!fs::create_directory(path, ec)) fail_os(ec ? ec.value() : EEXIST);
          folder.emplace(path);
          file = path / "QEL-Torvel-Setup.exe";
          out = platform::File::open(file, platform::OpenMode::CreateNew);
        },
        [&](std::string_view piece) {
          while (!piece.empty()) {
            std::uint64_t room = std::min<std::uint64_t>(DOWNLOAD_ROUND - round, taken_at_most - (total + round));
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(room, piece.size()));
            out.write_all(piece.data(), n);
            round += n;
            piece.remove_prefix(n);
            if (round == DOWNLOAD_ROUND) report();
            if (total + round >= taken_at_most) throw BodyLimitReached{};
          }
        });
  } catch (const BodyLimitReached&) {
  }
  if (!folder) fail("missing download");  // a response without head: the agent always gives one
  if (round > 0) report();
  out.flush();
  out.close();
  progress("Verifying the downloaded installer\u2026");
  // Only the owner may run it. The hash and the signature script read, and the start runs, the
  // file this handle holds, so a file put under the same name meanwhile is never judged or started.
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) fail_os(ec.value());
  platform::File held = platform::File::open(file, platform::OpenMode::Read);
  if (total != offer.size) fail("download mismatch");
  if (ascii_lower(engine::sha256_file_hex(held.held_path())) != ascii_lower(offer.sha256)) fail("download mismatch");
  auto check = installation::powershell_command();
  check.args.push_back(signature_check_script());
  check.env_changes["TORVEL_SETUP"] = held.held_path().string();
  engine::run_with_timeout(check, feed_timings().signature_check);
  if (legacy_folder) confirm_legacy(*legacy_folder);
  auto command = build_relaunch_command(held.held_path(), simhub_root, legacy_folder);
  command.detached = true;
  platform::Process::spawn(command);
  folder->keep();
}

}  // namespace torvel::setup
