// The built program without a display: `Uninstall.exe --uninstall` starts its copy, whose window
// cannot open, so the two boxes ask instead; only Yes removes, and every answer ends with 0.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/uninstall.h"
#include "platform/system.h"
#include "setup/uninstall_window.h"
#include "tests/uninstallwindow/program.h"

namespace torvel::testing {
namespace {

using namespace std::chrono_literals;
using platform::BoxAnswer;

struct BoxCase {
  const char* name;
  std::optional<std::vector<BoxAnswer>> answers;  // nothing: no script, boxes go to standard error
  bool failing_routine;
  bool removed;
  std::vector<std::string> boxes;  // "caption|style|answer" after the question's text
  std::string err;
};
void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

const std::string kAsk = std::string("Torvel \u00b7 Uninstall|292|");
const std::string kFailed = "Torvel|16|Ok";

const BoxCase kBoxCases[] = {
    {"Yes", std::vector<BoxAnswer>{BoxAnswer::Yes}, false, true, {kAsk + "Yes"}, ""},
    {"No", std::vector<BoxAnswer>{BoxAnswer::No}, false, false, {kAsk + "No"}, ""},
    {"YesWithAFailingRoutine", std::vector<BoxAnswer>{BoxAnswer::Yes}, true, false, {kAsk + "Yes", kFailed}, ""},
    // No display and no script: the question's default answer, No, so nothing is removed.
    {"NoDisplayNoScript", std::nullopt, false, false, {},
     std::string("[Torvel message box] Torvel \u00b7 Uninstall: ") + setup::UNINSTALL_QUESTION_TEXT + "\n"},
};

class UninstallProgramBoxes : public UninstallProgram, public ::testing::WithParamInterface<BoxCase> {};

INSTANTIATE_TEST_SUITE_P(Answers, UninstallProgramBoxes, ::testing::ValuesIn(kBoxCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(UninstallProgramBoxes, OnlyYesRemovesAndEveryAnswerEndsWithZero) {
  const BoxCase& c = GetParam();
  install();
  const fs::path outside = platform.folder("outside");
  if (c.failing_routine) {
    put(outside / "precious");
    platform::create_junction(context.root / "0.7.3" / "resources" / "data", outside);
  }
  if (c.answers) platform.script_message_boxes(*c.answers);

  auto done = platform::run_captured(command(uninstaller(), {"--uninstall"}), 60s);
  EXPECT_TRUE(done.status.success()) << done.status.render();
  EXPECT_EQ(done.out, "");
  EXPECT_EQ(done.err, c.err);

  std::vector<std::string> boxes;
  for (const auto& b : platform.message_boxes()) {
    const std::string text = boxes.empty() ? setup::UNINSTALL_QUESTION_TEXT : setup::UNINSTALL_FAILURE_TEXT;
    EXPECT_EQ(b.text, text);
    boxes.push_back(b.caption + "|" + std::to_string(b.style) + "|" + platform::box_answer_name(b.answer));
  }
  EXPECT_EQ(boxes, c.boxes);

  if (c.removed) {
    expect_removed();
    EXPECT_FALSE(present(record()));
  } else {
    expect_installed();
  }
  if (c.failing_routine) {
    EXPECT_EQ(get(record()), "unexpected link");
    EXPECT_TRUE(present(outside / "precious"));
  }
  // The copy ran from its own folder, which stays; the web view's data folder was never made.
  const auto copies_made = copies();
  ASSERT_EQ(copies_made.size(), 1u);
  EXPECT_EQ(temp_entries(), std::vector<std::string>{copies_made[0].parent_path().filename().string()});
}

}  // namespace
}  // namespace torvel::testing
