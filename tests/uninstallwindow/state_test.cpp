/*
 * Drives the uninstall window's logic without a real window or thread. Events go to a handler that
 * updates the busy and removed flags, sends scripts to the page, asks for a thread and says
 * whether the window should exit; RecordingHost keeps all of this for checking. Since no routine
 * runs behind that host, the tests send Removed and Failed themselves, the events that
 * run_uninstall_thread posts in its own test. The remaining tests cover the filter for page
 * messages and the message boxes used in place of the window.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "setup/page_shell.h"
#include "setup/uninstall_window.h"
#include "tests/support/platform_fixture.h"

namespace torvel::setup {
namespace {

// A page host that records what the handler does: scripts evaluated and threads started.
struct RecordingHost {
  std::vector<std::string> scripts;
  int threads = 0;
  bool thread_start_fails = false;
  UninstallWindowState state;

  // Both callbacks capture this, so the host must not outlive the RecordingHost. send() makes a
  // new one for each event, which loses nothing because the state is kept outside it.
  UninstallWindowHost host() {
    return {[this](const std::string& s) { scripts.push_back(s); },
            [this] {
              // Thrown before the count goes up, so a failed start is not counted as a thread.
              if (thread_start_fails) throw std::runtime_error("no thread");
              ++threads;
            }};
  }
  bool send(UninstallEvent e) { return handle_uninstall_window_event(e, state, host()); }
};

using E = UninstallEvent;

TEST(UninstallWindowState, ReadyRunningRemovedAndFailedWithRetry) {
  // threads and scripts are running totals for the life, not what one step added: a step that
  // repeats the values before it is an ignored event.
  struct Step {
    E event;
    bool exits;
    int threads;
    std::vector<std::string> scripts;
    bool busy;
    bool removed;
  };
  // Each table is one window's life from ready; the values hold after each step.
  const std::vector<std::vector<Step>> lives = {
      // "remove" twice starts one thread; close during the run is ignored; after success
      // "remove" is ignored and close exits.
      {{E::Remove, false, 1, {}, true, false},
       {E::Remove, false, 1, {}, true, false},
       {E::Close, false, 1, {}, true, false},
       {E::Removed, false, 1, {REMOVED_PAGE_EVENT}, false, true},
       {E::Remove, false, 1, {REMOVED_PAGE_EVENT}, false, true},
       {E::Close, true, 1, {REMOVED_PAGE_EVENT}, false, true}},
      // A failure returns to ready; "remove" then starts a second attempt.
      {{E::Remove, false, 1, {}, true, false},
       {E::Failed, false, 1, {FAILED_PAGE_EVENT}, false, false},
       {E::Remove, false, 2, {FAILED_PAGE_EVENT}, true, false},
       {E::Close, false, 2, {FAILED_PAGE_EVENT}, true, false},
       {E::Removed, false, 2, {FAILED_PAGE_EVENT, REMOVED_PAGE_EVENT}, false, true}},
      // Closing before anything ran.
      {{E::Close, true, 0, {}, false, false}},
      // A failed attempt is closable.
      {{E::Remove, false, 1, {}, true, false},
       {E::Failed, false, 1, {FAILED_PAGE_EVENT}, false, false},
       {E::Close, true, 1, {FAILED_PAGE_EVENT}, false, false}},
  };
  for (std::size_t life = 0; life < lives.size(); ++life) {
    // A new page for each life, so flags and totals start afresh.
    RecordingHost page;
    for (std::size_t i = 0; i < lives[life].size(); ++i) {
      const auto& step = lives[life][i];
      SCOPED_TRACE("life " + std::to_string(life) + " step " + std::to_string(i));
      EXPECT_EQ(page.send(step.event), step.exits);
      EXPECT_EQ(page.threads, step.threads);
      EXPECT_EQ(page.scripts, step.scripts);
      EXPECT_EQ(page.state.busy, step.busy);
      EXPECT_EQ(page.state.removed, step.removed);
    }
  }
}

TEST(UninstallWindowState, AThreadThatCannotStartLeavesTheWindowUsable) {
  RecordingHost page;
  page.thread_start_fails = true;
  EXPECT_FALSE(page.send(E::Remove));
  // busy has to be cleared again when the start fails, for a busy window ignores Close and could
  // then never be closed. The page gets the same script as after a failed run.
  EXPECT_FALSE(page.state.busy);
  EXPECT_EQ(page.scripts, std::vector<std::string>{FAILED_PAGE_EVENT});
  EXPECT_TRUE(page.send(E::Close));
}

TEST(UninstallWindowState, PageMessagesReachTheHandlerOnlyAsTheirTwoTexts) {
  RecordingHost page;
  // The match is exact, so a capital letter, a trailing space or a line break is enough to drop a
  // message. "removed" and "failed" are dropped as well: the page may ask for a removal but may
  // not report its outcome.
  for (const char* body : {"Remove", "remove ", "close\n", "removed", "failed"}) {
    forward_uninstall_ipc_message(body, [&](E e) { page.send(e); });
  }
  EXPECT_EQ(page.threads, 0);
  EXPECT_TRUE(page.scripts.empty());
  forward_uninstall_ipc_message("remove", [&](E e) { page.send(e); });
  EXPECT_EQ(page.threads, 1);
}

TEST(UninstallWindowThread, PostsTheRoutinesOutcomeOnce) {
  struct Case {
    std::function<bool()> routine;
    E posted;
  };
  // An exception counts as a failure, just like false; without a post the window would stay busy.
  const std::vector<Case> cases = {
      {[] { return true; }, E::Removed},
      {[] { return false; }, E::Failed},
      {[]() -> bool { throw std::runtime_error("escaped"); }, E::Failed},
  };
  for (const auto& c : cases) {
    std::vector<E> posts;
    // Runs the routine on the calling thread, so the posts can be read as soon as it returns.
    run_uninstall_thread(c.routine, [&](E e) { posts.push_back(e); });
    EXPECT_EQ(posts, std::vector<E>{c.posted});
  }
  // A loop that has ended refuses the post; the thread ends quietly.
  EXPECT_NO_THROW(run_uninstall_thread([] { return true; }, [](E) { throw std::runtime_error("loop gone"); }));
}

TEST(UninstallFallback, YesRemovesNoRemovesNothingAFailureShowsItsBox) {
  using platform::BoxAnswer;
  struct Case {
    std::vector<BoxAnswer> answers;
    bool routine_result;
    int runs;
    std::vector<std::string> boxes;  // "text|caption|style|answer"
  };
  auto line = [](const testkit::PlatformRoot::Box& b) {
    return b.text + "|" + b.caption + "|" + std::to_string(b.style) + "|" + platform::box_answer_name(b.answer);
  };
  // Ends with a bar so that each row can add its answer: the first row expects the question, its
  // caption, 292 and then Yes.
  const std::string ask = std::string(UNINSTALL_QUESTION_TEXT) + "|Torvel \u00b7 Uninstall|292|";
  const std::string failed = std::string(UNINSTALL_FAILURE_TEXT) + "|Torvel|16|Ok";
  // The routine runs only after a Yes, and the second box appears only when it returns false. That
  // box has no scripted answer and is recorded with Ok.
  const std::vector<Case> cases = {
      {{BoxAnswer::Yes}, true, 1, {ask + "Yes"}},
      {{BoxAnswer::No}, true, 0, {ask + "No"}},
      {{}, true, 0, {ask + "No"}},  // closed without an answer: the default, No
      {{BoxAnswer::Yes}, false, 1, {ask + "Yes", failed}},
  };
  for (const auto& c : cases) {
    // A new session for each case, so boxes and unused answers do not carry over.
    testkit::PlatformRoot session;
    session.script_message_boxes(c.answers);
    int runs = 0;
    run_uninstall_fallback([&] {
      ++runs;
      return c.routine_result;
    });
    EXPECT_EQ(runs, c.runs);
    std::vector<std::string> boxes;
    for (const auto& b : session.message_boxes()) boxes.push_back(line(b));
    EXPECT_EQ(boxes, c.boxes);
  }
}

}  // namespace
}  // namespace torvel::setup
