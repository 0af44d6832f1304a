// One worker run from the window's job to its final event: the feed check's offer and done, the
// self-update's close, the page's install request (the forms read, the ones refused), failures
// logged and mapped to their events.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "setup/setup_worker.h"
#include "tests/primitives/fixture.h"
#include "tests/support/error_text.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/release_server.h"

namespace torvel::setup {
namespace {

using engine::Integrations;
using torvel::testing::get;

// Runs the worker in the test's own call. `platform` and `server` come from the base, and a test
// sets only the feed or the offer before calling run_setup_worker.
class Worker : public testkit::ReleaseServerTest {
 protected:
  void SetUp() override {
    platform.install_fake_powershell();
    fs::path base = platform.folder("base");
    job.context.base = base;
    job.context.local = base / "QEL Torvel";
    job.context.root = base / "Programs" / "QEL Torvel";
    job.context.default_root = job.context.root;
    job.context.updates = job.context.local / "Updates";
    job.check = true;
    // The sink fills `events` under the mutex, while the tests read them without it once
    // run_setup_worker has returned. The any_cast throws std::bad_any_cast if the posted event is
    // of another type than SetupEvent.
    job.proxy = platform::EventProxy::to_sink([this](std::any event) {
      std::lock_guard lock(mutex);
      events.push_back(std::any_cast<SetupEvent>(std::move(event)));
      return true;
    });
  }
  // Serves only the feed, not the setup program it points to, so it suits runs that end at the
  // check. The hash is filler of the right length, 64 characters.
  void serve_feed(const std::string& version, std::uint64_t size = 10) {
    nlohmann::json feed{{"schemaVersion", 1}, {"version", version}, {"size", size},
                        {"url", setup_program_address(version)}, {"sha256", std::string(64, 'a')}};
    server.serve("/torvel/releases/stable.json", feed.dump());
  }
  std::string log() const { return get(job.context.local / "Logs/setup-error.log"); }

  SetupWorkerJob job;
  std::mutex mutex;
  std::vector<SetupEvent> events;
};

// A feed at 0.7.5 gives an offer and one at 0.7.4 gives done. `events` is not cleared between the
// runs, so the second answer is found at index 1.
TEST_F(Worker, CheckEndsInOneOfferOrDone) {
  serve_feed("0.7.5", 1'250'000);
  run_setup_worker(job);
  ASSERT_EQ(events.size(), 1u);
  auto* offer = std::get_if<setup_event::Offer>(&events[0]);
  ASSERT_NE(offer, nullptr);
  EXPECT_EQ(offer->release.version, "0.7.5");

  serve_feed("0.7.4");
  run_setup_worker(job);
  ASSERT_EQ(events.size(), 2u);
  auto* done = std::get_if<setup_event::Done>(&events[1]);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->text, "You\u2019re up to date.");
}

TEST_F(Worker, FailedCheckIsLoggedAndFailed) {
  // Two parts instead of three make the version invalid. The log must hold that message and
  // nothing else.
  serve_feed("1.0");
  run_setup_worker(job);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<setup_event::Failed>(events[0]));
  EXPECT_EQ(log(), "invalid version");
}

TEST_F(Worker, FailedDownloadOfTheOfferIsFailedAndLeavesNoFolder) {
  server.serve("/torvel/releases/QEL-Torvel-0.7.5-Setup.exe", "short");
  // The release promises 6 bytes but "short" has 5, hence the mismatch. `check` is still true from
  // SetUp and no feed is served, so the offer alone leads the run to the download.
  job.offer = Release{1, "0.7.5", 6, setup_program_address("0.7.5"), std::string(64, 'a')};
  run_setup_worker(job);
  // Other events may come before the failure, so only the last one is checked.
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<setup_event::Failed>(events.back()));
  EXPECT_EQ(log(), "download mismatch");
  EXPECT_TRUE(fs::is_empty(job.context.updates));
}

TEST(InstallRequest, ReadForms) {
  struct Case {
    std::string text;
    std::string drive;
    std::optional<Integrations> integrations;
  };
  const Case cases[] = {
      {R"({"drive":"","integrations":null})", "", std::nullopt},
      {R"({"drive":"D"})", "D", std::nullopt},
      {R"({"integrations":{"simhub":false,"obs":true,"streamDeck":false},"drive":"E"})", "E",
       Integrations{false, true, false, false, false}},
      {R"( ["F",[true,false,true,true,true]] )", "F", Integrations{true, false, true, true, true}},
      {R"(["",null])", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Choices choices = read_choices(c.text);
    EXPECT_EQ(choices.drive, c.drive);
    EXPECT_EQ(choices.integrations, c.integrations);
  }
  EXPECT_EQ(expect_choices(), "struct Choices");
}

// Refused requests and the reader's message for each.
struct Refused {
  std::string text;
  std::string error;
};
const Refused kRefused[] = {
    {R"({"drive":"","extra":null})", "unknown field `extra`, expected one of `drive`, `integrations`"},
    {R"({"drive":"","integrations":null,"Drive":""})", "unknown field `Drive`, expected one of `drive`, `integrations`"},
    {R"([""])", "invalid length 1, expected struct Choices with 2 elements"},
    {R"(["",null,null])", "invalid length 3, expected struct Choices with 2 elements"},
    {R"({"integrations":null})", "missing field `drive`"},
    {R"("D")", "invalid type: string \"D\", expected struct Choices"},
    {R"({"drive":7})", "invalid type: integer `7`, expected a string"},
    {R"({"drive":"","integrations":{"obs":true}})", "missing field `simhub`"},
};

TEST(InstallRequest, OtherFormsAreRefusedByTheReader) {
  for (const Refused& c : kRefused) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(testkit::error_of([&] { read_choices(c.text); }), c.error);
  }
  EXPECT_EQ(unexpected_setup_input_error(Error("missing field `drive`")).render(),
            "unexpected setup input: missing field `drive`");
}

TEST_F(Worker, ARefusedInstallRequestEndsWithOneFailedEventAndItsLog) {
  job.check = false;
  for (const Refused& c : kRefused) {
    SCOPED_TRACE(c.text);
    events.clear();
    job.message = c.text;
    run_setup_worker(job);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<setup_event::Failed>(events[0]));
    EXPECT_EQ(log(), "unexpected setup input: " + c.error);
    EXPECT_FALSE(fs::exists(job.context.root)) << "nothing was installed";
  }
}

TEST_F(Worker, TheInstallRunsRequestCarriesTheChoicesTheLegacyFolderAndProgressToTheWindow) {
  job.legacy_folder = platform.folder("legacy");
  job.simhub_root = platform.folder("simhub");
  engine::UpdateRequest request =
      build_update_request(job, read_choices(R"({"drive":"D","integrations":[false,true,true]})"));
  EXPECT_EQ(request.drive, "D");
  EXPECT_EQ(request.legacy_folder, job.legacy_folder);
  EXPECT_EQ(request.integrations, (Integrations{false, true, true, false, false}));
  request.progress("Preparing installation files\u2026");
  ASSERT_EQ(events.size(), 1u);
  auto* progress = std::get_if<setup_event::Progress>(&events[0]);
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->text, "Preparing installation files\u2026");

  job.legacy_folder.reset();
  EXPECT_EQ(build_update_request(job, read_choices(R"({"drive":""})")).legacy_folder, std::nullopt)
      << "the SimHub root alone is not a legacy folder";
}

TEST(WorkerEvents, FailureKindsChooseTheEvent) {
  EXPECT_TRUE(std::holds_alternative<setup_event::Failed>(failure_event(Error("x"))));
  Error not_closed("worker stopped before migration");
  // The context adds a second kind to an error that had none of its own, and failure_event must
  // find it there.
  not_closed.context("close SimHub before migrating", ErrorKind::SimHubNotClosed);
  EXPECT_TRUE(std::holds_alternative<setup_event::SimHubNotClosed>(failure_event(not_closed)));
  // Here the error carries both kinds, and SimHubNotClosed wins over the
  // SimHubSelectionUnavailable it was created with.
  Error missing("x", ErrorKind::SimHubSelectionUnavailable);
  missing.context("y", ErrorKind::SimHubNotClosed);
  EXPECT_TRUE(std::holds_alternative<setup_event::SimHubNotClosed>(failure_event(missing)));
  EXPECT_TRUE(std::holds_alternative<setup_event::SimHubMissing>(
      failure_event(Error("gone", ErrorKind::SimHubSelectionUnavailable))));
}

}  // namespace
}  // namespace torvel::setup
