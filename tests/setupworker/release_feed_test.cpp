// The release feed and the self-update against the loopback release server and the fake
// PowerShell: the feed table, the offer, and the download's checks, folder and start.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "bootstrap/http_agent.h"
#include "common/hash.h"
#include "engine/health.h"
#include "engine/versions.h"
#include "platform/process.h"
#include "setup/release_feed.h"
#include "tests/primitives/fixture.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/release_server.h"

namespace torvel::setup {
namespace {

using namespace std::chrono_literals;
using testkit::Answer;
using torvel::testing::error_of;
using torvel::testing::put;

// The exact text, including line breaks and spaces, that signature_check_script() must return and
// that the fake PowerShell compares. The script exits with 1 unless the status is Valid, a
// timestamp certificate is present and the signer's simple name matches, case included (-cne).
const std::string kSignatureScript =
    "\n $ErrorActionPreference='Stop'"
    "\n $s=Get-AuthenticodeSignature -LiteralPath $env:TORVEL_SETUP"
    "\n if ($s.Status -ne 'Valid' -or !$s.TimeStamperCertificate -or "
    "$s.SignerCertificate.GetNameInfo('SimpleName',$false) -cne 'QEL Torvel'){exit 1}\n ";

// For a well-formed version the defaults give a release that passes validation: schema 1, an
// address derived from the version and 64 hex digits. Tests then spoil one part at a time.
Release release(const std::string& version, std::uint64_t size = 10, std::string sha = std::string(64, 'a')) {
  return Release{1, version, size, setup_program_address(version), std::move(sha)};
}

std::string feed_json(const Release& r) {
  return nlohmann::json{{"schemaVersion", r.schema_version}, {"version", r.version}, {"size", r.size},
                        {"url", r.url},
                        {"sha256", r.sha256}}
      .dump();
}

// The addresses are compared relative to release_origin(), so the test holds for whichever origin
// is in force.
TEST(ReleaseFeed, Addresses) {
  EXPECT_EQ(release_base(), bootstrap::release_origin() + "/torvel/releases");
  EXPECT_EQ(feed_address(), release_base() + "/stable.json");
  EXPECT_EQ(setup_program_address("1.2.3"), release_base() + "/QEL-Torvel-1.2.3-Setup.exe");
  EXPECT_EQ(signature_check_script(), kSignatureScript);
  EXPECT_EQ(FeedTimings{}.signature_check, 60s);
  EXPECT_EQ(bootstrap::RELEASE_AGENT_TIMEOUT, 600s);
}

TEST(ReleaseFeed, ValidationTable) {
  struct Case {
    Release release;
    std::string error;  // "<no error>" passes
  };
  // A well-formed address on the right host, but for a different version. The address must be the
  // one derived from the release's own version.
  Release other_version = release("0.7.5");
  other_version.url = setup_program_address("0.7.6");
  Release other_host = release("0.7.5");
  other_host.url = "https://elsewhere.example/torvel/releases/QEL-Torvel-0.7.5-Setup.exe";
  Release schema = release("0.7.5");
  schema.schema_version = 2;
  // The size must lie between 1 and 536,870,912 bytes (512 MiB), the upper limit included. The
  // hash needs exactly 64 hex digits in either case: 63 digits or a "g" are refused. A malformed
  // version such as "1.0" has an error text of its own.
  const Case cases[] = {
      {release("0.7.5"), "<no error>"},
      {release("0.7.5", 0), "invalid feed"},
      {release("0.7.5", 536'870'913), "invalid feed"},
      {release("0.7.5", 536'870'912), "<no error>"},
      {release("0.7.5", 10, std::string(64, 'A')), "<no error>"},
      {release("0.7.5", 10, std::string(63, 'a')), "invalid feed"},
      {release("0.7.5", 10, std::string(63, 'a') + "g"), "invalid feed"},
      {other_version, "invalid feed"},
      {other_host, "invalid feed"},
      {schema, "invalid feed"},
      {release("1.0"), "invalid version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release.version + " " + std::to_string(c.release.size) + " " + c.release.url);
    EXPECT_EQ(error_of([&] { validate_release(c.release); }), c.error);
  }
}

TEST(ReleaseFeed, ReaderForms) {
  Release r = release("0.7.5");
  auto object = nlohmann::json::parse(feed_json(r));
  // Unknown keys in the object form are ignored, so a feed may carry more fields.
  object["extra"] = true;
  EXPECT_EQ(read_release(object.dump()).version, "0.7.5");
  // The array form goes by position: schema, version, size, address, hash.
  auto array = nlohmann::json::array({1, "0.7.5", 10, r.url, r.sha256});
  EXPECT_EQ(read_release(array.dump()).url, r.url);
  // Removes the hash at index 4. Four elements remain, and the error names that count.
  array.erase(4);
  EXPECT_EQ(error_of([&] { read_release(array.dump()); }), "invalid length 4, expected struct Release with 5 elements");
  EXPECT_NE(error_of([&] { read_release(feed_json(r) + " x"); }), "");
  EXPECT_NE(error_of([&] { read_release("\"text\""); }).find("expected struct Release"), std::string::npos);
  EXPECT_EQ(expect_release(), "struct Release");
}

// Lays out an installation's folders below a fresh work folder and checks the feed served by the
// loopback server. Only the updates folder is created, so nothing counts as installed until a test
// puts a version under context.root.
class Feed : public testkit::ReleaseServerTest {
 protected:
  void SetUp() override {
    work = platform.folder("work");
    context.base = work / "base";
    context.local = context.base / "QEL Torvel";
    context.root = context.base / "Programs" / "QEL Torvel";
    context.default_root = context.root;
    context.updates = context.local / "Updates";
    fs::create_directories(context.updates);
  }
  FeedOutcome check(std::optional<fs::path> simhub = std::nullopt) {
    return check_release_feed(context, agent, simhub);
  }
  // Turns both kinds of outcome into one string, "offer 0.7.5" or the message itself, so that a
  // table can hold either.
  static std::string outcome_text(const FeedOutcome& o) {
    if (auto* r = std::get_if<Release>(&o)) return "offer " + r->version;
    return std::get<std::string>(o);
  }

  fs::path work;
  InstallContext context;
  bootstrap::HttpAgent agent{bootstrap::AgentConfig{.whole_call = 20s}};
};

TEST_F(Feed, CurrentVersionOrderAndOffer) {
  struct Case {
    std::string feed;
    std::string installed;  // "" none
    std::string simhub_file;  // "" no file
    std::string outcome;
  };
  const std::string up = "You\u2019re up to date.";
  // With nothing installed, 0.7.4 is up to date and 0.7.5 is offered. A version file in the SimHub
  // folder moves that baseline: with 0.7.1 there, 0.7.2 is an offer, and the line end after it is
  // ignored. Parts compare as numbers, since 0.7.10 beats 0.7.9, which sorting as text would
  // reverse.
  const Case cases[] = {
      {"0.7.4", "", "", up},
      {"0.7.5", "", "", "offer 0.7.5"},
      {"0.7.3", "", "", up},
      {"0.7.10", "0.7.9", "", "offer 0.7.10"},
      {"0.8.0", "1.0.0", "", up},
      {"0.7.2", "", "0.7.1\r\n", "offer 0.7.2"},
      {"0.7.2", "0.7.3", "0.7.1\r\n", up},  // the installed version comes first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feed + " " + c.installed + " " + c.simhub_file);
    // Each row starts without installed versions or a version file; otherwise what an earlier row
    // left behind could decide the outcome.
    fs::remove_all(context.root);
    if (!c.installed.empty()) {
      put(context.root / c.installed / "QEL Torvel.exe", "product");
      engine::set_active_version(context.root, c.installed);
    }
    fs::path simhub = work / "SimHub";
    fs::remove_all(simhub);
    fs::create_directories(simhub);
    if (!c.simhub_file.empty()) put(simhub / "QEL.Torvel.version", c.simhub_file);
    server.serve("/torvel/releases/stable.json", feed_json(release(c.feed)));
    EXPECT_EQ(outcome_text(check(simhub)), c.outcome);
  }
}

TEST_F(Feed, FailuresOfTheCheck) {
  fs::path simhub = work / "SimHub";
  // One byte over the limit of 256 for the version file, which is refused before the digits
  // matter.
  put(simhub / "QEL.Torvel.version", std::string(257, '1'));
  server.serve("/torvel/releases/stable.json", feed_json(release("0.7.5")));
  EXPECT_EQ(error_of([&] { check(simhub); }), "invalid legacy version");
  // The 7 characters of " 0.7.1 " plus 249 spaces make exactly 256, and the spaces around the
  // version are ignored.
  put(simhub / "QEL.Torvel.version", " 0.7.1 " + std::string(249, ' '));  // 256 bytes: read
  EXPECT_EQ(outcome_text(check(simhub)), "offer 0.7.5");

  std::string padded = feed_json(release("0.7.5"));
  // Spaces after a JSON value are still valid JSON, so the padding changes only the size of the
  // answer, not its meaning.
  padded += std::string(65'537 - padded.size(), ' ');
  server.serve("/torvel/releases/stable.json", padded);
  EXPECT_NE(error_of([&] { check(); }), "");
  padded.pop_back();  // 65,536 bytes: read
  server.serve("/torvel/releases/stable.json", padded);
  EXPECT_EQ(outcome_text(check()), "offer 0.7.5");

  // The scripted answer takes precedence over the served file for one request; the check after it
  // gets the served content again.
  server.script(Answer::with_status(503));
  EXPECT_NE(error_of([&] { check(); }).find("503"), std::string::npos);
  server.serve("/torvel/releases/stable.json", "[1,\"0.7.5\"]");
  EXPECT_EQ(error_of([&] { check(); }), "invalid length 2, expected struct Release with 5 elements");
}

TEST_F(Feed, RelaunchCommandCarriesTheSimHubChoice) {
  const fs::path exe = "/x/QEL-Torvel-Setup.exe";
  const fs::path legacy = "/games/SimHub";
  const fs::path root = "/other/SimHub";
  // When both folders are given, the legacy one wins: it becomes --root and adds
  // --require-migration. A root alone is passed without that flag, and with neither only --ready
  // remains.
  EXPECT_EQ(build_relaunch_command(exe, root, legacy).args,
            (std::vector<std::string>{"--ready", "--require-migration", "--root", engine::encode_path_argument(legacy)}));
  EXPECT_EQ(build_relaunch_command(exe, root, std::nullopt).args,
            (std::vector<std::string>{"--ready", "--root", engine::encode_path_argument(root)}));
  EXPECT_EQ(build_relaunch_command(exe, std::nullopt, std::nullopt).args, (std::vector<std::string>{"--ready"}));
  EXPECT_EQ(build_relaunch_command(exe, std::nullopt, std::nullopt).program, exe);
}

// Drives the whole self-update. The download is the record_start helper, which writes down how it
// was started, and the fake PowerShell answers the signature check. Tests then look at the
// returned error, the recorded start and the updates folder, where a download stays after success
// and is gone after a failure.
class SelfUpdate : public Feed {
 protected:
  void SetUp() override {
    // Has to run first, because it fills in the context and creates the updates folder that the
    // downloads go to.
    Feed::SetUp();
    platform.install_fake_powershell();
    program = read(testkit::test_program("record_start"));
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Serves `bytes` as the setup program of `version`, announced with `size` and the hash of `announced`.
  Release offer(const std::string& version, const std::string& bytes, std::optional<std::uint64_t> size = {},
                std::optional<std::string> announced = {}) {
    server.serve("/torvel/releases/QEL-Torvel-" + version + "-Setup.exe", bytes);
    // Hashing a text other than the served bytes lets a test announce one thing and deliver
    // another.
    const std::string& hashed = announced ? *announced : bytes;
    return release(version, size.value_or(bytes.size()), sha256_hex(hashed));
  }
  // Queues a single answer for the next check, which either ends with exit_code or hangs until the
  // time limit.
  void signature(int exit_code, bool hang = false) {
    testkit::PowerShellAnswer a;
    a.expect_script = kSignatureScript;
    a.exit_code = exit_code;
    a.hang = hang;
    testkit::write_powershell_scenario({a});
  }
  // Runs the update and returns its error text. The callbacks record each progress text and each
  // folder handed over for confirmation.
  std::string update(const Release& r, std::optional<fs::path> simhub = {}, std::optional<fs::path> legacy = {}) {
    return error_of([&] {
      run_self_update(context, agent, r, simhub, legacy, [&](std::string text) { progress.push_back(std::move(text)); },
                      [&](const fs::path& folder) { confirmed.push_back(folder); });
    });
  }
  // Returns every entry of the updates folder, so an empty result means that no download was left
  // behind.
  std::vector<fs::path> download_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(context.updates)) out.push_back(e.path());
    return out;
  }
  // The start the recording program wrote, waiting for the detached child.
  nlohmann::json started() const {
    // Waits for up to 500 x 10 ms, about five seconds, as the child runs detached. If nothing is
    // recorded the result is null, which the callers' is_object() check catches.
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(record);
      std::string line;
      if (std::getline(in, line) && !line.empty()) return nlohmann::json::parse(line);
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }

  std::string program;
  fs::path record = platform.base() / "started.jsonl";
  // Declared after record because members are initialised in declaration order and this one reads
  // that path.
  testkit::ScopedEnv record_env{"TORVEL_RECORD_START", record.string()};
  std::vector<std::string> progress;
  std::vector<fs::path> confirmed;
};

TEST_F(SelfUpdate, VerifiedProgramStartsWithTheSimHubChoiceAndItsFolderStays) {
  signature(0);
  fs::path legacy = work / "SimHub";
  // Both a root and a legacy folder are passed; the recorded arguments below must carry the legacy
  // one.
  EXPECT_EQ(update(offer("0.7.5", program), work / "root", legacy), "<no error>");
  auto start = started();
  ASSERT_TRUE(start.is_object());
  EXPECT_EQ(start["args"], nlohmann::json({"--ready", "--require-migration", "--root", engine::encode_path_argument(legacy)}));
  auto folders = download_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].filename().string().size(), 32u);
  EXPECT_EQ(start["exe"], (folders[0] / "QEL-Torvel-Setup.exe").string());
  // The legacy folder, and not the root, was handed over for confirmation, exactly once.
  EXPECT_EQ(confirmed, std::vector<fs::path>{legacy});
  // Only the last text is compared, as the percentages before it depend on the size of the helper
  // program.
  EXPECT_EQ(progress.back(), "Verifying the downloaded installer\u2026");

  auto calls = testkit::read_powershell_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].script_matched, true);
  // The script is handed the held file, not its name.
  EXPECT_TRUE(calls[0].env.at("TORVEL_SETUP").starts_with("/proc/" + std::to_string(platform::current_pid()) + "/fd/"))
      << calls[0].env.at("TORVEL_SETUP");
}

TEST_F(SelfUpdate, SignatureCheckJudgesTheVerifiedBytesWhateverIsPutUnderTheName) {
  // Another program of the user renames a file over the download's name while the script runs.
  for (int exit_code : {0, 1}) {
    SCOPED_TRACE(exit_code);
    testkit::PowerShellAnswer a;
    a.expect_script = kSignatureScript;
    a.action = "swap-setup";
    a.exit_code = exit_code;
    testkit::write_powershell_scenario({a});
    const fs::path seen_file = testkit::fake_powershell_dir() / "swap.json";
    // Removes the record of the previous pass, so the second pass cannot read the first one's
    // result by mistake.
    fs::remove(seen_file);
    const Release r = offer("0.7.5", program);
    const std::string error = update(r);

    std::ifstream in(seen_file, std::ios::binary);
    ASSERT_TRUE(in) << "the stand-in did not run";
    nlohmann::json seen = nlohmann::json::parse(in);
    // The script read the announced bytes even though another file had been put under the name.
    EXPECT_EQ(seen["read_sha256"], r.sha256);
    if (exit_code == 0) {
      EXPECT_EQ(error, "<no error>");
      auto folders = download_folders();
      ASSERT_EQ(folders.size(), 1u);
      const fs::path name = folders[0] / "QEL-Torvel-Setup.exe";
      EXPECT_EQ(seen["name"], name.string());
      EXPECT_EQ(read(name), "swapped in over the checked name");  // the swap did happen
      // What started is the checked program, not what lies under its name now.
      ASSERT_TRUE(started().is_object());
      // Clears the successful download, so that the second pass can expect an empty updates
      // folder.
      fs::remove_all(folders[0]);
    } else {
      EXPECT_EQ(error, "process failed: exit code: 1");
      EXPECT_TRUE(download_folders().empty());
    }
  }
}

TEST_F(SelfUpdate, EveryFailedCheckRemovesTheDownload) {
  struct Case {
    std::string name;
    // A function rather than a finished release, because offer() also sets what the server
    // delivers. If all rows were built up front, the last body would be served for every one of
    // them.
    std::function<Release()> offer;
    int signature_exit;
    bool hang;
    std::string error;
  };
  const std::string body(5000, 'b');
  // The first two rows announce 5000 bytes but deliver 5001 and 4999. The third has the right
  // length but the hash of another text. All three stop at the download, while the last two get
  // through it and fail at the signature check.
  const Case cases[] = {
      {"one byte more", [&] { return offer("0.7.5", body + "x", body.size(), body); }, 0, false, "download mismatch"},
      {"one byte less", [&] { return offer("0.7.5", body.substr(1), body.size(), body); }, 0, false, "download mismatch"},
      {"wrong hash", [&] { return offer("0.7.5", body, {}, body + "?"); }, 0, false, "download mismatch"},
      {"signature refused", [&] { return offer("0.7.5", body); }, 1, false, "process failed: exit code: 1"},
      {"signature hangs", [&] { return offer("0.7.5", body); }, 0, true, "operation timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the hanging script meets the limit; the others must finish however loaded the machine.
    std::optional<ScopedFeedTimings> quick;
    // The optional keeps the shortened limit alive for this row only; it ends with the pass and
    // the default of 60 seconds applies again.
    if (c.hang) quick.emplace(FeedTimings{.signature_check = 1500ms});
    signature(c.signature_exit, c.hang);
    EXPECT_EQ(update(c.offer()), c.error);
    EXPECT_TRUE(download_folders().empty());
  }
  // The record file does not exist, so none of the refused programs was started.
  EXPECT_FALSE(fs::exists(record));

  // A refused request leaves no folder either.
  server.script(Answer::with_status(404));
  EXPECT_NE(update(offer("0.7.5", body)).find("404"), std::string::npos);
  EXPECT_TRUE(download_folders().empty());
}

TEST_F(SelfUpdate, ProgressOncePerMebibyteWhenThePercentageGrows) {
  signature(1);  // stop after the download
  std::string big(3 * 1024 * 1024, 'p');
  EXPECT_EQ(update(offer("0.7.5", big)), "process failed: exit code: 1");
  // Three MiB give one report each, with the percentage rounded down: 1/3 is 33, 2/3 is 66, and
  // the last is 100.
  EXPECT_EQ(progress, (std::vector<std::string>{"Downloading Setup for Torvel 0.7.5\u2026 33%",
                                                "Downloading Setup for Torvel 0.7.5\u2026 66%",
                                                "Downloading Setup for Torvel 0.7.5\u2026 100%",
                                                "Verifying the downloaded installer\u2026"}));
}

TEST_F(SelfUpdate, LegacyFolderNoLongerValidStopsTheStart) {
  signature(0);
  auto r = offer("0.7.5", program);
  std::string error = error_of([&] {
    // Download and signature succeed here, so the error can only come from the confirming
    // callback. It must run before the start: when it throws, the download is removed and nothing
    // is recorded.
    run_self_update(context, agent, r, std::nullopt, work / "SimHub", [](std::string) {},
                    [](const fs::path&) { fail("selected SimHub installation is no longer available"); });
  });
  EXPECT_EQ(error, "selected SimHub installation is no longer available");
  EXPECT_TRUE(download_folders().empty());
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace torvel::setup
