// The worker's install branch from the page's request to its final event: the real update run
// on a test profile with the seed release in its offline payload folder, the fake product and the
// fake PowerShell.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/integrations.h"
#include "engine/update.h"
#include "setup/setup_worker.h"
#include "tests/support/file_bytes.h"
#include "tests/support/update_fixture.h"

namespace torvel::setup {
namespace {

using json::Value;

// The UTF-8 bytes of the ellipsis character U+2026, with which the expected progress texts end.
const std::string kEllipsis = "\xe2\x80\xa6";

// Runs the worker and collects what it sends. The constructor connects job.proxy to events once,
// run() fills in the context and message and starts the worker, and progress() and finals() then
// split the collected events into the two kinds.
class WorkerInstall : public testkit::InteractiveUpdateTest {
 protected:
  WorkerInstall() {
    job.proxy = platform::EventProxy::to_sink([this](std::any event) {
      // Guards the list in case events arrive on another thread. progress() and finals() take no
      // lock, so call them only after run() has returned.
      std::lock_guard lock(mutex);
      // The cast throws if the worker posts anything other than a SetupEvent.
      events.push_back(std::any_cast<SetupEvent>(std::move(event)));
      return true;
    });
  }

  // One run of the worker with the page's message.
  void run(const std::string& message) {
    // The worker gets a copy of the context, and the fixture's own remains available for the
    // checks after the run.
    job.context = clone_install_context(context);
    job.message = message;
    run_setup_worker(job);
  }
  // The texts of the Progress events, and the final event (the last one).
  std::vector<std::string> progress() const {
    std::vector<std::string> texts;
    for (const SetupEvent& e : events)
      if (const auto* p = std::get_if<setup_event::Progress>(&e)) texts.push_back(p->text);
    return texts;
  }
  std::size_t finals() const {
    std::size_t n = 0;
    // Everything that is not Progress counts as final, so a second ending or a stray event of
    // another kind would raise the count above one.
    for (const SetupEvent& e : events) n += std::holds_alternative<setup_event::Progress>(e) ? 0 : 1;
    return n;
  }
  fs::path log() const { return context.local / "Logs/setup-error.log"; }

  SetupWorkerJob job;
  std::mutex mutex;
  std::vector<SetupEvent> events;
};

TEST_F(WorkerInstall, AFirstInstallFromThePagesRequestEndsDoneAfterItsProgress) {
  // Only obs is requested, which must come back as the single true flag in the stored
  // integrations.
  run(R"({"drive":"","integrations":{"simhub":false,"obs":true,"streamDeck":false}})");
  ASSERT_EQ(finals(), 1u);
  auto* done = std::get_if<setup_event::Done>(&events.back());
  ASSERT_NE(done, nullptr) << testkit::read_all(log());
  EXPECT_EQ(done->text, "") << "nothing to note: the window closes";
  EXPECT_EQ(progress(), (std::vector<std::string>{"Preparing installation files" + kEllipsis,
                                                  "Checking your dashboards and settings" + kEllipsis,
                                                  "Installing Torvel and checking startup" + kEllipsis}));
  EXPECT_TRUE(fs::is_regular_file(context.root / "Current" / "QEL Torvel.exe"));
  EXPECT_EQ(engine::load_integrations(context.updates), (engine::Integrations{false, true, false, false, false}));
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(WorkerInstall, ARepairWhoseLaterStepsFailEndsDoneWithTheirNotes) {
  install_version("0.7.4");
  // The integration hook fails and takes the program with it, so the start fails too.
  fake.role("integrations", Value{{"exit_code", 3}, {"stderr", "no plugin folder"}, {"remove_program", true}});
  run(R"({"drive":""})");
  ASSERT_EQ(finals(), 1u);
  auto* done = std::get_if<setup_event::Done>(&events.back());
  ASSERT_NE(done, nullptr) << testkit::read_all(log());
  // A failure after the installation does not turn the run into Failed. Both notes are joined in
  // the order of the steps, with no separator added here.
  EXPECT_EQ(done->text, std::string(engine::NOTE_INTEGRATIONS) + engine::NOTE_START);
  EXPECT_EQ(progress(), (std::vector<std::string>{"Preparing installation files" + kEllipsis,
                                                  "Checking your dashboards and settings" + kEllipsis,
                                                  "Installing Torvel and checking startup" + kEllipsis,
                                                  "Checking installed integrations" + kEllipsis}));
}

TEST_F(WorkerInstall, AFailingInstallEndsWithOneFailedEventAndItsLog) {
  install_version("0.7.3");
  // The preflight fails before the install step, so only two progress texts appear and its exit
  // code 4 ends up in the log.
  fake.role("preflight", Value{{"exit_code", 4}});
  run(R"({"drive":"","integrations":null})");
  ASSERT_EQ(finals(), 1u);
  EXPECT_TRUE(std::holds_alternative<setup_event::Failed>(events.back()));
  EXPECT_EQ(testkit::read_all(log()), "process failed: exit code: 4");
  EXPECT_EQ(progress(), (std::vector<std::string>{"Preparing installation files" + kEllipsis,
                                                  "Checking your dashboards and settings" + kEllipsis}));
  EXPECT_TRUE(fs::is_regular_file(context.root / "0.7.3" / "QEL Torvel.exe")) << "the installed version stays";
}

}  // namespace
}  // namespace torvel::setup
